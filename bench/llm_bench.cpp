// The Anthropic client's own work in a turn that carries three 1280x800 screenshots: building the
// request body (cache markers included) and writing it, then reading the reply; against the
// floor of that work, writing the same body and strictly parsing the same reply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "agent_llm_anthropic/anthropic.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "timing_reporter.hpp"

namespace {

namespace llm = agent_core::llm;
using nlohmann::json;

// A screenshot's bytes as a 1280x800 JPEG of a busy desktop weighs them: about 350 KB of noise,
// which base64 and the JSON writer treat like any image.
llm::ContentBlock screenshot(std::uint32_t seed) {
  std::mt19937 generator(seed);
  support::Bytes bytes(350 * 1024);
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(generator());
  }
  return llm::ContentBlock(llm::block::Image{
      llm::ImageSource{"image/jpeg", llm::SharedText(support::base64_encode(bytes))}});
}

const llm::LlmRequest& turn() {
  static const llm::LlmRequest request = [] {
    llm::LlmRequest r;
    r.model = "claude-opus-4-8";
    r.system = std::string(6000, 's');
    r.tools = {json{{"type", "computer_20251124"}, {"name", "computer"},
                    {"display_width_px", 1280}, {"display_height_px", 800}},
               json{{"name", "remember"}, {"description", "Keeps a fact."},
                    {"input_schema", json{{"type", "object"}}}}};
    r.messages.push_back(llm::Message::user({llm::ContentBlock::text("Sort my inbox.")}));
    for (std::uint32_t i = 0; i < 3; ++i) {
      r.messages.push_back(llm::Message::assistant(
          {llm::ContentBlock::text("Taking a look."),
           llm::ContentBlock::tool_use("toolu_" + std::to_string(i), "computer",
                                       json{{"action", "screenshot"}})}));
      r.messages.push_back(llm::Message::user({llm::ContentBlock::tool_result(
          "toolu_" + std::to_string(i), {screenshot(i)}, false)}));
    }
    r.max_tokens = 4096;
    r.beta = "computer-use-2025-11-24";
    r.prompt_cache = true;
    return r;
  }();
  return request;
}

const std::string kReply =
    R"({"id":"msg_01","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"text","text":"I can see the inbox; opening the first message."},)"
    R"({"type":"tool_use","id":"toolu_9","name":"computer","input":{"action":"left_click","coordinate":[412,208]}}],)"
    R"("stop_reason":"tool_use","stop_sequence":null,)"
    R"("usage":{"input_tokens":5210,"output_tokens":61,"cache_read_input_tokens":4800,"cache_creation_input_tokens":0}})";

void BM_ClientTurn(benchmark::State& state) {
  for (auto _ : state) {
    auto body = agent_llm_anthropic::build_body(turn());
    std::string text = support::to_compact(*body);
    auto response = agent_llm_anthropic::read_success(200, kReply);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_ClientTurn)->Unit(benchmark::kMillisecond);

void BM_WriteAndParseFloor(benchmark::State& state) {
  const json body = agent_llm_anthropic::build_body(turn()).value();
  for (auto _ : state) {
    std::string text = support::to_compact(body);
    auto parsed = support::parse_strict(kReply);
    benchmark::DoNotOptimize(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_WriteAndParseFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto turn_time = reporter.time_of("BM_ClientTurn");
  const auto floor_time = reporter.time_of("BM_WriteAndParseFloor");
  if (turn_time && floor_time && *floor_time > 0) {
    std::printf("client turn / write and parse = %.2f (at most 1.5)\n", *turn_time / *floor_time);
  }
  benchmark::Shutdown();
  return 0;
}
