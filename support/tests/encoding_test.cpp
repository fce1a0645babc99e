/*
 * Pins down the hex, base64 and percent codecs: exact output for known inputs, the round trip back
 * to the same bytes, and malformed texts the decoders must turn down. The tests share no state;
 * bytes_of and sample_inputs only build data for the base64 cases. Decoders report bad input
 * through a result without a value, and some tests also fix the exact error text, so rewording
 * such a message breaks them.
 */
#include "support/encoding.hpp"

#include <gtest/gtest.h>

namespace {

using namespace support;

Bytes bytes_of(std::string_view text) {
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// Every length from 0 to 70 with all byte values represented, so that each tail length and
// both alphabets' last two digits occur.
std::vector<Bytes> sample_inputs() {
  std::vector<Bytes> inputs;
  for (std::size_t length = 0; length <= 70; ++length) {
    Bytes input(length);
    for (std::size_t i = 0; i < length; ++i) {
      // The remainder lies in 0 to 255, so the subtraction stays within a byte. For length 3 the
      // bytes are 252, 215 and 178.
      input[i] = static_cast<std::uint8_t>(0xFF - (i * 37 + length) % 256);
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

TEST(Hex, EncodesBothCasesAndDecodesEither) {
  const Bytes data = {0x00, 0x01, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(data), "0001abff");
  EXPECT_EQ(hex_encode(data, HexCase::Upper), "0001ABFF");
  EXPECT_EQ(hex_decode("0001abff"), data);
  EXPECT_EQ(hex_decode("0001ABff"), data);
  EXPECT_EQ(hex_decode(""), Bytes{});
  // "0g" and "0x00" have an even length, so only their characters can give them away; the other
  // four are of odd length.
  for (const std::string_view bad : {"0", "abc", "0g", "0x00", " 00", "00 "}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain;
    std::string_view standard;
    std::string_view url;
  };
  // Plain lengths run from 0 to 6, so each tail length comes up at least twice. The url column is
  // the standard one without its "=".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.plain)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), bytes_of(c.plain)) << c.url;
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoDigits) {
  // Cut into groups of six bits, these bytes are 62, 63, 62, 63: the two values on which the
  // alphabets disagree.
  const Bytes data = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

TEST(Base64, KeyAndTokenLengths) {
  // 32 bytes are ten groups of three with two left over: 11 * 4 = 44 characters, one of them "=".
  // 16 bytes leave one over: 6 * 4 = 24 with two "=", hence 22 without.
  const Bytes key(32, 0x5A);
  const Bytes token(16, 0xA5);
  EXPECT_EQ(base64_encode(key).size(), 44u);
  EXPECT_EQ(base64_encode(token).size(), 24u);
  EXPECT_EQ(base64url_encode(key).size(), 43u);
  EXPECT_EQ(base64url_encode(token).size(), 22u);
}

TEST(Base64, RoundTripsEveryTailLength) {
  for (const auto& input : sample_inputs()) {
    EXPECT_EQ(base64_decode(base64_encode(input)), input) << input.size();
    EXPECT_EQ(base64url_decode(base64url_encode(input)), input) << input.size();
  }
}

TEST(Base64, StandardDecoderRejectsNonCanonicalText) {
  const std::string_view cases[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Z===",      // one digit cannot carry a byte
      "====",      // padding only
      "Zg==Zg==",  // padding inside
      "Zm=v",      // padding inside a group
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v\n",    // white space
      "Zm 9v",
      "Zm-v",  // URL-safe digit
      "Zm9vYmFy=", "Zm\xC3\xA9v",
  };
  for (const auto text : cases) {
    const auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_FALSE(decoded.error().empty());
  }
  EXPECT_EQ(base64_decode("Zm-v").error(), "invalid base64 character at offset 2");
  EXPECT_EQ(base64_decode("Zh==").error(), "invalid base64 trailing bits");
  EXPECT_EQ(base64_decode("Zg=").error(), "invalid base64 length");
}

TEST(Base64, UrlDecoderRejectsNonCanonicalText) {
  // Padding itself is refused here. "Z" and "Zm9vY" end in a lone digit, whose six bits are too
  // few for a byte.
  for (const std::string_view text :
       {"Zg==", "Zm8=", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zh", "Zm9", "Zm9v ", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

TEST(Percent, EscapesExactlyTheSetAndThePercentSign) {
  const PercentSet link = PercentSet::controls().with(" \"#%&<=>[\\]^`{|}");
  EXPECT_EQ(percent_encode("Kelto PC #1", link), "Kelto%20PC%20%231");
  // The literal is split because "\x9F" followed directly by "e" would be read as one longer hex
  // escape.
  EXPECT_EQ(percent_encode("Gr\xC3\xBC\xC3\x9F"
                           "e",
                           link),
            "Gr%C3%BC%C3%9Fe");
  // The explicit length of 5 keeps the NUL; without it the view would end after "a".
  EXPECT_EQ(percent_encode(std::string_view("a\0b\x7F\x1F", 5), link), "a%00b%7F%1F");
  EXPECT_EQ(percent_encode("a=b&c", link), "a%3Db%26c");
  const std::string_view passes = "AZaz09-._~+/:?@!$'()*,;";
  EXPECT_EQ(percent_encode(passes, link), passes);
  // Without "%" in the set the output would not decode back to the input.
  EXPECT_EQ(percent_encode("100%", PercentSet()), "100%25");
  EXPECT_EQ(percent_encode("a b", PercentSet()), "a b");
}

TEST(Percent, DecodesEitherCaseAndRoundTrips) {
  EXPECT_EQ(percent_decode("Kelto%20PC%20%231"), "Kelto PC #1");
  EXPECT_EQ(percent_decode("%c3%bc%C3%BC"), "\xC3\xBC\xC3\xBC");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode(""), "");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) {
    every_byte.push_back(static_cast<char>(b));
  }
  const PercentSet sets[] = {PercentSet(), PercentSet::controls(),
                             PercentSet::controls().with(" \"#&<=>")};
  for (const auto& set : sets) {
    EXPECT_EQ(percent_decode(percent_encode(every_byte, set)), every_byte);
  }
}

TEST(Percent, DecoderRejectsMalformedEscapes) {
  for (const std::string_view text : {"%", "%4", "a%4", "%G0", "%0G", "%%41", "% 41", "%-1"}) {
    EXPECT_FALSE(percent_decode(text).has_value()) << text;
  }
  // The offset is that of the "%", not of the "x" that spoils the escape.
  EXPECT_EQ(percent_decode("ab%4x").error(), "malformed percent escape at offset 2");
}

}  // namespace
