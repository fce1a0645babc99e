// Drives whole agent tasks with model replies made from the input: each line is one reply,
// read strictly and block by block as a model client reads one (a line that is no reply object
// is a failed model request), at most five of them; after them the model fails. The task must
// answer every tool use exactly once, in order, in the next user message, and its record must
// end done (last event "done") or failed (last event "error"), holding every event emitted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/json_read.hpp"
#include "agent_core/step_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace llm = agent_core::llm;
namespace task = agent_core::task;
using agent_core::types::AgentError;
using agent_core::types::EventKind;
using agent_core::types::TaskEvent;

// Lines past the fifth are never read, so the number of model turns stays bounded even when each
// reply asks for another tool.
constexpr std::size_t kMaxReplies = 5;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "step_loop_fuzz: %s\n", what);
  __builtin_trap();
}

// Only a line that does not parse to an object becomes an error, and that error still takes a
// place in the queue. Inside an object, a field that is absent or of the wrong type keeps its
// default, so "{}" is a valid reply with no content.
std::expected<llm::LlmResponse, AgentError> read_reply(std::string_view line) {
  auto value = agent_core::json_read::parse(line);
  if (!value || !value->is_object()) {
    return std::unexpected(AgentError::llm("unreadable reply"));
  }
  llm::LlmResponse reply;
  if (auto content = value->find("content"); content != value->end() && content->is_array()) {
    for (auto& element : *content) {
      // An element that gives no block is dropped and the rest of the reply stands. The element is
      // moved from, which is fine because the parsed value is not read again for its content.
      if (auto block = llm::ContentBlock::from_json(std::move(element))) {
        reply.content.push_back(std::move(*block));
      }
    }
  }
  if (auto stop = value->find("stop_reason"); stop != value->end() && stop->is_string()) {
    reply.stop_reason = stop->get<std::string>();
  }
  if (auto usage = value->find("usage"); usage != value->end()) {
    // Usage may be any JSON value here, and one that cannot be read counts as default usage rather
    // than failing the reply.
    reply.usage = llm::Usage::from_json(*usage).value_or(llm::Usage{});
  }
  return reply;
}

// Answers with the prepared replies, keeping the last request.
class Model final : public llm::LlmClient {
 public:
  explicit Model(std::deque<std::expected<llm::LlmResponse, AgentError>> replies)
      : replies_(std::move(replies)) {}

  asio::awaitable<std::expected<llm::LlmResponse, AgentError>> complete(
      const llm::LlmRequest& request) override {
    // Recorded before the queue is checked, so the request that runs out of replies is kept too.
    // That request carries the answers to the last reply's tool uses, which check_answers needs to
    // see.
    last_ = request.messages;
    if (replies_.empty()) {
      co_return std::unexpected(AgentError::llm("no more replies"));
    }
    // Taken out first, because pop_front destroys the element.
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    co_return reply;
  }

  std::vector<llm::Message> last_;

 private:
  std::deque<std::expected<llm::LlmResponse, AgentError>> replies_;
};

class Computer final : public agent_core::backend::ComputerBackend {
 public:
  asio::awaitable<std::expected<agent_core::types::Screenshot, AgentError>> capture() override {
    // The size is the same as in model_size and in the environment given to the run.
    co_return agent_core::types::Screenshot{"aW1n", "image/jpeg", 1024, 576};
  }
  asio::awaitable<std::expected<std::optional<std::string>, AgentError>> execute(
      const agent_core::types::Action& action) override {
    if (std::holds_alternative<agent_core::types::action::CursorPosition>(action.kind)) {
      co_return std::optional<std::string>("cursor at [1, 2]");
    }
    // A success without text, as opposed to an error. Only a cursor position query gives text
    // back.
    co_return std::optional<std::string>();
  }
  std::pair<std::uint32_t, std::uint32_t> model_size() const override { return {1024, 576}; }
  std::optional<agent_core::policy::AppIdentity> app_at(
      std::optional<agent_core::backend::ModelPoint> point) const override {
    // The input's own coordinates decide whether an app is found: x = 4 gives the editor, while x
    // = 5 or no point at all gives none.
    if (point && point->x % 2 == 0) {
      return agent_core::policy::AppIdentity{"com.example.editor", "Editor"};
    }
    return std::nullopt;
  }
};

