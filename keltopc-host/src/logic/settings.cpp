#include "keltopc_host/logic/settings.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "keltopc_host_core/provider_file.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace keltopc_host::logic::settings {

namespace {

namespace provider_file = keltopc_host_core::provider_file;

struct ProviderFacts {
  std::string_view id;
  std::string_view label;
  bool takes_key;
};

constexpr std::array<ProviderFacts, 4> kFacts = {{
    {"claude", "Claude API", true},
    {"claude-code", "Claude Code (subscription, no key)", false},
    {"grok", "Grok", true},
    {"ollama", "Ollama (local)", false},
}};

const ProviderFacts& facts(Provider provider) {
  return kFacts.at(static_cast<std::size_t>(provider));
}

std::string_view as_text(support::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

support::ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::expected<void, support::FileError> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(support::FileError{support::FileError::Kind::Io, error.message()});
  }
  return {};
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view id(Provider provider) { return facts(provider).id; }
std::string_view label(Provider provider) { return facts(provider).label; }
bool takes_key(Provider provider) { return facts(provider).takes_key; }

std::optional<Provider> provider_from_id(std::string_view text) {
  for (Provider provider : kProviders) {
    if (id(provider) == text) {
      return provider;
    }
  }
  return std::nullopt;
}

std::string secret_key(Provider provider) {
  return fmt::format("{}{}", kSecretPrefix, id(provider));
}

KeyText::KeyText(std::string_view text) : bytes_(as_bytes(text)) {}

std::string_view KeyText::view() const { return as_text(bytes_.span()); }

// --- settings.json ---------------------------------------------------------------------------

void read_field(const nlohmann::json& object, std::string_view key,
                std::optional<std::string>& field) {
  const auto member = object.find(key);
  if (member == object.end()) {
    return;
  }
  if (member->is_null()) {
    field.reset();
  } else if (member->is_string()) {
    field = member->get_ref<const std::string&>();
  }
}

void read_field(const nlohmann::json& object, std::string_view key, bool& field) {
  const auto member = object.find(key);
  if (member != object.end() && member->is_boolean()) {
    field = member->get<bool>();
  }
}

namespace {

// The text of the file `file` in `folder`, which the owner may have written by hand; none when
// it cannot be read. One saved in UTF-16 or UTF-32 is passed over like any unreadable file, but
// with a line that names its encoding and what is used instead: the owner could not tell
// otherwise why their edits have no effect.
std::optional<std::string> owner_text(const std::filesystem::path& path, std::string_view file,
                                      std::string_view instead) {
  auto text = support::read_hand_edited(path);
  if (!text) {
    if (text.error().kind == support::HandEditedError::Kind::NotText) {
      fmt::print(stderr, "keltopc-host: {}: {} ({})\n", file, text.error().text, instead);
      std::fflush(stderr);
    }
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

Settings Settings::load(const std::filesystem::path& folder) {
  const auto text = owner_text(folder / std::string_view(kSettingsFile), kSettingsFile,
                               "the default settings are used");
  return text ? parse(*text) : Settings{};
}

Settings Settings::parse(std::string_view text) {
  Settings settings;
  auto value = support::parse_strict(text);
  if (!value || !value->is_object()) {
    return settings;
  }
  read_field(*value, "deviceName", settings.device_name);
  read_field(*value, "relayOverride", settings.relay_override);
  read_field(*value, "clipboardSharing", settings.clipboard_sharing);
  read_field(*value, "cmdMapsToCtrl", settings.cmd_maps_to_ctrl);
  const auto provider = value->find("provider");
  if (provider != value->end() && provider->is_string()) {
    settings.provider =
        provider_from_id(provider->get_ref<const std::string&>()).value_or(settings.provider);
  }
  return settings;
}

std::string Settings::to_text() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["deviceName"] = text_or_null(device_name);
  object["provider"] = std::string(id(provider));
  object["relayOverride"] = text_or_null(relay_override);
  object["clipboardSharing"] = clipboard_sharing;
  object["cmdMapsToCtrl"] = cmd_maps_to_ctrl;
  return support::to_pretty(object);
}

std::expected<void, support::FileError> Settings::save(const std::filesystem::path& folder) const {
  if (auto created = create_folder(folder); !created) {
    return created;
  }
  const std::string text = to_text();
  return write_atomically(folder / std::string_view(kSettingsFile), as_bytes(text));
}

Settings Settings::with_form(const SettingsSubmission& form) const {
  Settings merged = *this;
  const std::string_view relay = support::utf8::trim_white_space(form.relay_override);
  merged.relay_override =
      relay.empty() ? std::nullopt : std::optional<std::string>(std::string(relay));
  merged.clipboard_sharing = form.clipboard_sharing;
  merged.provider = form.provider;
  return merged;
}

// --- API keys --------------------------------------------------------------------------------

std::string_view KeyDraft::text(Provider provider) const {
  if (auto edit = edits_.find(provider); edit != edits_.end()) {
    return edit->second.view();
  }
  if (auto saved = saved_.find(provider); saved != saved_.end()) {
    return saved->second.view();
  }
  return {};
}

void KeyDraft::record(Provider provider, std::string_view text) {
  if (!takes_key(provider)) {
    return;
  }
  // Assigning over the earlier edit wipes it.
  edits_.insert_or_assign(provider, KeyText(text));
}

std::vector<std::pair<Provider, KeyChange>> KeyDraft::changes() const {
  std::vector<std::pair<Provider, KeyChange>> changes;
  for (const auto& [provider, edit] : edits_) {  // the map's order is the provider order
    const std::string_view typed = support::utf8::trim_white_space(edit.view());
    const auto saved = saved_.find(provider);
    if (saved != saved_.end()) {
      if (support::utf8::trim_white_space(saved->second.view()) == typed) {
        continue;
      }
    } else if (typed.empty()) {
      continue;
    }
    changes.emplace_back(provider, typed.empty() ? KeyChange::clear() : KeyChange::set(typed));
  }
  return changes;
}

std::string saved_message(const Settings& before, const Settings& after) {
  std::vector<std::string_view> restart;
  if (before.relay_override != after.relay_override) {
    restart.emplace_back("the relay");
  }
  if (before.clipboard_sharing != after.clipboard_sharing) {
    restart.emplace_back("clipboard sharing");
  }
  std::vector<std::string> sentences;
  if (before.provider != after.provider) {
    sentences.push_back(fmt::format("{} is used from the next task.", label(after.provider)));
  }
  if (!restart.empty()) {
    sentences.push_back(fmt::format("Quit and reopen Kelto PC to apply the change to {}.",
                                    fmt::join(restart, " and ")));
  }
  if (sentences.empty()) {
    return "Your changes are saved.";
  }
  return fmt::format("{}", fmt::join(sentences, " "));
}

// --- provider.json ---------------------------------------------------------------------------

std::filesystem::path provider_json_path(const std::filesystem::path& folder) {
  return folder / provider_file::kFileName;
}

std::optional<Provider> provider_in(std::string_view text) {
  auto value = support::parse_strict(text);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto member = value->find("provider");
  if (member == value->end() || !member->is_string()) {
    return std::nullopt;
  }
  return provider_from_id(member->get_ref<const std::string&>());
}

std::optional<Provider> active_provider(const std::filesystem::path& folder) {
  const auto text = owner_text(provider_json_path(folder), "provider.json",
                               "the provider in settings.json is used");
  return text ? provider_in(*text) : std::nullopt;
}

std::string provider_text(std::optional<std::string_view> current, Provider provider) {
  nlohmann::json object = nlohmann::json::object();
  if (current) {
    if (auto value = support::parse_strict(*current); value && value->is_object()) {
      object = std::move(*value);
    }
  }
  const auto named = object.find("provider");
  const bool same = named != object.end() && named->is_string() &&
                    named->get_ref<const std::string&>() == id(provider);
  if (!same) {
    // A model and key chosen for another provider do not carry over.
    object.erase("model");
    object.erase("key");
  }
  object["provider"] = std::string(id(provider));
  return support::to_pretty(object);
}

std::expected<void, support::FileError> write_provider(const std::filesystem::path& folder,
                                                       Provider provider) {
  if (auto created = create_folder(folder); !created) {
    return created;
  }
  const std::filesystem::path path = provider_json_path(folder);
  std::lock_guard lock(provider_file::write_lock());
  // Members the owner typed into a file saved with a byte order mark are kept; the file is
  // written back without the mark.
  const auto current = support::read_hand_edited(path);
  std::optional<std::string_view> current_text;
  if (current) {
    current_text = *current;
  }
  const std::string text = provider_text(current_text, provider);
  return write_atomically(path, as_bytes(text));
}

std::expected<void, support::FileError> write_atomically(const std::filesystem::path& path,
                                                         support::ByteView bytes) {
  const std::string temp = support::path_to_utf8(path.filename().replace_extension("tmp"));
  return support::write_atomically(path, bytes, temp);
}

}  // namespace keltopc_host::logic::settings
