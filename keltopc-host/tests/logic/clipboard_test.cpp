/*
 * Exercises reading and writing clipboard text and the Bridge that passes local copies on to
 * watchers, all over a fake port. The free functions open the port with retries, do their work and
 * must leave it closed again, also after a failure. In the Bridge tests a copy is placed on the
 * port, changed() reads it and broadcasts it unless it is excluded, has no text or is the text
 * last given to set_text, and received() collects the broadcasts. The Bridge remembers that text
 * between calls, so the order of steps within a test matters.
 */
#include "keltopc_host/logic/clipboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "testing/desktop_ports.hpp"
#include "testing/runtime.hpp"

namespace {

namespace lc = keltopc_host::logic::clipboard;
using std::chrono::milliseconds;

// Any value would do; the tests check just that it arrives at the port as the owner.
constexpr lc::Window kListener = 0x1234;

// Puts the low byte of each unit first, as Windows stores them: 0x00E9 becomes E9 00. No closing
// zero is added, so callers that need one pass it in.
support::Bytes utf16_bytes(std::u16string units) {
  support::Bytes bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

support::Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

TEST(ClipboardText, ReadsUpToTheFirstZeroWithReplacementForLoneSurrogates) {
  EXPECT_EQ(lc::read_units(u"plain"), "plain");
  // A high surrogate without its partner becomes U+FFFD, and the "b" after it is kept. The literal
  // is split because "b" is a hex digit and would otherwise be read as part of the escape before
  // it.
  EXPECT_EQ(lc::read_units(std::u16string{u'a', 0xD800, u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lc::read_units(std::u16string{0xDE00}), "\xEF\xBF\xBD");
  EXPECT_EQ(lc::read_units(std::u16string{u'x', 0, u'y'}), "x");
  // A proper pair joins into one character: D83D and DE00 give U+1F600, which takes four bytes.
  EXPECT_EQ(lc::read_units(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lc::read_units(u""), "");
}

TEST(ClipboardOpen, TenTriesWithNinePausesThenTheError) {
  testing::FakeClipboardPort port;
  port.refuse_opens(10);
  const auto opened = lc::open_retrying(port, kListener);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "clipboard: could not open it (another app is holding it)");
  EXPECT_EQ(port.open_calls(), 10);
  // There is no pause after the last try, so ten tries wait nine times 15 ms, 135 ms in all.
  EXPECT_EQ(port.pauses(), std::vector<milliseconds>(9, milliseconds(15)));

  testing::FakeClipboardPort busy_a_while;
  // With nine refusals the tenth and last try succeeds, which fixes the limit from the other side.
  busy_a_while.refuse_opens(9);
  EXPECT_TRUE(lc::open_retrying(busy_a_while, kListener));
  EXPECT_EQ(busy_a_while.open_calls(), 10);
  EXPECT_EQ(busy_a_while.pauses().size(), 9U);
  EXPECT_EQ(busy_a_while.last_owner(), kListener);
}

TEST(ClipboardWrite, TextWithItsZeroUnitAndTheSequenceNumber) {
  testing::FakeClipboardPort port;
  port.put_format(1, {0x41, 0});  // another program's content is replaced
  // The length is given because the literal would otherwise end at its embedded zero. The four
  // bytes are "a", 0 and the two bytes of one accented letter.
  const auto written = lc::write_text(port, kListener, std::string("a\0\xC3\xA9", 4));
  ASSERT_TRUE(written);
  // The number returned is the one the port shows after the write, not the one from before it.
  EXPECT_EQ(*written, port.sequence_number());
  EXPECT_FALSE(port.is_open());
  EXPECT_EQ(port.last_owner(), kListener);
  // An embedded 0 is written whole.
  EXPECT_EQ(port.contents(), (std::map<std::uint32_t, support::Bytes>{
                                 {lc::kUnicodeText, utf16_bytes({u'a', 0, 0xE9, 0})}}));
}

TEST(ClipboardWrite, PrivateCopyCarriesItsThreeFormats) {
  testing::FakeClipboardPort port;
  ASSERT_TRUE(lc::copy_private_text(port, kListener, "kelto://pair"));
  const auto contents = port.contents();
  // The text itself and three marker formats.
  ASSERT_EQ(contents.size(), 4U);
  // The ids are looked up by name because registered formats get their numbers at run time.
  // Windows takes a 0 in the last two formats as a no to clipboard history and cloud upload.
  EXPECT_EQ(contents.at(*port.format_id("ExcludeClipboardContentFromMonitorProcessing")), le32(1));
  EXPECT_EQ(contents.at(*port.format_id("CanIncludeInClipboardHistory")), le32(0));
  EXPECT_EQ(contents.at(*port.format_id("CanUploadToCloudClipboard")), le32(0));
}

TEST(ClipboardWrite, FailuresOnTheWay) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeClipboardPort&)> arrange;
    std::string error;
    bool left_empty;  // the text was taken off again
  };
  // The last three rows fail after the clipboard was emptied, two of them with the text already on
  // it. Text left there without all its markers could be taken into the history, so it has to be
  // removed again.
  const Case cases[] = {
      {"busy", [](auto& p) { p.refuse_opens(10); },
       "clipboard: could not open it (another app is holding it)", false},
      {"empty refused", [](auto& p) { p.refuse_empty(true); },
       "clipboard: empty failed: Access is denied. (0x80070005)", false},
      {"text refused", [](auto& p) { p.fail_format(lc::kUnicodeText, "clipboard: set failed: x"); },
       "clipboard: set failed: x", true},
      {"unregistrable", [](auto& p) { p.refuse_registration("CanIncludeInClipboardHistory"); },
       "clipboard: could not register CanIncludeInClipboardHistory", true},
      {"format refused", [](auto& p) { p.fail_format(0xC000, "clipboard: alloc failed: y"); },
       "clipboard: alloc failed: y", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClipboardPort port;
    // Older content makes the check for an empty clipboard mean something, since a new port would
    // pass it anyway.
    port.put_format(7, {1, 2});
    c.arrange(port);
    const auto written = lc::copy_private_text(port, kListener, "link");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    // Holds for each row, also where opening itself failed; a clipboard left open would block
    // other programs.
    EXPECT_FALSE(port.is_open());
    if (c.left_empty) {
      EXPECT_TRUE(port.contents().empty());
    }
  }
}

TEST(ClipboardEmpty, EmptiesOrSaysWhy) {
  testing::FakeClipboardPort port;
  port.put_format(lc::kUnicodeText, utf16_bytes(u"x"));
  ASSERT_TRUE(lc::empty(port, kListener));
  EXPECT_TRUE(port.contents().empty());
  EXPECT_FALSE(port.is_open());

  port.refuse_empty(true);
  EXPECT_EQ(lc::empty(port, kListener).error(),
            "clipboard: empty failed: Access is denied. (0x80070005)");
  EXPECT_FALSE(port.is_open());

  // Emptying is still refused from above, but opening comes first, so its error is the one
  // reported.
  port.refuse_opens(10);
  EXPECT_EQ(lc::empty(port, kListener).error(),
            "clipboard: could not open it (another app is holding it)");
}

// --- The bridge ------------------------------------------------------------------------------

class BridgeTest : public ::testing::Test {
 protected:
  // Every text broadcast so far, read on the runtime without waiting for more.
  std::vector<std::string> received(support::BroadcastReceiver<std::string>& receiver,
                                    std::size_t count) {
    // The lambda is called at once and its coroutine uses the captured references. They stay valid
    // because run() hands back the finished result before the statement ends.
    return runtime.run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> texts;
      while (texts.size() < count) {
        auto next = co_await receiver.receive();
        // A failed receive also counts as an entry, so the loop ends and the comparison shows
        // "<error>".
        texts.push_back(next ? *next : "<error>");
      }
      co_return texts;
    }());
  }

