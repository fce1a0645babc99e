/*
 * Takes one agent run from its request to a recorded outcome and lets other threads watch, answer
 * or cancel it meanwhile. execute() drives the agent coroutine on the calling thread; model calls
 * pass through CancellableLlm, which adds up usage, and approval questions through
 * ChannelApprover, which parks them until respond() delivers a decision. The outcome and the
 * parked questions have a mutex each, so a summary can be read while the run is going. One-shot
 * runs also sit in a process-wide list through which they can be cancelled together.
 */
#include "sarvinmac_agent/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent_core/step_loop.hpp"
#include "support/stoppable.hpp"

namespace sarvinmac_agent::run {

namespace asio = boost::asio;
using agent_core::llm::LlmRequest;
using agent_core::llm::LlmResponse;
using agent_core::policy::Decision;
using agent_core::types::AgentError;

// The switch has no default; the return after it serves a value outside the enumerators.
std::string_view origin_kind_name(OriginKind kind) {
  switch (kind) {
    case OriginKind::Peer:
      return "peer";
    case OriginKind::Schedule:
      return "schedule";
    case OriginKind::Briefing:
      return "briefing";
    case OriginKind::Mcp:
      return "mcp";
  }
  return "peer";
}

std::string_view status_name(Status status) {
  switch (status) {
    case Status::New:
      return "new";
    case Status::Running:
      return "running";
    case Status::Done:
      return "done";
    case Status::Failed:
      return "failed";
    case Status::Cancelled:
      return "cancelled";
    case Status::Refused:
      return "refused";
    case Status::Halted:
      return "halted";
  }
  return "new";
}

// The model id comes separately because it belongs to the run's parts, not to the request.
agent_core::agent::AgentConfig RunRequest::config(std::string model_id) const {
  agent_core::agent::AgentConfig config;
  config.max_input_tokens = max_input_tokens;
  config.persona = persona;
  config.allowed_tools = allowed_tools;
  config.scope = scope;
  config.task_id = task_id;
  config.headless = headless;
  config.reach = reach;
  config.model = std::move(model_id);
  // Attendance counts for peer and MCP origins alone: a scheduled run that asks for attended =
  // true still gets false.
  config.attended = (origin.kind == OriginKind::Peer || origin.kind == OriginKind::Mcp) && attended;
  return config;
}

// Stores who asked and for which task, so that a run that ends early still names them in its
// summary.
void RunHandle::note_request(const RunRequest& request) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.origin = request.origin;
  outcome_.task_id = request.task_id;
}

// Records an end without execute(). A code other than refused or cancelled becomes Failed but is
// kept as given, so a bad request shows rc 2 with status "failed".
std::int32_t RunHandle::finish_early(std::int32_t rc, std::string message) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.status = rc == kRcRefused     ? Status::Refused
                    : rc == kRcCancelled ? Status::Cancelled
                                         : Status::Failed;
  outcome_.rc = rc;
  // The copy has to come before the move on the next line, which empties the message.
  outcome_.text = message;
  outcome_.error = std::move(message);
  return rc;
}

// Blocks the calling thread until the run is over, then tears the parts down and returns the code
// it recorded. An exception from the run is rethrown after the teardown, and this function records
// no outcome for it.
std::int32_t RunHandle::execute(const RunRequest& request, RunParts parts,
                                std::shared_ptr<agent_core::agent::Emitter> emitter) {
  agent_core::agent::AgentConfig config = request.config(parts.model);
  config.approval_wait = parts.approval_wait;
  {
    std::lock_guard lock(outcome_mutex_);
    outcome_.status = Status::Running;
    outcome_.model = parts.model;
  }

  // Declared outside the block because the completion handler fills one of the two and they are
  // read after the loop has been shut down.
  std::optional<std::expected<std::string, AgentError>> result;
  std::exception_ptr fault;
  {
    // The block ends the life of `deps` before shut_down(), so its references to the client, store
    // and other parts are gone when the parts are reset.
    asio::io_context& loop = *parts.loop;
    // Needs a handle that is owned by a shared_ptr. The model wrapper and the approver keep the
    // run alive through it.
    auto self = shared_from_this();
    const agent_core::agent::RunDeps deps{
        .llm = std::make_shared<CancellableLlm>(parts.llm, self, parts.pool->get_executor()),
        .tools = *parts.tools,
        .backend = parts.backend,
        .store = parts.store,
        .emitter = std::move(emitter),
        .policy = parts.policy,
        .approver = std::make_shared<ChannelApprover>(self),
        .memory = parts.memory,
    };
    bool finished = false;
    // Nothing runs yet: the coroutine advances inside run_one() below. The handler may capture
    // locals by reference because this frame stays until `finished` is set.
    asio::co_spawn(loop, agent_core::agent::run_with(config, deps, cancellation_, request.prompt),
                   [&](std::exception_ptr error, std::expected<std::string, AgentError> value) {
                     finished = true;
                     if (error) {
                       fault = error;
                     } else {
                       result.emplace(std::move(value));
                     }
                   });
    // Tool servers' readers keep the loop busy for as long as their clients live, so it runs
    // until the run has ended rather than until it runs out of work.
    loop.restart();
    // run_one() sleeps until a handler is ready and runs one, so the flag is looked at again after
    // each handler.
    while (!finished) {
      loop.run_one();
    }
  }
  // Questions nobody took go with the run.
  unpark_all();
  // Comes before the rethrow so that a failed run is torn down too, and before the outcome lock
  // because it runs leftover handlers.
  parts.shut_down();
  if (fault) {
    std::rethrow_exception(fault);
  }

  std::lock_guard lock(outcome_mutex_);
  if (result && result->has_value()) {
    outcome_.status = Status::Done;
    outcome_.rc = kRcDone;
    outcome_.text = std::move(**result);
    // Leaves error() empty after a success.
    outcome_.error.reset();
    return kRcDone;
  }
  // With no fault and no result the run counts as cancelled.
  const AgentError error = result ? result->error() : AgentError::cancelled();
  switch (error.kind()) {
    case AgentError::Kind::Cancelled:
      outcome_.status = Status::Cancelled;
      outcome_.rc = kRcCancelled;
      break;
    case AgentError::Kind::Halted:
      outcome_.status = Status::Halted;
      outcome_.rc = kRcHalted;
      break;
    default:
      outcome_.status = Status::Failed;
      outcome_.rc = kRcFailed;
      break;
  }
  // The text is worded for people, the error holds the display form; the code was set in whichever
  // branch ran.
  outcome_.text = error.plain_words();
  outcome_.error = error.display_text();
  return *outcome_.rc;
}

