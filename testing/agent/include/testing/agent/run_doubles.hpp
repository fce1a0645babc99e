// Stand-ins for the computer and the remembered facts of an agent run, for tests. The computer
// shows a 1024 x 576 image space whose captures are numbered ("img#1", "img#2", ...) so that the
// requests a model saw show which screenshots were kept; it records every action and app
// question and answers as scripted. Both are safe for concurrent calls and hand out copies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_core/backend.hpp"
#include "agent_core/memory.hpp"
#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"

namespace testing {

// Outcomes of execute() are taken in call order from the queue, then nothing (the loop takes a
// screenshot). Captures fail while a capture error is set.
class FakeComputerBackend final : public agent_core::backend::ComputerBackend {
 public:
  using Action = agent_core::types::Action;
  using AgentError = agent_core::types::AgentError;
  using Outcome = std::expected<std::optional<std::string>, AgentError>;
  using AppAt = std::function<std::optional<agent_core::policy::AppIdentity>(
      std::optional<agent_core::backend::ModelPoint>)>;

  static constexpr std::uint32_t kWidth = 1024;
  static constexpr std::uint32_t kHeight = 576;

  // The data of the n-th capture (from 1): "img#n".
  [[nodiscard]] static std::string image_data(std::size_t n);

  void push_outcome(Outcome outcome);
  void fail_capture(std::optional<AgentError> error);
  // Answers app questions; without one every answer is nothing.
  void set_app_at(AppAt app_at);

  [[nodiscard]] std::vector<Action> actions() const;
  [[nodiscard]] std::size_t captures() const;
  // The points app_at() was asked about, oldest first.
  [[nodiscard]] std::vector<std::optional<agent_core::backend::ModelPoint>> app_questions() const;

  [[nodiscard]] boost::asio::awaitable<std::expected<agent_core::types::Screenshot, AgentError>>
  capture() override;
  [[nodiscard]] boost::asio::awaitable<Outcome> execute(const Action& action) override;
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> model_size() const override {
    return {kWidth, kHeight};
  }
  [[nodiscard]] std::optional<agent_core::policy::AppIdentity> app_at(
      std::optional<agent_core::backend::ModelPoint> point) const override;

 private:
  mutable std::mutex mutex_;
  std::deque<Outcome> outcomes_;
  std::optional<AgentError> capture_error_;
  AppAt app_at_;
  std::vector<Action> actions_;
  std::size_t captures_ = 0;
  mutable std::vector<std::optional<agent_core::backend::ModelPoint>> app_questions_;
};

// Facts in memory, most recently stored first. remember() and forget() fail with the scripted
// error while one is set; recall() never fails.
class FakeMemory final : public agent_core::memory::Memory {
 public:
  using MemoryEntry = agent_core::memory::MemoryEntry;
  using AgentError = agent_core::types::AgentError;

  explicit FakeMemory(std::vector<MemoryEntry> facts = {});

  void fail_with(std::optional<AgentError> error);

  [[nodiscard]] std::vector<MemoryEntry> facts() const;
  // The limits recall() was called with, oldest first.
  [[nodiscard]] std::vector<std::size_t> recalls() const;

  [[nodiscard]] boost::asio::awaitable<std::vector<MemoryEntry>> recall(std::size_t limit) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> remember(
      std::string key, std::string value, agent_core::memory::Provenance provenance,
      std::optional<std::string> scope) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> forget(
      std::string key) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<TaskChange, AgentError>> remember_unless_owner(
      std::string key, std::string value, agent_core::memory::Provenance provenance,
      std::optional<std::string> scope) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<TaskChange, AgentError>> forget_unless_owner(
      std::string key) override;

 private:
  // Under the lock, unless an error is scripted (or, with `spare_owner`, the owner stated a fact
  // under the key): removes the facts under the key and puts `added` first, stamped now.
  [[nodiscard]] std::expected<TaskChange, AgentError> change_locked(
      bool spare_owner, const std::string& key, std::optional<MemoryEntry> added);

  mutable std::mutex mutex_;
  std::vector<MemoryEntry> facts_;
  std::optional<AgentError> error_;
  std::vector<std::size_t> recalls_;
  std::uint64_t now_ = 1;
};

}  // namespace testing