  // Another program copies `units`.
  void copy(std::u16string units) {
    // Adds the closing zero that clipboard text carries, so tests can pass plain literals.
    units.push_back(0);
    port.put_text_units(std::move(units));
  }

  testing::Runtime runtime{1};
  testing::FakeClipboardPort port;
  lc::Bridge bridge;
};

TEST_F(BridgeTest, ChangesAreBroadcastExceptExcludedOrTextlessOnes) {
  auto receiver = bridge.watch();
  const std::uint32_t exclude = port.register_format(lc::kExcludeFormat);

  copy(u"first");
  EXPECT_EQ(bridge.changed(port, exclude), "first");
  EXPECT_FALSE(port.is_open());

  ASSERT_TRUE(lc::copy_private_text(port, kListener, "pairing link"));
  // The private copy carries the exclude format, so its text is neither returned nor broadcast.
  EXPECT_EQ(bridge.changed(port, exclude), std::nullopt);
  EXPECT_FALSE(port.is_open());

  port.put_format(2, {1, 2, 3});  // a bitmap, no text
  EXPECT_EQ(bridge.changed(port, exclude), std::nullopt);

  copy(u"");
  // An empty text is still a text: it is sent as "", unlike the bitmap, which gives nothing.
  EXPECT_EQ(bridge.changed(port, exclude), "");

  copy(std::u16string{u'o', 0xDC01, u'k', 0, u'z'});
  // Conversion and the cut at the first zero apply here too: the lone surrogate becomes U+FFFD and
  // "z" is dropped.
  EXPECT_EQ(bridge.changed(port, exclude), "o\xEF\xBF\xBDk");

  // Unknown exclude format (its registration failed): nothing is skipped for it.
  ASSERT_TRUE(lc::copy_private_text(port, kListener, "visible"));
  EXPECT_EQ(bridge.changed(port, std::nullopt), "visible");

  port.refuse_opens(10);
  copy(u"busy");
  EXPECT_EQ(bridge.changed(port, exclude), std::nullopt);

  // Seven changes give four broadcasts. A wrongly sent pairing link would turn up in second place
  // and fail the match.
  EXPECT_THAT(received(receiver, 4),
              ::testing::ElementsAre("first", "", "o\xEF\xBF\xBDk", "visible"));
}

