/*
 * Keeps one current agent run at a time, queues later ones and pushes what they report to
 * listening sessions. submit starts, queues or refuses a run; run_one fetches the key and hands
 * the work to a thread of its own. That thread's events and its end come back through one message
 * queue, which event_loop reads in order, and the finish message starts the next queued run. The
 * state behind the inner_ lock is shared by all of these, and a generation number separates
 * messages of the current run from those of a stopped one.
 */
#include "keltopc_host_core/agent/coordinator.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <system_error>

#include "keltopc_host_core/agent/cards.hpp"
#include "keltopc_host_core/agent/runner.hpp"
#include "sarvin_wire/control.hpp"
#include "support/fatal.hpp"
#include "support/sized_thread.hpp"
#include "support/task.hpp"

namespace keltopc_host_core::agent::coordinator {

namespace {

namespace run = sarvinmac_agent::run;
using agent_core::policy::Decision;

using ReplySlot = support::NamedMutex<std::optional<support::OneshotSender<std::string>>>;
using MessageQueue = support::Channel<CoordinatorMsg>;

constexpr support::LockName kReplySlotLock = "agent run reply slot";

// Run threads post without waiting, so the queue has no practical bound.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Emptying the slot under its lock makes the reply go out at most once, although both the emitter
// and the end of the run thread try to take it.
std::optional<support::OneshotSender<std::string>> take_reply(ReplySlot& slot) {
  auto guard = slot.lock();
  return std::exchange(*guard, std::nullopt);
}

void send_reply(std::optional<support::OneshotSender<std::string>> reply, std::string text) {
  if (reply) {
    (void)std::move(*reply).send(std::move(text));  // nobody waiting is not an error
  }
}

// The emitter of one run: events go to the coordinator's queue tagged with the run's
// generation; the run's done or error text also goes to its reply slot, once.
class ChannelEmitter final : public agent_core::agent::Emitter {
 public:
  ChannelEmitter(std::shared_ptr<MessageQueue> messages, std::shared_ptr<ReplySlot> reply,
                 std::uint64_t generation)
      : messages_(std::move(messages)), reply_(std::move(reply)), generation_(generation) {}

  boost::asio::awaitable<void> emit(agent_core::types::TaskEvent event) override {
    const auto kind = static_cast<std::uint8_t>(event.kind);
    if (kind == kKindDone || kind == kKindError) {
      // The text is copied here because the queue message below moves it away.
      send_reply(take_reply(*reply_), event.text);
    }
    // A closed queue (the coordinator is gone) drops the event.
    (void)messages_->try_send(CoordinatorMsg{EventMsg{std::move(event.text), kind, generation_}});
    co_return;
  }

 private:
  std::shared_ptr<MessageQueue> messages_;
  std::shared_ptr<ReplySlot> reply_;
  std::uint64_t generation_;
};

// What the reply slot gets when the run ended without a done or error event.
std::optional<std::string> reply_for_unsent(std::int32_t exit_code,
                                            const std::optional<std::string>& error) {
  // Refusals and failed starts already have a text, so the switch below handles only the remaining
  // codes.
  if (auto text = announcement(exit_code, error)) {
    return text;
  }
  switch (exit_code) {
    case run::kRcBadRequest:
    case run::kRcInternal:
      return error.value_or("");
    case run::kRcCancelled:
      return std::string(kStoppedText);
    default:
      // With no text the run thread lets the sender go out of scope without sending anything.
      return std::nullopt;
  }
}

// Everything one run thread owns.
struct RunThread {
  std::shared_ptr<RunExecutor> executor;
  std::shared_ptr<RunHandle> handle;
  RunRequest request;
  support::SecretBytes key;
  std::shared_ptr<ReplySlot> reply;
  std::shared_ptr<MessageQueue> messages;
  std::uint64_t generation = 0;

