#include "keltopc_host/win/native_windows.hpp"

#include <utility>

#include "keltopc_host/logic/settings_command.hpp"
#include "keltopc_host/win/secrets.hpp"
#include "keltopc_host/win/ui/pairing.hpp"
#include "keltopc_host/win/ui/settings.hpp"
#include "keltopc_host/win/ui/toast.hpp"

namespace keltopc_host::win::app {

namespace {

namespace sc = logic::settings_command;

// The pairing window, the settings window and toasts. Settings open and save through the
// settings command over the user's credential store.
class NativeWindowSet final : public Windows {
 public:
  explicit NativeWindowSet(WindowCallbacks callbacks)
      : pairing_(std::move(callbacks.copy_link), std::move(callbacks.pairing_cancelled)),
        settings_(std::move(callbacks.settings_submitted)) {
    ui::toast::Toaster::init();
    toaster_.set_enabled(true);
  }

  bool toast(std::string_view title, std::string_view body) override {
    return toaster_.notify(title, body);
  }
  std::expected<void, std::string> show_pairing(
      const keltopc_host_core::platform::PairingView& view) override {
    return pairing_.show(view);
  }
  void close_pairing() override { pairing_.close_without_cancel(); }
  [[nodiscard]] bool pairing_open() const override { return pairing_.window() != nullptr; }
  void open_settings(logic::tray_app::TrayController& tray) override {
    if (auto failed = sc::open_settings(settings_, tray.settings(), tray.data_dir(), secrets_)) {
      tray.notify(failed->title, failed->body);
    }
  }
  void settings_submitted(logic::tray_app::TrayController& tray,
                          logic::settings::SettingsSubmission submission) override {
    const sc::Notification told =
        sc::apply_submission(tray.settings(), tray.data_dir(), secrets_, std::move(submission));
    tray.notify(told.title, told.body);
  }
  void close_settings() override { settings_.close(); }
  bool dialog_message(MSG& message) override {
    for (HWND window : {pairing_.window(), settings_.window()}) {
      if (window != nullptr && ::IsDialogMessageW(window, &message)) {
        return true;
      }
    }
    return false;
  }

 private:
  ui::pairing::PairingWindow pairing_;
  ui::settings::SettingsWindow settings_;
  ui::toast::Toaster toaster_;
  secrets::WinSecrets secrets_{false};
};

}  // namespace

std::unique_ptr<Windows> make_windows(WindowCallbacks callbacks) {
  return std::make_unique<NativeWindowSet>(std::move(callbacks));
}

}  // namespace keltopc_host::win::app
