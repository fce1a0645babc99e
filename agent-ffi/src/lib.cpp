#include "sarvinmac_agent/lib.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <utility>

#include "agent_backend_desktop/backend.hpp"
#include "agent_core/bounds.hpp"
#include "agent_core/mcp.hpp"
#include "agent_core/memory.hpp"
#include "agent_mcp_stdio/client.hpp"
#include "agent_mcp_stdio/discover.hpp"
#include "agent_policy/budget.hpp"
#include "agent_policy/host_policy.hpp"
#include "agent_store_fs/memory.hpp"
#include "agent_store_fs/task_store.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/stoppable.hpp"
#include "support/text.hpp"

namespace sarvinmac_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent_core::types::AgentError;
using run::RunHandle;
using run::RunRequest;

namespace {

constexpr std::chrono::seconds kDefaultApprovalWait{120};

constexpr std::string_view kVaultUnreadable = "sarvinmac: vault.json is unreadable: {}";
constexpr std::string_view kVaultNoRoot = "sarvinmac: vault.json has no 'root'";
constexpr std::string_view kVaultUnavailable = "sarvinmac: vault at '{}' unavailable: {}";
constexpr std::string_view kVaultRegistered = "sarvinmac: vault registered {} tool(s)";
constexpr std::string_view kVaultLeftOut = "sarvinmac: vault left out of this briefing: {}";
constexpr std::string_view kRegistryUnreadable = "workspaces.json is unreadable: {}";
constexpr std::string_view kMcpFailedToStart = "sarvinmac: mcp '{}' failed to start: {}";
constexpr std::string_view kMcpListedNoTools = "sarvinmac: mcp '{}' listed no tools: {}";
constexpr std::string_view kMcpRegistered = "sarvinmac: mcp '{}' ({}) registered {} tool(s)";
constexpr std::string_view kMcpRegisteredAndRefused =
    "sarvinmac: mcp '{}' ({}) registered {} tool(s), refused {}: {}";
constexpr std::string_view kMcpToolSkipped = "sarvinmac: mcp '{}' tool '{}' skipped: {}";
constexpr std::string_view kToolsPastBudget =
    "sarvinmac: {} tool(s) left out: one model request takes only the first {} of this run's "
    "tools";
constexpr std::string_view kServersPastBudget =
    "sarvinmac: mcp {} not started: one model request takes only the first {} of this run's "
    "tools, and they are taken";
// The names in a server's summary line, each already quoted: every one has its own line too.
constexpr std::size_t kRefusedListBytes = 1024;

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Why workspaces.json gave no registry.
struct RegistryFault {
  bool read = false;  // the file was read: it is no text, or its text does not parse
  std::string text;
};

// workspaces.json in the agent home `home`: an empty registry when the file is missing.
std::expected<agent_core::workspace::Registry, RegistryFault> registry_in(const fs::path& home) {
  auto file = support::read_hand_edited(home / "workspaces.json");
  if (!file) {
    if (file.error().kind == support::HandEditedError::Kind::NotFound) {
      return agent_core::workspace::Registry{};
    }
    const bool read = file.error().kind == support::HandEditedError::Kind::NotText;
    return std::unexpected(RegistryFault{read, std::move(file.error().text)});
  }
  auto registry = agent_core::workspace::Registry::from_json_text(*file);
  if (!registry) {
    return std::unexpected(RegistryFault{true, std::move(registry.error())});
  }
  return std::move(*registry);
}

std::uint64_t system_now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Runs `operation` to its end on `context`, blocking the calling thread.
template <typename T>
T block_on(asio::io_context& context, asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr fault;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) {
      fault = error;
    } else {
      result.emplace(std::move(value));
    }
  });
  // Run until the operation is over: tool servers' readers may keep the context busy for good.
  context.restart();
  while (!result && !fault) {
    context.run_one();
  }
  if (fault) {
    std::rethrow_exception(fault);
  }
  return std::move(*result);
}

