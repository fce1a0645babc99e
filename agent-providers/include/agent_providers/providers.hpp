// The provider registry: the agent's provider choice (provider.json in the agent home) turned
// into a ready model client for one run: the Anthropic Messages client, the Claude Code bridge
// or an OpenAI-compatible preset. Reading the file never fails: a missing or malformed file is
// an empty choice, which selects "claude". A stored key is used but never written to a
// message. Pure apart from reading the file and probing for the Claude Code program; safe from
// any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent_core/llm.hpp"
#include "agent_llm_openai/openai.hpp"

namespace agent_providers {

inline constexpr std::string_view kConfigFile = "provider.json";

struct ProviderConfig {
  std::optional<std::string> provider;  // absent or empty: "claude"
  std::optional<std::string> model;     // absent or empty: the provider's default
  std::optional<std::string> key;       // the API key for a preset; absent or empty: none

  // provider.json in the parent folder of `store_dir` (the run's task folder).
  [[nodiscard]] static ProviderConfig load(const std::filesystem::path& store_dir);
  // The file's content: an object whose "provider", "model" and "key" are strings or null.
  [[nodiscard]] static std::optional<ProviderConfig> parse(std::string_view text);

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

// "claude-code", "claude", then the presets' ids in their order.
[[nodiscard]] std::span<const std::string_view> known_ids();

// The provider an absent or empty choice selects.
inline constexpr std::string_view kDefaultProvider = "claude";
// The provider id build() goes by: the configured one, or kDefaultProvider.
[[nodiscard]] std::string provider_id(const ProviderConfig& config);
// Whether build() makes the Anthropic client ("claude" or its alias "anthropic"), the one
// client an Anthropic API key is for.
[[nodiscard]] bool takes_anthropic_key(const ProviderConfig& config);

struct BuiltClient {
  std::shared_ptr<agent_core::llm::LlmClient> client;
  std::string model;  // the model the run will use
};

// What build() asks of the machine; tests give their own.
struct Services {
  agent_llm_openai::Environment environment = agent_llm_openai::process_environment;
  // Whether the Claude Code program can be started.
  std::function<bool()> claude_available;
};

// The client for `config`. `key` is the API key the host resolved for the configured provider;
// for a preset that needs a key it stands in when the configuration has no key of its own, and
// a preset that needs none never gets it. The error is a text for the run's provider failure.
[[nodiscard]] std::expected<BuiltClient, std::string> build(const ProviderConfig& config,
                                                            const std::optional<std::string>& key);
[[nodiscard]] std::expected<BuiltClient, std::string> build(const ProviderConfig& config,
                                                            const std::optional<std::string>& key,
                                                            const Services& services);

}  // namespace agent_providers
