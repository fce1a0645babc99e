/*
 * Checks how the tray starts up, using fake steps that log their names in place of the real
 * desktop work. The start either returns the data folder and the launch-at-login state or stops at
 * the first failing step with its error, and once an agent host exists a failure must also shut it
 * down. The remaining tests cover what the start relies on: loading the settings and provider
 * files, and merging the settings with the command line into the host's configuration.
 */
#include "keltopc_host/logic/tray_start.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "temp_folder.hpp"
#include "testing/fake_platform.hpp"
#include "testing/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = keltopc_host::logic::tray_start;
namespace ls = keltopc_host::logic::settings;
using keltopc_host::logic::cli::CliArgs;
using ::testing::ElementsAre;

// What the start is given as APPDATA; the data folder it makes there is data().
class TempFolder : public keltopc_host::logic::test::TempFolder {
  using Base = keltopc_host::logic::test::TempFolder;

 public:
  TempFolder() : Base("kelto-start-") {}

  [[nodiscard]] fs::path data() const { return path() / kData; }
  // Names are relative to the data folder, not to the temporary folder itself, which stands for
  // APPDATA.
  void write(std::string_view name, std::string_view text) const {
    Base::write(fs::path(kData) / name, text);
  }
  [[nodiscard]] std::string read(std::string_view name) const {
    return Base::read(fs::path(kData) / name);
  }

 private:
  // Has to match the folder name the start itself uses below APPDATA; the first test compares the
  // two through `data_dir`.
  static constexpr std::string_view kData = "SarvinMac";
};

// Every step is recorded by name; the named step fails, the single-instance one as asked.
class FakeSteps final : public ts::StartSteps {
 public:
  // `failing` has an effect only for the steps that go through `step`: "message window", "menu",
  // "icons" and "tray icon". With no `app_data` the variable counts as unset.
  FakeSteps(std::optional<std::string> app_data, std::string failing = {})
      : app_data_(std::move(app_data)), failing_(std::move(failing)) {}

  std::vector<std::string> log;
  std::optional<ts::StartError> mutex_error;
  // The fake keeps its own share of the agent host, so its shutdown calls can still be counted
  // after a failed start has let go of it.
  std::shared_ptr<testing::FakeAgentHost> agent = std::make_shared<testing::FakeAgentHost>();
  std::optional<keltopc_host_core::config::HostConfig> config;
  bool keep_windows_keys = false;

  std::expected<void, ts::StartError> single_instance() override {
    log.push_back("single instance");
    if (mutex_error) {
      return std::unexpected(*mutex_error);
    }
    return {};
  }
  void dpi_awareness() override { log.push_back("dpi"); }
  // Not logged, so the expected step lists do not show when it is asked for.
  std::optional<std::string> app_data() override { return app_data_; }
  std::expected<void, std::string> message_window() override { return step("message window"); }
  void desktop_services(bool keep) override {
    log.push_back("desktop services");
    keep_windows_keys = keep;
  }
  std::shared_ptr<keltopc_host_core::platform::AgentHost> agent_host(const fs::path&) override {
    log.push_back("agent host");
    return agent;
  }
  void shutdown_record() override { log.push_back("shutdown record"); }
  std::string host_name() override { return "DESKTOP-7"; }
  void platform() override { log.push_back("platform"); }
  bool launch_at_login() override {
    log.push_back("launch at login");
    return true;
  }
  std::expected<void, std::string> menu(bool) override { return step("menu"); }
  std::expected<void, std::string> icons() override { return step("icons"); }
  std::expected<void, std::string> tray_icon() override { return step("tray icon"); }
  void windows() override { log.push_back("windows"); }
  void agent_background() override { log.push_back("agent background"); }
  // Only keeps the configuration for the test to inspect; no host is started.
  void start_host(keltopc_host_core::config::HostConfig host) override {
    log.push_back("start host");
    config = std::move(host);
  }

 private:
  std::expected<void, std::string> step(std::string name) {
    // Logged before the failure is returned, so a failing step is the last entry in the log.
    log.push_back(name);
    if (name == failing_) {
      return std::unexpected(name + " failed");
    }
    return {};
  }

