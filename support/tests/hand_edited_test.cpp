#include "support/hand_edited.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/json.hpp"
#include "testing/temp_folder.hpp"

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
// configuration file is known by its first character too; a page is not (a UTF-8 "#" and a NUL
// read the same).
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
      // No blank: nothing shows the NUL to be half of a wide "#". The marks still hold.
      {std::string("#\0", 2), "the file holds NUL bytes; save it as UTF-8 text"},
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
  // A configuration file holding NUL bytes is no text either.
  EXPECT_EQ(text_of(std::string("\xA9\x03\n\0#\0", 6)),
            std::unexpected(std::string("the file is in UTF-16 LE; save it as UTF-8")));
  for (const std::string& nuls :
       {std::string("\0", 1), std::string("\0\0", 2), std::string("{\"a\": 1}\0", 9)}) {
    EXPECT_EQ(text_of(nuls),
              std::unexpected(std::string("the file holds NUL bytes; save it as UTF-8 text")));
  }
}

// `text` in UTF-16 or UTF-32, in either byte order, without a mark.
std::string wide(std::u32string_view text, std::size_t unit, bool little_endian) {
  std::string out;
  const auto put = [&](char32_t value) {
    for (std::size_t k = 0; k < unit; ++k) {
      const std::size_t shift = 8 * (little_endian ? k : unit - 1 - k);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  };
  for (const char32_t c : text) {
    if (unit == 2 && c > 0xFFFF) {
      put(0xD800 + ((c - 0x10000) >> 10));
      put(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      put(c);
    }
  }
  return out;
}

// An encoding is named only where the NUL bytes fit it. A UTF-8 page holding one NUL byte, at
// any place, names none, nor does a configuration file; a page saved wide without a mark is
// named in every script and byte order, also when a capped read cuts it inside a character.
TEST(HandEditedText, NulBytesNameAnEncodingOnlyWhereTheyFitIt) {
  using support::HandEdited;
  const std::string holds_nul = "the file holds NUL bytes; save it as UTF-8 text";
  const std::string pages[] = {
      "# Plan\n\nCall the bank about the loan.\n- [ ] \xCE\xA9 send the forms\n",
      "# \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1\n\n\xCE\xA3\xCE\xB7\xCE\xBC\n",
      "abcdefghij",
      "# Plan\r\n\tIndented\r\n",
  };
  for (const std::string& page : pages) {
    for (std::size_t at = 0; at <= page.size(); ++at) {
      std::string bytes = page;
      bytes.insert(at, 1, '\0');
      SCOPED_TRACE(testing::PrintToString(bytes));
      for (const HandEdited kind : {HandEdited::Page, HandEdited::Configuration}) {
        const auto text = hand_edited_text(support::as_bytes(bytes), kind);
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), holds_nul);
      }
    }
  }

  const std::u32string texts[] = {
      U"# Plan\n\nCall the bank.\n",
      U"# \u03A9\u03BC\u03AD\u03B3\u03B1\n\u03A3\u03B7\u03BC\u03B5\u03AF\u03C9\u03C3\u03B7 "
      U"\u2014 \u201C\u03AD\u03C1\u03B3\u03BF\u201D\n",
      U"\u8BA1\u5212\n\u5B8C\u6210\u4E86\u4E0A\u4E0D\u4E09\n",
      U"\u0420\u043E\u0441\u0441\u0438\u044F \u0420\u0435\u043A\u0430\n",
      U"\U0001F600 done\n",
  };
  const struct {
    std::size_t unit;
    bool little_endian;
    std::string encoding;
  } forms[] = {{2, true, "UTF-16 LE"},
               {2, false, "UTF-16 BE"},
               {4, true, "UTF-32 LE"},
               {4, false, "UTF-32 BE"}};
  for (const auto& text : texts) {
    for (const auto& form : forms) {
      const std::string bytes = wide(text, form.unit, form.little_endian);
      SCOPED_TRACE(testing::PrintToString(bytes));
      for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, form.unit + 1}) {
        const auto page = hand_edited_text(
            support::as_bytes(std::string_view(bytes).substr(0, bytes.size() - cut)),
            HandEdited::Page);
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error(), "the file is in " + form.encoding + "; save it as UTF-8") << cut;
      }
    }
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

// The text is the caller's own: kept past the bytes it came from, it is still the text (an
// address sanitizer sees a view into them read after they are gone).
TEST(HandEditedText, TheTextOutlivesTheBytes) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string body(100, 'x');
  const auto text = hand_edited_text(support::as_bytes(mark + body));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, body);
}

// Every reader tells a missing file (their default) from one that is there but gives no text.
TEST(ReadHandEdited, TextOrWhyNot) {
  using Kind = support::HandEditedError::Kind;
  const ::testing::TempFolder folder("kelto-hand-edited-");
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
