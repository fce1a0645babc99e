#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/built_path.hpp"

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
  const std::string text =
      "a\xE2\x82\xAC"
      "b";  // a, euro sign, b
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
  EXPECT_TRUE(
      contains_white_space("a\xE3\x80\x80"
                           "b"));
  EXPECT_TRUE(contains_white_space("\xE2\x80\xA8"));
  EXPECT_TRUE(contains_white_space("x\n"));
  EXPECT_FALSE(
      contains_white_space("a\xE2\x80\x8B"
                           "b"));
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
      {"\xE3\x80\x80x\xC2\xA0", "x"},      // U+3000 and U+00A0
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" \xE2", "\xE2"},                   // a lead byte cut off at the end
      {"\xE2 ", "\xE2"},
      {" \xF0\x80", "\xF0\x80"},
      {"\x80\x80\x80 ", "\x80\x80\x80"},  // stray continuation bytes
      {"\xC0\xA0 ", "\xC0\xA0"},          // an overlong space is not a space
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

#ifndef _WIN32
// What a command writes to its standard output, or none when it fails.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string output;
  char buffer[65536];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) {
    output.append(buffer, got);
  }
  if (::pclose(pipe) != 0) {
    return std::nullopt;
  }
  return output;
}
#endif

// The cases a byte-wise or one-to-one lower-casing gets wrong.
TEST(Utf8, ToLowerHardCases) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello, World 42", "hello, world 42"},
      {"\xC4\xB0", "i\xCC\x87"},  // U+0130 becomes two code points
      {"API\xE2\x84\xAA"
       "EY.md",
       "apikey.md"},                               // U+212A Kelvin sign: three bytes to one
      {"\xF0\x90\x90\x80x", "\xF0\x90\x90\xA8x"},  // U+10400 Deseret, four bytes
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},  // É T É
      // Capital sigma: final after a cased letter unless a cased letter follows, skipping
      // case-ignorable characters (apostrophe, combining marks) on both sides.
      {"\xCE\xA3", "\xCF\x83"},                                    // Σ alone
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},                    // ΑΣ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},    // ΣΑΣ
      {"\xCE\x91\xCE\xA3\xCE\xA3", "\xCE\xB1\xCF\x83\xCF\x82"},    // ΑΣΣ
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                  // ΑΣ.
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // ΑΣ'Α
      {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},    // ΑΣ and an acute accent
      {"A\xCD\x85\xCE\xA3", "a\xCD\x85\xCF\x82"},                  // U+0345 is case-ignorable
      {"1\xCD\x85\xCE\xA3", "1\xCD\x85\xCF\x83"},                  // ... and skipped back to 1
      {"a\nB\xCE\xA3\n", "a\nb\xCF\x82\n"},
      // Ill-formed input comes out as U+FFFD, so the result is always valid.
      {"A\xFF"
       "B\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [input, lower] : cases) {
    EXPECT_EQ(to_lower(input), lower) << input;
  }
}

// Every code point that both this table and Python's Unicode database know lower-cases as
// Python's str.lower() does.
TEST(Utf8, ToLowerAgreesWithPython) {
#ifdef _WIN32
  GTEST_SKIP() << "Python runs outside the Windows prefix only";
#else
  const auto output = command_output("/usr/bin/python3 " +
                                     (testing::built_path(KELTO_TEST_DIR) / "lower_reference.py").string());
  ASSERT_TRUE(output);

  std::istringstream lines(*output);
  std::string line;
  std::size_t checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    fields >> std::hex;
    char32_t code = 0;
    std::uint32_t value = 0;
    fields >> value;
    code = value;
    std::u16string input;
    std::u16string expected;
    const auto push = [](std::u16string& out, char32_t cp) {
      if (cp >= 0x10000) {
        out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
    };
    push(input, code);
    while (fields >> value) {
      push(expected, value);
    }
    const std::string got = to_lower(from_utf16_lossy(input));
    ASSERT_EQ(got, from_utf16_lossy(expected))
        << "U+" << std::hex << static_cast<std::uint32_t>(code);
    ++checked;
  }
  // Python's database assigns well over a quarter of a million code points.
  EXPECT_GT(checked, 250000U);
#endif
}

// The lines (counted from 0) of every match that `find(from)` gives in `text`, overlapping
// matches included, in order.
template <typename Find>
std::vector<std::size_t> match_lines(std::string_view text, Find find) {
  std::vector<std::size_t> lines;
  std::size_t line = 0;
  std::size_t counted = 0;
  for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + 1)) {
    line += static_cast<std::size_t>(std::count(text.begin() + counted, text.begin() + at, '\n'));
    counted = at;
    lines.push_back(line);
  }
  return lines;
}

