// The tray's "Settings..." command and the saving of what the settings window hands back:
// the form opens with the current settings and the API keys found in the secret store, and a
// submission is written to settings.json, then provider.json, then the secret store, each step
// only when the one before it succeeded, and ends in one notification. Key texts live only in
// self-wiping buffers. Runs on the UI thread; the secret store is called synchronously.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::logic::settings_command {

using settings::KeyText;
using settings::Provider;
using settings::Settings;
using settings::SettingsSubmission;

// A notification for the tray: a toast, or its notice when toasts are off.
struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// What the settings window opens with: the settings (their provider is the one to preselect)
// and the stored keys of the providers that take one.
struct FormValues {
  Settings settings;
  std::map<Provider, KeyText> keys;
};

// The settings window, as the command drives it.
class SettingsForm {
 public:
  virtual ~SettingsForm() = default;
  [[nodiscard]] virtual bool is_open() const = 0;
  // Opens the window with `values`, or brings the open one to the front and drops them.
  [[nodiscard]] virtual std::expected<void, std::string> show(FormValues values) = 0;
};

// The current settings with provider.json's provider when it names one, and every stored key
// that reads back as UTF-8 (a missing, unreadable or non-UTF-8 key is left out silently).
[[nodiscard]] FormValues form_values(const Settings& current, const std::filesystem::path& folder,
                                     keltopc_host_core::platform::SecretStore& secrets);

// Opens the form, reading the stored keys only when it is not open yet. The notification to
// show when the window could not be opened.
[[nodiscard]] std::optional<Notification> open_settings(
    SettingsForm& form, const Settings& current, const std::filesystem::path& folder,
    keltopc_host_core::platform::SecretStore& secrets);

// Saves a submission over `current` and returns what to tell the user. `current` becomes the
// new settings once settings.json and provider.json are written; a failure of either leaves
// it, provider.json (after settings.json failed) and the secret store alone. Key changes are
// applied one by one, every one tried; the submitted key texts are wiped before returning.
[[nodiscard]] Notification apply_submission(Settings& current, const std::filesystem::path& folder,
                                            keltopc_host_core::platform::SecretStore& secrets,
                                            SettingsSubmission&& submission);

}  // namespace keltopc_host::logic::settings_command
