// End-to-end: a real host on the fake platform, phones over loopback TCP.
#include <gtest/gtest.h>

#include "keltopc_host_core/host.hpp"
#include "testing/host_harness.hpp"

namespace {

namespace control = sarvin_wire::control;
using sarvin_wire::ControlFrame;
using testing::HostFixture;
using testing::PhoneSession;

TEST(HostSession, GreetsAndAnswersPings) {
  HostFixture fixture;
  auto phone = fixture.pair_phone("Anna's phone");
  fixture.start();
  auto session = fixture.connect(phone);

  auto hello = fixture.run(session.greet("Anna's phone", 0, 4));
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->name, "Test PC");
  EXPECT_EQ(hello->app_version, "0.1.0-test");
  EXPECT_EQ(hello->os, 3);

  for (std::uint32_t value : {0U, 4294967295U}) {
    auto pong = fixture.run(session.ask(ControlFrame(control::Ping{value})));
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, ControlFrame(control::Pong{value}));
  }
  EXPECT_EQ(fixture.host().state().connected, std::vector<std::string>{"Anna's phone"});
}

}  // namespace
