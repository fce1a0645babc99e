// The tray's own preferences (settings.json) and the agent's provider choice (provider.json)
// in the data folder: reading them leniently (a bad file or member falls back to its default,
// never an error), writing them whole through a temporary file and a rename, merging a
// submitted settings form, the API keys typed while the settings window is open (kept in
// memory that is wiped when released), and the message shown after saving. Used on the UI
// thread; provider.json writes take the process-wide provider-file lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"
#include "support/files.hpp"
#include "support/secret.hpp"

namespace keltopc_host::logic::settings {

enum class Provider : std::uint8_t { Claude = 0, ClaudeCode = 1, Grok = 2, Ollama = 3 };

inline constexpr std::array<Provider, 4> kProviders = {Provider::Claude, Provider::ClaudeCode,
                                                       Provider::Grok, Provider::Ollama};

// "claude", "claude-code", "grok", "ollama": the name in both files and in secret entries.
[[nodiscard]] std::string_view id(Provider provider);
// "Claude API", ... : the name in messages.
[[nodiscard]] std::string_view label(Provider provider);
[[nodiscard]] bool takes_key(Provider provider);
// The provider with exactly this id (case matters).
[[nodiscard]] std::optional<Provider> provider_from_id(std::string_view text);

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kSecretPrefix = "com.brackwel.sarvinmac.helper:";

// The secret-store entry of a provider's API key.
[[nodiscard]] std::string secret_key(Provider provider);

// A key text in memory that is overwritten with zeros when released, moved from or replaced.
// Move-only; copies only through clone().
class KeyText {
 public:
  KeyText() = default;
  explicit KeyText(std::string_view text);
  [[nodiscard]] std::string_view view() const;
  [[nodiscard]] KeyText clone() const { return KeyText(view()); }

 private:
  support::SecretBytes bytes_;
};

// A change to a provider's stored API key: store a new text, or remove the entry.
class KeyChange {
 public:
  [[nodiscard]] static KeyChange set(std::string_view text) { return KeyChange(KeyText(text)); }
  [[nodiscard]] static KeyChange clear() { return KeyChange(std::nullopt); }

  [[nodiscard]] bool is_set() const { return text_.has_value(); }
  // The text to store; empty for a removal.
  [[nodiscard]] std::string_view text() const { return text_ ? text_->view() : std::string_view(); }

 private:
  explicit KeyChange(std::optional<KeyText> text) : text_(std::move(text)) {}
  std::optional<KeyText> text_;
};

// What the settings window hands back on Save.
struct SettingsSubmission {
  std::string relay_override;  // as typed; may be empty
  bool clipboard_sharing = true;
  Provider provider = Provider::ClaudeCode;
  std::vector<std::pair<Provider, KeyChange>> key_changes;  // in provider order
};

struct Settings {
  std::optional<std::string> device_name;
  Provider provider = Provider::ClaudeCode;
  std::optional<std::string> relay_override;
  bool clipboard_sharing = true;
  bool cmd_maps_to_ctrl = true;

  // settings.json in `folder`, or the defaults for whatever is missing or unreadable. The owner
  // may edit the file by hand: one leading UTF-8 byte order mark is allowed, while a file saved
  // as UTF-16 reads as unreadable.
  [[nodiscard]] static Settings load(const std::filesystem::path& folder);
  // The same from the file's text (after the byte order mark).
  [[nodiscard]] static Settings parse(std::string_view text);
  // The file's text: the five keys in their fixed order, two-space indentation, no final
  // line end.
  [[nodiscard]] std::string to_text() const;
  // Creates the folder when missing and replaces settings.json with to_text().
  [[nodiscard]] std::expected<void, support::FileError> save(
      const std::filesystem::path& folder) const;
  // Device name and Command mapping kept from here; relay (trimmed, empty means none),
  // clipboard sharing and provider from the form.
  [[nodiscard]] Settings with_form(const SettingsSubmission& form) const;

  bool operator==(const Settings&) const = default;
};

// Reads one member of `object` into `field`, leaving it as it is when the member is missing
// or of another type. A text field takes a string, and null as absent.
void read_field(const nlohmann::json& object, std::string_view key,
                std::optional<std::string>& field);
void read_field(const nlohmann::json& object, std::string_view key, bool& field);

// The API keys while the settings window is open: those stored when it opened and those typed
// since. Every text is wiped when it is replaced or dropped.
class KeyDraft {
 public:
  KeyDraft() = default;
  explicit KeyDraft(std::map<Provider, KeyText> saved) : saved_(std::move(saved)) {}

  // What the key box shows: the edit, else the saved key, else nothing.
  [[nodiscard]] std::string_view text(Provider provider) const;
  // Remembers what was typed; providers without a key keep nothing.
  void record(Provider provider, std::string_view text);
  // For each edited provider, in provider order, the change against the saved key (trimmed on
  // both sides); none when they agree.
  [[nodiscard]] std::vector<std::pair<Provider, KeyChange>> changes() const;

 private:
  std::map<Provider, KeyText> saved_;
  std::map<Provider, KeyText> edits_;
};

// The confirmation after saving `after` over `before`.
[[nodiscard]] std::string saved_message(const Settings& before, const Settings& after);

[[nodiscard]] std::filesystem::path provider_json_path(const std::filesystem::path& folder);
// The provider that provider.json names, when it is an object naming one of the four ids. The
// file is read as settings.json is: a leading UTF-8 byte order mark is allowed.
[[nodiscard]] std::optional<Provider> active_provider(const std::filesystem::path& folder);
// The same from the file's text (after the byte order mark).
[[nodiscard]] std::optional<Provider> provider_in(std::string_view text);
// provider.json's new text when `provider` is chosen over `current` (the file's text, if
// any): its other members kept, "model" and "key" dropped unless it already named `provider`.
[[nodiscard]] std::string provider_text(std::optional<std::string_view> current,
                                        Provider provider);
// Rewrites provider.json with provider_text() under the provider-file lock, creating the
// folder when missing. A byte order mark is read past and never written.
[[nodiscard]] std::expected<void, support::FileError> write_provider(
    const std::filesystem::path& folder, Provider provider);

// Replaces the file at `path` through a temporary file of the same name with the extension
// "tmp" in place of its own ("settings.json" through "settings.tmp").
[[nodiscard]] std::expected<void, support::FileError> write_atomically(
    const std::filesystem::path& path, support::ByteView bytes);

}  // namespace keltopc_host::logic::settings
