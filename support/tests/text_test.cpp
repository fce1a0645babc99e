#include "support/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/utf8.hpp"

namespace {

using support::quote_for_log;

TEST(QuoteForLog, EscapesWhatCouldEndOrForgeALine) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", ""},
      {"files__read", "files__read"},
      {"read\nsarvinmac: mcp 'x' registered 9 tool(s)",
       "read\\nsarvinmac: mcp 'x' registered 9 tool(s)"},
      {"a\r\tb", "a\\r\\tb"},
      {"\x1b[2K\x7f", "\\x1b[2K\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      // NEL (a C1 control), and the Unicode line and paragraph separators.
      {"a\xC2\x85z\xE2\x80\xA8z\xE2\x80\xA9", "a\\u0085z\\u2028z\\u2029"},
      // Characters that only look unusual stay: U+00A0, e acute, the euro sign, an emoji.
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"C:\\Users\\Ana\\notes", "C:\\Users\\Ana\\notes"},
      // Ill-formed: a stray byte, a stray continuation, an overlong slash, a surrogate, a
      // sequence cut short at the end.
      {"\xFF\x80", "\\xff\\x80"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"ok\xE2\x82", "ok\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_for_log(c.text), c.quoted) << c.quoted;
  }
}

TEST(QuoteForLog, CutsAtAWholeCharacterOrEscapeAndSaysHowLongTheTextWas) {
  EXPECT_EQ(quote_for_log("abc", 3), "abc");
  EXPECT_EQ(quote_for_log("abcd", 3), "abc\xE2\x80\xA6 (4 bytes in all)");
  EXPECT_EQ(quote_for_log("ab\xE2\x82\xAC", 4), "ab\xE2\x80\xA6 (5 bytes in all)");
  EXPECT_EQ(quote_for_log("ab\ncd", 3), "ab\xE2\x80\xA6 (5 bytes in all)");
  EXPECT_EQ(quote_for_log("ab\ncd", 4), "ab\\n\xE2\x80\xA6 (5 bytes in all)");

  const std::string mebibyte(std::size_t{1} << 20, 'x');
  EXPECT_EQ(quote_for_log(mebibyte),
            std::string(support::kLogQuoteBytes, 'x') + "\xE2\x80\xA6 (1048576 bytes in all)");
}

// Whatever the bytes, the quote is valid UTF-8 without a control byte and within its bound.
TEST(QuoteForLog, AnyBytesGiveOneBoundedLine) {
  std::mt19937 random(59);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> length(0, 600);
  for (int round = 0; round < 2000; ++round) {
    std::string text(length(random), '\0');
    for (char& c : text) {
      c = static_cast<char>(byte(random));
    }
    const std::string quoted = quote_for_log(text, 100);
    ASSERT_TRUE(support::utf8::is_valid(quoted));
    for (const char c : quoted) {
      ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '\x7f');
    }
    ASSERT_LE(quoted.size(), 100u + std::string_view("\xE2\x80\xA6 (600 bytes in all)").size());
  }
}

}  // namespace