TEST_F(BridgeTest, APhonesTextIsNotEchoedUntilAnotherIsWritten) {
  auto receiver = bridge.watch();
  ASSERT_TRUE(bridge.set_text(port, kListener, "from phone"));
  EXPECT_EQ(port.last_owner(), kListener);
  // Writing the phone's text changes the clipboard as well; without this check it would go
  // straight back to the phone.
  EXPECT_EQ(bridge.changed(port, std::nullopt), std::nullopt);

  copy(u"from phone");  // the same text copied locally later: still not sent
  EXPECT_EQ(bridge.changed(port, std::nullopt), std::nullopt);
  copy(u"local");
  EXPECT_EQ(bridge.changed(port, std::nullopt), "local");

  // A failed write is still remembered.
  port.refuse_opens(10);
  const auto failed = bridge.set_text(port, kListener, "second");
  ASSERT_FALSE(failed);
  // The port's error text reaches the caller as a HostError.
  EXPECT_EQ(failed.error(), keltopc_host_core::HostError::failed(
                                "clipboard: could not open it (another app is holding it)"));
  copy(u"second");
  EXPECT_EQ(bridge.changed(port, std::nullopt), std::nullopt);

  EXPECT_THAT(received(receiver, 1), ::testing::ElementsAre("local"));
}

