// Clipboard text in both directions and the forwarding of agent pushes, through real sessions.
#include <gtest/gtest.h>

#include "keltopc_host_core/platform.hpp"
#include "session_test_util.hpp"
#include "testing/host_probe.hpp"

namespace {

using namespace session_test;
using keltopc_host_core::platform::AgentPush;

constexpr std::uint32_t kClipboardBit = 1U << 8;

ControlFrame clip(std::uint32_t seq, std::string_view text) {
  return ControlFrame(
      control::ClipboardData{sarvin_wire::ClipboardKind::Text, seq, bytes_of(text)});
}

std::function<void(keltopc_host_core::config::HostConfig&)> sharing(bool on) {
  return [on](keltopc_host_core::config::HostConfig& config) { config.clipboard_sharing = on; };
}

TEST(SessionClipboard, PhoneTextIsAppliedWhenFreshAndValid) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  const std::string max(60000, 'm');
  const std::vector<std::pair<std::uint32_t, std::string>> sent = {
      {5, "five"},
      {5, "five again"},             // a repeat is stale
      {4, "four"},                   // older: stale
      {6, "six"},                    //
      {7, std::string(60001, 'x')},  // too long: dropped, the mark still moves
      {7, "seven"},                  // so this is stale
      {8, ""},                       // empty: dropped
      {9, "bad \xc3\x28"},           // not UTF-8: dropped
      {10, max},                     //
      {0, "zero"},                   // 0 restarts the count
      {1, "one"},                    //
  };
  for (const auto& [seq, text] : sent) {
    send_and_settle(host, phone, Frame(clip(seq, text)));
  }
  EXPECT_EQ(host.fake.clipboard->texts_set(),
            (std::vector<std::string>{"five", "six", max, "zero", "one"}));
}

TEST(SessionClipboard, SharingOffTakesNothingAndSendsNothing) {
  testing::HostFixture host(sharing(false));
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys, kClipboardBit);
  send_and_settle(host, phone, Frame(clip(1, "from phone")));
  EXPECT_TRUE(host.fake.clipboard->texts_set().empty());
  EXPECT_EQ(host.fake.clipboard->copy("from pc"), 0U) << "no forwarder should be watching";
}

TEST(SessionClipboard, HostTextGoesToAPhoneThatSentTextAndHasTheBit) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys, kClipboardBit);
  send_and_settle(host, phone, Frame(clip(1, "from phone")));
  EXPECT_EQ(host.fake.clipboard->copy("first"), 1U);
  auto reply = next_control(host, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, clip(1, "first"));

  // Cut to 60000 bytes on a character boundary; invalid bytes repaired; empty text sent.
  const std::string euro = "\xe2\x82\xac";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(59999, 'a') + euro, std::string(59999, 'a')},
      {std::string(59997, 'b') + euro + "c", std::string(59997, 'b') + euro},
      {std::string(60000, 'c') + euro, std::string(60000, 'c')},
      {"x\xff", "x\xef\xbf\xbd"},
      {"", ""},
  };
  std::uint32_t seq = 1;
  for (const auto& [copied, sent] : cases) {
    EXPECT_EQ(host.fake.clipboard->copy(copied), 1U);
    reply = next_control(host, phone);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, clip(++seq, sent));
  }
}

// Without the phone's own text, or without bit 8, the host's text stays home. Absence can only
// be shown by waiting; a fault shows up as a frame well within the wait.
TEST(SessionClipboard, HostTextStaysHomeWithoutThePhonesTextOrBit) {
  struct Case {
    std::uint32_t caps;
    bool phone_sent_text;
  };
  for (const Case c : {Case{kClipboardBit, false}, Case{~kClipboardBit, true}}) {
    testing::HostFixture host;
    auto keys = host.pair_phone();
    host.start();
    auto phone = greeted(host, keys, c.caps);
    if (c.phone_sent_text) {
      send_and_settle(host, phone, Frame(clip(1, "from phone")));
    }
    EXPECT_EQ(host.fake.clipboard->copy("stays"), 1U);
    EXPECT_EQ(host.run(phone.next_control(std::chrono::milliseconds(300))), std::nullopt)
        << "caps " << c.caps;
  }
}

ControlFrame marker(std::string text) {
  return ControlFrame(control::TaskEvent{0, std::move(text)});
}

// Two phones, A announcing bit 3 and B not. Each negative case is followed by a push to all,
// which the forwarder handles after it: B's next frame must be that one.
TEST(SessionAgentPush, ReachesTheTargetedSessionsByCapability) {
  testing::HostFixture host;
  auto keys_a = host.pair_phone("A");
  auto keys_b = host.pair_phone("B");
  host.start();
  auto a = greeted(host, keys_a, 1U << 3, "A");
  auto b = greeted(host, keys_b, 0, "B");
  const std::uint64_t serial_b = testing::HostProbe(host.host()).serial_of(keys_b.id).value();

  auto push = [&](AgentPush p) {
    ASSERT_TRUE(testing::HostFixture::eventually([&] { return host.fake.agent->push(p) >= 2; }));
  };
  auto expect_next = [&](testing::PhoneSession& phone, const ControlFrame& frame) {
    const auto got = next_control(host, phone);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frame);
  };

  push({std::nullopt, AgentPush::All{}, marker("all"), std::nullopt});
  expect_next(a, marker("all"));
  expect_next(b, marker("all"));

  push({std::nullopt, AgentPush::Peer{keys_a.id}, marker("to A"), std::nullopt});
  push({std::nullopt, AgentPush::All{}, marker("fence 1"), std::nullopt});
  expect_next(a, marker("to A"));
  expect_next(a, marker("fence 1"));
  expect_next(b, marker("fence 1"));

  push({std::nullopt, AgentPush::Session{serial_b}, marker("to B"), std::nullopt});
  push({std::nullopt, AgentPush::Session{serial_b + 1000}, marker("nobody"), std::nullopt});
  push({std::nullopt, AgentPush::All{}, marker("fence 2"), std::nullopt});
  expect_next(a, marker("fence 2"));
  expect_next(b, marker("to B"));
  expect_next(b, marker("fence 2"));

  // Bit 35 is bit 3.
  push({35, AgentPush::All{}, marker("rich"), marker("plain")});
  push({3, AgentPush::All{}, marker("rich only"), std::nullopt});
  push({std::nullopt, AgentPush::All{}, marker("fence 3"), std::nullopt});
  expect_next(a, marker("rich"));
  expect_next(a, marker("rich only"));
  expect_next(a, marker("fence 3"));
  expect_next(b, marker("plain"));
  expect_next(b, marker("fence 3"));
}

}  // namespace
