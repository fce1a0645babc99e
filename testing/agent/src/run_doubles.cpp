#include "testing/agent/run_doubles.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace testing {

std::string FakeComputerBackend::image_data(std::size_t n) {
  return fmt::format("img#{}", n);
}

void FakeComputerBackend::push_outcome(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(outcome));
}

void FakeComputerBackend::fail_capture(std::optional<AgentError> error) {
  std::lock_guard lock(mutex_);
  capture_error_ = std::move(error);
}

void FakeComputerBackend::set_app_at(AppAt app_at) {
  std::lock_guard lock(mutex_);
  app_at_ = std::move(app_at);
}

std::vector<FakeComputerBackend::Action> FakeComputerBackend::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::size_t FakeComputerBackend::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

std::vector<std::optional<agent_core::backend::ModelPoint>> FakeComputerBackend::app_questions()
    const {
  std::lock_guard lock(mutex_);
  return app_questions_;
}

boost::asio::awaitable<
    std::expected<agent_core::types::Screenshot, FakeComputerBackend::AgentError>>
FakeComputerBackend::capture() {
  std::lock_guard lock(mutex_);
  if (capture_error_) {
    co_return std::unexpected(*capture_error_);
  }
  ++captures_;
  co_return agent_core::types::Screenshot{image_data(captures_), "image/jpeg", kWidth, kHeight};
}

boost::asio::awaitable<FakeComputerBackend::Outcome> FakeComputerBackend::execute(
    const Action& action) {
  std::lock_guard lock(mutex_);
  actions_.push_back(action);
  if (outcomes_.empty()) {
    co_return std::optional<std::string>();
  }
  Outcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  co_return outcome;
}

std::optional<agent_core::policy::AppIdentity> FakeComputerBackend::app_at(
    std::optional<agent_core::backend::ModelPoint> point) const {
  AppAt app_at;
  {
    std::lock_guard lock(mutex_);
    app_questions_.push_back(point);
    app_at = app_at_;
  }
  return app_at ? app_at(point) : std::nullopt;
}

FakeMemory::FakeMemory(std::vector<MemoryEntry> facts) : facts_(std::move(facts)) {}

void FakeMemory::fail_with(std::optional<AgentError> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::vector<FakeMemory::MemoryEntry> FakeMemory::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

std::vector<std::size_t> FakeMemory::recalls() const {
  std::lock_guard lock(mutex_);
  return recalls_;
}

boost::asio::awaitable<std::vector<FakeMemory::MemoryEntry>> FakeMemory::recall(std::size_t limit) {
  std::lock_guard lock(mutex_);
  recalls_.push_back(limit);
  const auto n = static_cast<std::ptrdiff_t>(std::min(limit, facts_.size()));
  co_return std::vector<MemoryEntry>(facts_.begin(), facts_.begin() + n);
}

boost::asio::awaitable<std::expected<void, FakeMemory::AgentError>> FakeMemory::remember(
    std::string key, std::string value, agent_core::memory::Provenance provenance,
    std::optional<std::string> scope) {
  const auto changed = change_locked(
      false, key, MemoryEntry{key, std::move(value), 0, std::move(provenance), std::move(scope)});
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return std::expected<void, AgentError>();
}

boost::asio::awaitable<std::expected<void, FakeMemory::AgentError>> FakeMemory::forget(
    std::string key) {
  const auto changed = change_locked(false, std::move(key), std::nullopt);
  if (!changed) {
    co_return std::unexpected(changed.error());
  }
  co_return std::expected<void, AgentError>();
}

boost::asio::awaitable<std::expected<FakeMemory::TaskChange, FakeMemory::AgentError>>
FakeMemory::remember_unless_owner(std::string key, std::string value,
                                  agent_core::memory::Provenance provenance,
                                  std::optional<std::string> scope) {
  co_return change_locked(
      true, key, MemoryEntry{key, std::move(value), 0, std::move(provenance), std::move(scope)});
}

boost::asio::awaitable<std::expected<FakeMemory::TaskChange, FakeMemory::AgentError>>
FakeMemory::forget_unless_owner(std::string key) {
  co_return change_locked(true, std::move(key), std::nullopt);
}

std::expected<FakeMemory::TaskChange, FakeMemory::AgentError> FakeMemory::change_locked(
    bool spare_owner, const std::string& key, std::optional<MemoryEntry> added) {
  std::lock_guard lock(mutex_);
  if (error_) {
    return std::unexpected(*error_);
  }
  const auto under_key = [&](const MemoryEntry& entry) { return entry.key == key; };
  if (spare_owner && std::any_of(facts_.begin(), facts_.end(), [&](const MemoryEntry& entry) {
        return under_key(entry) && entry.provenance.is_owner();
      })) {
    return TaskChange::OwnerFact;
  }
  std::erase_if(facts_, under_key);
  if (added) {
    added->updated_at_unix = now_++;
    facts_.insert(facts_.begin(), std::move(*added));
  }
  return TaskChange::Done;
}

}  // namespace testing
