// The phones' agent frames: each kind goes to the coordinator or to the agent's data, and the
// state after the change comes back as the reply; some changes are pushed to every session as
// well. A frame that cannot be acted upon leaves the state as it was, and the reply shows that
// state. Two kinds are answered with an error frame instead (a failed file operation, code 6)
// that says why: the follow-ups', as a list the owner saved so that it cannot be read shows no
// state and an empty list would tell the phone there is nothing to follow up; and a change of
// memory that could not be made, as the list as it was would read as if it had been.
#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keltopc_host_core/agent/briefing.hpp"
#include "keltopc_host_core/agent/followups.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "keltopc_host_core/budget.hpp"
#include "keltopc_host_core/host_error.hpp"
#include "sarvin_wire/frame.hpp"
#include "sarvinmac_agent/host.hpp"
#include "support/blocking.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::host {

namespace {

namespace control = sarvin_wire::control;
using sarvin_wire::ControlFrame;
using sarvin_wire::ControlOpcode;

// The newest tasks a History reply carries, and the newest briefings a Briefings reply carries.
constexpr std::size_t kHistoryLimit = 30;
constexpr std::size_t kBriefingLimit = 4;
// The Providers reply holds the list within the JSON budget and the active id in what the
// frame has left, each text behind its 2-byte length. No provider's id comes near it; a longer
// one (a phone may store any) is cut, so that the reply still goes out.
constexpr std::size_t kProviderIdRoom =
    sarvin_wire::frame::kMaxPayload - 2 * 2 - budget::kJsonBudget;

// Why a change of memory the phone asked for was not made.
constexpr std::string_view kNotRemembered = "The fact was not saved: {}";
constexpr std::string_view kNotForgotten = "The fact was not forgotten: {}";

std::string fit(const std::string& json) {
  return budget::fit_json(json, budget::kJsonBudget);
}

}  // namespace