  // Can be called only once, as request and key are moved into the executor. The handle is passed
  // as a copy because its error is read after the run returns. The finish message is posted last,
  // behind the events the run emitted.
  void operator()() {
    auto emitter = std::make_unique<ChannelEmitter>(messages, reply, generation);
    const std::int32_t exit_code =
        executor->run(handle, std::move(request), std::move(key), std::move(emitter));
    auto error = handle->error();
    if (auto sender = take_reply(*reply)) {
      if (auto text = reply_for_unsent(exit_code, error)) {
        send_reply(std::move(sender), std::move(*text));
      }
    }
    (void)messages->try_send(CoordinatorMsg{FinishedMsg{std::move(error), generation, exit_code}});
  }
};

// Joins several lambdas into one overload set, so that std::visit picks the handler by message
// type.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Hooks default_hooks() {
  Hooks hooks;
  hooks.now_unix = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 counts as 0, since the cast would otherwise turn a negative count
    // into a huge time and make dated cards look expired.
    return seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds);
  };
  hooks.start_thread = [](std::function<void()> body) {
    try {
      // The thread is detached and nobody joins it, so the body has to own or share everything it
      // touches.
      support::SizedThread(kRunThreadStack, std::move(body)).detach();
    } catch (const std::system_error& error) {
      support::fatal(std::string("agent run thread could not start: ") + error.what());
    }
  };
  return hooks;
}

// Gives a text only for runs that were refused or could not start, and nothing for other codes. A
// refusal shows the error as it is; the others wrap it, so kRcBackend with error timeout reads:
// The agent could not start: it could not reach the screen (timeout).
std::optional<std::string> announcement(std::int32_t exit_code,
                                        const std::optional<std::string>& error) {
  const bool has_error = error && !error->empty();
  if (exit_code == run::kRcRefused) {
    return has_error ? *error : std::string("That workspace is excluded from automation.");
  }
  std::string_view reason;
  switch (exit_code) {
    case run::kRcBackend:
      reason = "it could not reach the screen";
      break;
    case run::kRcTaskStore:
      reason = "it could not open its task store";
      break;
    case run::kRcRuntime:
      reason = "it could not start its runtime";
      break;
    case run::kRcProvider:
      reason = "no AI provider is set up on this computer";
      break;
    default:
      return std::nullopt;
  }
  std::string text = "The agent could not start: ";
  text += reason;
  if (has_error) {
    text += " (" + *error + ")";
  }
  text += ".";
  return text;
}

std::string queued_notice(std::size_t ahead) {
  return "Queued (" + std::to_string(ahead) +
         " ahead of it) \u2014 starts when the current task finishes.";
}

std::shared_ptr<Coordinator> Coordinator::new_(
    const boost::asio::any_io_executor& executor,
    support::BroadcastSender<platform::AgentPush> push, std::string store_folder,
    std::optional<std::string> persona, ModelLookup active_model,
    std::shared_ptr<RunExecutor> run_executor, KeyLookup api_key, Hooks hooks) {
  auto coordinator = std::make_shared<Coordinator>(
      Private{}, executor, std::move(push), std::move(store_folder), std::move(persona),
      std::move(active_model), std::move(run_executor), std::move(api_key), std::move(hooks));
  // Started here and not in the constructor, because weak_from_this yields nothing until a
  // shared_ptr owns the object. The loop gets a weak pointer so that it does not keep the
  // coordinator alive.
  support::spawn(executor, "agent coordinator events",
                 event_loop(coordinator->weak_from_this(), coordinator->messages_));
  return coordinator;
}

Coordinator::Coordinator(Private, const boost::asio::any_io_executor& executor,
                         support::BroadcastSender<platform::AgentPush> push,
                         std::string store_folder, std::optional<std::string> persona,
                         ModelLookup active_model, std::shared_ptr<RunExecutor> run_executor,
                         KeyLookup api_key, Hooks hooks)
    : executor_(executor),
      push_(std::move(push)),
      store_folder_(std::move(store_folder)),
      persona_(std::move(persona)),
      active_model_(std::move(active_model)),
      run_executor_(std::move(run_executor)),
      api_key_(std::move(api_key)),
      hooks_(std::move(hooks)),
      messages_(std::make_shared<MessageQueue>(kUnbounded)) {}

