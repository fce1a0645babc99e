// Run assembly: a run request turned into a running agent. Everything that can stop a run before
// it begins is settled first, each with its exit code; then the services of the loop are built
// from the configuration files in the agent home (the task folder's parent) and the run is
// executed on the calling thread, which it blocks. The routines that the host and the C
// interface share (vault, workspace registry, policy store, the day's spend) live here too.
// Nothing here keeps state between calls; every function is safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/backend.hpp"
#include "agent_core/briefing.hpp"
#include "agent_core/emitter.hpp"
#include "agent_core/files.hpp"
#include "agent_core/tool.hpp"
#include "agent_core/vault.hpp"
#include "agent_core/workspace.hpp"
#include "agent_policy/store.hpp"
#include "agent_providers/providers.hpp"
#include "sarvinmac_agent/run.hpp"
#include "support/secret.hpp"

namespace sarvinmac_agent {

// What a run takes from the machine. Production gives the desktop backend, the provider
// registry and the system clock; tests give their own.
struct RunEnvironment {
  using MakeBackend =
      std::function<std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>,
                                  agent_core::types::AgentError>()>;
  using BuildProvider = std::function<std::expected<agent_providers::BuiltClient, std::string>(
      const agent_providers::ProviderConfig& config, const std::optional<std::string>& key)>;

  MakeBackend make_backend;
  BuildProvider build_provider;
  // Unix seconds now, 0 before the epoch.
  std::function<std::uint64_t()> now_unix;
};

[[nodiscard]] RunEnvironment production_environment();

// The folder name of one-shot runs' tasks.
inline constexpr std::string_view kOneShotFolder = "sarvinmac-tasks";

// Where this user's private folders may be made. The agent home of a one-shot run holds the
// mcp.json that names commands to run, so it is never a folder that other users can write to.
struct PrivatePlaces {
  std::optional<std::filesystem::path> runtime_dir;  // the per-user runtime folder, if any
  std::filesystem::path temp;                        // the temporary folder
  std::uint32_t uid = 0;                             // the user, where users have numeric ids
};

// This process's places: $XDG_RUNTIME_DIR when set and not empty, and the temporary folder
// (on Windows the user's own).
[[nodiscard]] PrivatePlaces this_users_places();

// The task folder of a one-shot run that names none, as text (parts that are not UTF-8
// replaced): "sarvinmac-tasks" in the runtime folder, else (outside Windows) in
// "<temp>/sarvinmac-<uid>", made with mode 0700 when missing and refused unless it is a folder,
// not a link, owned by the user and closed to others. On Windows, in the user's temporary
// folder. The error says why no folder is safe.
[[nodiscard]] std::expected<std::string, std::string> one_shot_task_folder(
    const PrivatePlaces& places);

// The folder of a run's configuration files: the parent of `store_dir`, none when it has none.
using agent_core::files::agent_home;

// Whom the key handed to a run is for. The host resolves the key of the provider it
// configured; a C caller hands an Anthropic key, which no other provider may see.
enum class KeyFor : std::uint8_t { configured_provider, anthropic };

// Assembles the run and executes it; returns its exit code. An empty key is no key; a key for
// Anthropic goes to the provider registry only when it builds the Anthropic client. A backend
// given is used instead of a new one and dropped on an early end. `one_shot` turns the
// policy's risk checks off. A fault inside the run is not caught here.
std::int32_t start_run(const std::shared_ptr<run::RunHandle>& handle,
                       const run::RunRequest& request, const support::SecretBytes& api_key,
                       std::shared_ptr<agent_core::agent::Emitter> emitter, bool one_shot,
                       std::shared_ptr<agent_core::backend::ComputerBackend> backend,
                       const RunEnvironment& environment = production_environment(),
                       KeyFor key_for = KeyFor::configured_provider);

// The notes vault named by vault.json in the agent home, or none (with a log line when the
// file exists but does not name a usable vault).
[[nodiscard]] std::optional<agent_core::vault::Vault> open_vault(
    const std::filesystem::path& store_dir);
// Adds the vault's tools to `registry` and returns their names; nothing without a vault. With a
// redactor the tools refuse the project pages of its excluded workspaces and pass what they
// return through it (a briefing run's).
std::vector<std::string> register_vault(
    agent_core::tool::ToolRegistry& registry, const std::filesystem::path& store_dir,
    std::shared_ptr<const agent_core::briefing::Redactor> redactor = nullptr);
// Starts every tool server of mcp.json in the agent home, one after another, and appends the
// tools each lists to `registry` as "{server}__{tool}". A server that fails costs a line on
// standard error and is left out; so does a tool whose name the model APIs refuse, that the
// registry already holds or whose definition passes the budget's bound for one tool, and the
// server's line names those. The tools past `budget`, which the run's first-party tools have
// already drawn on, are left out with one line that says how many. The registration never
// fails. Once the operation is cancelled it starts no further server, and a wait cut short by it
// ends the registration. The clients run on the caller's executor, which must outlive the
// registry; `budget` must outlive the operation.
[[nodiscard]] boost::asio::awaitable<void> register_configured_mcp_servers(
    agent_core::tool::ToolRegistry& registry, std::filesystem::path store_dir,
    agent_core::tool::ToolBudget& budget);
// workspaces.json in the agent home, for a briefing: an empty registry when the home or the file
// is missing; when the file is there but cannot be read or does not parse, why:
// "workspaces.json is unreadable: {}", with the reader's words as they are (they may be long
// and quote the file), for the place that shows them to quote once. A briefing then reads none
// of the notes, since what it would read cannot be told apart from what the owner excluded.
[[nodiscard]] std::expected<agent_core::workspace::Registry, std::string> load_registry(
    const std::filesystem::path& store_dir);
// None when the run may go on in `scope`, else why not.
[[nodiscard]] std::optional<std::string> workspace_permits(const std::filesystem::path& store_dir,
                                                           const std::optional<std::string>& scope);
// The policy store of the agent home, or of `store_dir` itself when it has no parent.
[[nodiscard]] agent_policy::store::FsPolicyStore policy_store(
    const std::filesystem::path& store_dir);

// Dollars spent by the records in `records` created at or after `now_unix` - 86400 whose model
// has known rates.
[[nodiscard]] double spend_since_yesterday(const std::vector<agent_core::task::TaskRecord>& records,
                                           std::uint64_t now_unix);
// The same over the task store in `store_dir`; 0 when it cannot be opened or listed.
[[nodiscard]] double spent_today_usd(const std::filesystem::path& store_dir,
                                     std::uint64_t now_unix);

}  // namespace sarvinmac_agent