  std::optional<std::string> app_data_;
  std::string failing_;
};

std::string utf8(const fs::path& path) {
  return support::path_to_utf8(path);
}

TEST(TrayStart, StepsRunInOrderAndTheAgentsBackgroundWorkStartsOnceTheIconExists) {
  TempFolder dir;
  testing::Runtime runtime(2);
  FakeSteps steps(utf8(dir.path()));
  CliArgs args;
  args.relay_override = "wss://relay.test/ws";
  auto started = ts::start(steps, args, runtime.executor());
  ASSERT_TRUE(started);
  EXPECT_THAT(steps.log,
              ElementsAre("single instance", "dpi", "message window", "desktop services",
                          "agent host", "shutdown record", "platform", "launch at login", "menu",
                          "icons", "tray icon", "windows", "agent background", "start host"));
  // A start that succeeds must leave the agent host running.
  EXPECT_EQ(steps.agent->shutdown_calls(), 0U);
  EXPECT_EQ(started->data_dir, dir.data());
  EXPECT_TRUE(started->launch_at_login);
  // Command keys become Control keys by default.
  EXPECT_FALSE(steps.keep_windows_keys);
  ASSERT_TRUE(steps.config);
  EXPECT_EQ(steps.config->host_name, "DESKTOP-7");
  EXPECT_EQ(steps.config->relay_override, "wss://relay.test/ws");
}

