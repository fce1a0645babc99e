/*
 * Checks how notification text becomes toast XML. One test runs strings through the escaper alone,
 * the next compares whole documents in which the escaped title and body each fill a text element,
 * and the last shows that the tray notice joins the same two strings without escaping.
 */
#include "keltopc_host/logic/toast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keltopc_host::logic::toast::toast_xml;
using keltopc_host::logic::toast::xml_escape;

TEST(ToastXmlTest, EscapesAndSanitises) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string expected;
  };
  // The `s` suffix keeps the text after the embedded NUL, where a plain literal would end. In
  // malformed UTF-8 a lone lead byte gives one U+FFFD, while the encoded surrogate ED A0 80 gives
  // three, one for each byte.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"Fish & Chips", "Fish &amp; Chips"},
      {"<b>\"it's\"</b>", "&lt;b&gt;&quot;it&apos;s&quot;&lt;/b&gt;"},
      {"&amp;", "&amp;amp;"},                  // escaped once more, shown as typed
      {"tab\tline\ncr\r", "tab\tline\ncr\r"},  // the controls XML allows
      {"nul\0bell\a esc\x1b"s, "nul\uFFFDbell\uFFFD esc\uFFFD"},  // the ones it does not
      {"\x7f del", "\x7f del"},                                   // allowed as a character
      {"\uFFFE\uFFFF\uFFFD", "\uFFFD\uFFFD\uFFFD"},
      {"Grüße 😀", "Grüße 😀"},
      {"bad \xC3 byte \xED\xA0\x80", "bad \uFFFD byte \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xml_escape(c.text), c.expected) << c.text;
  }
}

TEST(ToastXmlTest, DocumentHoldsTitleThenBody) {
  EXPECT_EQ(toast_xml("Fish & Chips", "say \"<hi>\""),
            "<toast><visual><binding template=\"ToastGeneric\"><text>Fish &amp; Chips</text>"
            "<text>say &quot;&lt;hi&gt;&quot;</text></binding></visual></toast>");
  EXPECT_EQ(toast_xml("Title", ""),
            "<toast><visual><binding template=\"ToastGeneric\"><text>Title</text><text></text>"
            "</binding></visual></toast>");
}

TEST(ToastXmlTest, TrayNoticeJoinsTitleAndBodyAsTyped) {
  EXPECT_EQ(keltopc_host::logic::toast::notice_text("Settings saved", "A & <b>"),
            "Settings saved: A & <b>");
}

}  // namespace
