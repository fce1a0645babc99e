/*
 * Scripted partners for agent tests: a language model, an MCP client and two tools, each keeping a
 * record of how it was called. The model takes its answer from a queue, then from a responder, and
 * can hold finished answers back until the test releases them. The MCP client and the tools answer
 * at once, from what the test has set or with an echo of their input. State is locked per object,
 * so a test can read the records while calls are running.
 */
#include "testing/agent/doubles.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace testing {

using nlohmann::json;

// ---- ScriptedLlm ---------------------------------------------------------------------------

ScriptedLlm::ScriptedLlm(std::vector<Reply> replies)
    : replies_(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end())) {}

void ScriptedLlm::push(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// Asked just when the queue of replies is empty, so pushed replies come first.
void ScriptedLlm::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// Affects calls that arrive from now on; each still picks its reply at once and then waits for
// release.
void ScriptedLlm::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedLlm::release() {
  std::vector<support::OneshotSender<bool>> waiting;
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    // Takes the waiting calls out under the lock and wakes them after it, so nothing a send sets
    // off meets the mutex still held by this thread.
    waiting.swap(waiting_);
  }
  for (auto& sender : waiting) {
    (void)std::move(sender).send(true);
  }
}

// Counts the calls waiting at this moment, not those made so far, and returns at once for a count
// of 0. A notice may stand for too few calls, so the count is checked again after each one. The
// lock ends before the co_await, so it is not kept while suspended.
boost::asio::awaitable<void> ScriptedLlm::wait_until_held(std::size_t count) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() >= count) {
        co_return;
      }
    }
    co_await arrived_.notified();
  }
}

std::size_t ScriptedLlm::held_calls() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::vector<LlmRequest> ScriptedLlm::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedLlm::calls() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

boost::asio::awaitable<ScriptedLlm::Reply> ScriptedLlm::complete(const LlmRequest& request) {
  // Stands when neither the queue nor a responder supplies a reply.
  Reply reply = std::unexpected(AgentError::llm("no scripted reply"));
  std::optional<support::OneshotReceiver<bool>> wait;
  {
    std::lock_guard lock(mutex_);
    // Recorded before a reply is picked, so requests() shows held and failing calls too.
    requests_.push_back(request);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else if (responder_) {
      // Runs while mutex_ is held, so a responder must not call back into this object.
      reply = responder_(request);
    }
    if (held_) {
      auto [sender, receiver] = support::make_oneshot<bool>();
      // Queued under the same lock that read held_, so a release cannot slip in between and leave
      // this call waiting.
      waiting_.push_back(std::move(sender));
      wait.emplace(std::move(receiver));
    }
  }
  if (wait) {
    // The sender is already in waiting_, so a test woken by this finds the call counted.
    arrived_.notify_one();
    auto released = co_await wait->receive();
    (void)released;
  }
  co_return reply;
}

// ---- FakeMcpClient -------------------------------------------------------------------------

FakeMcpClient::FakeMcpClient(std::string server_id, std::vector<agent_core::mcp::McpToolDef> tools)
    : server_id_(std::move(server_id)), tools_(std::move(tools)) {}

void FakeMcpClient::set_tools(std::vector<agent_core::mcp::McpToolDef> tools) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(tools);
}

void FakeMcpClient::fail_listing(AgentError error) {
  std::lock_guard lock(mutex_);
  // Wins over the tool list in each later listing; set_tools does not clear it.
  listing_error_ = std::move(error);
}

void FakeMcpClient::on_call(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeMcpClient::Call> FakeMcpClient::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeMcpClient::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

boost::asio::awaitable<std::expected<std::vector<agent_core::mcp::McpToolDef>, AgentError>>
FakeMcpClient::list_tools() {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed listings are included.
  ++listings_;
  if (listing_error_) {
    co_return std::unexpected(*listing_error_);
  }
  co_return tools_;
}

boost::asio::awaitable<FakeMcpClient::Answer> FakeMcpClient::call_tool(std::string_view name,
                                                                       const json& arguments) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::string(name), arguments});
    // Copied so that it runs without the lock; a handler may then read calls() or replace itself.
    handler = handler_;
  }
  if (handler) {
    co_return handler(name, arguments);
  }
  // Without a handler the answer is the tool's name, a space and its arguments as compact JSON.
  co_return fmt::format("{} {}", name, support::to_compact(arguments));
}

// ---- EchoTool, FailingTool -----------------------------------------------------------------

namespace {
// The input schema names no properties, so it puts no demand on them beyond being in an object.
json tool_schema(std::string_view name, std::string_view description) {
  return json{{"name", name},
              {"description", description},
              {"input_schema", json{{"type", "object"}}}};
}
}  // namespace

EchoTool::EchoTool(std::string name) : name_(std::move(name)) {}

json EchoTool::schema() const { return tool_schema(name_, "Answers with its input."); }

boost::asio::awaitable<std::expected<std::vector<agent_core::llm::ContentBlock>, AgentError>>
EchoTool::call(const json& input) {
  {
    std::lock_guard lock(mutex_);
    inputs_.push_back(input);
  }
  std::vector<agent_core::llm::ContentBlock> content;
  content.push_back(agent_core::llm::ContentBlock::text(support::to_compact(input)));
  co_return content;
}

std::vector<json> EchoTool::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

FailingTool::FailingTool(std::string name, AgentError error)
    : name_(std::move(name)), error_(std::move(error)) {}

json FailingTool::schema() const { return tool_schema(name_, "Always fails."); }

boost::asio::awaitable<std::expected<std::vector<agent_core::llm::ContentBlock>, AgentError>>
FailingTool::call(const json&) {
  {
    std::lock_guard lock(mutex_);
    // Counted before failing, so a test can tell how often the tool was tried.
    ++calls_;
  }
  co_return std::unexpected(error_);
}

std::size_t FailingTool::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace testing
