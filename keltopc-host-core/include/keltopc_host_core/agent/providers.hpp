// The host's view of the agent's provider choice: provider.json in the agent data folder (read
// anew by every call, rewritten whole through provider.tmp under the process's one lock for
// that file), the API key of a provider (environment first, then the secret store; carried in
// SecretBytes and never logged), and the provider list for the phone's picker with its probes
// for the Claude Code program and a local Ollama server, each limited to 500 ms. No operation
// reports an error. Safe from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keltopc_host_core/platform.hpp"
#include "support/secret.hpp"

namespace keltopc_host_core::agent::providers {

// The secret-store name of a provider's key is this prefix and the provider id.
inline constexpr std::string_view kSecretPrefix = "com.brackwel.sarvinmac.helper:";
inline constexpr std::string_view kDefaultProvider = "claude";
inline constexpr std::uint16_t kOllamaPort = 11434;
inline constexpr std::chrono::milliseconds kProbeLimit{500};

// A variable of the process environment by name, as raw bytes; nothing when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// What the store asks of the machine; tests give their own.
struct Machine {
  Environment environment;
  // The Claude Code program to probe; none: the bridge's own lookup along PATH.
  std::optional<std::string> claude_program;
  std::uint16_t ollama_port = kOllamaPort;
  std::chrono::milliseconds probe_limit = kProbeLimit;

  // The process environment, the bridge's program, port 11434, 500 ms.
  [[nodiscard]] static Machine real();
};

class ProviderStore {
 public:
  ProviderStore(const std::filesystem::path& data_dir,
                std::shared_ptr<platform::SecretStore> secrets, Machine machine = Machine::real());

  // The chosen provider id; "claude" when the file or its "provider" cannot be read.
  [[nodiscard]] std::string active_id() const;
  // The chosen model when it is a non-empty text.
  [[nodiscard]] std::optional<std::string> active_model() const;
  // Rewrites the file with only the provider and, when not empty, the model.
  void set_active(std::string_view provider, std::string_view model) const;
  // The key for `provider_id`: XAI_API_KEY for "grok", ANTHROPIC_API_KEY (only a value with
  // the Anthropic key prefix) for "claude" and "anthropic", then the secret store.
  [[nodiscard]] std::optional<support::SecretBytes> load_api_key(
      std::string_view provider_id) const;
  // The active provider's key; for ids other than the two Anthropic ones an empty key instead
  // of none.
  [[nodiscard]] std::optional<support::SecretBytes> resolved_key_for_active_provider() const;
  // The four entries of the provider picker as compact JSON, probed now.
  [[nodiscard]] boost::asio::awaitable<std::string> available_json() const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<platform::SecretStore> secrets_;
  Machine machine_;
};

// True when `program --version` starts and exits with 0. The caller bounds the wait; a wait
// given up ends the program and reaps it.
[[nodiscard]] boost::asio::awaitable<bool> claude_code_on_path(std::string program);

// True when a TCP connection to 127.0.0.1:`port` is accepted within `limit` (then closed).
[[nodiscard]] boost::asio::awaitable<bool> ollama_running(std::uint16_t port,
                                                          std::chrono::milliseconds limit);

}  // namespace keltopc_host_core::agent::providers
