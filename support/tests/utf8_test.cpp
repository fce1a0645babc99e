#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace {

using namespace support::utf8;

TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xC3\xBC\xC3\x9F", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.text), c.valid) << c.text;
  }
}

TEST(Utf8, CutStopsAtCharacterBoundary) {
  const std::string text = "a\xE2\x82\xAC" "b";  // a, euro sign, b
  EXPECT_EQ(cut(text, 10), text);
  EXPECT_EQ(cut(text, 4), "a\xE2\x82\xAC");
  EXPECT_EQ(cut(text, 3), "a");
  EXPECT_EQ(cut(text, 1), "a");
  EXPECT_EQ(cut(text, 0), "");
}

TEST(Utf8, ReplaceInvalid) {
  EXPECT_EQ(replace_invalid("ok\xFFok"), "ok\xEF\xBF\xBDok");
  EXPECT_EQ(replace_invalid("\xE2\x82\xAC"), "\xE2\x82\xAC");
}

TEST(Utf8, TrimsWhiteSpaceByTheUnicodeProperty) {
  // Tab, no-break space and ideographic space are white space; a zero-width space is not.
  const std::string text = "\t\xC2\xA0 a b\xE3\x80\x80\n";
  EXPECT_EQ(trim_white_space(text), "a b");
  EXPECT_EQ(trim_white_space_start(text), "a b\xE3\x80\x80\n");
  EXPECT_EQ(trim_white_space_end(text), "\t\xC2\xA0 a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space_end("\xC3\xA9 "), "\xC3\xA9");
}

TEST(Utf8, FindsWhiteSpaceAnywhere) {
  EXPECT_TRUE(contains_white_space("a\xE3\x80\x80" "b"));
  EXPECT_TRUE(contains_white_space("\xE2\x80\xA8"));
  EXPECT_TRUE(contains_white_space("x\n"));
  EXPECT_FALSE(contains_white_space("a\xE2\x80\x8B" "b"));
  EXPECT_FALSE(contains_white_space(""));
  // A lead byte cut short, or followed by a non-continuation byte, is one ill-formed byte: the
  // blank after it is still seen, and no broken sequence reads as NEL (U+0085).
  EXPECT_TRUE(contains_white_space("\xE2 x"));
  EXPECT_FALSE(contains_white_space("\xE2\x85"));
  EXPECT_FALSE(contains_white_space("\xC2"));
  EXPECT_TRUE(contains_white_space("\xC2\x85"));
}

TEST(Utf8, Utf16RoundTrip) {
  const std::string text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  auto wide = to_utf16(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::u16string{u'A', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  auto back = from_utf16(*wide);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, text);
  EXPECT_FALSE(to_utf16("\xC0\xAF"));
  EXPECT_FALSE(from_utf16(std::u16string{char16_t(0xD800)}));
  EXPECT_FALSE(from_utf16(std::u16string{char16_t(0xDC00), u'a'}));
}

// Unicode white space goes from both ends; anything ill-formed is not white space, stops the
// trimming and is never read past (each input sits at the very end of its own buffer).
TEST(Utf8, TrimWhiteSpaceOnAnyInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b\t\n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},    // U+3000 and U+00A0
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" \xE2", "\xE2"},                 // a lead byte cut off at the end
      {"\xE2 ", "\xE2"},
      {" \xF0\x80", "\xF0\x80"},
      {"\x80\x80\x80 ", "\x80\x80\x80"},  // stray continuation bytes
      {"\xC0\xA0 ", "\xC0\xA0"},         // an overlong space is not a space
      {" ", ""},
      {"", ""},
  };
  for (const auto& [input, trimmed] : cases) {
    const auto owned = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), owned.get());
    EXPECT_EQ(trim_white_space(std::string_view(owned.get(), input.size())), trimmed) << input;
  }
}

TEST(Utf8, Utf16LossyReplacesUnpairedSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(from_utf16_lossy(std::u16string{u'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(from_utf16_lossy(std::u16string{0xD800}), fffd);
  EXPECT_EQ(from_utf16_lossy(std::u16string{0xDC00, u'a'}), fffd + "a");
  EXPECT_EQ(from_utf16_lossy(std::u16string{0xD800, 0xD800, 0xDC00}), fffd + "\xF0\x90\x80\x80");
  EXPECT_EQ(from_utf16_lossy(std::u16string{u'x', 0xDBFF}), "x" + fffd);
}

}  // namespace
