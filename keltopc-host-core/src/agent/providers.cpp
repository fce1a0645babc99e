#include "keltopc_host_core/agent/providers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent_llm_claude_code/claude_code.hpp"
#include "keltopc_host_core/provider_file.hpp"
#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"
#include "support/timeout.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::providers {

namespace {

namespace asio = boost::asio;

// Every Anthropic API key begins with these seven characters.
constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";

// The file as a JSON object; nothing when it is missing, unreadable, not UTF-8, not JSON or not
// an object. The owner may write it by hand: a leading UTF-8 byte order mark is allowed.
std::optional<nlohmann::json> read_object(const std::filesystem::path& path) {
  const auto text = support::read_hand_edited(path);
  if (!text) {
    return std::nullopt;
  }
  auto parsed = support::parse_strict(*text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The variable's value as a key when it is set, valid UTF-8 and passes `accept`; the copy read
// from the environment is wiped either way.
template <typename Accept>
std::optional<support::SecretBytes> key_from_environment(const Environment& environment,
                                                         std::string_view name, Accept accept) {
  if (!environment) {
    return std::nullopt;
  }
  auto value = environment(name);
  if (!value) {
    return std::nullopt;
  }
  std::optional<support::SecretBytes> key;
  if (!value->empty() && support::utf8::is_valid(*value) && accept(std::string_view(*value))) {
    key.emplace(support::as_bytes(*value));
  }
  support::secure_zero({reinterpret_cast<std::uint8_t*>(value->data()), value->size()});
  return key;
}

bool is_anthropic(std::string_view id) { return id == "claude" || id == "anthropic"; }

}  // namespace

Machine Machine::real() {
  Machine machine;
  machine.environment = [](std::string_view name) {
    return support::environment_variable(std::string(name).c_str());
  };
  return machine;
}

ProviderStore::ProviderStore(const std::filesystem::path& data_dir,
                             std::shared_ptr<platform::SecretStore> secrets, Machine machine)
    : path_(data_dir / provider_file::kFileName),
      secrets_(std::move(secrets)),
      machine_(std::move(machine)) {}

std::string ProviderStore::active_id() const {
  auto object = read_object(path_);
  if (object) {
    if (auto it = object->find("provider"); it != object->end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::string(kDefaultProvider);
}

std::optional<std::string> ProviderStore::active_model() const {
  auto object = read_object(path_);
  if (object) {
    if (auto it = object->find("model"); it != object->end() && it->is_string()) {
      auto model = it->get<std::string>();
      if (!model.empty()) {
        return model;
      }
    }
  }
  return std::nullopt;
}

void ProviderStore::set_active(std::string_view provider, std::string_view model) const {
  nlohmann::json object = nlohmann::json::object();  // members in name order
  object["provider"] = std::string(provider);
  if (!model.empty()) {
    object["model"] = std::string(model);
  }
  const std::string text = support::to_pretty(object);
  // The tray's settings write the same file through the same temporary name.
  std::lock_guard lock(provider_file::write_lock());
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  (void)support::write_atomically(path_, support::as_bytes(text), provider_file::kTempName);
}

std::optional<support::SecretBytes> ProviderStore::load_api_key(
    std::string_view provider_id) const {
  if (provider_id == "grok") {
    if (auto key = key_from_environment(machine_.environment, "XAI_API_KEY",
                                        [](std::string_view) { return true; })) {
      return key;
    }
  } else if (is_anthropic(provider_id)) {
    if (auto key = key_from_environment(
            machine_.environment, "ANTHROPIC_API_KEY",
            [](std::string_view value) { return value.starts_with(kAnthropicKeyPrefix); })) {
      return key;
    }
  }
  if (!secrets_) {
    return std::nullopt;
  }
  std::string name(kSecretPrefix);
  name += provider_id;
  auto stored = secrets_->get(name);
  if (!stored || !*stored) {
    return std::nullopt;  // a failing store reads as no key
  }
  // SecretBytes wipes the store's copy when it goes.
  const support::SecretBytes& bytes = **stored;
  if (!support::utf8::is_valid(support::as_text(bytes.span()))) {
    return std::nullopt;
  }
  return bytes.clone();
}

std::optional<support::SecretBytes> ProviderStore::resolved_key_for_active_provider() const {
  const std::string id = active_id();
  auto key = load_api_key(id);
  if (key || is_anthropic(id)) {
    return key;
  }
  return support::SecretBytes();
}

boost::asio::awaitable<bool> claude_code_on_path(std::string program) {
  support::process::Command command;
  command.program = std::move(program);
  command.args = {"--version"};
  auto started = support::process::Child::start(co_await asio::this_coro::executor, command);
  if (!started) {
    co_return false;
  }
  auto child = std::move(*started);
  child->close_stdin();
  try {
    const auto status = co_await child->wait();
    co_return status.success();
  } catch (const boost::system::system_error&) {
    child->kill();  // the wait was given up: end the program and reap it now
    throw;
  }
}

boost::asio::awaitable<bool> ollama_running(std::uint16_t port, std::chrono::milliseconds limit) {
  auto connect = [](std::uint16_t port) -> asio::awaitable<bool> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [error] = co_await socket.async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
        asio::as_tuple(asio::use_awaitable));
    co_return !error;
  };
  auto attempt = connect(port);
  auto connected =
      co_await support::run_with_timeout(limit, "ollama probe", std::move(attempt));
  co_return connected.value_or(false);
}

boost::asio::awaitable<std::string> ProviderStore::available_json() const {
  bool claude_code = false;
  std::optional<std::string> program = machine_.claude_program;
  if (!program) {
    if (auto found = agent_llm_claude_code::find_claude()) {
      program = found->string();
    }
  }
  if (program) {
    auto probe = claude_code_on_path(*program);
    auto result = co_await support::with_timeout(machine_.probe_limit, std::move(probe));
    claude_code = result.value_or(false);
  }
  const bool anthropic_key = load_api_key("claude").has_value();
  const bool ollama = co_await ollama_running(machine_.ollama_port, machine_.probe_limit);

  auto entry = [](std::string_view id, std::string_view name, std::string_view detail,
                  bool available, bool needs_key) {
    nlohmann::ordered_json object;
    object["id"] = id;
    object["name"] = name;
    object["detail"] = detail;
    object["available"] = available;
    object["needsKey"] = needs_key;
    return object;
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(entry("claude-code", "Claude subscription",
                       claude_code ? "Uses Claude Code on this PC \u2014 no API key"
                                   : "Claude Code isn\u2019t installed on this PC",
                       claude_code, false));
  list.push_back(entry("claude", "Claude API",
                       anthropic_key ? "Fastest \u2014 native tool use"
                                     : "No API key found on this PC",
                       anthropic_key, true));
  list.push_back(entry("grok", "Grok 4.5", "xAI \u2014 needs XAI_API_KEY", true, true));
  list.push_back(entry("ollama", "Local model",
                       ollama ? "Ollama is running on this PC" : "Start Ollama with a vision model",
                       ollama, false));
  co_return support::to_compact(list);
}

}  // namespace keltopc_host_core::agent::providers