// The registration as the run's first work on its loop: a cancelled run stops its waits, which
// then end the registration instead of failing the run. True once it has ended.
asio::awaitable<bool> registration(agent_core::tool::ToolRegistry& registry, fs::path store_dir,
                                   agent_core::tool::ToolBudget& budget) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    auto servers = register_configured_mcp_servers(registry, std::move(store_dir), budget);
    co_await std::move(servers);
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) {
      throw;
    }
  }
  co_return true;
}

// Runs the registration on `loop`, blocking the calling thread, and stops it when the run is
// cancelled. The registration borrows `registry`: this returns only once it has ended.
void register_tool_servers(asio::io_context& loop, agent_core::tool::ToolRegistry& registry,
                           const fs::path& store_dir, agent_core::tool::ToolBudget& budget,
                           const agent_core::agent::Cancellation& cancellation) {
  auto registering = support::Stoppable<bool>::start(loop.get_executor(), "tool servers",
                                                     registration(registry, store_dir, budget));
  asio::cancellation_signal stop_watch;
  bool done = false;
  bool watch_done = false;
  cancellation.async_wait(loop.get_executor(),
                          asio::bind_cancellation_slot(
                              stop_watch.slot(), [&watch_done, stop = registering.stop_handle()](
                                                     boost::system::error_code error) {
                                watch_done = true;
                                if (!error) {
                                  stop.abort();
                                }
                              }));
  registering.async_finish(loop.get_executor(), [&](boost::system::error_code) {
    done = true;
    stop_watch.emit(asio::cancellation_type::terminal);
  });
  loop.restart();
  while (!done || !watch_done) {
    loop.run_one();
  }
  // Rethrows what the registration threw; a stopped one hands over nothing.
  (void)registering.take();
}

// A briefing reads the notes for a report that is filed back into them: nothing about a
// workspace excluded from automation may reach it, so without a registry it reads none of the
// notes (the error says why). Other runs read the vault unredacted.
std::expected<std::shared_ptr<const agent_core::briefing::Redactor>, std::string> briefing_redactor(
    const run::Origin& origin, const fs::path& store_dir) {
  if (origin.kind != run::OriginKind::Briefing) {
    return nullptr;
  }
  auto registry = load_registry(store_dir);
  if (!registry) {
    return std::unexpected(std::move(registry.error()));
  }
  return std::make_shared<const agent_core::briefing::Redactor>(
      agent_core::briefing::Redactor::for_excluded(registry->workspaces));
}

double spend_of(agent_core::task::TaskStore& store, asio::io_context& context,
                std::uint64_t now_unix) {
  auto listed = block_on(context, store.list(std::numeric_limits<std::size_t>::max()));
  if (!listed) {
    return 0;
  }
  return spend_since_yesterday(*listed, now_unix);
}

}  // namespace

RunEnvironment production_environment() {
  return RunEnvironment{
      .make_backend =
          []() -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>, AgentError> {
        auto backend = agent_backend_desktop::DesktopBackend::new_();
        if (!backend) {
          return std::unexpected(std::move(backend.error()));
        }
        return std::make_shared<agent_backend_desktop::DesktopBackend>(std::move(*backend));
      },
      .build_provider =
          [](const agent_providers::ProviderConfig& config, const std::optional<std::string>& key) {
            return agent_providers::build(config, key);
          },
      .now_unix = system_now_unix,
  };
}

