/*
 * Replaces the environment of runs started through the C interface: the computer becomes a fake,
 * and the real Anthropic client is pointed at a local mock server. A test installs the seam,
 * queues replies in the order the run will ask for them, starts the run and can count or await the
 * requests. The server must exist before the push, stall and request functions are called. Whether
 * making the computer throws is a separate switch with its own mutex.
 */
#include "c_api_seam.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_llm_anthropic/anthropic.hpp"
#include "sarvinmac_agent/c_environment.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/built_path.hpp"

namespace {

using namespace std::chrono_literals;
using agent_core::types::AgentError;

std::unique_ptr<::testing::MockModelServer> server;

// Guards the message, which the test sets and the backend factory reads when a run starts.
std::mutex throw_mutex;
std::optional<std::string> throw_message;

// The usage differs from the final reply's, so a test can see both added up: 100 + 200 in, 10 + 20
// out.
constexpr const char* kToolUse =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"tool_use","id":"toolu_1","name":"files__read","input":{"path":"a"}}],)"
    R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":100,)"
    R"("output_tokens":10}})";

constexpr const char* kFinal =
    R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn",)"
    R"("stop_sequence":null,"usage":{"input_tokens":200,"output_tokens":20}})";

}  // namespace

extern "C" {

void seam_install(void) {
  server = std::make_unique<::testing::MockModelServer>();
  const std::string endpoint = fmt::format("{}/v1/messages", server->base_url());
  sarvinmac_agent::set_c_run_environment(sarvinmac_agent::RunEnvironment{
      .make_backend =
          []() -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>,
                                AgentError> {
        {
          const std::lock_guard lock(throw_mutex);
          // Tests for presence, not length: an empty message still throws.
          if (throw_message) {
            throw std::runtime_error(*throw_message);
          }
        }
        return std::make_shared<::testing::FakeComputerBackend>();
      },
      .build_provider = [endpoint](const agent_providers::ProviderConfig& config,
                                   const std::optional<std::string>& key)
          -> std::expected<agent_providers::BuiltClient, std::string> {
        agent_llm_anthropic::Settings settings;
        settings.key = key.value_or("");
        settings.endpoint = endpoint;
        // Without retries a failed request is not repeated, so request counts follow the script.
        settings.max_retries = 0;
        auto client = std::make_shared<agent_llm_anthropic::AnthropicClient>(
            settings, agent_llm_anthropic::http_client(10s, 60s));
        return agent_providers::BuiltClient{client, config.model.value_or("claude-opus-4-8")};
      },
      .now_unix = [] { return std::uint64_t{1'800'000'000}; },
  });
}

void seam_remove(void) {
  // The installed environment stays, with the old endpoint in it.
  server.reset();
}

void seam_push_final(void) {
  server->push(::testing::MockReply::json(kFinal));
}

void seam_push_tool_use(void) {
  server->push(::testing::MockReply::json(kToolUse));
}

void seam_push_stall(void) {
  server->push(::testing::MockReply::stall());
}

void seam_release_stalls(void) {
  server->release_stalls();
}

int seam_requests(void) {
  return static_cast<int>(server->requests().size());
}

int seam_wait_for_requests(int count) {
  return server->wait_for_requests(static_cast<std::size_t>(count), 30s) ? 1 : 0;
}

void seam_throw_from_backend(const char* message) {
  const std::lock_guard lock(throw_mutex);
  // NULL clears the switch, while "" sets it to an exception without words.
  throw_message = message ? std::optional<std::string>(message) : std::nullopt;
}

void seam_write_mcp_json(const char* home) {
  // The nested braces make "servers" an array holding one object, whose args are "tools" and an
  // empty string.
  const nlohmann::json servers = {
      {"servers",
       {{{"id", "files"}, {"command", testing::built_path(KELTO_TINY_MCP_SERVER).string()}, {"args", {"tools", ""}}}}}};
  std::ofstream(std::string(home) + "/mcp.json", std::ios::binary) << servers.dump();
}

}  // extern "C"
