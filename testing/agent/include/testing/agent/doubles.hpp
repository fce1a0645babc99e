// Stand-ins for the agent's model client, tool-server client and tools, for tests. Each keeps
// what it was asked, in order, and is safe for concurrent calls; recorded lists are returned
// as copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/llm.hpp"
#include "agent_core/mcp.hpp"
#include "agent_core/tool.hpp"
#include "support/notify.hpp"
#include "support/oneshot.hpp"

namespace testing {

using agent_core::llm::LlmRequest;
using agent_core::llm::LlmResponse;
using agent_core::types::AgentError;

// A model client that answers from a script. Replies are taken in call order from the queue,
// then from the responder when the queue is empty; with neither, a call fails with
// AgentError::Llm "no scripted reply". While held, calls wait (with their reply already
// chosen) until release().
class ScriptedLlm final : public agent_core::llm::LlmClient {
 public:
  using Reply = std::expected<LlmResponse, AgentError>;
  using Responder = std::function<Reply(const LlmRequest&)>;

  ScriptedLlm() = default;
  explicit ScriptedLlm(std::vector<Reply> replies);

  void push(Reply reply);
  void push_error(AgentError error) { push(std::unexpected(std::move(error))); }
  void respond_with(Responder responder);

  void hold();
  // Lets every waiting call finish and later calls pass.
  void release();
  // Completes once at least `count` calls are waiting while held.
  [[nodiscard]] boost::asio::awaitable<void> wait_until_held(std::size_t count);
  [[nodiscard]] std::size_t held_calls() const;

  // A copy of every request received, oldest first.
  [[nodiscard]] std::vector<LlmRequest> requests() const;
  [[nodiscard]] std::size_t calls() const;

  [[nodiscard]] boost::asio::awaitable<Reply> complete(const LlmRequest& request) override;

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> replies_;
  Responder responder_;
  std::vector<LlmRequest> requests_;
  bool held_ = false;
  std::vector<support::OneshotSender<bool>> waiting_;
  support::Notify arrived_;
};

// A tool server with a scripted tool list and scripted answers.
class FakeMcpClient final : public agent_core::mcp::McpClient {
 public:
  using Answer = std::expected<std::string, AgentError>;
  using Handler = std::function<Answer(std::string_view name, const nlohmann::json& arguments)>;

  struct Call {
    std::string name;
    nlohmann::json arguments;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit FakeMcpClient(std::string server_id,
                         std::vector<agent_core::mcp::McpToolDef> tools = {});

  void set_tools(std::vector<agent_core::mcp::McpToolDef> tools);
  // list_tools fails with `error` from now on.
  void fail_listing(AgentError error);
  // Answers calls; without a handler a call answers "<name> <compact arguments>".
  void on_call(Handler handler);

  [[nodiscard]] std::vector<Call> calls() const;
  [[nodiscard]] std::size_t listings() const;

  [[nodiscard]] std::string_view server_id() const override { return server_id_; }
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::vector<agent_core::mcp::McpToolDef>, AgentError>>
  list_tools() override;
  [[nodiscard]] boost::asio::awaitable<Answer> call_tool(
      std::string_view name, const nlohmann::json& arguments) override;

 private:
  const std::string server_id_;
  mutable std::mutex mutex_;
  std::vector<agent_core::mcp::McpToolDef> tools_;
  std::optional<AgentError> listing_error_;
  Handler handler_;
  std::vector<Call> calls_;
  std::size_t listings_ = 0;
};

// Answers with one text block holding its input as compact JSON.
class EchoTool final : public agent_core::tool::Tool {
 public:
  explicit EchoTool(std::string name = "echo");

  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] nlohmann::json schema() const override;
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::vector<agent_core::llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;

  [[nodiscard]] std::vector<nlohmann::json> inputs() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> inputs_;
};

// Fails every call with its error.
class FailingTool final : public agent_core::tool::Tool {
 public:
  explicit FailingTool(std::string name = "failing",
                       AgentError error = AgentError::tool("this tool always fails"));

  [[nodiscard]] std::string_view name() const override { return name_; }
  [[nodiscard]] nlohmann::json schema() const override;
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::vector<agent_core::llm::ContentBlock>, AgentError>>
  call(const nlohmann::json& input) override;

  [[nodiscard]] std::size_t calls() const;

 private:
  const std::string name_;
  const AgentError error_;
  mutable std::mutex mutex_;
  std::size_t calls_ = 0;
};

}  // namespace testing
