// A one-shot run as a C caller starts it, against the same work given to the step loop directly,
// measured side by side in the same run:
//   - the scoped run: the request built from the caller's arguments, a handle in the list of
//     one-shot runs, then the whole assembly (workspace check, backend, task store, provider,
//     pool and loop, vault and tool servers, the day's spend, policy) and the run on the
//     calling thread, with its model calls going through the run's pool;
//   - the loop: run_with on an io_context of the calling thread, over the same model, backend,
//     kinds of task store and memory, and one-shot policy.
// Both run ten steps; in each the model asks for a left click and the backend hands over the
// same prepared 1280x800 JPEG, then the model answers. Every run starts on an empty task
// folder in the same agent home, so the day's spend never grows with the iterations.
#include <benchmark/benchmark.h>

// stb's JPEG writer, private to this program.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent_core/step_loop.hpp"
#include "agent_policy/host_policy.hpp"
#include "agent_store_fs/memory.hpp"
#include "agent_store_fs/task_store.hpp"
#include "sarvinmac_agent/lib.hpp"
#include "sarvinmac_agent/run.hpp"
#include "support/encoding.hpp"
#include "support/secret.hpp"
#include "testing/agent/policy_doubles.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace llm = agent_core::llm;
using agent_core::types::AgentError;

constexpr int kWidth = 1280;
constexpr int kHeight = 800;
constexpr std::size_t kSteps = 10;
constexpr const char* kPrompt = "Click the button ten times";
constexpr const char* kModel = "claude-sonnet-4-5";

// A 1280x800 picture with the texture of a desktop (flat areas, edges and some noise), as JPEG.
std::string jpeg_base64() {
  std::mt19937 random(11);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3];
      const bool window = x > 200 && x < 1000 && y > 100 && y < 650;
      const std::uint8_t base = window ? 235 : static_cast<std::uint8_t>(40 + y / 8);
      const std::uint8_t grain = static_cast<std::uint8_t>(random() % 24);
      p[0] = static_cast<std::uint8_t>(base - grain / 2);
      p[1] = static_cast<std::uint8_t>(base - (x % 97 == 0 ? 60 : 0));
      p[2] = static_cast<std::uint8_t>(window ? base : 120 + grain);
    }
  }
  std::vector<std::uint8_t> jpeg;
  stbi_write_jpg_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
      },
      &jpeg, kWidth, kHeight, 3, rgb.data(), 75);
  return support::base64_encode(jpeg);
}

// Asks for a left click on each of its first ten calls, then answers.
class TenClicks final : public llm::LlmClient {
 public:
  TenClicks() {
    click_.content.push_back(llm::ContentBlock::tool_use(
        "toolu_1", "computer", {{"action", "left_click"}, {"coordinate", {640, 400}}}));
    click_.stop_reason = "tool_use";
    click_.usage = {1200, 40, 0, 0};
    answer_.content.push_back(llm::ContentBlock::text("Clicked ten times."));
    answer_.stop_reason = "end_turn";
    answer_.usage = {1200, 20, 0, 0};
  }

  asio::awaitable<std::expected<llm::LlmResponse, AgentError>> complete(
      const llm::LlmRequest& request) override {
    benchmark::DoNotOptimize(request.messages.data());
    co_return ++calls_ <= kSteps ? click_ : answer_;
  }

 private:
  std::size_t calls_ = 0;
  llm::LlmResponse click_;
  llm::LlmResponse answer_;
};

// Hands out the same prepared screenshot and does every action at once.
class PreparedComputer final : public agent_core::backend::ComputerBackend {
 public:
  explicit PreparedComputer(std::string base64)
      : shot_{std::move(base64), "image/jpeg", kWidth, kHeight} {}

  asio::awaitable<std::expected<agent_core::types::Screenshot, AgentError>> capture() override {
    co_return shot_;
  }
  asio::awaitable<std::expected<std::optional<std::string>, AgentError>> execute(
      const agent_core::types::Action&) override {
    co_return std::optional<std::string>();
  }
  std::pair<std::uint32_t, std::uint32_t> model_size() const override { return {kWidth, kHeight}; }
  std::optional<agent_core::policy::AppIdentity> app_at(
      std::optional<agent_core::backend::ModelPoint>) const override {
    return std::nullopt;
  }

 private:
  agent_core::types::Screenshot shot_;
};

void on_event(const char* kind, const char* text, void*) {
  benchmark::DoNotOptimize(kind);
  benchmark::DoNotOptimize(text);
}

