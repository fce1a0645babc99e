#include "support/hand_edited.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/json.hpp"

namespace {

using support::hand_edited_text;

std::expected<std::string, std::string> text_of(const std::string& bytes) {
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

// A page may begin with any character: one saved in UTF-16 or UTF-32 without a mark whose first
// character has no NUL byte (a Greek title) holds NUL bytes further on, and is no text. A
// configuration file keeps its first-character rule.
TEST(HandEditedText, APageHoldingANulByteIsNoText) {
  using support::HandEdited;
  const struct {
    std::string bytes;
    std::string why;  // empty: the page is text
  } cases[] = {
      // "Ω\n#" in each wide encoding, without a mark.
      {std::string("\xA9\x03\n\0#\0", 6), "the file is in UTF-16 LE; save it as UTF-8"},
      {std::string("\x03\xA9\0\n\0#", 6), "the file is in UTF-16 BE; save it as UTF-8"},
      {std::string("\xA9\x03\0\0\n\0\0\0#\0\0\0", 12),
       "the file is in UTF-32 LE; save it as UTF-8"},
      {std::string("\0\0\x03\xA9\0\0\0\n\0\0\0#", 12),
       "the file is in UTF-32 BE; save it as UTF-8"},
      // NUL bytes that fit no wide encoding, after a UTF-8 mark too.
      {std::string("\0\0", 2), "the file holds NUL bytes; save it as UTF-8 text"},
      {std::string("\xEF\xBB\xBF# a\0b", 8), "the file holds NUL bytes; save it as UTF-8 text"},
      // The first-character rule and the marks still hold.
      {std::string("#\0", 2), "the file is in UTF-16 LE; save it as UTF-8"},
      {std::string("\xFF\xFE\xA9\x03", 4), "the file is in UTF-16 LE; save it as UTF-8"},
      {"\xCE\xA9 Status\n", ""},
      {"\xEF\xBB\xBF\xCE\xA9 Status\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const auto page = hand_edited_text(support::as_bytes(c.bytes), HandEdited::Page);
    if (c.why.empty()) {
      ASSERT_TRUE(page.has_value()) << page.error();
      EXPECT_EQ(*page, c.bytes.substr(c.bytes.starts_with("\xEF") ? 3 : 0));
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), c.why);
    }
  }
  const std::string greek("\xA9\x03\n\0#\0", 6);
  EXPECT_EQ(text_of(greek), greek);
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

// The text is the caller's own: kept past the bytes it came from, it is still the text (an
// address sanitizer sees a view into them read after they are gone).
TEST(HandEditedText, TheTextOutlivesTheBytes) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string body(100, 'x');
  const auto text = hand_edited_text(support::as_bytes(mark + body));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, body);
}

// A folder of its own, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("kelto-hand-edited-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path path = path_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every reader tells a missing file (their default) from one that is there but gives no text.
TEST(ReadHandEdited, TextOrWhyNot) {
  using Kind = support::HandEditedError::Kind;
  const TempFolder folder;
  const auto marked = support::read_hand_edited(folder.write("marked.json", "\xEF\xBB\xBF{}"));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(*marked, "{}");

  const auto wide = support::read_hand_edited(folder.write("wide.json", std::string("{\0}\0", 4)));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind, Kind::NotText);
  EXPECT_EQ(wide.error().text, "the file is in UTF-16 LE; save it as UTF-8");

  const auto missing = support::read_hand_edited(folder.path() / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  const auto below_missing = support::read_hand_edited(folder.path() / "gone" / "x.json");
  ASSERT_FALSE(below_missing.has_value());
  EXPECT_EQ(below_missing.error().kind, Kind::NotFound);

  // A folder where the file should be: there, but not readable as a file.
  std::filesystem::create_directories(folder.path() / "folder.json");
  const auto unreadable = support::read_hand_edited(folder.path() / "folder.json");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, Kind::Unreadable);
  EXPECT_FALSE(unreadable.error().text.empty());
}

}  // namespace