Coordinator::~Coordinator() {
  // Run threads still going find the queue closed and drop what they send; the event loop
  // ends once it has seen what was sent before.
  messages_->close();
}

// Coroutines take this owning pointer so that the coordinator outlives their suspensions. It is
// fatal to call it once the last owner is gone.
std::shared_ptr<Coordinator> Coordinator::arc() {
  auto self = weak_from_this().lock();
  if (!self) {
    support::fatal("coordinator alive");
  }
  return self;
}

// Reads the packed copy and not the state itself, so callers never wait for the inner_ lock.
std::pair<bool, std::uint32_t> Coordinator::running_or_queued_sync() const {
  const std::uint64_t mirror = mirror_.load(std::memory_order_acquire);
  return {(mirror & 1) != 0, static_cast<std::uint32_t>(mirror >> 1)};
}

void Coordinator::sync_queue_metrics(const Inner& inner) {
  const auto queued = std::min<std::size_t>(inner.queue.size(),
                                            std::numeric_limits<std::uint32_t>::max());
  // Bit 0 holds the running flag and the bits above it the queue length: three waiting behind a
  // current run give 3 * 2 + 1 = 7. Packing both into one word means a reader never sees a flag
  // and a length from different moments. Callers hold the inner_ lock, which keeps the stores in
  // the order of the changes.
  mirror_.store((static_cast<std::uint64_t>(queued) << 1) | (inner.running ? 1 : 0),
                std::memory_order_release);
}

boost::asio::awaitable<void> Coordinator::submit(PendingRun run) {
  enum class Admitted { Started, Queued, Refused } admitted = Admitted::Started;
  std::size_t ahead = 0;
  {
    auto inner = inner_.lock();
    if (!inner->running) {
      // Claimed under the lock before run_one is even spawned, so a second submit arriving in
      // between is queued and not started alongside.
      inner->running = true;
    } else if (inner->queue.size() >= kMaxQueued) {
      admitted = Admitted::Refused;
    } else {
      inner->queue.push_back(std::move(run));
      // Taken after the push, so the entry itself stands in for the current run: the first one to
      // wait is told 1 ahead, the second 2.
      ahead = inner->queue.size();
      admitted = Admitted::Queued;
    }
    sync_queue_metrics(*inner);
  }
  // Pushing, replying and spawning happen after the lock is released. The run was moved away only
  // in the queued case, so the other two can still use it.
  switch (admitted) {
    case Admitted::Started:
      support::spawn(executor_, "agent run start", run_one(arc(), std::move(run)));
      break;
    case Admitted::Queued:
      push_task_event(kKindStarted, queued_notice(ahead));
      break;
    case Admitted::Refused:
      push_task_event(kKindError, kQueueFullText);
      send_reply(std::move(run.reply), std::string(kQueueFullText));
      break;
  }
  co_return;
}

