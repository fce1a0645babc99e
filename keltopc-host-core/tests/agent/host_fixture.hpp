// A local agent host over a temporary data folder of its own, a scripted run executor whose
// threads the rig joins, a machine on which no provider can be reached, and a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "coordinator_fixture.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "sarvin_wire/control.hpp"
#include "testing/no_secrets.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"
#include "testing/tls/refused_port.hpp"

namespace agent_test {

namespace host = keltopc_host_core::agent::host;
namespace fs = std::filesystem;
using sarvin_wire::ControlFrame;

// 2026-01-05 07:00 UTC.
inline constexpr std::int64_t kHostNow = 1767596400;

using ::testing::NoSecrets;

class HostRig {
 public:
  // `adjust` changes the host's configuration before the host is made.
  explicit HostRig(const std::function<void(host::LocalAgentHostConfig&)>& adjust = {}) {
    fs::create_directories(tasks());

    host::LocalAgentHostConfig config;
    config.executor = runtime_.executor();
    config.data_folder = data();
    config.secrets = std::make_shared<NoSecrets>();
    config.run_executor = executor_;
    config.utc_offset = [](std::int64_t) { return std::int64_t{0}; };
    config.notify = [](std::string, std::string) {};
    config.machine = machine();
    config.hooks.now_unix = [] { return static_cast<std::uint64_t>(kHostNow); };
    config.hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(threads_mutex_);
      threads_.emplace_back(std::move(body));
    };
    config.clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(kHostNow));
    };
    if (adjust) {
      adjust(config);
    }
    host_ = host::LocalAgentHost::new_(std::move(config));
  }

  ~HostRig() {
    executor_->release_all();
    // Ending runs start the queued ones: join until nothing runs and nothing waits.
    join_threads();
    wait_idle();
    join_threads();
    host_.reset();
    // A run start already posted to the runtime may still hand over a thread until the runtime
    // has finished its work.
    runtime_.stop();
    join_threads();
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  [[nodiscard]] fs::path data() const {
    return root_ / "data";
  }
  [[nodiscard]] fs::path tasks() const {
    return data() / "tasks";
  }
  [[nodiscard]] fs::path notes() const {
    return root_ / "notes";
  }

  // The machine the host probes: the environment has an Anthropic key, and neither the Claude
  // Code program nor a local Ollama server can be found.
  [[nodiscard]] keltopc_host_core::agent::providers::Machine machine() const {
    keltopc_host_core::agent::providers::Machine machine;
    machine.environment = [](std::string_view name) -> std::optional<std::string> {
      if (name == "ANTHROPIC_API_KEY") {
        return std::string("sk-ant-test");
      }
      return std::nullopt;
    };
    machine.claude_program = (root_ / "no-such-program").string();
    machine.ollama_port = port_;
    return machine;
  }

  void configure_vault() const {
    fs::create_directories(notes());
    put(data() / "vault.json", nlohmann::json{{"root", notes().string()}}.dump());
  }
  static void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  [[nodiscard]] static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<ControlFrame> handle(ControlFrame frame, std::string name = "Pixel") {
    platform::PeerCtx peer{std::move(name), peer_of(7)};
    return runtime_.run(host_->handle(std::move(peer), std::move(frame)));
  }

  // A run that holds until released, started from a phone and waited for.
  void start_held_run(std::string prompt = "held", std::vector<std::string> park = {}) {
    Script script;
    script.hold = true;
    script.park = std::move(park);
    executor_->script(std::move(script));
    const std::size_t before = executor_->started();
    EXPECT_TRUE(handle(sarvin_wire::control::RunTask{std::move(prompt), false, "", 0}).empty());
    executor_->wait_started(before + 1);
  }

  // Every push that `receiver` got before the marker that this sends now.
  std::vector<ControlFrame> pushes_until_marker(
      support::BroadcastReceiver<platform::AgentPush>& receiver) {
    const ControlFrame marker = sarvin_wire::control::AgentText65{"marker"};
    host_->push_list(marker);
    std::vector<ControlFrame> frames;
    while (true) {
      auto got = runtime_.run(receiver.receive());
      if (!got) {
        ADD_FAILURE() << "the push receiver lagged or closed";
        return frames;
      }
      EXPECT_FALSE(got->caps.has_value());
      EXPECT_FALSE(got->fallback.has_value());
      EXPECT_TRUE(std::holds_alternative<platform::AgentPush::All>(got->target));
      if (got->frame == marker) {
        return frames;
      }
      frames.push_back(got->frame);
    }
  }

  void join_threads() {
    while (true) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) {
        return;
      }
      for (auto& thread : threads) {
        thread.join();
      }
    }
  }
  void wait_idle() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (host_->coordinator()->running_or_queued_sync() !=
           std::pair<bool, std::uint32_t>{false, 0}) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "coordinator still busy\n");
        std::abort();
      }
      std::this_thread::yield();
    }
  }

  // Gone last, after everything that writes there.
  const testing::TempFolder root_{"keltopc-host-"};
  // The local model server's port: nothing answers there.
  testing::RefusedPort refused_port_;
  std::uint16_t port_ = refused_port_.port();
  testing::Runtime runtime_{4};
  std::shared_ptr<ScriptedExecutor> executor_ = std::make_shared<ScriptedExecutor>();
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::shared_ptr<host::LocalAgentHost> host_;
};

}  // namespace agent_test