std::optional<agent_core::vault::Vault> open_vault(const fs::path& store_dir) {
  const auto home = agent_home(store_dir);
  if (!home) {
    return std::nullopt;
  }
  const auto file = support::read_hand_edited(*home / "vault.json");
  if (!file) {
    if (file.error().kind == support::HandEditedError::Kind::NotText) {
      log_line(fmt::format(kVaultUnreadable, support::quote_for_log(file.error().text)));
    }
    return std::nullopt;
  }
  const std::string& text = *file;
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) {
    // Parsed again for the reader's own words about the fault.
    try {
      [[maybe_unused]] const auto again = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
      log_line(fmt::format(kVaultUnreadable, support::quote_for_log(error.what())));
    }
    return std::nullopt;
  }
  const auto root = document.is_object() ? document.find("root") : document.end();
  if (!document.is_object() || root == document.end() || !root->is_string() ||
      root->get_ref<const std::string&>().empty()) {
    log_line(std::string(kVaultNoRoot));
    return std::nullopt;
  }
  const std::string& folder = root->get_ref<const std::string&>();
  auto vault = agent_core::vault::Vault::new_(folder);
  if (!vault) {
    log_line(fmt::format(kVaultUnavailable, support::quote_for_log(folder),
                         support::quote_for_log(vault.error().display_text())));
    return std::nullopt;
  }
  return std::move(*vault);
}

std::vector<std::string> register_vault(
    agent_core::tool::ToolRegistry& registry, const fs::path& store_dir,
    std::shared_ptr<const agent_core::briefing::Redactor> redactor) {
  auto vault = open_vault(store_dir);
  if (!vault) {
    return {};
  }
  std::vector<std::string> names;
  for (auto& tool : agent_core::vault::Vault::tools(std::move(*vault), std::move(redactor))) {
    std::string name(tool->name());
    if (registry.register_(std::move(tool))) {
      names.push_back(std::move(name));
    }
  }
  log_line(fmt::format(kVaultRegistered, names.size()));
  return names;
}

asio::awaitable<void> register_configured_mcp_servers(agent_core::tool::ToolRegistry& registry,
                                                      fs::path store_dir,
                                                      agent_core::tool::ToolBudget& budget) {
  std::optional<fs::path> config;
  if (const auto home = agent_home(store_dir)) {
    config = *home / "mcp.json";
  }
  const auto servers = agent_mcp_stdio::discover::discover_servers(config);
  // Servers after the budget has closed would only cost their start before the first model
  // call: none of their tools could be offered.
  std::vector<std::string> not_started;
  for (const auto& server : servers) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    // The id, the server's names and its errors' texts are quoted: mcp.json and the server may
    // hold line breaks and megabytes in them.
    const std::string id = support::quote_for_log(server.id);
    if (budget.closed()) {
      not_started.push_back(fmt::format("'{}'", id));
      continue;
    }
    auto spawn = agent_mcp_stdio::McpStdioClient::spawn(server);
    auto spawned = co_await std::move(spawn);
    if (!spawned) {
      log_line(fmt::format(kMcpFailedToStart, id,
                           support::quote_for_log(spawned.error().display_text())));
      continue;
    }
    std::shared_ptr<agent_core::mcp::McpClient> client = std::move(*spawned);
    auto listing = agent_core::mcp::register_mcp_server(registry, client, budget);
    const auto listed = co_await std::move(listing);
    if (!listed) {
      log_line(fmt::format(kMcpListedNoTools, id,
                           support::quote_for_log(listed.error().display_text())));
      continue;
    }
    std::vector<std::string> refused;
    for (const auto& refusal : listed->refused) {
      refused.push_back(support::quote_for_log(refusal.tool));
      log_line(fmt::format(kMcpToolSkipped, id, refused.back(), refusal.reason));
    }
    if (refused.empty()) {
      log_line(fmt::format(kMcpRegistered, id, server.source, listed->registered));
    } else {
      const std::string names = fmt::format("{}", fmt::join(refused, ", "));
      log_line(fmt::format(kMcpRegisteredAndRefused, id, server.source, listed->registered,
                           refused.size(), support::quote_for_log(names, kRefusedListBytes)));
    }
  }
  if (budget.left_out() > 0) {
    log_line(fmt::format(kToolsPastBudget, budget.left_out(), budget.tools()));
  }
  if (!not_started.empty()) {
    // Every one is named: each id is quoted, and bounded, on its own.
    log_line(fmt::format(kServersPastBudget, fmt::join(not_started, ", "), budget.tools()));
  }
}