// An agent home of its own with an empty task folder in it; gone with the object.
class AgentHome {
 public:
  AgentHome() {
    std::string pattern = (fs::temp_directory_path() / "scoped_run_bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    home_ = pattern;
  }
  ~AgentHome() {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  [[nodiscard]] fs::path store_dir() const { return home_ / "tasks"; }
  [[nodiscard]] fs::path memory_file() const { return home_ / "memory.json"; }
  // Empties the task folder for the next run.
  void clear_tasks() const {
    std::error_code ignored;
    fs::remove_all(store_dir(), ignored);
  }

 private:
  fs::path home_;
};

const std::string& screenshot() {
  static const std::string shot = jpeg_base64();
  return shot;
}

sarvinmac_agent::RunEnvironment environment() {
  return sarvinmac_agent::RunEnvironment{
      .make_backend =
          []() -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>, AgentError> {
        return std::make_shared<PreparedComputer>(screenshot());
      },
      .build_provider = [](const agent_providers::ProviderConfig&,
                           const std::optional<std::string>&)
          -> std::expected<agent_providers::BuiltClient, std::string> {
        return agent_providers::BuiltClient{std::make_shared<TenClicks>(), kModel};
      },
      .now_unix = [] { return std::uint64_t{1'800'000'000}; },
  };
}

// The request of the C caller's one-shot run.
sarvinmac_agent::run::RunRequest one_shot_request(const std::string& store_dir) {
  using namespace sarvinmac_agent::run;
  RunRequest request;
  request.prompt = kPrompt;
  request.store_dir = store_dir;
  request.origin = Origin{OriginKind::Peer, ""};
  return request;
}

// The one-shot run a C caller starts with the scoped run of the C interface, given the
// prompt, a key and the task folder, no persona, scope or tool list, headless 0 and an event
// callback. This function is the single place where that C call replaces the C++ steps it
// stands for once the C interface is built into this program:
//   return sm_agent_run_scoped(kPrompt, "sk-bench", store_dir.c_str(), nullptr, nullptr,
//                              nullptr, 0, on_event, nullptr);
// (its run environment then has to be the one above).
std::int32_t scoped_run(const std::string& store_dir,
                        const sarvinmac_agent::RunEnvironment& environment) {
  using namespace sarvinmac_agent::run;
  const RunRequest request = one_shot_request(store_dir);
  auto handle = RunHandle::new_();
  (void)handle->mark_started();
  const auto registered = LegacyRun::register_(handle);
  const std::string key = "sk-bench";
  const support::SecretBytes api_key(
      support::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  return sarvinmac_agent::start_run(
      handle, request, api_key,
      std::make_shared<sarvinmac_agent::CallbackEmitter>(on_event, nullptr), true, nullptr,
      environment);
}

void BM_ScopedRun(benchmark::State& state) {
  const AgentHome home;
  const auto env = environment();
  const std::string store_dir = home.store_dir().string();
  for (auto _ : state) {
    if (scoped_run(store_dir, env) != 0) {
      state.SkipWithError("the scoped run failed");
      break;
    }
    state.PauseTiming();
    home.clear_tasks();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ScopedRun)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_RunWith(benchmark::State& state) {
  const AgentHome home;
  const auto env = environment();
  const auto request = one_shot_request(home.store_dir().string());
  for (auto _ : state) {
    auto store = agent_store_fs::FsTaskStore::new_(home.store_dir());
    if (!store) {
      state.SkipWithError("no task store");
      break;
    }
    auto policy_files = std::make_shared<agent_policy::store::FsPolicyStore>(
        sarvinmac_agent::policy_store(home.store_dir()));
    auto memory = agent_store_fs::memory::FsMemory::new_(home.memory_file());
    if (!memory) {
      state.SkipWithError("no memory");
      break;
    }
    agent_core::tool::ToolRegistry tools;
    const agent_core::agent::RunDeps deps{
        .llm = env.build_provider({}, std::nullopt)->client,
        .tools = tools,
        .backend = *env.make_backend(),
        .store = *store,
        .emitter = std::make_shared<sarvinmac_agent::CallbackEmitter>(on_event, nullptr),
        .policy = std::make_shared<agent_policy::HostPolicy>(
            agent_policy::HostPolicy(policy_files, 0, true)
                .with_first_party_tools({"computer", "remember"})),
        .approver = std::make_shared<testing::ScriptedApprover>(),
        .memory = *memory,
    };
    const agent_core::agent::AgentConfig config = request.config(kModel);
    const agent_core::agent::Cancellation cancellation;
    asio::io_context context(1);
    std::optional<std::expected<std::string, AgentError>> result;
    asio::co_spawn(context, agent_core::agent::run_with(config, deps, cancellation, kPrompt),
                   [&](std::exception_ptr fault, std::expected<std::string, AgentError> value) {
                     if (fault) {
                       std::rethrow_exception(fault);
                     }
                     result.emplace(std::move(value));
                   });
    context.run();
    if (!result || !result->has_value()) {
      state.SkipWithError("the loop's run failed");
      break;
    }
    state.PauseTiming();
    home.clear_tasks();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunWith)
    ->MinTime(1.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Real,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto scoped = reporter.time_of("BM_ScopedRun");
  const auto loop = reporter.time_of("BM_RunWith");
  if (scoped && loop && *loop > 0) {
    std::printf(
        "one-shot run of %zu steps with a %dx%d JPEG each: scoped run %.2f ms, run_with %.2f ms; "
        "ratio %.2f (target at most 1.25)\n",
        kSteps, kWidth, kHeight, *scoped, *loop, *scoped / *loop);
  }
  benchmark::Shutdown();
  return 0;
}
