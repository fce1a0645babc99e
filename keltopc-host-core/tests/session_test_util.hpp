// Helpers for the session tests that drive a real host on the fake platform through a phone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sarvin_wire/control.hpp"
#include "sarvin_wire/frame.hpp"
#include "testing/host_harness.hpp"

namespace session_test {

namespace control = sarvin_wire::control;
using sarvin_wire::ControlFrame;
using sarvin_wire::Frame;

// A phone that is connected and has greeted the host with `caps`.
inline testing::PhoneSession greeted(testing::HostFixture& host, const testing::PhoneKeys& keys,
                                     std::uint32_t caps = 0, std::string name = "Phone") {
  auto phone = host.connect(keys);
  const auto hello = host.run(phone.greet(std::move(name), caps));
  EXPECT_TRUE(hello.has_value()) << "the host did not answer the greeting";
  return phone;
}

inline std::optional<ControlFrame> ask(testing::HostFixture& host, testing::PhoneSession& phone,
                                       ControlFrame request) {
  return host.run(phone.ask(std::move(request)));
}

inline std::optional<ControlFrame> next_control(testing::HostFixture& host,
                                                testing::PhoneSession& phone) {
  return host.run(phone.next_control());
}

// Sends `frame`, then a ping, and expects the pong next: everything the session does for the
// frame on its own task has happened by then.
inline void send_and_settle(testing::HostFixture& host, testing::PhoneSession& phone, Frame frame) {
  static std::uint32_t counter = 1000;
  ASSERT_TRUE(phone.send(frame));
  const std::uint32_t value = ++counter;
  const auto reply = ask(host, phone, ControlFrame(control::Ping{value}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ControlFrame(control::Pong{value}));
}

inline support::Bytes bytes_of(std::string_view text) {
  return support::Bytes(text.begin(), text.end());
}

}  // namespace session_test
