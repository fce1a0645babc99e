// The input path of a session: pacing through the gate, order against control and action
// frames, the geometry input maps onto, actions and their answers, and the release of every
// key and button when the session ends.
#include <gtest/gtest.h>

#include <algorithm>

#include "keltopc_host_core/platform.hpp"
#include "session_test_util.hpp"

namespace {

using namespace session_test;
using keltopc_host_core::HostError;
using keltopc_host_core::platform::DisplayGeom;
using keltopc_host_core::platform::DisplayInfo;
using sarvin_wire::ActionFrame;
using sarvin_wire::InputFrame;
namespace input = sarvin_wire::input;
namespace action = sarvin_wire::action;

// A bucket of `burst` tokens that never refills: every pointer event after those is held.
std::function<void(keltopc_host_core::config::HostConfig&)> bucket(double burst) {
  return [burst](keltopc_host_core::config::HostConfig& config) {
    config.input_burst = burst;
    config.input_refill_per_second = 0.0;
  };
}

std::vector<InputFrame> events_of(const std::vector<testing::InjectedInput>& injected) {
  std::vector<InputFrame> events;
  for (const auto& i : injected) {
    events.push_back(i.event);
  }
  return events;
}

TEST(SessionInput, HeldPointerEventGoesOutBeforeTheNextControlFrame) {
  testing::HostFixture host(bucket(1));
  auto keys = host.pair_phone();
  host.start();
  // The agent host sees what had been injected when the control frame reached it.
  std::vector<InputFrame> seen_by_agent;
  host.fake.agent->set_handler([&](const auto&, const ControlFrame&) {
    seen_by_agent = events_of(host.fake.input->injected());
    return std::vector<ControlFrame>{ControlFrame(control::Pong{77})};
  });
  auto phone = greeted(host, keys);
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerDelta{4, 0}))));
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerDelta{5, 1}))));
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerDelta{6, 1}))));
  const auto reply = ask(host, phone, ControlFrame(control::GetMemory{}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Pong{77}));
  // Whether the merged event went out at its due time or was flushed by the control frame, it
  // was injected before the frame was handled. (On a busy machine the frames can reach the host
  // further apart than the hold-back, and then each held move goes out alone; the merging itself
  // is the gate's, tested with its own clock.)
  const std::vector<InputFrame> merged{input::PointerDelta{4, 0}, input::PointerDelta{11, 2}};
  const std::vector<InputFrame> apart{input::PointerDelta{4, 0}, input::PointerDelta{5, 1},
                                      input::PointerDelta{6, 1}};
  EXPECT_TRUE(seen_by_agent == merged || seen_by_agent == apart)
      << testing::PrintToString(seen_by_agent);
}

TEST(SessionInput, HeldPointerEventGoesOutBeforeAnAction) {
  testing::HostFixture host(bucket(1));
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerAt{1, 1}))));
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerAt{2, 2}))));
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerAt{3, 3}))));
  ASSERT_TRUE(phone.send(
      Frame(ActionFrame{support::Uuid{}, action::MediaKey{sarvin_wire::MediaKey::Mute}})));
  const auto reply = next_control(host, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::ActionResult{0}));
  // The second position was replaced by the third while held (or, frames further apart than
  // the hold-back, went out alone before it).
  const auto injected = events_of(host.fake.input->injected());
  const std::vector<InputFrame> merged{input::PointerAt{1, 1}, input::PointerAt{3, 3}};
  const std::vector<InputFrame> apart{input::PointerAt{1, 1}, input::PointerAt{2, 2},
                                      input::PointerAt{3, 3}};
  EXPECT_TRUE(injected == merged || injected == apart) << testing::PrintToString(injected);
  EXPECT_EQ(host.fake.actions->executed().size(), 1U);
}

TEST(SessionInput, RateLimitRefusesPastItsBucket) {
  testing::HostFixture host(bucket(10));
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  constexpr int kEvents = 60;
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_TRUE(phone.send(Frame(InputFrame(input::PointerDelta{1, 0}))));
  }
  // A key passes straight through after whatever is held.
  ASSERT_TRUE(phone.send(Frame(InputFrame(input::KeyDown{0x31, 0}))));
  ASSERT_TRUE(testing::HostFixture::eventually([&] {
    const auto events = events_of(host.fake.input->injected());
    return !events.empty() && events.back() == InputFrame(input::KeyDown{0x31, 0});
  }));
  const auto events = events_of(host.fake.input->injected());
  ASSERT_GE(events.size(), 12U);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i], InputFrame(input::PointerDelta{1, 0})) << i;
  }
  int total = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    total += std::get<input::PointerDelta>(events[i]).dx;
  }
  EXPECT_EQ(total, kEvents) << "a held movement was lost";
  EXPECT_LT(events.size(), static_cast<std::size_t>(kEvents) + 1) << "nothing was merged";
}