// LowerSearch answers as lower-casing the whole text and searching that would: a text it rules
// out holds no match, and where it finds the whole needle its matches fall on the same lines in
// the same order. The texts mix ASCII with what lower-cases to ASCII (U+212A, U+0130), capital
// sigma, sharp s and ill-formed bytes, with the needle planted in other cases.
TEST(Utf8, LowerSearchAgreesWithLowerCasing) {
  const std::string_view pieces[] = {
      "a",        "Q",        "q",        "e", "k", "K",        "\xE2\x84\xAA", "i",
      "I",        "\xC4\xB0", "\xCC\x87", "s", "S", "\xC3\x9F", "\xE1\xBA\x9E", "\xCE\xA3",
      "\xCF\x83", "\xCF\x82", " ",        "-", "9", "\r",       "\n",           "\xC3",
      "\xFF",     "\xC3\xA9", "\xC3\x89", "z", "Z",
  };
  std::mt19937 random(20261215);
  const auto pick = [&] { return pieces[random() % std::size(pieces)]; };
  std::size_t ruled_out = 0;
  std::size_t whole = 0;
  std::size_t matched = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string source;
    for (std::size_t n = 1 + random() % 4; n > 0; --n) {
      source += pick();
    }
    const std::string needle = to_lower(source);
    std::string text;
    for (std::size_t n = random() % 60; n > 0; --n) {
      if (random() % 8 != 0) {
        text += pick();
        continue;
      }
      for (char c : source) {
        text += random() % 2 != 0 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      }
    }
    const LowerSearch search(needle);
    const std::string lowered = to_lower(text);
    const auto expected =
        match_lines(lowered, [&](std::size_t from) { return lowered.find(needle, from); });
    matched += !expected.empty();
    if (!search.may_match(text)) {
      ++ruled_out;
      EXPECT_TRUE(expected.empty()) << "needle '" << needle << "' text '" << text << "'";
    }
    if (search.whole()) {
      ++whole;
      EXPECT_EQ(match_lines(text, [&](std::size_t from) { return search.find_in(text, from); }),
                expected)
          << "needle '" << needle << "' text '" << text << "'";
    }
  }
  EXPECT_GT(ruled_out, 200U);
  EXPECT_GT(whole, 500U);
  EXPECT_GT(matched, 2000U);
}

// Only "i" and "k" of the small letters are the lower case of something outside ASCII, and a
// needle is found at every place around the sixteen-byte blocks, up to the text's last byte.
TEST(Utf8, LowerSearchFindsEveryPlace) {
  for (char c = 'a'; c <= 'z'; ++c) {
    EXPECT_EQ(LowerSearch(std::string(1, c)).whole(), c != 'i' && c != 'k') << c;
  }
  const std::string letters = "quarterly forecast zx9 abcdefghjlmnopqrstuvwxyz";
  for (const std::size_t length : {1, 2, 7, 15, 16, 17, 33}) {
    const std::string needle = letters.substr(0, length);
    const LowerSearch search(needle);
    ASSERT_TRUE(search.whole()) << needle;
    std::string upper = needle;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    for (std::size_t offset = 0; offset <= 40; ++offset) {
      for (const std::size_t tail : {0, 1, 15, 16}) {
        const std::string text = std::string(offset, '.') + upper + std::string(tail, '.');
        EXPECT_EQ(search.find_in(text), offset) << needle << " " << offset << " " << tail;
        EXPECT_EQ(search.find_in(text, offset), offset) << needle << " " << offset << " " << tail;
        EXPECT_EQ(search.find_in(text, offset + 1), std::string_view::npos)
            << needle << " " << offset << " " << tail;
        EXPECT_FALSE(search.may_match(text.substr(0, offset + length - 1)))
            << needle << " " << offset << " " << tail;
      }
    }
  }
}

// The committed table is what the generator makes of the installed unicode-data package.
TEST(Utf8, LowerTableIsGenerated) {
#ifdef _WIN32
  GTEST_SKIP() << "the generator is a Python script, run outside the Windows prefix only";
#else
  const auto generated =
      command_output("/usr/bin/python3 " +
                     (testing::built_path(KELTO_TEST_DIR) / "../tools/gen_lower.py").string() + " 2>/dev/null");
  ASSERT_TRUE(generated) << "is unicode-data installed? (scripts/install-deps.sh)";
  std::ifstream committed_file(testing::built_path(KELTO_TEST_DIR) / "../src/utf8_lower_table.cpp",
                               std::ios::binary);
  const std::string committed{std::istreambuf_iterator<char>(committed_file), {}};
  EXPECT_TRUE(*generated == committed) << "run support/tools/gen_lower.py";
#endif
}

}  // namespace
