#include "support/hand_edited.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json.hpp"

namespace {

using support::hand_edited_text;

std::expected<std::string_view, std::string> text_of(const std::string& bytes) {
  return hand_edited_text(support::as_bytes(bytes));
}

TEST(HandEditedText, OneUtf8MarkIsDroppedAndNothingElseChanges) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"{}", "{}"},
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF", ""},
      // Only one: a second mark is the reader's to refuse.
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      // A mark further in is text like any other.
      {"{} \xEF\xBB\xBF", "{} \xEF\xBB\xBF"},
      // Part of a mark, or bytes that are no UTF-8 at all, are the reader's to judge.
      {"\xEF\xBB{}", "\xEF\xBB{}"},
      {"\xE9t\xE9", "\xE9t\xE9"},
      {"# Follow-ups\r\n", "# Follow-ups\r\n"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      // NUL bytes that are not where a wide first character puts them.
      {std::string("\0\0", 2), std::string("\0\0", 2)},
      {std::string("\0", 1), std::string("\0", 1)},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto text = text_of(c.bytes);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(HandEditedText, WideEncodingsAreNamed) {
  const struct {
    std::string bytes;
    std::string encoding;
  } cases[] = {
      // What PowerShell 5.1's ">" and Out-File write by default.
      {std::string("\xFF\xFE{\0}\0", 6), "UTF-16 LE"},
      {std::string("\xFE\xFF\0{\0}", 6), "UTF-16 BE"},
      {std::string("\xFF\xFE\0\0{\0\0\0", 8), "UTF-32 LE"},
      {std::string("\0\0\xFE\xFF\0\0\0{", 8), "UTF-32 BE"},
      // The marks alone.
      {"\xFF\xFE", "UTF-16 LE"},
      {"\xFE\xFF", "UTF-16 BE"},
      // Without a mark, by the NUL bytes of the first character.
      {std::string("{\0\"\0", 4), "UTF-16 LE"},
      {std::string("\0{\0\"", 4), "UTF-16 BE"},
      {std::string("{\0\0\0", 4), "UTF-32 LE"},
      {std::string("\0\0\0{", 4), "UTF-32 BE"},
      {std::string("#\0", 2), "UTF-16 LE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto text = text_of(c.bytes);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "the file is in " + c.encoding + "; save it as UTF-8");
  }
}

// A JSON error in a file with a mark is placed as an editor shows it: the mark takes no column.
TEST(HandEditedText, PlacesInTheTextCountFromAfterTheMark) {
  const std::string bytes = "\xEF\xBB\xBF{\"a\": tru}";
  const auto text = text_of(bytes);
  ASSERT_TRUE(text.has_value());
  const auto with_mark = support::parse_strict(*text);
  const auto without = support::parse_strict(bytes.substr(3));
  ASSERT_FALSE(with_mark.has_value());
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(with_mark.error().text(), without.error().text());
  // The "}" that cuts "tru" short: the tenth character the editor shows on the line.
  EXPECT_EQ(with_mark.error().line, 1u);
  EXPECT_EQ(with_mark.error().column, 10u);
}

}  // namespace