boost::asio::awaitable<std::vector<ControlFrame>> LocalAgentHost::handle(platform::PeerCtx peer,
                                                                         ControlFrame frame) {
  const auto self = shared_from_this();
  std::vector<ControlFrame> replies;
  switch (frame.opcode()) {
    case ControlOpcode::RunTask: {
      auto& task = std::get<control::RunTask>(frame);
      coordinator::PendingRun run;
      run.prompt = std::move(task.prompt);
      run.workspace = std::move(task.workspace);
      run.origin_kind = 0;
      run.origin_id = peer.peer.to_hex();
      run.reach = task.level;
      co_await coordinator_->submit(std::move(run));
      break;
    }
    case ControlOpcode::StopTasks:
      co_await coordinator_->stop_all();
      break;
    case ControlOpcode::AnswerTask: {
      auto& answer = std::get<control::AnswerTask>(frame);
      const bool delivered =
          co_await coordinator_->respond_pin(std::move(answer.answer), std::move(answer.card_id),
                                             answer.remember, std::move(peer.name));
      if (!delivered) {
        // The phone's card is stale: show it what is going on now.
        std::string snapshot = co_await coordinator_->snapshot_json_async();
        replies.emplace_back(control::Snapshot{std::move(snapshot)});
      }
      break;
    }
    case ControlOpcode::SetProvider:
    case ControlOpcode::GetProviders: {
      std::optional<control::SetProvider> choice;
      if (auto* set = std::get_if<control::SetProvider>(&frame)) {
        choice = std::move(*set);
      }
      auto change = [providers = providers_, choice = std::move(choice)] {
        if (choice) {
          providers->set_active(choice->provider, choice->model);
        }
        return providers->active_id();
      };
      std::string active = co_await support::run_blocking(std::move(change));
      const std::string available = co_await providers_->available_json();
      if (active.size() > kProviderIdRoom) {
        active = std::string(support::utf8::cut(active, kProviderIdRoom));
      }
      replies.emplace_back(control::Providers{std::move(active), fit(available)});
      break;
    }
    case ControlOpcode::GetMemory:
    case ControlOpcode::Forget:
    case ControlOpcode::Remember: {
      const bool changes = frame.opcode() != ControlOpcode::GetMemory;
      auto work = [data = data_,
                   frame = std::move(frame)]() -> std::expected<std::string, std::string> {
        std::expected<void, std::string> changed;
        if (const auto* forget = std::get_if<control::Forget>(&frame)) {
          changed = data.forget(forget->text);
          if (!changed) {
            return std::unexpected(fmt::format(kNotForgotten, changed.error()));
          }
        } else if (const auto* remember = std::get_if<control::Remember>(&frame)) {
          changed = data.remember(remember->key, remember->value);
          if (!changed) {
            return std::unexpected(fmt::format(kNotRemembered, changed.error()));
          }
        }
        return fit(data.memory_json());
      };
      auto memory = co_await support::run_blocking(std::move(work));
      if (!memory) {
        // The list as it was would read as if the phone's change had been made.
        const HostError failed = HostError::failed(std::move(memory.error()));
        replies.emplace_back(control::Error{failed.error_code(), failed.text()});
        break;
      }
      const ControlFrame reply = control::Memory{std::move(*memory)};
      if (changes) {
        push_list(reply);
      }
      replies.push_back(reply);
      break;
    }
    case ControlOpcode::GetHistory: {
      auto work = [data = data_] { return fit(data.history_json(kHistoryLimit)); };
      std::string history = co_await support::run_blocking(std::move(work));
      replies.emplace_back(control::History{std::move(history)});
      break;
    }
    case ControlOpcode::GetSchedules:
    case ControlOpcode::UpsertSchedule:
    case ControlOpcode::RemoveSchedule: {
      // Held from the change until the push is out, so that pushes go in the order of changes.
      auto guard = co_await schedules_lock_.lock();
      if (auto* upsert = std::get_if<control::UpsertSchedule>(&frame)) {
        co_await schedules_->upsert(std::move(upsert->json));
      } else if (auto* remove = std::get_if<control::RemoveSchedule>(&frame)) {
        co_await schedules_->remove(std::move(remove->text));
      }
      const std::string list = co_await schedules_->list_json();
      const ControlFrame reply = control::Schedules{fit(list)};
      if (frame.opcode() != ControlOpcode::GetSchedules) {
        push_list(reply);
      }
      guard.unlock();
      replies.push_back(reply);
      break;
    }
    case ControlOpcode::GetWorkspaces: {
      auto work = [data = data_] { return fit(data.workspaces_json()); };
      std::string workspaces = co_await support::run_blocking(std::move(work));
      replies.emplace_back(control::Workspaces{std::move(workspaces)});
      break;
    }
    case ControlOpcode::GetBriefings: {
      auto work = [home = store_dir_] { return fit(briefing::recent_json(home, kBriefingLimit)); };
      std::string briefings = co_await support::run_blocking(std::move(work));
      replies.emplace_back(control::Briefings{std::move(briefings)});
      break;
    }
    case ControlOpcode::GetSnapshot: {
      // Built to the budget already.
      std::string snapshot = co_await coordinator_->snapshot_json_async();
      replies.emplace_back(control::Snapshot{std::move(snapshot)});
      break;
    }
    case ControlOpcode::GetFollowups:
    case ControlOpcode::UpsertFollowup:
    case ControlOpcode::RemoveFollowup: {
      auto work = [home = store_dir_, clock = clock_,
                   frame = std::move(frame)]() -> std::expected<std::string, std::string> {
        std::expected<void, std::string> changed;
        if (const auto* upsert = std::get_if<control::UpsertFollowup>(&frame)) {
          changed = followups::upsert(home, upsert->id, upsert->text, upsert->done, clock);
        } else if (const auto* remove = std::get_if<control::RemoveFollowup>(&frame)) {
          changed = followups::remove(home, remove->text);
        }
        if (!changed) {
          return std::unexpected(std::move(changed.error()));
        }
        auto list = followups::list_json(home, clock);
        if (!list) {
          return list;
        }
        return fit(*list);
      };
      auto list = co_await support::run_blocking(std::move(work));
      if (list) {
        replies.emplace_back(control::Followups{std::move(*list)});
      } else {
        const HostError failed = HostError::failed(std::move(list.error()));
        replies.emplace_back(control::Error{failed.error_code(), failed.text()});
      }
      break;
    }
    case ControlOpcode::GetPolicy:
    case ControlOpcode::UpdatePolicy: {
      auto work = [self, frame = std::move(frame)] {
        if (const auto* update = std::get_if<control::UpdatePolicy>(&frame)) {
          (void)sarvinmac_agent::host::policy_update(self->store_dir_, update->json);
        }
        return fit(self->policy_json());
      };
      std::string policy = co_await support::run_blocking(std::move(work));
      replies.emplace_back(control::Policy{std::move(policy)});
      break;
    }
    default:
      // Kinds the phone only receives, and the kinds no agent answers, are dropped.
      break;
  }
  co_return replies;
}

}  // namespace keltopc_host_core::agent::host