TEST(TrayStart, AFailureEndsTheStartAndStopsAnAgentHostAlreadyMade) {
  struct Case {
    std::string failing;
    std::optional<ts::StartError> mutex_error;
    bool app_data = true;
    ts::StartError error;
    std::size_t agent_shutdowns;
  };
  // The shutdown count follows the order of the steps. A failure up to the message window comes
  // before the agent host is made and gives 0; the menu, the icons and the tray icon come after it
  // and give 1.
  const Case cases[] = {
      {"", ts::StartError{true, {}}, true, ts::StartError{true, {}}, 0},
      {"", ts::StartError{false, "single-instance mutex failed: x"}, true,
       ts::StartError{false, "single-instance mutex failed: x"}, 0},
      {"", std::nullopt, false,
       ts::StartError{false,
                      "APPDATA is not set, so Kelto PC cannot tell where to keep its data. Sign "
                      "in to Windows normally and start it again."},
       0},
      {"message window", std::nullopt, true, ts::StartError{false, "message window failed"}, 0},
      {"menu", std::nullopt, true, ts::StartError{false, "menu failed"}, 1},
      {"icons", std::nullopt, true, ts::StartError{false, "icons failed"}, 1},
      {"tray icon", std::nullopt, true, ts::StartError{false, "tray icon failed"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + c.error.text);
    TempFolder dir;
    testing::Runtime runtime(2);
    FakeSteps steps(c.app_data ? std::optional(utf8(dir.path())) : std::nullopt, c.failing);
    steps.mutex_error = c.mutex_error;
    auto started = ts::start(steps, CliArgs{}, runtime.executor());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    // Stopped before the start returned, so before the caller lets the runtime go.
    EXPECT_EQ(steps.agent->shutdown_calls(), c.agent_shutdowns);
    EXPECT_THAT(steps.log, ::testing::Not(::testing::Contains("agent background")));
    EXPECT_THAT(steps.log, ::testing::Not(::testing::Contains("start host")));
    if (!c.failing.empty()) {
      // Nothing may run after the failing step. The cases with an empty name fail at the single
      // instance or at APPDATA instead, and skip this check.
      EXPECT_EQ(steps.log.back(), c.failing);
    }
  }
}

TEST(TrayStart, AnAgentHostThatDoesNotStopInTimeIsLeftBehind) {
  TempFolder dir;
  testing::Runtime runtime(2);
  FakeSteps steps(utf8(dir.path()), "menu");
  // Holds the agent's shutdown open, so the start can only return by giving up after its 20 ms
  // limit.
  steps.agent->shutdown_hold.hold();
  auto started = ts::start(steps, CliArgs{}, runtime.executor(),
                           ts::StartLimits{.agent_shutdown = std::chrono::milliseconds(20)});
  // The start ends all the same, with the step's own error.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "menu failed");
  // Released while the runtime still exists, so that the held shutdown can end before the locals
  // are destroyed.
  steps.agent->shutdown_hold.release();
}

TEST(TraySettings, DeviceNameAndProviderFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> settings_json;
    std::optional<std::string> provider_json;
    std::optional<std::string> device_name;
    ls::Provider provider;
    std::optional<ls::Provider> written;  // provider.json written naming this, else untouched
  };
  // The provider comes from provider.json if that names a known one, then from the settings, then
  // falls back to ClaudeCode. The file is written only when it is absent; one naming an unknown
  // provider keeps its text. A device name of blanks counts as none, but " Den " keeps its spaces.
  const Case cases[] = {
      {"no files: provider.json is written from the settings", std::nullopt, std::nullopt,
       std::nullopt, ls::Provider::ClaudeCode, ls::Provider::ClaudeCode},
      {"a device name of spaces is none", R"({"deviceName": " \t ", "provider": "grok"})",
       std::nullopt, std::nullopt, ls::Provider::Grok, ls::Provider::Grok},
      {"provider.json wins over the settings", R"({"deviceName": " Den ", "provider": "grok"})",
       R"({"provider": "ollama"})", " Den ", ls::Provider::Ollama, std::nullopt},
      {"a provider.json naming none is left alone", R"({"provider": "grok"})",
       R"({"provider": "nobody"})", std::nullopt, ls::Provider::Grok, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    if (c.settings_json) {
      dir.write("settings.json", *c.settings_json);
    }
    if (c.provider_json) {
      dir.write("provider.json", *c.provider_json);
    }
    auto loaded = ts::load_settings(dir.data());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->device_name, c.device_name);
    EXPECT_EQ(loaded->provider, c.provider);
    if (c.written) {
      EXPECT_EQ(ls::provider_in(dir.read("provider.json")), c.written);
    } else {
      // Each case without `written` supplies a provider.json, so there is a text to compare. The
      // comparison is of the whole file, so even rewriting it with the same provider in another
      // layout would fail.
      EXPECT_EQ(dir.read("provider.json"), *c.provider_json);
    }
  }

  // A provider.json that cannot be written ends the start.
  TempFolder dir;
  // A plain file where the data folder belongs means that nothing can be created below it. The
  // missing settings are not the error; the failed write of provider.json is.
  std::ofstream(dir.data(), std::ios::binary) << "a file in the folder's place";
  auto refused = ts::load_settings(dir.data());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("could not write provider.json: "));
}

TEST(TrayHostConfig, FromTheSettingsAndTheCommandLine) {
  ls::Settings settings;
  settings.device_name = " Den ";
  settings.relay_override = "wss://saved.test/ws";
  settings.clipboard_sharing = false;
  CliArgs args;
  args.relay_override = "wss://given.test/ws";
  args.auto_pair = true;
  const auto config = ts::host_config("/data", settings, "DESKTOP-7", args);
  EXPECT_EQ(config.host_name, " Den ");
  EXPECT_EQ(config.app_version, "1.0.1");
  EXPECT_EQ(config.os_kind, 2);
  // The address from the command line wins, while the saved one is still passed along in its own
  // field.
  EXPECT_EQ(config.relay_override, "wss://given.test/ws");
  EXPECT_EQ(config.saved_relay, "wss://saved.test/ws");
  EXPECT_FALSE(config.clipboard_sharing);
  // Although the command line asked for it, `auto_pair` stays off in the configuration the host
  // gets.
  EXPECT_FALSE(config.auto_pair);

  // With no device name in the settings, the computer's name is used.
  settings.device_name.reset();
  EXPECT_EQ(ts::host_config("/data", settings, "DESKTOP-7", CliArgs{}).host_name, "DESKTOP-7");
}

}  // namespace
