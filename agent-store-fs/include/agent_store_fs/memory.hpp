// Durable facts in one JSON file, memory.json: an array of entries, the owner's facts first,
// then the newest, at most 200. Every operation reads the file afresh on the blocking pool.
// Writers (this store and the host's edits) hold the file's FileLock over their
// read-modify-write, so writers in any process lose nothing; readers take no lock, as the
// file is replaced whole. A file that exists but cannot be parsed is kept aside before a write
// replaces it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "agent_core/memory.hpp"
#include "agent_store_fs/clock.hpp"
#include "support/named_lock.hpp"

namespace agent_store_fs::memory {

using agent_core::memory::MemoryEntry;
using agent_core::memory::Provenance;
using agent_core::types::AgentError;

// Most facts the file keeps.
inline constexpr std::size_t kMaxEntries = 200;

class FsMemory final : public agent_core::memory::Memory,
                       public std::enable_shared_from_this<FsMemory> {
 public:
  // Creates the parent folder of `path` and its missing parents; not the file.
  [[nodiscard]] static std::expected<std::shared_ptr<FsMemory>, AgentError> new_(
      const std::filesystem::path& path, Clock clock = system_clock());

  boost::asio::awaitable<std::vector<MemoryEntry>> recall(std::size_t limit) override;
  boost::asio::awaitable<std::expected<void, AgentError>> remember(
      std::string key, std::string value, Provenance provenance,
      std::optional<std::string> scope) override;
  boost::asio::awaitable<std::expected<void, AgentError>> forget(std::string key) override;
  // The look for the owner's fact runs inside the file's lock, with the change.
  boost::asio::awaitable<std::expected<TaskChange, AgentError>> remember_unless_owner(
      std::string key, std::string value, Provenance provenance,
      std::optional<std::string> scope) override;
  boost::asio::awaitable<std::expected<TaskChange, AgentError>> forget_unless_owner(
      std::string key) override;

  // The synchronous forms, for callers already off the runtime's threads.
  [[nodiscard]] std::vector<MemoryEntry> recall_now(std::size_t limit);
  [[nodiscard]] std::expected<void, AgentError> remember_now(std::string key, std::string value,
                                                             Provenance provenance,
                                                             std::optional<std::string> scope);
  [[nodiscard]] std::expected<void, AgentError> forget_now(const std::string& key);
  [[nodiscard]] std::expected<TaskChange, AgentError> remember_unless_owner_now(
      std::string key, std::string value, Provenance provenance, std::optional<std::string> scope);
  [[nodiscard]] std::expected<TaskChange, AgentError> forget_unless_owner_now(
      const std::string& key);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  FsMemory(std::filesystem::path path, Clock clock);

  // Runs `change` on the entries under both locks and saves them, unless it returns false;
  // true when saved.
  template <typename Change>
  std::expected<bool, AgentError> update(Change change);
  // Replaces the first entry under the key in place, or appends.
  void store_entry(std::vector<MemoryEntry>& entries, std::string key, std::string value,
                   Provenance provenance, std::optional<std::string> scope) const;
  // Entries for a write: a missing file is empty, one that does not parse is kept aside,
  // one that cannot be read fails.
  [[nodiscard]] std::expected<std::vector<MemoryEntry>, AgentError> load_for_write();
  [[nodiscard]] std::expected<void, AgentError> save(std::vector<MemoryEntry> entries) const;

  const std::filesystem::path path_;
  const Clock clock_;
  support::NamedMutex<std::monostate> lock_{"memory"};
};

// Reads memory.json's text: the entries, or why the text is not a valid list, ending with
// the line and column where the problem was found.
[[nodiscard]] std::expected<std::vector<MemoryEntry>, std::string> parse_entries(
    std::string_view text);
// The file's text for `entries`, ordered and cut as the file keeps them.
[[nodiscard]] std::string render_entries(std::vector<MemoryEntry> entries);

}  // namespace agent_store_fs::memory
