// The model client for the Anthropic Messages API: one request body per call with up to four
// prompt-cache breakpoints, posted over HTTPS, transient failures retried with a jittered
// exponential back-off or the wait the server asks for, and the reply read back into content
// blocks, a stop reason and token usage. Every failure is an llm AgentError whose text is a
// sentence for the person who gave the task; the API key never appears in one. A client is
// immutable after construction and may serve overlapping calls; cancelling a call closes its
// connection or ends its wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/llm.hpp"
#include "support/http_client.hpp"

namespace agent_llm_anthropic {

using agent_core::llm::LlmRequest;
using agent_core::llm::LlmResponse;
using agent_core::types::AgentError;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kApiVersion = "2023-06-01";
// The most cache markers the API takes in one request.
inline constexpr std::size_t kMaxCacheBreakpoints = 4;

// A uniform random number in [0, 1), for the back-off's jitter.
using Jitter = std::function<double()>;
// Waits the back-off delay without blocking the thread; cancellable.
using Wait = std::function<boost::asio::awaitable<void>(Duration)>;

// 53 random bits from a generator of the calling thread, seeded from the operating system.
[[nodiscard]] double thread_jitter();
// A steady timer.
[[nodiscard]] boost::asio::awaitable<void> timer_wait(Duration delay);

struct Settings {
  std::string key;
  std::string endpoint = std::string(kEndpoint);
  std::optional<std::string> model;  // replaces the request's model when present
  Duration timeout = std::chrono::seconds(180);  // total limit of one attempt, quoted in texts
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(60);
  std::uint32_t max_retries = 3;
};

class AnthropicClient final : public agent_core::llm::LlmClient {
 public:
  AnthropicClient(Settings settings, support::http::Client http, Jitter jitter = thread_jitter,
                  Wait wait = timer_wait);

  [[nodiscard]] boost::asio::awaitable<std::expected<LlmResponse, AgentError>> complete(
      const LlmRequest& request) override;

 private:
  Settings settings_;
  support::http::Client http_;
  Jitter jitter_;
  Wait wait_;
};

// The request body: "max_tokens", "messages", "model", "system" and, when there are tools,
// "tools", with cache markers when the request asks for them. Blocks of an unknown kind and
// empty text blocks are left out; a tool result without content carries "(no output)".
[[nodiscard]] std::expected<nlohmann::json, std::string> build_body(const LlmRequest& request);

// {"type": "ephemeral"}
[[nodiscard]] nlohmann::json ephemeral();

// Marks the last content block of `message` when it is an object with a non-empty "content"
// array; does nothing otherwise (also for null).
void mark_last_block(nlohmann::json* message);

[[nodiscard]] std::size_t count_cache_breakpoints(const nlohmann::json& body);

// The sentence for a failure status: "Anthropic is overloaded right now (HTTP 529): Overloaded."
[[nodiscard]] std::string describe_status(std::uint16_t status,
                                          std::optional<std::string_view> detail);

// A Retry-After value in seconds: a finite, non-negative decimal number; none for anything
// else, the date form included.
[[nodiscard]] std::optional<double> parse_retry_after(std::string_view value);

// The computed delay before retry `n + 1`: base x 2^n, scaled by 0.5 + 0.5 x r, at most `max`.
[[nodiscard]] Duration backoff_delay(Duration base, Duration max, std::uint32_t n, double r);

// The response in a 2xx reply body, or the failure text.
[[nodiscard]] std::expected<LlmResponse, std::string> read_success(std::uint16_t status,
                                                                   std::string_view body);

// The HTTP client the provider registry gives the client. A TLS set-up that cannot be built
// ends the process: no input reaches that.
[[nodiscard]] support::http::Client http_client(Duration connect, Duration total);

}  // namespace agent_llm_anthropic