TEST_F(BridgeTest, TextsLongerThanAPhoneTakesAreBroadcastCutAtACharacterBoundary) {
  const std::u16string e_acute(1, u'\u00E9');  // 2 bytes of UTF-8
  const std::u16string euro(1, u'\u20AC');     // 3 bytes
  const std::u16string face{0xD83D, 0xDE00};   // 4 bytes from two units
  const auto repeat = [](const std::u16string& unit, std::size_t times) {
    std::u16string text;
    for (std::size_t i = 0; i < times; ++i) {
      text += unit;
    }
    return text;
  };
  const std::string euro8 = "\xE2\x82\xAC";
  const std::string face8 = "\xF0\x9F\x98\x80";
  const auto repeat8 = [](const std::string& unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
      text += unit;
    }
    return text;
  };
  struct Case {
    const char* name;
    std::u16string units;
    std::string sent;
  };
  // The limit is 60000 bytes of UTF-8, not units. For example 59999 letters and a three-byte
  // character make 60002 bytes; cutting at 60000 would split that character, so 59999 are sent.
  // And 20001 three-byte characters are few units but 60003 bytes, so one is dropped.
  const Case cases[] = {
      {"ascii at the limit", repeat(u"a", 60000), repeat8("a", 60000)},
      {"ascii one byte over", repeat(u"a", 60001), repeat8("a", 60000)},
      {"60002 bytes, the last character starting at byte 60000", repeat(u"a", 60000) + e_acute,
       repeat8("a", 60000)},
      {"60002 bytes, bytes 59999 to 60001 one character", repeat(u"a", 59999) + euro,
       repeat8("a", 59999)},
      {"a pair across the limit in bytes", repeat(u"a", 59998) + face, repeat8("a", 59998)},
      {"a pair across the limit in units", repeat(u"a", 59999) + face + u"a", repeat8("a", 59999)},
      {"three-byte characters at the limit", repeat(euro, 20000), repeat8(euro8, 20000)},
      {"three-byte characters over it in fewer units", repeat(euro, 20001), repeat8(euro8, 20000)},
      {"pairs over it", repeat(face, 15001), repeat8(face8, 15000)},
      {"far over it", repeat(u"b", 1'000'000), repeat8("b", 60000)},
  };
  auto receiver = bridge.watch();
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copy(c.units);
    const auto sent = bridge.changed(port, std::nullopt);
    EXPECT_FALSE(port.is_open());
    ASSERT_TRUE(sent);
    // Sizes are compared first and the texts with a plain true or false, so that a failure does
    // not print 60000 characters.
    EXPECT_EQ(sent->size(), c.sent.size());
    EXPECT_TRUE(*sent == c.sent);
    want.push_back(c.sent);
  }
  // Nothing was read past one unit over the limit.
  EXPECT_EQ(port.most_units_read(), 60001U);
  EXPECT_TRUE(received(receiver, want.size()) == want);
}

TEST_F(BridgeTest, ALongerCopyWhoseCutIsThePhonesTextIsStillSent) {
  const std::string phone(60000, 'p');
  ASSERT_TRUE(bridge.set_text(port, kListener, phone));
  EXPECT_EQ(bridge.changed(port, std::nullopt), std::nullopt);
  copy(std::u16string(60000, u'p') + u"and more");
  // The copy has 60008 units and its cut equals the phone's text, yet it is a different copy.
  // Comparing the cut text alone would wrongly hold it back.
  EXPECT_TRUE(bridge.changed(port, std::nullopt) == phone);
}

TEST_F(BridgeTest, WithoutAListenerWindowSetTextFails) {
  const auto result = bridge.set_text(port, std::nullopt, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), keltopc_host_core::HostError::failed(
                                "clipboard: the listener window is not running"));
  // Without a window to own the clipboard the call ends before the port is touched, so no retries
  // are spent.
  EXPECT_EQ(port.open_calls(), 0);
}

TEST_F(BridgeTest, AWatchSeesOnlyLaterChanges) {
  copy(u"before");
  (void)bridge.changed(port, std::nullopt);
  auto receiver = bridge.watch();
  copy(u"after");
  (void)bridge.changed(port, std::nullopt);
  // If earlier changes were replayed to a new receiver, "before" would come first here.
  EXPECT_THAT(received(receiver, 1), ::testing::ElementsAre("after"));
}

}  // namespace
