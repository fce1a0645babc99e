/*
 * Converts bytes to and from hex, base64, base64url and percent-escaped text. The two base64 forms
 * share one encoder and one digit decoder, and differ in the alphabet passed in and in padding:
 * the standard form writes "=" and wants a length divisible by four, while the URL form writes
 * none and refuses it. A decoder stops at the first bad input and hands back no partial result.
 */
#include "support/encoding.hpp"

#include <fmt/format.h>

namespace support {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

constexpr char kBase64Standard[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Digit values run from 0 to 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Takes either letter case, so 'b' and 'B' both give 11. Callers must test for the -1 before they
// shift or combine the result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

struct Base64Alphabet {
  const char* digits;
  std::array<std::uint8_t, 256> values;
};

// Inverts the 64 digits into a table indexed by byte, at compile time for the constants below. The
// cast keeps the index within 0 to 255 where char is signed. The result keeps the pointer, so
// `digits` must outlive it.
constexpr Base64Alphabet make_alphabet(const char* digits) {
  Base64Alphabet alphabet{digits, {}};
  alphabet.values.fill(kNotInAlphabet);
  for (std::uint8_t i = 0; i < 64; ++i) {
    alphabet.values[static_cast<std::uint8_t>(digits[i])] = i;
  }
  return alphabet;
}

constexpr Base64Alphabet kStandard = make_alphabet(kBase64Standard);
constexpr Base64Alphabet kUrl = make_alphabet(kBase64Url);

std::string base64_encode_with(ByteView bytes, const Base64Alphabet& alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit digits: "Man" is 0x4D616E, which splits into
    // 19, 22, 5 and 46, written "TWFu".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    out.push_back(alphabet.digits[(group >> 18) & 0x3F]);
    out.push_back(alphabet.digits[(group >> 12) & 0x3F]);
    out.push_back(alphabet.digits[(group >> 6) & 0x3F]);
    out.push_back(alphabet.digits[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) {
    return out;
  }
  // One or two bytes remain, and the missing ones count as zero bits. The single byte 0x4D gives
  // digits 19 and 16, so "TQ", then "==" when padded.
  std::uint32_t group = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) {
    group |= std::uint32_t{bytes[i + 1]} << 8;
  }
  out.push_back(alphabet.digits[(group >> 18) & 0x3F]);
  out.push_back(alphabet.digits[(group >> 12) & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet.digits[(group >> 6) & 0x3F]);
  }
  if (pad) {
    out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes base64 digits without padding. Offsets in error texts count from the start of
// `digits`, which is also the start of the caller's text.
std::expected<Bytes, std::string> base64_decode_digits(std::string_view digits,
                                                       const Base64Alphabet& alphabet) {
  // One digit left over after groups of four holds 6 bits, too few for a byte, so no encoder
  // output has that length.
  if (digits.size() % 4 == 1) {
    return std::unexpected(std::string("invalid base64 length"));
  }
  Bytes out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const std::uint8_t value = alphabet.values[static_cast<std::uint8_t>(digits[i])];
    if (value == kNotInAlphabet) {
      return std::unexpected(fmt::format("invalid base64 character at offset {}", i));
    }
    // Starting each group from zero matters after the loop too: the trailing-bit tests must see
    // bits of the last group only.
    group = (group << 6) | value;
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // A final group of 2 or 3 digits carries 1 or 2 bytes; its unused low bits must be zero,
  // or two different texts would decode to the same bytes.
  if (count == 2) {
    // Two digits are 12 bits, 8 of data and 4 unused. "TQ" gives 0x4D0, so the byte 0x4D; "TR"
    // gives 0x4D1 and is refused.
    if ((group & 0x0F) != 0) {
      return std::unexpected(std::string("invalid base64 trailing bits"));
    }
    out.push_back(static_cast<std::uint8_t>(group >> 4));
  } else if (count == 3) {
    // Three digits are 18 bits, 16 of data and 2 unused, which is why the bytes sit at shifts 10
    // and 2.
    if ((group & 0x03) != 0) {
      return std::unexpected(std::string("invalid base64 trailing bits"));
    }
    out.push_back(static_cast<std::uint8_t>(group >> 10));
    out.push_back(static_cast<std::uint8_t>(group >> 2));
  }
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes, HexCase letter_case) {
  const char* digits = letter_case == HexCase::Lower ? kHexLower : kHexUpper;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  // An even length keeps `i + 1` inside the text in the loop. Empty text passes and decodes to no
  // bytes.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

std::string base64_encode(ByteView bytes) {
  return base64_encode_with(bytes, kStandard, true);
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(std::string("invalid base64 length"));
  }
  std::size_t padding = 0;
  // Comparing with the size keeps the index from wrapping below zero on empty text. "TQ==" goes on
  // to the digit decoder as "TQ".
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  // A third "=" or one inside the text is reported by the digit decoder as a bad character,
  // with its offset.
  return base64_decode_digits(text.substr(0, text.size() - padding), kStandard);
}

std::string base64url_encode(ByteView bytes) {
  return base64_encode_with(bytes, kUrl, false);
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  // Since "=" is not in this alphabet, padded text such as "TQ==" fails with a bad character at
  // offset 2.
  return base64_decode_digits(text, kUrl);
}

std::string percent_encode(std::string_view text, const PercentSet& escape) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    // The percent sign is escaped even when the set leaves it out; otherwise a literal "%41" in
    // the text would come back from percent_decode as "A".
    if (escape.contains(b) || c == '%') {
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape cut off by the end of the text, such as "%4", counts as malformed rather than
    // being read past the end.
    const int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return std::unexpected(fmt::format("malformed percent escape at offset {}", i));
    }
    out.push_back(static_cast<char>((high << 4) | low));
    // The loop's own step passes the third character. Decoded output is not scanned again, so
    // "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

}  // namespace support
