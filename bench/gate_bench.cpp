// The approval gate on a run's strand:
//   - a question answered at once (the answer is given inside decide()), next to its floor
//     measured in the same run: the same two Ctx::emit calls, the card's JSON and the await of a
//     ready one-shot; the gate's own share is the parallel group with its timer and the wait
//     on the run's cancellation;
//   - how long after cancel() a consultation whose question nobody answers returns, p50 and
//     p99, against the 100 ms a polling wait would allow.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "agent_core/gate.hpp"
#include "support/oneshot.hpp"
#include "testing/runtime.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace policy = agent_core::policy;
using agent_core::agent::Cancellation;
using agent_core::agent::Ctx;
using agent_core::agent::Gate;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;
using Clock = std::chrono::steady_clock;

// Takes every event and keeps nothing, so that a long run measures no growing record.
class NullStore final : public agent_core::task::TaskStore {
 public:
  Result<std::string> create(std::string, std::optional<std::string>) override { co_return ""; }
  Result<void> create_with_id(std::string, std::string, std::optional<std::string>) override {
    co_return std::expected<void, AgentError>();
  }
  Result<void> append(std::string, const TaskEvent& event) override {
    benchmark::DoNotOptimize(event.text.data());
    co_return std::expected<void, AgentError>();
  }
  Result<void> set_status(std::string, agent_core::task::TaskStatus) override {
    co_return std::expected<void, AgentError>();
  }
  Result<void> set_usage(std::string, const agent_core::llm::Usage&, std::string) override {
    co_return std::expected<void, AgentError>();
  }
  Result<agent_core::task::TaskRecord> get(std::string) override {
    co_return std::unexpected(AgentError::store("none"));
  }
  Result<std::vector<agent_core::task::TaskRecord>> list(std::size_t) override {
    co_return std::vector<agent_core::task::TaskRecord>{};
  }
};

// Counts events; the latency run also hears of each card.
class CountingEmitter final : public agent_core::agent::Emitter {
 public:
  asio::awaitable<void> emit(TaskEvent event) override {
    ++events;
    if (event.kind == EventKind::NeedsPin && on_card) {
      on_card();
    }
    co_return;
  }
  std::size_t events = 0;
  std::function<void()> on_card;
};

// Asks the same question every time. Its class keeps no grant, so no answer lets a later one
// through without a card.
class AskingPolicy final : public policy::Policy {
 public:
  AskingPolicy()
      : request_(policy::ApprovalRequest::new_(policy::ApprovalClass::DestructiveCommand,
                                               policy::AppIdentity{"org.example.term", "Terminal"},
                                               std::nullopt, "rm -rf ~/Projects/old-site")) {}
  policy::Verdict evaluate(const policy::PlannedStep&) override {
    return policy::Verdict::ask(request_);
  }
  std::optional<std::string> before_model_call(const agent_core::llm::Usage&,
                                               std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> remember(const policy::ApprovalRequest&,
                                      std::string_view) override {
    return std::nullopt;
  }
  const policy::ApprovalRequest& request() const { return request_; }

 private:
  policy::ApprovalRequest request_;
};

// Answers inside decide(), or never.
class BenchApprover final : public policy::Approver {
 public:
  explicit BenchApprover(bool answers) : answers_(answers) {}
  asio::awaitable<policy::Decision> decide(const policy::ApprovalRequest&) override {
    auto [sender, receiver] = support::make_oneshot<policy::Decision>();
    if (answers_) {
      (void)std::move(sender).send(policy::Decision::allow_once("Ana"));
    } else {
      kept_.push_back(std::move(sender));
    }
    return wait(std::move(receiver));
  }

 private:
  static asio::awaitable<policy::Decision> wait(
      support::OneshotReceiver<policy::Decision> receiver) {
    auto answer = co_await receiver.receive();
    co_return answer ? std::move(*answer) : policy::Decision::decline();
  }