std::expected<agent_core::workspace::Registry, std::string> load_registry(
    const fs::path& store_dir) {
  const auto home = agent_home(store_dir);
  if (!home) {
    return agent_core::workspace::Registry{};
  }
  auto registry = registry_in(*home);
  if (!registry) {
    return std::unexpected(fmt::format(kRegistryUnreadable, registry.error().text));
  }
  return std::move(*registry);
}

std::optional<std::string> workspace_permits(const fs::path& store_dir,
                                             const std::optional<std::string>& scope) {
  if (!scope) {
    return std::nullopt;
  }
  const auto home = agent_home(store_dir);
  if (!home) {
    return "no workspace registry on this machine";
  }
  auto registry = registry_in(*home);
  if (!registry) {
    // A file that cannot be read at all counts as an empty registry: the workspace is refused
    // as one not listed.
    if (!registry.error().read) {
      return agent_core::workspace::Registry{}.may_automate(scope).error();
    }
    return fmt::format(kRegistryUnreadable, registry.error().text);
  }
  auto permitted = registry->may_automate(scope);
  if (!permitted) {
    return std::move(permitted.error());
  }
  return std::nullopt;
}

agent_policy::store::FsPolicyStore policy_store(const fs::path& store_dir) {
  return agent_policy::store::FsPolicyStore::beside(store_dir);
}

double spend_since_yesterday(const std::vector<agent_core::task::TaskRecord>& records,
                             std::uint64_t now_unix) {
  return agent_policy::budget::spent_usd(records, agent_policy::budget::day_before(now_unix));
}

double spent_today_usd(const fs::path& store_dir, std::uint64_t now_unix) {
  auto store = agent_store_fs::FsTaskStore::new_(store_dir);
  if (!store) {
    return 0;
  }
  asio::io_context context(1);
  const double spent = spend_of(**store, context, now_unix);
  // The listing's file work ends on other threads: they let go of the context before it goes.
  context.restart();
  context.run();
  return spent;
}