TEST(SessionInput, InputMapsOntoTheStreamOrThePrimaryDisplay) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.fake.screen->set_displays({{1, "side", false, -800, 0, 800, 600, 1.0F, false},
                                  {0, "main", true, 0, 0, 2560, 1440, 1.0F, false}});
  host.start();
  auto phone = greeted(host, keys);
  send_and_settle(host, phone, Frame(InputFrame(input::Click{})));
  send_and_settle(host, phone,
                  ControlFrame(control::StartVideo{0, sarvin_wire::StreamParams{0, 0, 0, 1, 0}}));
  send_and_settle(host, phone, Frame(InputFrame(input::Click{})));
  send_and_settle(host, phone, ControlFrame(control::StopVideo{}));
  host.fake.screen->set_displays({{1, "side", false, -800, 0, 800, 600, 1.0F, false}});
  send_and_settle(host, phone, Frame(InputFrame(input::Click{})));
  host.fake.screen->fail_displays(HostError::failed("no displays"));
  send_and_settle(host, phone, Frame(InputFrame(input::Click{})));

  std::vector<DisplayGeom> geometries;
  for (const auto& i : host.fake.input->injected()) {
    geometries.push_back(i.geometry);
  }
  EXPECT_EQ(geometries,
            (std::vector<DisplayGeom>{{0, 0, 2560, 1440}, {-800, 0, 800, 600}, {}, {}}));
}

TEST(SessionInput, ActionsAreAnsweredWithTheirResult) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  // A launch target is handed over as the one text the phone sent.
  const std::string target = R"(C:\Program Files\App\app.exe" & calc & ")";
  ASSERT_TRUE(phone.send(Frame(ActionFrame{support::Uuid{}, action::Launch{target}})));
  auto reply = next_control(host, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::ActionResult{0}));

  struct Case {
    HostError error;
    std::uint8_t code;
  };
  const std::vector<Case> cases = {{HostError::not_found("no window 7"), 6},
                                   {HostError::unsupported("Shortcuts are a macOS feature."), 9},
                                   {HostError::failed("access denied"), 6},
                                   {HostError{HostError::Reserved, "reserved"}, 7}};
  for (const auto& c : cases) {
    host.fake.actions->fail_execute(c.error);
    ASSERT_TRUE(phone.send(Frame(ActionFrame{support::Uuid{}, action::CloseWindow{7}})));
    reply = next_control(host, phone);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ControlFrame(control::Error{c.code, c.error.message}));
  }
  const auto executed = host.fake.actions->executed();
  ASSERT_EQ(executed.size(), 5U);
  EXPECT_EQ(executed[0], sarvin_wire::TileAction(action::Launch{target}));
}

// The device's frames are handled in the order sent: a ping behind an action that is still
// running is answered after the action's result. A shutdown cancels an action in flight.
TEST(SessionInput, SlowActionKeepsTheOrderAndShutdownCancelsIt) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  host.fake.actions->hold.hold();
  ASSERT_TRUE(phone.send(Frame(ActionFrame{support::Uuid{}, action::CloseWindow{7}})));
  ASSERT_TRUE(phone.send(Frame(ControlFrame(control::Ping{5}))));
  ASSERT_TRUE(testing::HostFixture::eventually(
      [&] { return host.fake.actions->hold.waiting() == 1; }));
  host.fake.actions->hold.release();
  auto reply = next_control(host, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::ActionResult{0}));
  reply = next_control(host, phone);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Pong{5}));

  host.fake.actions->hold.hold();
  ASSERT_TRUE(phone.send(Frame(ActionFrame{support::Uuid{}, action::CloseWindow{8}})));
  ASSERT_TRUE(testing::HostFixture::eventually(
      [&] { return host.fake.actions->hold.in_flight() == 1; }));
  host.shutdown();
  EXPECT_EQ(host.fake.actions->hold.in_flight(), 0U);
  EXPECT_EQ(host.fake.actions->executed().size(), 2U);
}

TEST(SessionInput, SessionEndReleasesEveryKeyAndButton) {
  testing::HostFixture host;
  auto keys = host.pair_phone();
  host.start();
  auto phone = greeted(host, keys);
  send_and_settle(host, phone, Frame(InputFrame(input::KeyDown{0x38, 0})));
  send_and_settle(host, phone,
                  Frame(InputFrame(input::ButtonDown{sarvin_wire::MouseButton::Left})));
  EXPECT_TRUE(host.fake.input->released().empty());
  phone.close();

  ASSERT_TRUE(
      testing::HostFixture::eventually([&] { return !host.fake.input->released().empty(); }));
  const auto injected = host.fake.input->injected();
  ASSERT_EQ(injected.size(), 2U);
  EXPECT_EQ(injected[1].serial, injected[0].serial);
  EXPECT_EQ(host.fake.input->released(), std::vector<std::uint64_t>{injected[0].serial});
}

}  // namespace