boost::asio::awaitable<void> Coordinator::run_one(std::shared_ptr<Coordinator> self,
                                                  PendingRun run) {
  // Never inline in the submitter's call: the key lookup below may block for a while.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                             boost::asio::use_awaitable);
  std::uint64_t generation = 0;
  {
    auto inner = self->inner_.lock();
    // The counter only goes up, so late messages of an earlier run cannot match the number of a
    // newer one.
    generation = ++inner->generation_counter;
    inner->current_generation = generation;
    inner->prompt = run.prompt;
    inner->origin = run::Origin{static_cast<run::OriginKind>(run.origin_kind), run.origin_id};
    // Events are cleared when a run starts, not when one ends, so those of the last run stay
    // available in between.
    inner->events.clear();
    inner->card_ids.clear();
    self->sync_queue_metrics(*inner);
  }

  auto key = self->api_key_();
  // Without a key no thread starts and no finish message will arrive, so this path has to end the
  // generation and start the next queued run itself.
  if (!key) {
    self->push_task_event(kKindError, kNoKeyText);
    send_reply(std::move(run.reply), std::string(kNoKeyText));
    self->finish_generation(generation);
    self->poll_drain();
    co_return;
  }

  auto request = self->build_request(run);
  auto handle = RunHandle::new_();
  bool stale = false;
  {
    auto inner = self->inner_.lock();
    // A stop or revocation that landed since the start above leaves this run behind.
    stale = inner->current_generation != generation;
    // Check and store happen under one lock: a stop that came earlier shows up as stale, and one
    // that comes later finds the handle and cancels it.
    if (!stale) {
      inner->handle = handle;
    }
  }
  if (stale) {
    handle->cancel();  // the run ends as cancelled before it started
  }
  auto reply = std::make_shared<ReplySlot>(kReplySlotLock, std::move(run.reply));
  // A stale run is started too, so that its waiting reply and its finish message still go the
  // usual way.
  self->start_run_thread(std::move(handle), std::move(request), std::move(*key),
                         std::move(reply), generation);
}

RunRequest Coordinator::build_request(const PendingRun& run) {
  auto [no_screen, tools] = runner::bounds_for_reach(run.reach);
  RunRequest request;
  request.prompt = run.prompt;
  request.store_dir = store_folder_;
  request.origin = run::Origin{static_cast<run::OriginKind>(run.origin_kind), run.origin_id};
  request.persona = persona_ ? *persona_ : std::string(kBuiltinPersona);
  // An empty workspace leaves the scope unset and is not passed on as an empty name.
  if (!run.workspace.empty()) {
    request.scope = run.workspace;
  }
  request.allowed_tools = std::move(tools);
  request.headless = no_screen;
  request.attended = run.origin_kind == static_cast<std::uint8_t>(run::OriginKind::Peer);
  // Asked anew for each run, so a changed model applies from the next start and not to a run
  // already going.
  request.model = active_model_();
  request.reach = runner::request_reach(run.reach);
  return request;
}

void Coordinator::start_run_thread(std::shared_ptr<RunHandle> handle, RunRequest request,
                                   support::SecretBytes key, std::shared_ptr<ReplySlot> reply,
                                   std::uint64_t generation) {
  // std::function accepts only copyable callables; holding the thread's state by shared_ptr keeps
  // the closure copyable whatever the fields allow.
  auto state = std::make_shared<RunThread>(RunThread{run_executor_, std::move(handle),
                                                     std::move(request), std::move(key),
                                                     std::move(reply), messages_, generation});
  hooks_.start_thread([state = std::move(state)] { (*state)(); });
}

boost::asio::awaitable<void> Coordinator::event_loop(std::weak_ptr<Coordinator> weak,
                                                     std::shared_ptr<MessageQueue> messages) {
  while (true) {
    auto message = co_await messages->receive();
    if (!message) {
      co_return;  // the coordinator is gone
    }
    // Locked per message and released at the end of each pass, so waiting for the next message
    // does not hold the coordinator alive.
    auto self = weak.lock();
    if (!self) {
      co_return;
    }
    std::visit(Overloaded{[&](EventMsg& event) { self->on_task_event(std::move(event)); },
                          [&](FinishedMsg& finished) { self->on_run_finished(finished); }},
               *message);
  }
}