  bool answers_;
  std::vector<support::OneshotSender<policy::Decision>> kept_;
};

const policy::StepSubject kSubject{policy::subject::NoApp{}};
const agent_core::types::Action kAction{agent_core::types::action::Type{"rm -rf ~/Projects"}};

void BM_QuestionAnsweredAtOnce(benchmark::State& state) {
  testing::Runtime runtime(2);
  NullStore store;
  CountingEmitter emitter;
  Ctx ctx("task-1", store, emitter);
  auto policy = std::make_shared<AskingPolicy>();
  auto approver = std::make_shared<BenchApprover>(true);
  agent_core::bounds::Bounds bounds;
  Gate gate(std::chrono::seconds(120), policy, approver, bounds, true);
  Cancellation cancellation;
  runtime.run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto outcome = co_await gate.consult(kSubject, &kAction, ctx, cancellation);
      benchmark::DoNotOptimize(outcome);
    }
  }());
  if (emitter.events != 2 * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("the gate did not emit a card and an outcome per question");
  }
}
BENCHMARK(BM_QuestionAnsweredAtOnce)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QuestionFloor(benchmark::State& state) {
  testing::Runtime runtime(2);
  NullStore store;
  CountingEmitter emitter;
  Ctx ctx("task-1", store, emitter);
  AskingPolicy policy;
  const std::string outcome_text =
      "Allowed once by Ana \u2014 runs a command that deletes or takes admin rights (Terminal)";
  runtime.run([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      co_await ctx.emit(EventKind::NeedsPin, policy.request().card_json(1'700'000'120));
      auto [sender, receiver] = support::make_oneshot<policy::Decision>();
      (void)std::move(sender).send(policy::Decision::allow_once("Ana"));
      auto answer = co_await receiver.receive();
      benchmark::DoNotOptimize(answer);
      co_await ctx.emit(EventKind::Action, outcome_text);
    }
  }());
}
BENCHMARK(BM_QuestionFloor)->Repetitions(5)->ReportAggregatesOnly(true);

// cancel() to consult() returning, for a question nobody answers.
void report_cancel_latency() {
  constexpr int kSamples = 300;
  testing::Runtime runtime(2);
  NullStore store;
  CountingEmitter emitter;
  Ctx ctx("task-1", store, emitter);
  auto policy = std::make_shared<AskingPolicy>();
  agent_core::bounds::Bounds bounds;
  std::mt19937 random(1);
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    auto approver = std::make_shared<BenchApprover>(false);
    Gate gate(std::chrono::seconds(120), policy, approver, bounds, true);
    Cancellation cancellation;
    std::promise<void> card_out;
    emitter.on_card = [&] { card_out.set_value(); };
    auto returned = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [&]() -> asio::awaitable<Clock::time_point> {
          auto outcome = co_await gate.consult(kSubject, &kAction, ctx, cancellation);
          const auto at = Clock::now();
          if (outcome.has_value()) {
            std::fprintf(stderr, "gate_bench: a cancelled question was not cancelled\n");
          }
          co_return at;
        },
        asio::use_future);
    card_out.get_future().wait();
    // Let the wait settle into its group for a varying moment before cancelling.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    const auto cancelled_at = Clock::now();
    cancellation.cancel();
    const auto returned_at = returned.get();
    ms.push_back(std::chrono::duration<double, std::milli>(returned_at - cancelled_at).count());
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("cancel() to consult returning, %d questions nobody answers: p50 %.3f ms, p99 %.3f ms"
              " (bound 100 ms)\n",
              kSamples, at(0.50), at(0.99));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Keyed by function name: with repetitions the full name carries "/repeats:5".
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Real,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto gate = reporter.time_of("BM_QuestionAnsweredAtOnce");
  const auto floor = reporter.time_of("BM_QuestionFloor");
  if (gate && floor && *floor > 0) {
    std::printf("question answered at once: %.0f ns; floor (two emits, card, ready one-shot): "
                "%.0f ns; ratio %.2f (target at most 3)\n",
                *gate, *floor, *gate / *floor);
  }
  report_cancel_latency();
  benchmark::Shutdown();
  return 0;
}