std::int32_t start_run(const std::shared_ptr<RunHandle>& handle, const RunRequest& request,
                       const support::SecretBytes& api_key,
                       std::shared_ptr<agent_core::agent::Emitter> emitter, bool one_shot,
                       std::shared_ptr<agent_core::backend::ComputerBackend> backend,
                       const RunEnvironment& environment, KeyFor key_for) {
  handle->note_request(request);
  if (handle->is_cancelled()) {
    return handle->finish_early(run::kRcCancelled, "cancelled before it started");
  }
  const fs::path store_dir = support::path_from_utf8(request.store_dir);
  if (auto refusal = workspace_permits(store_dir, request.scope)) {
    return handle->finish_early(run::kRcRefused, std::move(*refusal));
  }

  run::RunParts parts;
  if (backend) {
    parts.backend = std::move(backend);
  } else {
    auto made = environment.make_backend();
    if (!made) {
      return handle->finish_early(run::kRcBackend,
                                  fmt::format("backend: {}", made.error().display_text()));
    }
    parts.backend = std::move(*made);
  }

  auto store = agent_store_fs::FsTaskStore::new_(store_dir);
  if (!store) {
    return handle->finish_early(run::kRcTaskStore,
                                fmt::format("store: {}", store.error().display_text()));
  }
  parts.store = *store;

  {
    auto config = agent_providers::ProviderConfig::load(store_dir);
    if (request.model) {
      const auto first = request.model->find_first_not_of(" \t\n\r\f\v");
      if (first != std::string::npos) {
        config.model = *request.model;
      }
    }
    std::optional<std::string> key;
    if (api_key.size() > 0 &&
        (key_for == KeyFor::configured_provider || agent_providers::takes_anthropic_key(config))) {
      key.emplace(reinterpret_cast<const char*>(api_key.data()), api_key.size());
    }
    auto built = environment.build_provider(config, key);
    // The client keeps a copy of its own; this one is wiped now.
    if (key) {
      support::secure_zero(std::span(reinterpret_cast<std::uint8_t*>(key->data()), key->size()));
    }
    if (!built) {
      return handle->finish_early(run::kRcProvider, fmt::format("provider: {}", built.error()));
    }
    parts.llm = std::move(built->client);
    parts.model = std::move(built->model);
  }

  try {
    parts.pool = std::make_unique<asio::thread_pool>();
    parts.loop = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& error) {
    return handle->finish_early(run::kRcRuntime, fmt::format("runtime: {}", error.what()));
  }

  if (const auto home = agent_home(store_dir)) {
    if (auto memory = agent_store_fs::memory::FsMemory::new_(*home / "memory.json")) {
      parts.memory = std::move(*memory);
    }
  }

  parts.tools = std::make_unique<agent_core::tool::ToolRegistry>();
  std::vector<std::string> vault_tools;
  const bool briefing = request.origin.kind == run::OriginKind::Briefing;
  if (auto redactor = briefing_redactor(request.origin, store_dir)) {
    // A briefing recalls no fact that names an excluded workspace.
    if (briefing && parts.memory) {
      parts.memory = agent_core::briefing::keeping_exclusions(std::move(parts.memory), *redactor);
    }
    vault_tools = register_vault(*parts.tools, store_dir, std::move(*redactor));
  } else {
    log_line(fmt::format(kVaultLeftOut, support::quote_for_log(redactor.error())));
    // Without the exclusions no fact can be told apart from one that names an excluded
    // workspace: none is recalled.
    if (parts.memory) {
      parts.memory = agent_core::briefing::keeping_exclusions(std::move(parts.memory), nullptr);
    }
  }
  // The first-party tools the loop will offer come first in the request's budget; the tool
  // servers' tools share what they leave.
  const agent_core::bounds::Bounds bounds = request.config(parts.model).bounds();
  // What a request may offer is the client's API's rule, whichever server it speaks to.
  agent_core::tool::ToolBudget budget(
      agent_core::tool::limits_of(parts.llm),
      [&bounds](std::string_view name) { return bounds.permits_tool(name); });
  {
    const auto [width, height] = parts.backend->model_size();
    budget.reserve(agent_core::backend::computer_tool_schema(width, height, true));
  }
  if (parts.memory) {
    budget.reserve(agent_core::memory::RememberTool::definition());
  }
  for (const auto& definition : parts.tools->schemas()) {
    budget.reserve(definition);
  }
  // A briefing offers no tool server's tools, so it starts none.
  if (!briefing) {
    register_tool_servers(*parts.loop, *parts.tools, store_dir, budget, handle->cancellation());
  }
  if (handle->is_cancelled()) {
    return handle->finish_early(run::kRcCancelled, "cancelled before it started");
  }

  const double spent = spend_of(*parts.store, *parts.loop, environment.now_unix());

  auto policy_files = std::make_shared<agent_policy::store::FsPolicyStore>(policy_store(store_dir));
  std::vector<std::string> first_party{"computer", "remember"};
  first_party.insert(first_party.end(), vault_tools.begin(), vault_tools.end());
  auto policy =
      agent_policy::HostPolicy(policy_files, spent, one_shot).with_first_party_tools(first_party);
  parts.policy =
      request.scope
          ? std::make_shared<agent_policy::HostPolicy>(std::move(policy).with_scope(*request.scope))
          : std::make_shared<agent_policy::HostPolicy>(std::move(policy));

  const auto settings = policy_files->read_settings();
  parts.approval_wait =
      settings
          ? agent_core::agent::AgentConfig::approval_wait_from_secs(settings->approval_timeout_s)
          : kDefaultApprovalWait;

  return handle->execute(request, std::move(parts), std::move(emitter));
}

}  // namespace sarvinmac_agent