std::string RunHandle::summary_json() const {
  // Works on a copy, so the lock is not held while the JSON is built. Values not known yet are
  // written as null rather than left out.
  const Outcome o = outcome();
  nlohmann::json summary = nlohmann::json::object();
  summary["model"] = o.model ? nlohmann::json(*o.model) : nlohmann::json(nullptr);
  summary["origin"] =
      o.origin ? nlohmann::json{{"id", o.origin->id}, {"kind", origin_kind_name(o.origin->kind)}}
               : nlohmann::json(nullptr);
  summary["rc"] = o.rc ? nlohmann::json(*o.rc) : nlohmann::json(nullptr);
  summary["status"] = status_name(o.status);
  summary["taskId"] = o.task_id ? nlohmann::json(*o.task_id) : nlohmann::json(nullptr);
  summary["text"] = o.text;
  summary["usage"] = {
      {"cache_creation_input_tokens", o.usage.cache_creation_input_tokens},
      {"cache_read_input_tokens", o.usage.cache_read_input_tokens},
      {"input_tokens", o.usage.input_tokens},
      {"output_tokens", o.usage.output_tokens},
  };
  // nlohmann's object keeps its keys sorted; texts that are not UTF-8 are written repaired.
  return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The order matters: the loop below is run until it has no work, and tool clients that were still
// alive would keep it busy for ever.
void RunParts::shut_down() {
  tools.reset();
  llm.reset();
  memory.reset();
  policy.reset();
  store.reset();
  backend.reset();
  // Runs the handlers that the resets above left behind. restart() is needed because a stopped
  // loop would return from run() at once.
  if (loop) {
    loop->restart();
    loop->run();
    loop.reset();
  }
  // join() waits for the work still on the pool before the pool is destroyed.
  if (pool) {
    pool->join();
    pool.reset();
  }
}

// Sums over the model calls of a run: 100 and then 200 input tokens are reported as 300.
void RunHandle::add_usage(const agent_core::llm::Usage& usage) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.usage += usage;
}

Outcome RunHandle::outcome() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_;
}

std::optional<std::string> RunHandle::error() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_.error;
}

// The sender stays in the map under the question's id while the asker waits on the receiver.
// Parking an id again replaces and destroys the earlier sender.
support::OneshotReceiver<agent_core::policy::Decision> RunHandle::park(std::string id) {
  auto [sender, receiver] = support::make_oneshot<agent_core::policy::Decision>();
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(std::move(id), std::move(sender));
  return std::move(receiver);
}

void RunHandle::unpark(std::string_view id) {
  // Declared before the lock, so it is destroyed after the lock is released and the sender's end
  // runs without the mutex. An id that respond() has already taken is not found and nothing
  // happens.
  std::optional<support::OneshotSender<agent_core::policy::Decision>> taken;
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    taken.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

// Takes the sender out under the lock, so of two competing answers one finds it and the other gets
// false. Sending happens after the unlock; false also means that the send itself failed.
bool RunHandle::respond(std::string_view id, agent_core::policy::Decision decision) {
  std::optional<support::OneshotSender<agent_core::policy::Decision>> sender;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      return false;
    }
    sender.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return std::move(*sender).send(std::move(decision)).has_value();
}

