// The C functions: each converts its C strings, calls the run, host and schedule operations,
// and turns their results into codes, strings the caller owns and the last error. Nothing
// thrown inside leaves a function: every one ends in the same barrier.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_core/schedule.hpp"
#include "agent_policy/store.hpp"
#include "sarvinmac_agent/c_environment.hpp"
#include "sarvinmac_agent/host.hpp"
#include "sarvinmac_agent/lib.hpp"
#include "sarvinmac_agent/run.hpp"
#include "sarvinmac_agent/sm.h"
#include "support/exception_text.hpp"
#include "support/files.hpp"
#include "support/secret.hpp"
#include "support/utf8.hpp"

// The caller's reference to a shared run handle.
struct sm_run {
  // Shared with a start in progress: sm_run_start works on its own copy, so the RunHandle outlives
  // this struct when another thread frees it mid-run.
  std::shared_ptr<sarvinmac_agent::run::RunHandle> handle;
};

namespace sarvinmac_agent {

namespace {

namespace fs = std::filesystem;
using run::RunHandle;
using run::RunRequest;

// Both places are filled by caught_message: first the C function's name, then the exception's
// text. It must stay constexpr for fmt to check the format at compile time.
constexpr std::string_view kCaught = "{}: internal error (a panic was caught): {}";

// --- The last error -------------------------------------------------------------------------

std::mutex last_error_mutex;
// Empty until the first failure. Successful calls never clear it, so it is meaningful only right
// after a call that reported failure.
std::optional<std::string> last_error;

// The copy that sm_agent_last_error last handed out on this thread.
thread_local std::unique_ptr<std::string> borrowed_last_error;

// C readers stop at the first NUL, so an embedded one would hide the rest of the text. The length
// stays the same: "a", NUL, "b" becomes "a b".
void replace_nul(std::string& text) {
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
}

// The text comes by value, so building it happens at the call site, where a failed allocation
// still reaches the caller's barrier. Inside, only in-place edits and a move remain, which keeps
// noexcept tenable: an exception here would end the process.
void set_last_error(std::string text) noexcept {
  replace_nul(text);
  const std::lock_guard lock(last_error_mutex);
  last_error = std::move(text);
}

// Returns a copy because another thread may replace the shared text as soon as the lock is gone; a
// reference or c_str() into it could dangle.
std::optional<std::string> copy_last_error() {
  const std::lock_guard lock(last_error_mutex);
  return last_error;
}

// --- Live run handles -----------------------------------------------------------------------

// Every handle that sm_run_new made and sm_run_free has not released. A start looks its handle
// up and copies it under the same mutex that a release holds while removing and deleting it, so
// a release from another thread that overlaps the start is seen whole or not at all.
std::mutex live_runs_mutex;
// Keyed by address, so membership can be tested without reading through a pointer whose struct may
// already be deleted.
std::unordered_set<const sm_run*> live_runs;

// The unique_ptr keeps ownership until the insert has succeeded. If the insert throws, the struct
// is freed and no entry is left; release() must therefore stay the last step.
sm_run* make_live_run() {
  auto run = std::make_unique<sm_run>(sm_run{RunHandle::new_()});
  const std::lock_guard lock(live_runs_mutex);
  live_runs.insert(run.get());
  return run.release();
}

// The caller's handle; none once it has been released.
std::shared_ptr<RunHandle> live_handle(const sm_run* run) {
  const std::lock_guard lock(live_runs_mutex);
  // The pointer is dereferenced only after the lookup has found it. The copied shared_ptr then
  // keeps the RunHandle usable after the lock is dropped, even if the struct is deleted next.
  return live_runs.contains(run) ? run->handle : nullptr;
}

// Removes and deletes `run` and hands its reference over; none when it was released already.
std::shared_ptr<RunHandle> release_run(sm_run* run) {
  const std::lock_guard lock(live_runs_mutex);
  // erase reports how many entries it removed, so a second release of the same address gets 0 and
  // returns before touching the freed struct.
  if (live_runs.erase(run) == 0) {
    return nullptr;
  }
  // Moved out before the delete so the RunHandle survives the struct, and the caller can cancel it
  // after live_runs_mutex has been let go.
  auto handle = std::move(run->handle);
  delete run;
  return handle;
}

// --- The environment of the runs ------------------------------------------------------------

std::mutex environment_mutex;
std::shared_ptr<const RunEnvironment> replaced_environment;

// A replaced environment wins; otherwise each call builds a new production one, outside the lock.
// The caller holds a shared_ptr, so a run keeps the environment it began with even if
// set_c_run_environment swaps it meanwhile.
std::shared_ptr<const RunEnvironment> current_environment() {
  {
    const std::lock_guard lock(environment_mutex);
    if (replaced_environment) {
      return replaced_environment;
    }
  }
  return std::make_shared<const RunEnvironment>(production_environment());
}

// --- Conversions ----------------------------------------------------------------------------

// The argument's text; none for NULL or text that is not UTF-8.
std::optional<std::string_view> text_of(const char* argument) {
  // Only NULL is caught here; an empty string passes as present text, so callers that need content
  // test for it themselves. The view borrows the caller's memory and must not outlive the C call.
  if (argument == nullptr) {
    return std::nullopt;
  }
  const std::string_view text(argument);
  if (!support::utf8::is_valid(text)) {
    return std::nullopt;
  }
  return text;
}

// For values stored in a request: the bytes are copied, so they no longer depend on the caller's
// buffer.
std::optional<std::string> owned_text_of(const char* argument) {
  const auto text = text_of(argument);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// A string for the caller to release with sm_string_free; NUL bytes become spaces.
char* give(std::string_view text) {
  // malloc, not new, because sm_string_free releases with free. One extra byte holds the
  // terminator, so an empty text gives a valid one-byte string rather than NULL. Failure is thrown
  // and turned into a NULL result by the barrier.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    throw std::bad_alloc();
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  // Stops before the terminator at text.size(), which has to stay NUL.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out[i] == '\0') {
      out[i] = ' ';
    }
  }
  return out;
}

support::SecretBytes secret_of(std::string_view key) {
  // A byte view over the key's characters; the terminating NUL is not part of it.
  return support::SecretBytes(
      support::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

std::shared_ptr<agent_core::agent::Emitter> emitter_of(sm_event_callback callback,
                                                       void* user_data) {
  return std::make_shared<CallbackEmitter>(callback, user_data);
}

// --- The barrier ----------------------------------------------------------------------------

std::string caught_message(std::string_view function, const std::exception_ptr& fault) {
  // For function "sm_run_new" and exception text "x" this gives "sm_run_new: internal error (a
  // panic was caught): x".
  return fmt::format(kCaught, function, support::exception_text(fault));
}

// Runs `body`; a fault that leaves it becomes the last error and `on_fault` the result.
template <typename Result, typename Body>
Result barrier(std::string_view function, Result on_fault, Body&& body) noexcept {
  // Two levels are needed because composing the message allocates and may throw again. The inner
  // handler records the fault; the outer one swallows a second fault, and both paths go on to
  // return on_fault. Without the outer level, noexcept would end the process.
  try {
    try {
      return body();
    } catch (...) {
      set_last_error(caught_message(function, std::current_exception()));
    }
  } catch (...) {
    // Not even the message could be made.
  }
  return on_fault;
}

template <typename Body>
void void_barrier(std::string_view function, Body&& body) noexcept {
  // barrier needs a result type, so a dummy 0 stands in for both outcomes and is dropped.
  barrier(function, 0, [&] {
    body();
    return 0;
  });
}

// --- One-shot runs --------------------------------------------------------------------------

// The tool names of a JSON array of strings; none for anything else.
std::optional<std::vector<std::string>> allowed_tools_of(
    const std::optional<std::string_view>& json) {
  if (!json) {
    return std::nullopt;
  }
  // The last argument turns parse exceptions off: malformed text yields a discarded value, which
  // is not an array and so falls out at the next check.
  const auto value = nlohmann::json::parse(*json, nullptr, false);
  if (!value.is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_string()) {
      // One wrong element rejects the whole list: ["a", 1] gives none, not ["a"]. An empty array
      // gives a list with no names, which is distinct from none.
      return std::nullopt;
    }
    names.push_back(item.get<std::string>());
  }
  return names;
}

// Shared body of both one-shot functions: checks the two required texts, builds the request, runs
// it on a handle of its own and maps the exit code. It may throw, so it must be called inside a
// barrier.
std::int32_t run_one_shot(const char* prompt, const char* api_key, const char* store_dir,
                          const char* persona, const char* scope, const char* allowed_tools_json,
                          std::int32_t headless, sm_event_callback callback, void* user_data) {
  const auto prompt_text = text_of(prompt);
  if (!prompt_text) {
    set_last_error("prompt is required");
    return run::kRcBadRequest;
  }
  const auto key = text_of(api_key);
  if (!key) {
    set_last_error("api_key is required");
    return run::kRcBadRequest;
  }

  RunRequest request;
  request.prompt = std::string(*prompt_text);
  // A store_dir that is not valid UTF-8 counts as missing, so it also leads to the private folder
  // instead of an error.
  if (auto folder = owned_text_of(store_dir)) {
    request.store_dir = std::move(*folder);
  } else {
    auto private_folder = one_shot_task_folder(this_users_places());
    if (!private_folder) {
      set_last_error(std::move(private_folder.error()));
      return run::kRcTaskStore;
    }
    request.store_dir = std::move(*private_folder);
  }
  request.origin = run::Origin{run::OriginKind::Peer, ""};
  request.persona = owned_text_of(persona);
  request.scope = owned_text_of(scope);
  // NULL, invalid UTF-8 and anything but an array of strings all end up as none here, without an
  // error.
  request.allowed_tools = allowed_tools_of(text_of(allowed_tools_json));
  request.headless = headless != 0;
  // One-shot runs hand out no handle, so the caller would have nothing to pass to sm_run_respond.
  request.attended = false;

  const auto environment = current_environment();
  const support::SecretBytes secret = secret_of(*key);
  // This handle never enters live_runs; it lives only for this call, so its error has to be read
  // out before returning.
  const auto handle = RunHandle::new_();
  (void)handle->mark_started();
  std::int32_t rc = 0;
  {
    // Registered before the run starts so that sm_agent_cancel can reach it from another thread.
    // The inner block ties the registration to the run alone.
    const auto legacy = run::LegacyRun::register_(handle);
    rc = start_run(handle, request, secret, emitter_of(callback, user_data), true, nullptr,
                   *environment, KeyFor::anthropic);
  }
  // Returns before the last error is touched, as a successful call has to leave it unchanged.
  if (rc == run::kRcDone) {
    return rc;
  }
  // A run that left no error text still needs a message: code 5 would give "the run ended with
  // code 5".
  set_last_error(handle->error().value_or(fmt::format("the run ended with code {}", rc)));
  // Cancelled (8) and halted (9) both become 1 here, while a refused workspace stays 7. The
  // message above is built from rc before this mapping.
  return rc == run::kRcCancelled || rc == run::kRcHalted ? run::kRcFailed : rc;
}

}  // namespace

// Affects runs that start afterwards; those in progress hold their own reference. The new object
// is allocated before the lock is taken, so a failed allocation leaves the current setting in
// place.
void set_c_run_environment(RunEnvironment environment) {
  auto shared = std::make_shared<const RunEnvironment>(std::move(environment));
  const std::lock_guard lock(environment_mutex);
  replaced_environment = std::move(shared);
}

}  // namespace sarvinmac_agent

