/*
 * Checks the defaults of a new host configuration, the form of the built-in relay URLs and the
 * capability bits a platform yields. The tests share no state. The capability test sets up a new
 * fake platform for each case, bundles it and compares the resulting bits.
 */
#include "keltopc_host_core/config.hpp"

#include <gtest/gtest.h>

#include "keltopc_host_core/platform.hpp"
#include "testing/fake_platform.hpp"

namespace {

using namespace keltopc_host_core::config;
using namespace std::chrono_literals;

TEST(HostConfig, NewFillsTheDefaults) {
  const HostConfig config = HostConfig::new_("/data/SarvinMac", "desk", 2);
  EXPECT_EQ(config.data_dir, std::filesystem::path("/data/SarvinMac"));
  EXPECT_EQ(config.host_name, "desk");
  EXPECT_EQ(config.app_version, "0.1.0");
  EXPECT_TRUE(config.keys.empty());
  EXPECT_FALSE(config.relay_override.has_value());
  EXPECT_FALSE(config.saved_relay.has_value());
  EXPECT_FALSE(config.caps_override.has_value());
  EXPECT_EQ(config.handshake_timeout, 10s);
  EXPECT_EQ(config.idle_timeout, 8s);
  EXPECT_EQ(config.relay_retry, 2s);
  EXPECT_EQ(config.lan_port, 0);
  EXPECT_TRUE(config.lan_enabled);
  EXPECT_TRUE(config.mdns_enabled);
  EXPECT_FALSE(config.auto_pair);
  EXPECT_TRUE(config.clipboard_sharing);
  EXPECT_EQ(config.os_kind, 2);
  EXPECT_EQ(config.relay_endpoints, RelayEndpoints::built_in());
  EXPECT_EQ(config.relay_probe_timeout, 3s);
  EXPECT_EQ(config.refresh_interval, 2s);
}

TEST(RelayEndpoints, BuiltInOnesAreSecureWebSocketsAtWs) {
  const RelayEndpoints endpoints = RelayEndpoints::built_in();
  for (const std::string& url : {endpoints.default_, endpoints.fallback, endpoints.retired}) {
    EXPECT_TRUE(url.starts_with("wss://")) << url;
    EXPECT_TRUE(url.ends_with("/ws")) << url;
    EXPECT_TRUE(endpoints.contains(url)) << url;
  }
  EXPECT_NE(endpoints.default_, endpoints.fallback);
  // The lookup is an exact match: one leading space makes a built-in URL unknown, so a padded
  // value has to be trimmed first.
  EXPECT_FALSE(endpoints.contains(" " + endpoints.default_));
  EXPECT_FALSE(endpoints.contains("ws://127.0.0.1:9/ws"));
}

TEST(HostCapabilities, FollowThePlatform) {
  struct Case {
    bool switcher;
    bool clipboard;
    bool secure_desktop;
    std::uint32_t bits;
  };
  // Each feature adds its own bits to the base 0x200C9F: the switcher 0x60, the clipboard 0x100,
  // the secure desktop 0x40000. All three together give 0x240DFF.
  const Case cases[] = {
      {true, false, false, 0x200CFF}, {false, false, false, 0x200C9F},
      {true, true, false, 0x200DFF},  {false, true, false, 0x200D9F},
      {false, false, true, 0x240C9F}, {true, true, true, 0x240DFF},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the call count checked below starts at zero.
    testing::FakePlatform fakes;
    fakes.host_info->set_secure_desktop(c.secure_desktop);
    const auto platform = fakes.bundle({.app_switcher = c.switcher, .clipboard = c.clipboard});
    EXPECT_EQ(host_capabilities(platform), c.bits) << c.switcher << c.clipboard << c.secure_desktop;
    // One computation must ask the platform about the secure desktop exactly once.
    EXPECT_EQ(fakes.host_info->secure_desktop_calls(), 1U);
  }
}

}  // namespace
