#include "sarvinmac_agent/run.hpp"

#include <utility>

namespace sarvinmac_agent::run {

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

void RunHandle::note_request(const RunRequest& request) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.origin = request.origin;
  outcome_.task_id = request.task_id;
}

std::int32_t RunHandle::finish_early(std::int32_t rc, std::string message) {
  std::lock_guard lock(outcome_mutex_);
  outcome_.status = rc == kRcRefused     ? Status::Refused
                    : rc == kRcCancelled ? Status::Cancelled
                                         : Status::Failed;
  outcome_.rc = rc;
  outcome_.text = message;
  outcome_.error = std::move(message);
  return rc;
}

Outcome RunHandle::outcome() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_;
}

std::optional<std::string> RunHandle::error() const {
  std::lock_guard lock(outcome_mutex_);
  return outcome_.error;
}

support::OneshotReceiver<agent_core::policy::Decision> RunHandle::park(std::string id) {
  auto [sender, receiver] = support::make_oneshot<agent_core::policy::Decision>();
  std::lock_guard lock(pending_mutex_);
  pending_.insert_or_assign(std::move(id), std::move(sender));
  return std::move(receiver);
}

void RunHandle::unpark(std::string_view id) {
  std::optional<support::OneshotSender<agent_core::policy::Decision>> taken;
  std::lock_guard lock(pending_mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    taken.emplace(std::move(it->second));
    pending_.erase(it);
  }
}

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

}  // namespace sarvinmac_agent::run
