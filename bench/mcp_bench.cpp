// A small tools/call through the MCP stdio client to the fake tool server, against the same
// request line written and its answer line read raw over the pipes of a like child, in the same
// run. The ratio is the client's own cost: the reader task, the line queue, the mutex, the
// limit's timer and the JSON on both sides. Target: at most 2.
//
// Both sides wait on another process and on wakeups of the runtime's threads, so a loaded
// machine moves single runs by several times. Each side therefore runs as repetitions, after a
// warm-up, in random order with the other side's (both see the same load), and the ratio is the
// one of their medians.
//
// Also the most the client holds of a server's output that no call waits for: 40 lines of 15 MiB
// written between two calls. Target: at most the client's bound of 32 MiB.
#include <benchmark/benchmark.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent_mcp_stdio/client.hpp"
#include "testing/built_path.hpp"
#include "testing/runtime.hpp"
#include "timing_reporter.hpp"

namespace {

namespace asio = boost::asio;
using agent_mcp_stdio::McpStdioClient;
using nlohmann::json;

const json kArguments = {{"text", "hello, tool"}};
constexpr int kRepetitions = 9;
constexpr double kWarmUpSeconds = 0.1;
constexpr double kSecondsPerRepetition = 0.2;

agent_mcp_stdio::ServerSpec fake_server(std::string mode = "plain") {
  return {"bench",
          testing::built_path(KELTO_FAKE_MCP_SERVER).string(),
          {std::move(mode), "/dev/null"},
          "bench"};
}

constexpr std::size_t kQueueBound = std::size_t{32} << 20;
std::optional<std::size_t> g_peak_queued_bytes;

void BM_ClientToolCall(benchmark::State& state) {
  testing::Runtime runtime(2);
  auto client = runtime.run(McpStdioClient::spawn(fake_server())).value();
  for (auto _ : state) {
    auto text = runtime.run(client->call_tool("echo", kArguments));
    if (!text || *text != "hello, tool\n") {
      state.SkipWithError("the call failed");
      break;
    }
  }
  client.reset();
}
BENCHMARK(BM_ClientToolCall)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kSecondsPerRepetition)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void BM_RawLineExchange(benchmark::State& state) {
  testing::Runtime runtime(2);
  const auto server_entry = fake_server();
  const support::process::Command command{server_entry.command, server_entry.args, {}, {}};
  auto child = runtime.run([&]() -> asio::awaitable<std::unique_ptr<support::process::Child>> {
    co_return support::process::Child::start(co_await asio::this_coro::executor, command).value();
  }());
  const std::string line =
      agent_mcp_stdio::request_line(2, "tools/call", {{"arguments", kArguments}, {"name", "echo"}});
  asio::streambuf buffer;
  for (auto _ : state) {
    auto answer = runtime.run([&]() -> asio::awaitable<std::string> {
      co_await asio::async_write(child->stdin_pipe(), asio::buffer(line), asio::use_awaitable);
      const auto n = co_await asio::async_read_until(child->stdout_pipe(), buffer, '\n',
                                                     asio::use_awaitable);
      std::string text(asio::buffers_begin(buffer.data()),
                       asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
      buffer.consume(n);
      co_return text;
    }());
    benchmark::DoNotOptimize(answer);
  }
  runtime.run(child->terminate(std::chrono::seconds(2)));
}
BENCHMARK(BM_RawLineExchange)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kSecondsPerRepetition)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

// The server answers the first call, then writes the 40 lines before it reads the second.
void BM_FortyLargeLinesBetweenCalls(benchmark::State& state) {
  testing::Runtime runtime(2);
  auto client = runtime.run(McpStdioClient::spawn(fake_server("flood-40"))).value();
  for (auto _ : state) {
    for (const char* text : {"first", "second"}) {
      auto answer = runtime.run(client->call_tool("echo", {{"text", text}}));
      if (!answer || *answer != std::string(text) + "\n") {
        state.SkipWithError("a call failed");
        return;
      }
    }
  }
  g_peak_queued_bytes = client->peak_queued_bytes();
  client.reset();
}
BENCHMARK(BM_FortyLargeLinesBetweenCalls)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved by default; a flag on the command line still decides.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Keyed by function name: with repetitions the full name carries "/repeats:9".
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Real,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto client = reporter.time_of("BM_ClientToolCall");
  const auto raw = reporter.time_of("BM_RawLineExchange");
  if (client && raw && *raw > 0) {
    std::printf("client tools/call / raw line exchange = %.2f (at most 2)\n", *client / *raw);
  }
  if (g_peak_queued_bytes) {
    std::printf("peak queued bytes, 40 lines of 15 MiB between two calls = %zu (at most %zu)\n",
                *g_peak_queued_bytes, kQueueBound);
  }
  benchmark::Shutdown();
  return 0;
}
