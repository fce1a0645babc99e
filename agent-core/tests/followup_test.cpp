/*
 * Checks the follow-up checklist in both directions: items are rendered to Markdown text, and text
 * is parsed back into items, one line at a time or as a whole file. Rendering must keep each item
 * on one line, since parsing treats each matching line as an item.
 */
#include "agent_core/followup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

using agent_core::followup::Followup;
using agent_core::followup::open;
using agent_core::followup::parse;
using agent_core::followup::parse_line;
using agent_core::followup::render;

TEST(FollowupRender, WritesTheChecklist) {
  EXPECT_EQ(render({}), "# Follow-ups\n\n_Nothing outstanding._\n");
  const std::vector<Followup> items = {
      {"a1", "Call the bank", false},
      {"", "Send invoice", true},
  };
  EXPECT_EQ(render(items), "# Follow-ups\n\n- [ ] Call the bank ^a1\n- [x] Send invoice\n");
  EXPECT_EQ(support::to_compact(items[0].to_json()),
            R"({"id":"a1","text":"Call the bank","done":false})");
}

TEST(FollowupRender, NeverLetsAnItemAddLines) {
  const std::vector<Followup> items = {
      {"x\n- [ ] planted", "one\r\n- [ ] two ^b2\n", false},
  };
  const std::string file = render(items);
  // Each line-break character becomes one space, so "\r\n" leaves two. The id is flattened the
  // same way and written last, after its caret.
  EXPECT_EQ(file, "# Follow-ups\n\n- [ ] one  - [ ] two ^b2  ^x - [ ] planted\n");
  const auto read = parse(file);
  ASSERT_EQ(read.size(), 1u);
  // The last word, "planted", has no caret, so no id is recognised and the whole remainder is read
  // as text.
  EXPECT_EQ(read[0].text, "one  - [ ] two ^b2  ^x - [ ] planted");
}

TEST(FollowupParse, ReadsChecklistLines) {
  struct Case {
    const char* line;
    std::optional<Followup> item;
  };
  // An id is taken only from a final word made of a caret and plain letters or digits: "^c1"
  // counts, while "^", "^team-lead", "^é" and "^abc" followed by a space stay in the text. An item
  // with no text left, such as one holding only "^abc", is no item.
  const Case cases[] = {
      {"- [ ] Call the bank ^a1", Followup{"a1", "Call the bank", false}},
      {"  * [X] Renew passport ^p7", Followup{"p7", "Renew passport", true}},
      {"- [x] Send invoice", Followup{"", "Send invoice", true}},
      {"\t- [ ]   padded   ", Followup{"", "padded", false}},
      {"- [ ] Email Sam ^", Followup{"", "Email Sam ^", false}},
      {"- [ ] Ping ^team-lead", Followup{"", "Ping ^team-lead", false}},
      {"- [ ] a ^b ^c1", Followup{"c1", "a ^b", false}},
      {"- [ ] Buy milk ^abc ", Followup{"", "Buy milk ^abc", false}},
      {"- [ ] Café ^é", Followup{"", "Café ^é", false}},
      {"\u3000- [ ] wide space first\u3000", Followup{"", "wide space first", false}},
      {"- [x]", std::nullopt},
      {"- [ ]    ", std::nullopt},
      {"- [ ] ", std::nullopt},
      {"-[ ] x", std::nullopt},
      {"- [-] x", std::nullopt},
      {"1. [ ] x", std::nullopt},
      {"- [ ]  ^abc", std::nullopt},
      {"+ [ ] x", std::nullopt},
      {"- [ ]x", std::nullopt},
      {"# Follow-ups", std::nullopt},
      {"_Nothing outstanding._", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_line(c.line), c.item) << '"' << c.line << '"';
  }
}

TEST(FollowupParse, ReadsWholeFilesWithEitherLineEnd) {
  const std::string lf = "# Follow-ups\n\nSome prose.\n- [ ] one ^a\n\n- [x] two\n* [ ] three";
  std::string crlf;
  // Builds the same file with "\r\n" ends, so both forms must give one result.
  for (const char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const std::vector<Followup> expected = {
      {"a", "one", false}, {"", "two", true}, {"", "three", false}};
  EXPECT_EQ(parse(lf), expected);
  EXPECT_EQ(parse(crlf), expected);
  EXPECT_EQ(parse(""), std::vector<Followup>{});
  // Ill-formed bytes become U+FFFD rather than passing through.
  EXPECT_EQ(parse("- [ ] bad \xff byte\n"),
            (std::vector<Followup>{{"", "bad \xEF\xBF\xBD byte", false}}));

  const auto items = parse(lf);
  const auto still_open = open(items);
  ASSERT_EQ(still_open.size(), 2u);
  // Addresses are compared because open() refers to the caller's items instead of copying them;
  // the list must outlive the result.
  EXPECT_EQ(&still_open[0].get(), &items[0]);
  EXPECT_EQ(&still_open[1].get(), &items[2]);
}

TEST(FollowupParse, RendersAndReadsBackTheSameList) {
  // The last text ends in a caret word of its own, yet the id written after it is the one read
  // back.
  const std::vector<Followup> items = {
      {"k9", "Renew the car insurance", false},
      {"", "Reply to Dana — Tuesday?", true},
      {"Z", "*starred* text with [brackets] ^and-carets", false},
  };
  EXPECT_EQ(parse(render(items)), items);
  EXPECT_EQ(parse(render({})), std::vector<Followup>{});
}

}  // namespace
