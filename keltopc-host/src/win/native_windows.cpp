#include "keltopc_host/win/native_windows.hpp"

namespace keltopc_host::win::app {

namespace {

// No pairing or settings window and no toast: every notification lands in the tray's notice,
// and an open pairing stays reachable through the menu's "Copy Link for a Browser".
class TrayOnlyWindows final : public Windows {
 public:
  bool toast(std::string_view /*title*/, std::string_view /*body*/) override { return false; }
  std::expected<void, std::string> show_pairing(
      const keltopc_host_core::platform::PairingView& /*view*/) override {
    return {};
  }
  void close_pairing() override {}
  [[nodiscard]] bool pairing_open() const override { return false; }
  void open_settings(logic::tray_app::TrayController& /*tray*/) override {}
  void settings_submitted(logic::tray_app::TrayController& /*tray*/,
                          logic::settings::SettingsSubmission /*submission*/) override {}
  void close_settings() override {}
  bool dialog_message(MSG& /*message*/) override { return false; }
};

}  // namespace

std::unique_ptr<Windows> make_windows(WindowCallbacks /*callbacks*/) {
  return std::make_unique<TrayOnlyWindows>();
}

}  // namespace keltopc_host::win::app