void RunHandle::unpark_all() {
  // Outlives the locked block, so the senders are destroyed once the mutex is free again.
  std::map<std::string, support::OneshotSender<Decision>, std::less<>> taken;
  {
    std::lock_guard lock(pending_mutex_);
    taken.swap(pending_);
  }
}

namespace {

// Holds strong references: a listed handle lives at least until its LegacyRun is destroyed.
struct LegacyList {
  std::mutex mutex;
  std::vector<std::shared_ptr<RunHandle>> handles;
};

LegacyList& legacy_list() {
  static LegacyList list;
  return list;
}

}  // namespace

LegacyRun LegacyRun::register_(std::shared_ptr<RunHandle> handle) {
  auto& list = legacy_list();
  std::lock_guard lock(list.mutex);
  list.handles.push_back(handle);
  return LegacyRun(std::move(handle));
}

// A LegacyRun that was moved from has no handle and leaves the list alone.
LegacyRun::~LegacyRun() {
  if (!handle_) {
    return;
  }
  auto& list = legacy_list();
  std::lock_guard lock(list.mutex);
  std::erase(list.handles, handle_);
}

// Reaches the runs listed at this moment; one registered afterwards is not cancelled.
void cancel_legacy_runs() {
  auto& list = legacy_list();
  std::lock_guard lock(list.mutex);
  for (const auto& handle : list.handles) {
    handle->cancel();
  }
}

namespace {

// The part of decide() that waits: it owns the receiver and the guard from the start, so a
// question is withdrawn however the operation ends, started or not.
asio::awaitable<Decision> wait_for_answer(support::OneshotReceiver<Decision> receiver,
                                          [[maybe_unused]] Parked parked) {
  auto answer = co_await receiver.receive();
  // A question that ends without a decision counts as declined, so silence never permits an
  // action.
  if (!answer) {
    co_return Decision::decline();
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<Decision> ChannelApprover::decide(
    const agent_core::policy::ApprovalRequest& request) {
  // This function is no coroutine, so the question is parked as soon as decide() is called, before
  // the result is awaited. `request` is not used after the return.
  auto receiver = handle_->park(request.id);
  return wait_for_answer(std::move(receiver), Parked(request.id, handle_));
}

namespace {

using Reply = std::expected<LlmResponse, AgentError>;

// The inner client's side of a model call. It borrows `request` from the caller, who waits for
// its end however the wait goes.
asio::awaitable<Reply> call_inner(std::shared_ptr<agent_core::llm::LlmClient> inner,
                                  const LlmRequest& request) {
  // The coroutine holds its own reference to the client, which keeps it alive until the reply is
  // in.
  auto reply = co_await inner->complete(request);
  co_return reply;
}

}  // namespace

asio::awaitable<std::expected<LlmResponse, AgentError>> CancellableLlm::complete(
    const LlmRequest& request) {
  const auto& cancellation = handle_->cancellation();
  // A run that is already cancelled does not reach the model at all.
  if (cancellation.is_cancelled()) {
    co_return std::unexpected(AgentError::cancelled());
  }
  // Both waits complete on the caller's executor, while the call itself runs on io_.
  const auto executor = co_await asio::this_coro::executor;
  auto call = co_await support::Stoppable<Reply>::start_unless_cancelled(
      io_, "model call", call_inner(inner_, request));
  // The run's cancellation stops the call; finishing rather than joining, the wait still ends
  // only with the call, which borrows the request.
  auto group =
      asio::experimental::make_parallel_group(cancellation.async_wait(executor, asio::deferred),
                                              call.async_finish(executor, asio::deferred));
  // The first wait to end cancels the other, and the group completes when both have ended.
  auto results =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)results;
  // Cancellation wins over a reply that arrived at the same time; that reply is dropped and its
  // usage not counted.
  if (cancellation.is_cancelled()) {
    co_return std::unexpected(AgentError::cancelled());
  }
  // Rethrows what the inner client threw. Nothing else stops the call but the runtime's end.
  auto reply = call.take();
  if (!reply) {
    co_return std::unexpected(AgentError::cancelled());
  }
  // Reads the usage before the reply is moved out below; an error reply adds nothing.
  if (reply->has_value()) {
    handle_->add_usage((*reply)->usage);
  }
  co_return std::move(*reply);
}

}  // namespace sarvinmac_agent::run

namespace sarvinmac_agent {

boost::asio::awaitable<void> CallbackEmitter::emit(agent_core::types::TaskEvent event) {
  if (callback_ == nullptr) {
    co_return;
  }
  std::string text = std::move(event.text);
  // A C string ends at its first NUL, so "a\0b" would arrive as "a"; it is passed on as "a b".
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  const std::string kind(agent_core::types::event_kind_name(event.kind));
  // Both strings are locals, so the callback must copy what it wants to keep.
  callback_(kind.c_str(), text.c_str(), user_data_);
}

}  // namespace sarvinmac_agent
