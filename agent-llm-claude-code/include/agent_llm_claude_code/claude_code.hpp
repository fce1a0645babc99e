// The model client that works through the locally installed Claude Code program ("claude").
// Each step writes the conversation's latest screenshot to a private per-process folder (the
// file created anew with owner-only access and deleted on every path), runs the program there
// with a prompt on its standard input (written while its output is read), and turns the one
// JSON answer it prints into a closing text or one computer action. A step is limited to 300
// seconds and to kMaxOutputBytes of output; a step that runs out of time or output, or is
// abandoned, ends the program and whatever it started, and reaps it. Every failure is an llm
// AgentError. Clients are immutable; the agent loop makes one call at a time (the screenshot file's
// name is the process's).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/llm.hpp"

namespace agent_llm_claude_code {

using agent_core::llm::LlmRequest;
using agent_core::llm::LlmResponse;
using agent_core::llm::Message;
using agent_core::types::AgentError;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kProgram = "claude";
// The transcript keeps this many of the conversation's last lines.
inline constexpr std::size_t kTranscriptLines = 12;
// How much of an answer without JSON the failure quotes.
inline constexpr std::size_t kQuotedBytes = 160;
// The most output a step reads; a program that prints more is ended and the step fails.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{32} << 20;

struct Limits {
  Duration step = std::chrono::seconds(300);  // one run of the program
  Duration grace = std::chrono::seconds(2);   // to end by itself once its step is over
  Duration probe = std::chrono::seconds(10);  // "claude --version"
};

// Where the program is: "claude" along PATH (Windows: "claude.exe", then "claude.cmd"). The
// host's probe and every client use this one lookup.
[[nodiscard]] std::optional<std::filesystem::path> find_claude();

class ClaudeCodeClient final : public agent_core::llm::LlmClient {
 public:
  // `bin` "claude", no model.
  ClaudeCodeClient();
  // `bin` a bare name (looked up as find_claude() does for "claude") or a path.
  explicit ClaudeCodeClient(std::string bin, std::optional<std::string> model = std::nullopt,
                            Limits limits = {});

  [[nodiscard]] const std::string& bin() const { return bin_; }
  [[nodiscard]] const std::optional<std::string>& model() const { return model_; }

  // True when "claude --version" starts and exits with 0 within the probe limit. Blocks the
  // calling thread.
  [[nodiscard]] bool available() const;

  // Uses the request's system text and messages only.
  [[nodiscard]] boost::asio::awaitable<std::expected<LlmResponse, AgentError>> complete(
      const LlmRequest& request) override;

 private:
  [[nodiscard]] std::optional<std::filesystem::path> program() const;

  std::string bin_;
  std::optional<std::string> model_;
  Limits limits_;
};

// The program's arguments: -p --output-format json --allowedTools Read [--model <model>].
[[nodiscard]] std::vector<std::string> arguments(const std::optional<std::string>& model);

// The last kTranscriptLines lines the conversation makes, joined by LF.
[[nodiscard]] std::string transcript(const std::vector<Message>& messages);

// The whole prompt for a screenshot at `image_path`.
[[nodiscard]] std::string build_prompt(std::string_view system, std::string_view image_path,
                                       std::string_view transcript);

// The first JSON value in `text`: all of it, else the first object that starts at its first "{".
[[nodiscard]] std::optional<nlohmann::json> extract_json(std::string_view text);

// The model's answer as a response: "done", "error", or one computer action.
[[nodiscard]] LlmResponse to_response(const nlohmann::json& value);

// The response in the program's standard output (it exited with 0), or the failure text.
[[nodiscard]] std::expected<LlmResponse, std::string> read_output(std::string_view output);

}  // namespace agent_llm_claude_code