void Coordinator::on_task_event(EventMsg event) {
  std::optional<cards::CardKey> card;
  if (event.kind == kKindNeedsPin) {
    card = cards::card_key(event.text);
  }
  {
    auto inner = inner_.lock();
    // A late event of a run that was stopped still reaches the phones, but it is not part of
    // the current run.
    if (inner->current_generation == event.generation) {
      if (card) {
        // A repeated card id keeps the expiry it was first seen with.
        inner->card_ids.try_emplace(std::move(card->id), card->expires);
      }
      inner->events.push_back({event.text, event.kind});
      // The oldest events go first, which leaves the newest kMaxEvents in their order.
      if (inner->events.size() > kMaxEvents) {
        inner->events.erase(inner->events.begin(),
                            inner->events.begin() +
                                static_cast<std::ptrdiff_t>(inner->events.size() - kMaxEvents));
      }
    }
  }
  if (event.kind == kKindNeedsPin) {
    push_card(event.text);
  } else {
    push_task_event(event.kind, event.text);
  }
}

// An announcement goes out even if the run is no longer current. The generation has to be finished
// before draining, because drain starts nothing while the running flag is set.
void Coordinator::on_run_finished(const FinishedMsg& finished) {
  if (auto text = announcement(finished.exit_code, finished.error)) {
    push_task_event(kKindError, *text);
  }
  finish_generation(finished.generation);
  poll_drain();
}

void Coordinator::finish_generation(std::uint64_t generation) {
  auto inner = inner_.lock();
  // If run 4 was stopped and run 5 is current, the late finish of 4 changes nothing here. After a
  // stop with no new run the field is empty and does not match either.
  if (inner->current_generation == generation) {
    inner->running = false;
    inner->prompt.reset();
    inner->origin.reset();
    inner->handle.reset();
    inner->current_generation.reset();
    inner->card_ids.clear();
  }
  sync_queue_metrics(*inner);
}

// Spawned and not called directly, so a row of queued runs that all fail for lack of a key does
// not nest one inside the other.
void Coordinator::poll_drain() { support::spawn(executor_, "agent run drain", drain(arc())); }

boost::asio::awaitable<void> Coordinator::drain(std::shared_ptr<Coordinator> self) {
  std::optional<PendingRun> next;
  {
    auto inner = self->inner_.lock();
    // Taking the entry and setting the flag share one lock, so two drains, or a drain and a
    // submit, cannot both start a run.
    if (!inner->running && !inner->queue.empty()) {
      next.emplace(std::move(inner->queue.front()));
      inner->queue.pop_front();
      inner->running = true;
    }
    self->sync_queue_metrics(*inner);
  }
  if (next) {
    co_await run_one(std::move(self), std::move(*next));
  }
}

namespace {

// Forgets the current run; its handle is returned for cancelling once the lock is released.
std::shared_ptr<RunHandle> drop_current(Inner& inner) {
  // With the generation gone, later messages of this run no longer touch the state. The caller
  // holds the lock and updates the mirror afterwards; the queue is left to it as well.
  inner.current_generation.reset();
  inner.running = false;
  inner.prompt.reset();
  inner.origin.reset();
  inner.card_ids.clear();
  return std::exchange(inner.handle, nullptr);
}

void stop(const std::shared_ptr<RunHandle>& handle, std::deque<PendingRun>& dropped) {
  if (handle) {
    handle->cancel();  // the run sees it and ends with 8
  }
  // Dropped runs never had a thread, so their replies are answered here, while the cancelled one
  // is answered by its own thread.
  for (auto& run : dropped) {
    send_reply(std::move(run.reply), std::string(kStoppedText));
  }
}

}  // namespace

// The running flag drops at once, so a new submit can start while the cancelled thread is still
// winding down.
boost::asio::awaitable<void> Coordinator::stop_all() {
  std::deque<PendingRun> dropped;
  std::shared_ptr<RunHandle> handle;
  {
    auto inner = inner_.lock();
    dropped.swap(inner->queue);
    handle = drop_current(*inner);
    sync_queue_metrics(*inner);
  }
  stop(handle, dropped);
  co_return;
}

