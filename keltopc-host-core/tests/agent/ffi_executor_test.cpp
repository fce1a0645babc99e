// The host's run executor over the agent runtime: a real coordinator runs its queued tasks
// through FfiExecutor, with the fake computer and the real model client on the mock server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_llm_anthropic/anthropic.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/broadcast.hpp"
#include "support/oneshot.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace coord = keltopc_host_core::agent::coordinator;
namespace fs = std::filesystem;
namespace platform = keltopc_host_core::platform;
using namespace std::chrono_literals;
using WireEvent = sarvin_wire::control::TaskEvent;

std::string final_reply(const std::string& text) {
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
         R"("content":[{"type":"text","text":")" +
         text +
         R"("}],"stop_reason":"end_turn","stop_sequence":null,)"
         R"("usage":{"input_tokens":100,"output_tokens":5}})";
}

sarvinmac_agent::RunEnvironment environment_on(const ::testing::MockModelServer& server) {
  auto backend = std::make_shared<::testing::FakeComputerBackend>();
  return sarvinmac_agent::RunEnvironment{
      .make_backend =
          [backend]() -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>,
                                       agent_core::types::AgentError> { return backend; },
      .build_provider = [&server](const agent_providers::ProviderConfig& config,
                                  const std::optional<std::string>& key)
          -> std::expected<agent_providers::BuiltClient, std::string> {
        agent_llm_anthropic::Settings settings;
        settings.key = key.value_or("");
        settings.endpoint = server.base_url() + "/v1/messages";
        settings.max_retries = 0;
        auto client = std::make_shared<agent_llm_anthropic::AnthropicClient>(
            settings, agent_llm_anthropic::http_client(10s, 60s));
        return agent_providers::BuiltClient{client, config.model.value_or("claude-sonnet-4-6")};
      },
      .now_unix = [] { return std::uint64_t{1'767'225'600}; },
  };
}

// Holds the first key lookup, and with it the first run's start, until opened.
class KeyGate {
 public:
  std::optional<support::SecretBytes> key() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return support::SecretBytes(support::as_bytes("sk-ant-test"));
  }
  void wait_for_first_call() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return calls_ > 0; }));
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool open_ = false;
};

TEST(FfiExecutorRuns, EventsReachTheReceiverInOrderThenTheQueuedRunStarts) {
  const ::testing::TempFolder home("kelto-ffi-executor-");
  fs::create_directories(home / "tasks");
  std::ofstream(home / "provider.json", std::ios::binary)
      << R"({"provider":"claude","model":"claude-sonnet-4-6"})";

  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(final_reply("First done.")));
  server.push(::testing::MockReply::json(final_reply("Second done.")));

  testing::Runtime runtime{2};
  support::BroadcastSender<platform::AgentPush> push{256};
  auto pushes = push.subscribe();
  KeyGate gate;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  coord::Hooks hooks;
  hooks.now_unix = [] { return std::uint64_t{1'767'225'600}; };
  hooks.start_thread = [&](std::function<void()> body) {
    std::lock_guard lock(threads_mutex);
    threads.emplace_back(std::move(body));
  };
  auto executor = std::make_shared<coord::FfiExecutor>(nullptr, environment_on(server));
  auto coordinator = coord::Coordinator::new_(
      runtime.executor(), push, (home / "tasks").string(), std::nullopt,
      [] { return std::optional<std::string>("claude-sonnet-4-6"); }, executor,
      [&] { return gate.key(); }, std::move(hooks));

  std::vector<support::OneshotReceiver<std::string>> replies;
  auto submit = [&](std::string prompt) {
    coord::PendingRun run;
    run.prompt = std::move(prompt);
    run.origin_id = "0a0b";
    auto [sender, receiver] = support::make_oneshot<std::string>();
    run.reply.emplace(std::move(sender));
    replies.push_back(std::move(receiver));
    runtime.run(coordinator->submit(std::move(run)));
  };
  submit("First task");
  gate.wait_for_first_call();
  submit("Second task");  // the first is being set up: this one queues behind it
  gate.open();

  std::vector<WireEvent> events;
  int done = 0;
  while (done < 2) {
    auto got = runtime.run(pushes.receive());
    ASSERT_TRUE(got.has_value());
    auto* event = std::get_if<WireEvent>(&got->frame);
    ASSERT_NE(event, nullptr);
    events.push_back(*event);
    done += event->kind == 4 ? 1 : 0;
  }
  EXPECT_EQ(events, (std::vector<WireEvent>{
                        {0, "Queued (1 ahead of it) \u2014 starts when the current task finishes."},
                        {0, "First task"},
                        {1, "First done."},
                        {4, "First done."},
                        {0, "Second task"},
                        {1, "Second done."},
                        {4, "Second done."},
                    }));
  EXPECT_EQ(runtime.run(replies[0].receive()), "First done.");
  EXPECT_EQ(runtime.run(replies[1].receive()), "Second done.");
  EXPECT_EQ(server.requests().size(), 2U);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (coordinator->running_or_queued_sync() != std::pair<bool, std::uint32_t>{false, 0}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  coordinator.reset();
}

}  // namespace
