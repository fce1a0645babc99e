// The model client for servers that speak the OpenAI chat-completions protocol (the xAI and
// OpenAI cloud APIs, local Ollama, LM Studio and llama.cpp servers), and the table of their
// presets. The conversation, kept in the Anthropic Messages form, is translated into one
// chat-completions request; the first choice of the answer is translated back. One HTTP request
// per call: no retries, no streaming. A client is immutable and may serve overlapping calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/llm.hpp"
#include "support/http_client.hpp"

namespace agent_llm_openai {

using agent_core::llm::ContentBlock;
using agent_core::llm::LlmRequest;
using agent_core::llm::LlmResponse;
using agent_core::llm::Message;
using agent_core::types::AgentError;

// One OpenAI-compatible endpoint.
struct ProviderPreset {
  std::string_view id;
  std::string_view base_url;  // the API base, ending in "/v1"
  std::string_view default_model;
  std::string_view key_env;  // the variable holding the API key; empty: none
  bool needs_key = false;
};

// "grok", "openai", "ollama", "lm-studio", "llama.cpp", in this order.
[[nodiscard]] std::span<const ProviderPreset> presets();

// The preset whose id equals `id` with ASCII letters compared without regard to case.
[[nodiscard]] std::optional<ProviderPreset> provider(std::string_view id);

// The total limit of one request.
inline constexpr std::chrono::seconds kRequestLimit{300};
// The chat completions API refuses a request that offers more functions than this.
inline constexpr std::size_t kMaxFunctions = 128;

// Reads an environment variable: its value when set and valid UTF-8.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
[[nodiscard]] std::optional<std::string> process_environment(std::string_view name);

class OpenAiCompatClient final : public agent_core::llm::LlmClient {
 public:
  // The key is `key` when given (even empty), else the preset's variable; a preset that needs a
  // key and finds none is an error. The model is `model`, else the preset's default.
  [[nodiscard]] static std::expected<std::shared_ptr<OpenAiCompatClient>, AgentError>
  from_provider(const ProviderPreset& preset, std::optional<std::string> model,
                std::optional<std::string> key);
  // The same with the environment and the HTTP client chosen by the caller (tests).
  [[nodiscard]] static std::expected<std::shared_ptr<OpenAiCompatClient>, AgentError>
  from_provider(const ProviderPreset& preset, std::optional<std::string> model,
                std::optional<std::string> key, const Environment& environment,
                support::http::Client http);

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& model() const { return model_; }
  [[nodiscard]] bool has_key() const { return key_.has_value(); }

  [[nodiscard]] boost::asio::awaitable<std::expected<LlmResponse, AgentError>> complete(
      const LlmRequest& request) override;

  // The chat completions form: at most kMaxFunctions functions, each sent
  // as to_openai_tool writes it, whichever server the preset names.
  [[nodiscard]] std::optional<std::size_t> max_tools() const override;
  [[nodiscard]] std::size_t sent_tool_bytes(const nlohmann::json& definition) const override;

 private:
  OpenAiCompatClient(std::string base_url, std::string model, std::optional<std::string> key,
                     support::http::Client http)
      : base_url_(std::move(base_url)),
        model_(std::move(model)),
        key_(std::move(key)),
        http_(std::move(http)) {}

  std::string base_url_;
  std::string model_;
  std::optional<std::string> key_;
  support::http::Client http_;
};

// The "messages" array: the system message, then the conversation. Tool results become "tool"
// messages carrying their text; their images follow in one "user" message after the turn's
// tool messages.
[[nodiscard]] nlohmann::json to_openai_messages(const std::string& system,
                                                const std::vector<Message>& messages);
// Content parts of text and image blocks, also those inside tool results.
[[nodiscard]] nlohmann::json to_openai_content(const std::vector<ContentBlock>& blocks);
// A function tool; a definition without "input_schema" (the native computer tool) gets the
// computer schema.
[[nodiscard]] nlohmann::json to_openai_tool(const nlohmann::json& tool);
// The function tools of `tools`, in order.
[[nodiscard]] nlohmann::json to_openai_tools(const std::vector<nlohmann::json>& tools);
// The request body.
[[nodiscard]] nlohmann::json build_body(const std::string& model, const LlmRequest& request);
// The response in the answer body, or the failure text (the status was 2xx). The stop reason
// is "tool_use" when the answer calls tools, llm::kCutOffStop when the finish reason is
// "length", else "end_turn".
[[nodiscard]] std::expected<LlmResponse, std::string> read_answer(const nlohmann::json& body);

}  // namespace agent_llm_openai
