#include "keltopc_host/logic/settings_command.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "support/utf8.hpp"

namespace keltopc_host::logic::settings_command {

namespace {

constexpr std::string_view kOpenFailed = "Could not open Settings";
constexpr std::string_view kSaveFailed = "Could not save settings";
constexpr std::string_view kProviderFailed = "Could not set the agent's provider";
constexpr std::string_view kKeyFailed = "Settings saved, but an API key was not";
constexpr std::string_view kSaved = "Settings saved";

Notification notification(std::string_view title, std::string body) {
  return {std::string(title), std::move(body)};
}

}  // namespace

FormValues form_values(const Settings& current, const std::filesystem::path& folder,
                       keltopc_host_core::platform::SecretStore& secrets) {
  FormValues values{current, {}};
  if (const auto active = settings::active_provider(folder)) {
    values.settings.provider = *active;
  }
  for (const Provider provider : settings::kProviders) {
    if (!settings::takes_key(provider)) {
      continue;
    }
    auto stored = secrets.get(settings::secret_key(provider));
    if (!stored || !stored->has_value()) {
      continue;
    }
    const support::ByteView bytes = (*stored)->span();
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (support::utf8::is_valid(text)) {
      values.keys.emplace(provider, KeyText(text));
    }
    // The store's buffer wipes itself here.
  }
  return values;
}

std::optional<Notification> open_settings(SettingsForm& form, const Settings& current,
                                          const std::filesystem::path& folder,
                                          keltopc_host_core::platform::SecretStore& secrets) {
  auto shown =
      form.is_open() ? form.show(FormValues{}) : form.show(form_values(current, folder, secrets));
  if (!shown) {
    return notification(kOpenFailed, std::move(shown.error()));
  }
  return std::nullopt;
}

Notification apply_submission(Settings& current, const std::filesystem::path& folder,
                              keltopc_host_core::platform::SecretStore& secrets,
                              SettingsSubmission&& submission) {
  // Whatever happens below, the typed keys are wiped when this local goes.
  const SettingsSubmission form = std::move(submission);
  submission.key_changes.clear();

  Settings next = current.with_form(form);
  if (auto saved = next.save(folder); !saved) {
    return notification(kSaveFailed, std::move(saved.error().text));
  }
  if (auto written = settings::write_provider(folder, next.provider); !written) {
    return notification(kProviderFailed, std::move(written.error().text));
  }

  std::vector<std::string> failures;
  for (const auto& [provider, change] : form.key_changes) {
    const std::string name = settings::secret_key(provider);
    auto result =
        change.is_set()
            ? secrets.put(name, support::ByteView(
                                    reinterpret_cast<const std::uint8_t*>(change.text().data()),
                                    change.text().size()))
            : secrets.delete_(name);
    if (!result) {
      failures.push_back(fmt::format("{}: {}", settings::label(provider), result.error().text()));
    }
  }

  std::string confirmation = settings::saved_message(current, next);
  current = std::move(next);
  if (!failures.empty()) {
    return notification(kKeyFailed, fmt::format("{}", fmt::join(failures, "; ")));
  }
  return notification(kSaved, std::move(confirmation));
}

}  // namespace keltopc_host::logic::settings_command
