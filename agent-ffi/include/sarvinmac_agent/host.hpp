// The door through which the host's agent service runs agents in its own process: start a run
// on a handle and answer its approval questions. The host's own objects (its emitter, its
// computer backend) pass through unchanged; failures come back as exit codes and the handle's
// error, never as exceptions. The vault, policy and briefing operations open the files they need
// on each call and return error texts. Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sarvinmac_agent/lib.hpp"
#include "sarvinmac_agent/run.hpp"

namespace sarvinmac_agent::host {

// Starts the run once on the calling thread and blocks until it ends; returns its exit code.
// A handle started before gives 2 and keeps its outcome. A fault that unwinds out of the run
// ends it with 11 and the text "host::start: internal error (a panic was caught): {message}".
std::int32_t start(const std::shared_ptr<run::RunHandle>& handle, const run::RunRequest& request,
                   const support::SecretBytes& api_key,
                   std::shared_ptr<agent_core::agent::Emitter> emitter,
                   std::shared_ptr<agent_core::backend::ComputerBackend> backend = nullptr,
                   const RunEnvironment& environment = production_environment());

// Delivers the answer to a waiting approval question; false when none waits under `id`.
[[nodiscard]] bool respond(run::RunHandle& handle, std::string_view id,
                           agent_core::policy::Decision decision);

// The root folder of the notes vault of vault.json, when it opens as a vault.
[[nodiscard]] std::optional<std::filesystem::path> vault_root(
    const std::filesystem::path& store_dir);

// The approval policy with the day's spend, as compact JSON text, or the store's error.
[[nodiscard]] std::expected<std::string, std::string> policy_snapshot(
    const std::filesystem::path& store_dir);

// Applies one policy update given as JSON text; the reader's or the store's error text.
[[nodiscard]] std::expected<void, std::string> policy_update(const std::filesystem::path& store_dir,
                                                             std::string_view update_json);

// The prompt of the "morning" or "evening" briefing over the notes vault for the given date
// ("2026-01-05") and month ("2026-01").
[[nodiscard]] std::expected<std::string, std::string> briefing_prompt(
    const std::filesystem::path& store_dir, std::string_view slot, std::string_view date,
    std::string_view month);

}  // namespace sarvinmac_agent::host