// One task's record in memory.
class Store final : public task::TaskStore {
 public:
  // There is a single record under a fixed id, and the other methods ignore the id they are given.
  Result<std::string> create(std::string prompt, std::optional<std::string> scope) override {
    record_.id = "t";
    record_.prompt = std::move(prompt);
    record_.scope = std::move(scope);
    co_return std::string("t");
  }
  Result<void> create_with_id(std::string, std::string, std::optional<std::string>) override {
    // Refuses without touching the record, so the id, prompt and scope are set by create alone.
    co_return std::unexpected(AgentError::store("unused"));
  }
  Result<void> append(std::string, const TaskEvent& event) override {
    // Events stay in the order they were appended, since the final check compares them with the
    // emitted ones position by position.
    record_.events.push_back(event);
    co_return std::expected<void, AgentError>();
  }
  Result<void> set_status(std::string, task::TaskStatus status) override {
    // The latest status replaces the one before, so after the run this holds the final one.
    record_.status = status;
    co_return std::expected<void, AgentError>();
  }
  Result<void> set_usage(std::string, const llm::Usage& usage, std::string model) override {
    record_.usage = usage;
    record_.model = std::move(model);
    co_return std::expected<void, AgentError>();
  }
  Result<task::TaskRecord> get(std::string) override { co_return record_; }
  Result<std::vector<task::TaskRecord>> list(std::size_t) override {
    co_return std::vector<task::TaskRecord>{record_};
  }

  task::TaskRecord record_;
};

class Events final : public agent_core::agent::Emitter {
 public:
  asio::awaitable<void> emit(TaskEvent event) override {
    events_.push_back(std::move(event));
    co_return;
  }
  std::vector<TaskEvent> events_;
};