boost::asio::awaitable<void> Coordinator::peer_revoked(platform::PeerId peer) {
  const std::string hex = peer.to_hex();
  auto of_device = [&hex](run::OriginKind kind, const std::string& id) {
    return kind == run::OriginKind::Peer && id == hex;
  };
  std::deque<PendingRun> dropped;
  std::shared_ptr<RunHandle> handle;
  {
    auto inner = inner_.lock();
    // Splitting into two queues keeps the order of the runs that stay. If the current run is
    // dropped, its finish message later reaches poll_drain, which moves the kept ones on.
    std::deque<PendingRun> kept;
    for (auto& run : inner->queue) {
      (of_device(static_cast<run::OriginKind>(run.origin_kind), run.origin_id) ? dropped : kept)
          .push_back(std::move(run));
    }
    inner->queue.swap(kept);
    if (inner->origin && of_device(inner->origin->kind, inner->origin->id)) {
      handle = drop_current(*inner);
    }
    sync_queue_metrics(*inner);
  }
  stop(handle, dropped);
  co_return;
}

// An empty answer declines, and any other allows. An empty card id means the one open card, and
// the result is false if there is no started run or no single card to pick.
bool Coordinator::respond_locked(const std::string& answer, const std::string& card_id,
                                 bool remember, const std::string& device) {
  auto inner = inner_.lock();
  if (!inner->handle) {
    return false;
  }
  std::string id = card_id;
  if (id.empty()) {
    const std::uint64_t now = hooks_.now_unix();
    // Only cards past their time are removed: with now at 100, expiry 99 goes, while 100 and the
    // undated 0 stay.
    std::erase_if(inner->card_ids,
                  [now](const auto& entry) { return entry.second != 0 && entry.second < now; });
    if (inner->card_ids.size() != 1) {
      return false;
    }
    id = inner->card_ids.begin()->first;
  }
  // Remembering needs an explicit card id; an answer matched to the only open card allows just
  // once.
  Decision decision = answer.empty() ? Decision::decline()
                      : remember && !card_id.empty() ? Decision::allow_and_remember(device)
                                                     : Decision::allow_once(device);
  const bool delivered = inner->handle->respond(id, std::move(decision));
  // The id is dropped even if delivery failed, so a later answer without an id will not pick this
  // card again.
  inner->card_ids.erase(id);
  return delivered;
}

boost::asio::awaitable<bool> Coordinator::respond_pin(std::string answer, std::string card_id,
                                                      bool remember, std::string device) {
  const bool delivered = respond_locked(answer, card_id, remember, device);
  co_return delivered;
}

void Coordinator::push_task_event(std::uint8_t kind, std::string_view text) {
  platform::AgentPush push;
  // Card text stays whole because cutting it would break its JSON; other kinds are clipped to the
  // limit.
  push.frame = sarvin_wire::control::TaskEvent{
      kind, kind == kKindNeedsPin ? std::string(text) : clip_text(text, kTaskEventLimit)};
  (void)push_.send(push);  // no session listening: dropped
}

// Sends one card in two forms: the JSON, tagged with the capability it needs, and a plain question
// as fallback. If the card cannot be read, the fallback carries the raw text.
void Coordinator::push_card(std::string_view text) {
  platform::AgentPush push;
  push.caps = kCardsCapability;
  push.frame = sarvin_wire::control::TaskEvent{kKindNeedsPin, std::string(text)};
  push.fallback = sarvin_wire::control::TaskEvent{
      kKindNeedsPin, cards::fallback_from_card_json(text).value_or(std::string(text))};
  (void)push_.send(push);
}

boost::asio::awaitable<std::string> Coordinator::snapshot_json_async() {
  std::string text;
  {
    auto inner = inner_.lock();
    // Built under the lock so that the snapshot shows the run, its events and the queue at one
    // moment.
    text = snapshot_json(*inner, kSnapshotBudget);
  }
  co_return text;
}

}  // namespace keltopc_host_core::agent::coordinator
