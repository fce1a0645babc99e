/*
 * Turns the provider choice stored in the agent home into one model client for a run. load() reads
 * the file through parse(), and a failure on the way ends as an empty configuration rather than an
 * error. build() then settles the id with provider_id() and tries the Anthropic client, the Claude
 * Code bridge and the OpenAI-compatible presets in that order, returning the client with the model
 * name to report. A choice that can't be met, such as an unknown id or a lacking key, comes back
 * as text.
 */
#include "agent_providers/providers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "agent_core/agent.hpp"
#include "agent_core/files.hpp"
#include "agent_llm_anthropic/anthropic.hpp"
#include "agent_llm_claude_code/claude_code.hpp"
#include "support/fatal.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/http_client.hpp"
#include "support/json.hpp"

namespace agent_providers {
namespace {

// The unknown-provider message prints this list in this order. The aliases "anthropic" and
// "subscription" are accepted by build() but not listed here.
constexpr std::array<std::string_view, 7> kKnownIds = {
    "claude-code", "claude", "grok", "openai", "ollama", "lm-studio", "llama.cpp"};

constexpr auto kAnthropicAttempt = std::chrono::seconds(180);
constexpr auto kAnthropicConnect = std::chrono::seconds(10);

// Empty counts as absent wherever a member is read.
std::optional<std::string> present(const std::optional<std::string>& value) {
  if (value && !value->empty()) {
    return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProviderConfig> ProviderConfig::parse(std::string_view text) {
  auto document = support::parse_strict(text);
  if (!document || !document->is_object()) {
    return std::nullopt;
  }
  ProviderConfig config;
  for (auto [name, member] : {std::pair{"provider", &config.provider},
                              std::pair{"model", &config.model}, std::pair{"key", &config.key}}) {
    const auto found = document->find(name);
    if (found == document->end() || found->is_null()) {
      continue;
    }
    // One member of another type drops the whole file, even members already read:
    // {"provider":"grok","model":3} gives no configuration, not grok with its default model.
    if (!found->is_string()) {
      return std::nullopt;
    }
    *member = found->get<std::string>();
  }
  return config;
}

ProviderConfig ProviderConfig::load(const std::filesystem::path& store_dir) {
  const auto home = agent_core::files::agent_home(store_dir);
  if (!home) {
    return {};
  }
  // The owner may write the file by hand, as Windows editors save it.
  const auto text = support::read_hand_edited(*home / kConfigFile);
  if (!text) {
    return {};
  }
  return parse(*text).value_or(ProviderConfig{});
}

std::span<const std::string_view> known_ids() { return kKnownIds; }

std::expected<BuiltClient, std::string> build(const ProviderConfig& config,
                                              const std::optional<std::string>& key) {
  // The probe is handed over as a function, so it runs only if the Claude Code branch asks for it.
  return build(config, key,
               Services{agent_llm_openai::process_environment,
                        [] { return agent_llm_claude_code::ClaudeCodeClient().available(); }});
}

std::string provider_id(const ProviderConfig& config) {
  return present(config.provider).value_or(std::string(kDefaultProvider));
}

bool takes_anthropic_key(const ProviderConfig& config) {
  const std::string id = provider_id(config);
  return id == "claude" || id == "anthropic";
}

std::expected<BuiltClient, std::string> build(const ProviderConfig& config,
                                              const std::optional<std::string>& key,
                                              const Services& services) {
  const std::string id = provider_id(config);
  const auto model = present(config.model);

  if (takes_anthropic_key(config)) {
    // Only an absent key is refused; an empty one is passed on as a key, unlike for the presets.
    // The stored config.key is not consulted.
    if (!key) {
      return std::unexpected(std::string("Claude needs an Anthropic API key"));
    }
    const std::string chosen = model.value_or(agent_core::agent::AgentConfig{}.model);
    agent_llm_anthropic::Settings settings;
    settings.key = *key;
    settings.model = chosen;
    settings.timeout = kAnthropicAttempt;
    settings.backoff_base = std::chrono::seconds(1);
    settings.backoff_max = std::chrono::seconds(60);
    settings.max_retries = 3;
    auto client = std::make_shared<agent_llm_anthropic::AnthropicClient>(
        std::move(settings),
        agent_llm_anthropic::http_client(kAnthropicConnect, kAnthropicAttempt));
    return BuiltClient{std::move(client), chosen};
  }

  if (id == "claude-code" || id == "subscription") {
    // Calling an empty std::function throws, so Services without a probe count as not installed.
    if (!services.claude_available || !services.claude_available()) {
      return std::unexpected(std::string("Claude Code is not installed on this computer"));
    }
    // The bridge gets the optional itself and so can tell that no model was chosen; "claude-code"
    // is then just the name reported to the run.
    auto client = std::make_shared<agent_llm_claude_code::ClaudeCodeClient>(
        std::string(agent_llm_claude_code::kProgram), model);
    return BuiltClient{std::move(client), model.value_or("claude-code")};
  }

  const auto preset = agent_llm_openai::provider(id);
  if (!preset) {
    return std::unexpected(fmt::format("unknown provider '{}' (known: {})", id,
                                       fmt::join(kKnownIds, ", ")));
  }
  // The handed key is the one resolved for this provider; a local server, which needs none and
  // is spoken to in clear text, never gets it.
  std::optional<std::string> preset_key = present(config.key);
  // A stored key wins over the one handed in. For grok with "key":"" stored and "host-key" handed
  // in, "host-key" is used; if both are empty, from_provider() gets no key and has the environment
  // to turn to.
  if (!preset_key && preset->needs_key) {
    preset_key = present(key);
  }
  auto http = support::http::Client::create(
      support::http::Limits{agent_llm_openai::kRequestLimit, agent_llm_openai::kRequestLimit});
  if (!http) {
    support::fatal("the HTTP client's TLS backend failed to initialise");
  }
  auto client = agent_llm_openai::OpenAiCompatClient::from_provider(
      *preset, model, std::move(preset_key), services.environment, std::move(*http));
  if (!client) {
    return std::unexpected(client.error().display_text());
  }
  // With no configured model the preset's default is filled in by the client, so the name is read
  // back from it, before the pointer is moved away.
  std::string chosen = (*client)->model();
  return BuiltClient{std::move(*client), std::move(chosen)};
}

}  // namespace agent_providers
