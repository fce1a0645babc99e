// The step loop's own cost per step in steady state, next to what moving one screenshot costs,
// measured in the same run:
//   - a step: the model asks for a left click, the backend clicks and hands over a prepared
//     screenshot of JPEG size, the gate lets it through (an allow-all policy), the events go to
//     the in-memory store, the results are appended and old screenshots pruned. The model and
//     backend answer at once with prepared values; the conversation holds up to seven
//     screenshots (the first and six more with keep_images 3). Each task runs its 60 steps and
//     the next begins, so one step in 60 also carries a task's end and set-up;
//   - the baseline: a 120 KB JPEG-sized payload encoded as base64, put into an image block and
//     written into a request body once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_core/step_loop.hpp"
#include "support/bytes.hpp"
#include "support/encoding.hpp"
#include "testing/agent/policy_doubles.hpp"
#include "testing/agent/task_doubles.hpp"
#include "testing/runtime.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
using agent_core::types::AgentError;
using agent_core::types::TaskEvent;

constexpr std::size_t kJpegBytes = 120 * 1024;

support::Bytes jpeg_sized_payload() {
  std::mt19937 random(7);
  support::Bytes bytes(kJpegBytes);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A click for every step until the benchmark has had enough or the task's steps run out; then
// the answer.
class SteppingModel final : public llm::LlmClient {
 public:
  SteppingModel(benchmark::State& state, std::size_t steps_per_task)
      : state_(state), steps_per_task_(steps_per_task) {
    click_.content.push_back(llm::ContentBlock::tool_use(
        "toolu_1", "computer", {{"action", "left_click"}, {"coordinate", {512, 300}}}));
    click_.stop_reason = "tool_use";
    click_.usage = {1200, 40, 30000, 0};
    answer_.content.push_back(llm::ContentBlock::text("Done clicking."));
    answer_.stop_reason = "end_turn";
  }

  asio::awaitable<std::expected<llm::LlmResponse, AgentError>> complete(
      const llm::LlmRequest& request) override {
    benchmark::DoNotOptimize(request.messages.data());
    if (++steps_ >= steps_per_task_) {
      co_return answer_;
    }
    if (!state_.KeepRunning()) {
      finished_ = true;
      co_return answer_;
    }
    co_return click_;
  }

  void new_task() { steps_ = 0; }
  [[nodiscard]] bool finished() const { return finished_; }

 private:
  benchmark::State& state_;
  std::size_t steps_per_task_;
  std::size_t steps_ = 0;
  bool finished_ = false;
  llm::LlmResponse click_;
  llm::LlmResponse answer_;
};

// Hands out the same prepared screenshot and does every action at once.
class PreparedComputer final : public agent_core::backend::ComputerBackend {
 public:
  explicit PreparedComputer(std::string base64)
      : shot_{std::move(base64), "image/jpeg", 1024, 576} {}

  asio::awaitable<std::expected<agent_core::types::Screenshot, AgentError>> capture() override {
    co_return shot_;
  }
  asio::awaitable<std::expected<std::optional<std::string>, AgentError>> execute(
      const agent_core::types::Action&) override {
    co_return std::optional<std::string>();
  }
  std::pair<std::uint32_t, std::uint32_t> model_size() const override { return {1024, 576}; }
  std::optional<agent_core::policy::AppIdentity> app_at(
      std::optional<agent_core::backend::ModelPoint>) const override {
    return std::nullopt;
  }

 private:
  agent_core::types::Screenshot shot_;
};

class AllowAll final : public agent_core::policy::Policy {
 public:
  agent_core::policy::Verdict evaluate(const agent_core::policy::PlannedStep&) override {
    return agent_core::policy::Verdict::allow();
  }
  std::optional<std::string> before_model_call(const llm::Usage&, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> remember(const agent_core::policy::ApprovalRequest&,
                                      std::string_view) override {
    return std::nullopt;
  }
};

class NullEmitter final : public agent_core::agent::Emitter {
 public:
  asio::awaitable<void> emit(TaskEvent event) override {
    benchmark::DoNotOptimize(event.text.data());
    co_return;
  }
};

void BM_LoopStep(benchmark::State& state) {
  constexpr std::size_t kStepsPerTask = 60;
  testing::Runtime runtime(2);
  auto model = std::make_shared<SteppingModel>(state, kStepsPerTask);
  agent_core::tool::ToolRegistry tools;
  const agent_core::agent::RunDeps deps{
      model,
      tools,
      std::make_shared<PreparedComputer>(support::base64_encode(jpeg_sized_payload())),
      std::make_shared<testing::MemTaskStore>(),
      std::make_shared<NullEmitter>(),
      std::make_shared<AllowAll>(),
      std::make_shared<testing::ScriptedApprover>(),
      nullptr};
  agent_core::agent::AgentConfig config;
  config.environment = agent_core::memory::Environment{"windows", "", "ana", "desk", 1024, 576};
  config.max_steps = kStepsPerTask;
  const agent_core::agent::Cancellation cancellation;
  while (!model->finished()) {
    model->new_task();
    auto outcome = runtime.run(agent_core::agent::run_with(config, deps, cancellation, "click"));
    if (!outcome) {
      state.SkipWithError("the task failed");
      break;
    }
  }
}
BENCHMARK(BM_LoopStep)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_MoveOneScreenshot(benchmark::State& state) {
  const support::Bytes payload = jpeg_sized_payload();
  for (auto _ : state) {
    agent_core::types::Screenshot shot{support::base64_encode(payload), "image/jpeg", 1024, 576};
    std::vector<llm::ContentBlock> content;
    content.push_back(llm::ContentBlock::text("screenshot"));
    content.push_back(llm::ContentBlock::image(shot));
    const llm::Message message = llm::Message::user(std::move(content));
    std::string body;
    message.append_json(body);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_MoveOneScreenshot)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Real,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto step = reporter.time_of("BM_LoopStep");
  const auto move = reporter.time_of("BM_MoveOneScreenshot");
  if (step && move && *move > 0) {
    std::printf(
        "loop step: %.0f ns; moving one screenshot: %.0f ns; ratio %.2f (target at most "
        "0.5)\n",
        *step, *move, *step / *move);
  }
  benchmark::Shutdown();
  return 0;
}
