/*
 * Puts the calls of an embedding host on top of the library's run, vault and policy functions.
 * `start` claims the run handle, hands the work to `start_run` and turns an escaping exception
 * into a result code. The remaining functions that take `store_dir` keep nothing between calls:
 * the vault, registry and policy are opened again each time, so an edit on disk shows in the next
 * call. Expected failures travel back as text or as an empty optional.
 */
#include "sarvinmac_agent/host.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "agent_core/briefing.hpp"
#include "support/exception_text.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"

namespace sarvinmac_agent::host {

namespace {

constexpr std::string_view kCaught = "{}: internal error (a panic was caught): {}";

}  // namespace

// A true result from `mark_started` turns the call away before `finish_early` or `start_run` can
// touch the handle, so a refused second start leaves the first run's outcome alone. A null
// `backend` is allowed: `start_run` then makes one through `environment`.
std::int32_t start(const std::shared_ptr<run::RunHandle>& handle, const run::RunRequest& request,
                   const support::SecretBytes& api_key,
                   std::shared_ptr<agent_core::agent::Emitter> emitter,
                   std::shared_ptr<agent_core::backend::ComputerBackend> backend,
                   const RunEnvironment& environment) {
  if (handle->mark_started()) {
    return run::kRcBadRequest;
  }
  std::exception_ptr fault;
  try {
    return start_run(handle, request, api_key, std::move(emitter), false, std::move(backend),
                     environment);
  } catch (...) {
    // The pointer keeps the exception alive past the handler, so its text can be built below, once
    // the catch block has ended.
    fault = std::current_exception();
  }
  return handle->finish_early(run::kRcInternal,
                              fmt::format(kCaught, "host::start", support::exception_text(fault)));
}

bool respond(run::RunHandle& handle, std::string_view id, agent_core::policy::Decision decision) {
  return handle.respond(id, std::move(decision));
}

// Opening the vault serves as the test: a folder is reported only if `open_vault` accepts it. The
// opened vault is then dropped and the file read again for the text of `root`.
std::optional<std::filesystem::path> vault_root(const std::filesystem::path& store_dir) {
  if (!open_vault(store_dir)) {
    return std::nullopt;
  }
  const auto home = agent_home(store_dir);
  if (!home) {
    return std::nullopt;
  }
  const auto text = support::read_hand_edited(*home / "vault.json");
  if (!text) {
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which is no object and so
  // leaves by the same exit.
  const auto document = nlohmann::json::parse(*text, nullptr, false);
  if (!document.is_object()) {
    return std::nullopt;
  }
  const auto root = document.find("root");
  if (root == document.end() || !root->is_string()) {
    return std::nullopt;
  }
  return support::path_from_utf8(root->get_ref<const std::string&>());
}

std::expected<std::string, std::string> policy_snapshot(const std::filesystem::path& store_dir) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // is clamped to 0.
  const double spent =
      spent_today_usd(store_dir, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
  auto snapshot = policy_store(store_dir).snapshot_json(spent);
  if (!snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }
  return support::to_compact(*snapshot);
}

std::expected<void, std::string> policy_update(const std::filesystem::path& store_dir,
                                               std::string_view update_json) {
  // Parsing comes first, so a malformed update is refused before the store is opened.
  auto update = agent_policy::store::Update::parse(update_json);
  if (!update) {
    return std::unexpected(std::move(update.error()));
  }
  auto applied = policy_store(store_dir).update(*update);
  if (!applied) {
    return std::unexpected(std::move(applied.error().text));
  }
  return {};
}

std::expected<std::string, std::string> briefing_prompt(const std::filesystem::path& store_dir,
                                                        std::string_view slot,
                                                        std::string_view date,
                                                        std::string_view month) {
  // Checked before anything else because the code below only asks whether the slot is "evening"
  // and would treat any other word as morning.
  if (slot != "morning" && slot != "evening") {
    return std::unexpected(fmt::format("unknown slot '{}'", slot));
  }
  const auto vault = open_vault(store_dir);
  if (!vault) {
    return std::unexpected(std::string("no vault is configured on this machine"));
  }
  const auto registry = load_registry(store_dir);
  if (!registry) {
    // The report says why it holds nothing from the notes.
    return agent_core::briefing::Briefing::without_notes(slot == "evening", date, registry.error())
        .prompt();
  }
  const auto briefing =
      agent_core::briefing::Briefing::collect(*vault, *registry, slot == "evening", date, month);
  // Open follow-ups alone are still worth a briefing, and so are pages left out unread: the
  // owner learns from the report which ones to save again.
  if (briefing.material.empty() && briefing.open_followups.empty() &&
      briefing.unreadable_pages.empty()) {
    return std::unexpected(std::string("the notes held nothing to report on"));
  }
  return briefing.prompt();
}

}  // namespace sarvinmac_agent::host