namespace sm = sarvinmac_agent;
using sarvinmac_agent::run::kRcBadRequest;
using sarvinmac_agent::run::kRcInternal;

extern "C" {

SM_API sm_run* sm_run_new(void) {
  // The typed null fixes the barrier's Result as sm_run*; a bare nullptr would deduce
  // std::nullptr_t.
  return sm::barrier("sm_run_new", static_cast<sm_run*>(nullptr),
                     [] { return sm::make_live_run(); });
}

SM_API int32_t sm_run_start(sm_run* run, const char* request_json, const char* api_key,
                            sm_event_callback callback, void* user_data) {
  // Held outside the try block so that a fault can still be recorded on the handle.
  std::shared_ptr<sm::run::RunHandle> handle;
  // Uses its own handlers instead of barrier, since a fault must also be recorded on the handle.
  try {
    if (run == nullptr) {
      sm::set_last_error("sm_run_start: run is required");
      return kRcBadRequest;
    }
    // A release that came first yields none here; one that comes later no longer matters for
    // lifetime, because this copy keeps the RunHandle alive for the whole run.
    auto held = sm::live_handle(run);
    if (!held) {
      sm::set_last_error("sm_run_start: this handle has been released");
      return kRcBadRequest;
    }
    // Claims the handle; true means an earlier start already did. That start owns the handle's
    // state, so this failure goes only to the last error.
    if (held->mark_started()) {
      sm::set_last_error("sm_run_start: this handle has already run; create a new one");
      return kRcBadRequest;
    }
    // Assigned only after the claim succeeded, so the fault handler can never finish a handle that
    // belongs to another start.
    handle = std::move(held);
    const auto text = sm::text_of(request_json);
    if (!text) {
      // From here on, failures are recorded on the handle through finish_early. The claim is not
      // undone, so even a start with bad arguments uses the handle up and a retry needs a new one.
      return handle->finish_early(kRcBadRequest, "request_json is required (UTF-8 JSON)");
    }
    auto request = sm::run::RunRequest::parse(*text);
    if (!request) {
      return handle->finish_early(kRcBadRequest, std::move(request.error()));
    }
    const auto key = sm::text_of(api_key);
    if (!key) {
      return handle->finish_early(kRcBadRequest, "api_key is required");
    }
    const auto environment = sm::current_environment();
    const support::SecretBytes secret = sm::secret_of(*key);
    // Blocks for the length of the run. request, secret and environment are locals passed on to it
    // and stay alive until it returns.
    return sm::start_run(handle, *request, secret, sm::emitter_of(callback, user_data), false,
                         nullptr, *environment, sm::KeyFor::anthropic);
  } catch (...) {
    try {
      // Built once for both places: copied into the last error, then moved to the handle.
      std::string message = sm::caught_message("sm_run_start", std::current_exception());
      sm::set_last_error(message);
      // Empty when the fault came before the claim; then only the last error records it.
      if (handle) {
        handle->finish_early(kRcInternal, std::move(message));
      }
    } catch (...) {
      // Not even the message could be made.
    }
  }
  return kRcInternal;
}

SM_API int32_t sm_run_respond(sm_run* run, const char* approval_id, int32_t decision,
                              const char* note) {
  return sm::barrier("sm_run_respond", kRcInternal, [&]() -> std::int32_t {
    if (run == nullptr) {
      sm::set_last_error("sm_run_respond: run is required");
      return kRcBadRequest;
    }
    const auto id = sm::text_of(approval_id);
    // Unlike most text arguments, an empty id is refused here as well.
    if (!id || id->empty()) {
      sm::set_last_error("sm_run_respond: approval_id is required");
      return kRcBadRequest;
    }
    // A missing or non-UTF-8 note becomes an empty name rather than an error. Declining ignores
    // it; both allowing answers carry it along.
    std::string by(sm::text_of(note).value_or(""));
    agent_core::policy::Decision answer;
    switch (decision) {
      case SM_DECISION_DECLINE:
        answer = agent_core::policy::Decision::decline();
        break;
      case SM_DECISION_ALLOW_ONCE:
        answer = agent_core::policy::Decision::allow_once(std::move(by));
        break;
      case SM_DECISION_ALLOW_AND_REMEMBER:
        answer = agent_core::policy::Decision::allow_and_remember(std::move(by));
        break;
      default:
        // Reached for a value such as 3 or -1. It returns before respond, so the question is left
        // unanswered.
        sm::set_last_error(
            fmt::format("sm_run_respond: decision must be 0, 1 or 2, not {}", decision));
        return kRcBadRequest;
    }
    if (sm::host::respond(*run->handle, *id, std::move(answer))) {
      return SM_RC_DELIVERED;
    }
    // SM_RC_NOT_WAITING also sets the last error, though it is a normal outcome when a question
    // has gone by the time the answer arrives.
    sm::set_last_error(fmt::format("sm_run_respond: no approval '{}' is waiting", *id));
    return SM_RC_NOT_WAITING;
  });
}

SM_API void sm_run_cancel(sm_run* run) {
  sm::void_barrier("sm_run_cancel", [&] {
    if (run != nullptr) {
      run->handle->cancel();
    }
  });
}

SM_API char* sm_run_error(sm_run* run) {
  return sm::barrier("sm_run_error", static_cast<char*>(nullptr), [&]() -> char* {
    if (run == nullptr) {
      return nullptr;
    }
    // Neither a NULL handle nor a run without an error touches the last error, so NULL from this
    // function is not by itself a failure.
    const auto error = run->handle->error();
    return error ? sm::give(*error) : nullptr;
  });
}

SM_API char* sm_run_summary(sm_run* run) {
  return sm::barrier("sm_run_summary", static_cast<char*>(nullptr), [&]() -> char* {
    return run == nullptr ? nullptr : sm::give(run->handle->summary_json());
  });
}

SM_API void sm_run_free(sm_run* run) {
  sm::void_barrier("sm_run_free", [&] {
    if (run == nullptr) {
      return;
    }
    // The reference is given back once the run has been cancelled.
    if (const auto handle = sm::release_run(run)) {
      // Runs after release_run has dropped live_runs_mutex, so cancelling does not hold up starts
      // or releases of other handles. A start still blocked on this run holds its own reference.
      handle->cancel();
    }
  });
}

SM_API int32_t sm_agent_run(const char* prompt, const char* api_key, const char* store_dir,
                            const char* persona, sm_event_callback callback, void* user_data) {
  return sm::barrier("sm_agent_run_scoped", kRcInternal, [&] {
    return sm::run_one_shot(prompt, api_key, store_dir, persona, nullptr, nullptr, 0, callback,
                            user_data);
  });
}

SM_API int32_t sm_agent_run_scoped(const char* prompt, const char* api_key, const char* store_dir,
                                   const char* persona, const char* scope,
                                   const char* allowed_tools_json, int32_t headless,
                                   sm_event_callback callback, void* user_data) {
  return sm::barrier("sm_agent_run_scoped", kRcInternal, [&] {
    return sm::run_one_shot(prompt, api_key, store_dir, persona, scope, allowed_tools_json,
                            headless, callback, user_data);
  });
}

SM_API void sm_agent_cancel(void) {
  // Reaches the handles that run_one_shot registered; sm_run_start makes no such registration.
  sm::void_barrier("sm_agent_cancel", [] { sm::run::cancel_legacy_runs(); });
}

SM_API char* sm_policy_get(const char* store_dir) {
  return sm::barrier("sm_policy_get", static_cast<char*>(nullptr), [&]() -> char* {
    const auto folder = sm::text_of(store_dir);
    if (!folder) {
      sm::set_last_error("sm_policy_get: store_dir is required");
      return nullptr;
    }
    const auto snapshot = sm::host::policy_snapshot(support::path_from_utf8(*folder));
    if (!snapshot) {
      sm::set_last_error(fmt::format("sm_policy_get: {}", snapshot.error()));
      return nullptr;
    }
    return sm::give(*snapshot);
  });
}

SM_API int32_t sm_policy_update(const char* store_dir, const char* json) {
  return sm::barrier("sm_policy_update", kRcInternal, [&]() -> std::int32_t {
    const auto folder = sm::text_of(store_dir);
    const auto text = sm::text_of(json);
    if (!folder || !text) {
      sm::set_last_error("sm_policy_update: store_dir and json are required");
      return kRcBadRequest;
    }
    // Parsed before the store is opened, so unreadable JSON never gets as far as the policy files.
    const auto update = agent_policy::store::Update::parse(*text);
    if (!update) {
      sm::set_last_error(fmt::format("sm_policy_update: {}", update.error()));
      return kRcBadRequest;
    }
    const auto applied = sm::policy_store(support::path_from_utf8(*folder)).update(*update);
    if (!applied) {
      sm::set_last_error(fmt::format("sm_policy_update: {}", applied.error().text));
      // Only failures of kind Store become 4; every other kind means the update itself was turned
      // down and gives 2.
      return applied.error().kind == agent_policy::store::UpdateError::Kind::Store
                 ? SM_RC_TASK_STORE
                 : kRcBadRequest;
    }
    return 0;
  });
}

SM_API char* sm_briefing_prompt(const char* store_dir, const char* slot, const char* date,
                                const char* month) {
  return sm::barrier("sm_briefing_prompt", static_cast<char*>(nullptr), [&]() -> char* {
    const auto folder = sm::text_of(store_dir);
    const auto slot_text = sm::text_of(slot);
    const auto date_text = sm::text_of(date);
    const auto month_text = sm::text_of(month);
    // The four arguments share one message, so it does not tell which of them was missing.
    if (!folder || !slot_text || !date_text || !month_text) {
      sm::set_last_error("briefing: store_dir, slot, date and month are required");
      return nullptr;
    }
    const auto prompt = sm::host::briefing_prompt(support::path_from_utf8(*folder), *slot_text,
                                                  *date_text, *month_text);
    if (!prompt) {
      sm::set_last_error(fmt::format("briefing: {}", prompt.error()));
      return nullptr;
    }
    // The prompt is given whole or not at all: a NUL would cut it short.
    if (prompt->find('\0') != std::string::npos) {
      sm::set_last_error("briefing: the prompt contains a NUL byte");
      return nullptr;
    }
    // give would turn NUL bytes into spaces, but the check above has ruled them out, so the prompt
    // passes unchanged.
    return sm::give(*prompt);
  });
}

SM_API int64_t sm_schedule_next_run(const char* cadence_json, int64_t now, int64_t offset) {
  // The explicit 64-bit type matters: Result is deduced from this argument, and a plain -1 would
  // narrow the returned time to int.
  return sm::barrier("sm_schedule_next_run", std::int64_t{-1}, [&]() -> std::int64_t {
    const auto text = sm::text_of(cadence_json);
    if (!text) {
      sm::set_last_error("schedule: cadence is required");
      return -1;
    }
    const auto cadence = agent_core::schedule::Cadence::parse(*text);
    if (!cadence) {
      sm::set_last_error(fmt::format("schedule: unreadable cadence: {}", cadence.error()));
      return -1;
    }
    return agent_core::schedule::next_run(*cadence, now, offset);
  });
}

SM_API const char* sm_agent_last_error(void) {
  return sm::barrier("sm_agent_last_error", static_cast<const char*>(nullptr), []() -> const char* {
    auto copy = sm::copy_last_error();
    // The new copy is made before the old one goes, so the pointer changes.
    std::unique_ptr<std::string> fresh =
        copy ? std::make_unique<std::string>(std::move(*copy)) : nullptr;
    // Ends the life of the text this thread was given before. With no last error the slot becomes
    // empty. Failures on other threads replace last_error but not this copy, so the returned
    // pointer stays valid.
    sm::borrowed_last_error = std::move(fresh);
    return sm::borrowed_last_error ? sm::borrowed_last_error->c_str() : nullptr;
  });
}

SM_API char* sm_agent_last_error_copy(void) {
  return sm::barrier("sm_agent_last_error_copy", static_cast<char*>(nullptr), []() -> char* {
    const auto copy = sm::copy_last_error();
    // Independent of the per-thread copy, so it leaves a pointer from sm_agent_last_error valid.
    return copy ? sm::give(*copy) : nullptr;
  });
}

SM_API void sm_string_free(char* string) {
  // Matches the malloc in give. free accepts NULL and does not throw, so no barrier is needed.
  std::free(string);
}

}  // extern "C"