class AllowAll final : public agent_core::policy::Policy {
 public:
  // Every step is allowed, so no step should lead to a question. NoApprover turns one that does
  // into a crash.
  agent_core::policy::Verdict evaluate(const agent_core::policy::PlannedStep&) override {
    return agent_core::policy::Verdict::allow();
  }
  std::optional<std::string> before_model_call(const llm::Usage&, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> remember(const agent_core::policy::ApprovalRequest&,
                                      std::string_view) override {
    return std::nullopt;
  }
};

class NoApprover final : public agent_core::policy::Approver {
 public:
  asio::awaitable<agent_core::policy::Decision> decide(
      const agent_core::policy::ApprovalRequest&) override {
    // This is a plain function, not a coroutine, so it traps as soon as it is called, even if the
    // result is never awaited. As fail does not return, no value is needed.
    fail("an allow-all policy asked a question");
  }
};

// Answers with its input; "broken" fails instead.
class Echo final : public agent_core::tool::Tool {
 public:
  explicit Echo(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  nlohmann::json schema() const override {
    return {{"name", name_}, {"description", "d"}, {"input_schema", {{"type", "object"}}}};
  }
  asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>> call(
      const nlohmann::json& input) override {
    // A failing tool must still be answered with a result, and check_answers holds it to the same
    // pairing as a working one.
    if (name_ == "broken") {
      co_return std::unexpected(AgentError::tool("broken"));
    }
    std::vector<llm::ContentBlock> out;
    // With the default handler, dump throws on a string that is not valid UTF-8. Replacing the bad
    // bytes keeps the tool from throwing on such input.
    out.push_back(llm::ContentBlock::text(
        input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    co_return out;
  }

 private:
  std::string name_;
};

// Every assistant message with tool uses is followed by a user message of exactly one result
// per use, in the same order.
void check_answers(const std::vector<llm::Message>& conversation) {
  for (std::size_t i = 0; i < conversation.size(); ++i) {
    if (conversation[i].role != "assistant") {
      continue;
    }
    std::vector<std::string> uses;
    for (const auto& block : conversation[i].content) {
      if (const auto* use = block.get_if<llm::block::ToolUse>()) {
        uses.push_back(use->id);
      }
      // Checked in every assistant message, including those without tool uses.
      if (block.get_if<llm::block::Unknown>())
        fail("an unknown block was sent back");
    }
    if (uses.empty()) {
      continue;
    }
    // The bound is tested first, so the index stays in range. The conversation comes from a
    // request to the model, so an assistant message with tool uses cannot be its last message.
    if (i + 1 >= conversation.size() || conversation[i + 1].role != "user") {
      fail("tool uses without an answer");
    }
    std::vector<std::string> answered;
    for (const auto& block : conversation[i + 1].content) {
      const auto* result = block.get_if<llm::block::ToolResult>();
      if (result == nullptr) {
        fail("a user message after tool uses holds something else");
      }
      answered.push_back(result->tool_use_id);
    }
    // One comparison covers count, order and ids. For uses a, b the answers b, a or a alone fail,
    // and an id used twice needs two results.
    if (answered != uses) {
      fail("tool uses and results do not pair up");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::deque<std::expected<llm::LlmResponse, AgentError>> replies;
  std::size_t start = 0;
  // The "<=" lets an empty last line count as a line: empty input gives one failed reply, and "{}"
  // followed by a newline gives a good reply and then a failed one.
  while (start <= input.size() && replies.size() < kMaxReplies) {
    // Without a further newline, find returns npos, which min cuts to the input's end. The next
    // start is then past the end and the loop stops.
    const std::size_t end = std::min(input.find('\n', start), input.size());
    replies.push_back(read_reply(input.substr(start, end - start)));
    start = end + 1;
  }

  // The model, store and events are held here as well as in the dependencies, so that what they
  // gathered can be read after the run.
  auto model = std::make_shared<Model>(std::move(replies));
  auto store = std::make_shared<Store>();
  auto events = std::make_shared<Events>();
  agent_core::tool::ToolRegistry tools;
  (void)tools.register_(std::make_shared<Echo>("echo"));
  (void)tools.register_(std::make_shared<Echo>("broken"));
  const agent_core::agent::RunDeps deps{model,
                                        tools,
                                        std::make_shared<Computer>(),
                                        store,
                                        events,
                                        std::make_shared<AllowAll>(),
                                        std::make_shared<NoApprover>(),
                                        nullptr};
  agent_core::agent::AgentConfig config;
  config.environment = agent_core::memory::Environment{"windows", "", "", "", 1024, 576};
  config.keep_images = 1;
  config.attended = true;
  const agent_core::agent::Cancellation cancellation;

  asio::io_context io;
  // The outer optional tells whether the run ended at all, the inner expected whether it
  // succeeded.
  std::optional<std::expected<std::string, AgentError>> outcome;
  // This only schedules the run; its work is done inside io.run below. An exception leaving the
  // coroutine arrives as the handler's first argument.
  asio::co_spawn(io, agent_core::agent::run_with(config, deps, cancellation, "fuzz"),
                 [&](std::exception_ptr error, std::expected<std::string, AgentError> result) {
                   if (error) {
                     fail("the run threw");
                   }
                   outcome = std::move(result);
                 });
  // Returns once no work is left. A run suspended with nothing pending to resume it would also end
  // up here, with the outcome still empty.
  io.run();
  if (!outcome) {
    fail("the run did not end");
  }

  check_answers(model->last_);
  const task::TaskRecord& record = store->record_;
  // Refusing an empty record here is also what makes the call to back below valid.
  if (record.events != events->events_ || record.events.empty()) {
    fail("the record and the emitted events differ");
  }
  const EventKind last = record.events.back().kind;
  // Tests the expected inside the optional, so an error result goes to the other branch. In both,
  // the stored status and the last event must agree with the outcome.
  if (*outcome) {
    if (record.status != task::TaskStatus::Done || last != EventKind::Done) {
      fail("a finished task is not done");
    }
  } else if (record.status != task::TaskStatus::Failed || last != EventKind::Error) {
    fail("a failed task is not failed");
  }
  return 0;
}
