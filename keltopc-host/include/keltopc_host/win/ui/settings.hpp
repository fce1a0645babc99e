// The "Kelto PC Settings" window: the agent's provider, that provider's API key (typed keys
// are remembered per provider while the window is open and wiped with it), a relay override
// and clipboard sharing. Save (or Enter) hands one submission to the callback and closes;
// Cancel, Escape and the close box close without one. A show() while it is open only brings
// it to the front. Belongs to the UI thread; the callback runs on it and should only queue work.
#pragma once

#include <windows.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host/logic/settings_command.hpp"

namespace keltopc_host::win::ui::settings {

using logic::settings::SettingsSubmission;

inline constexpr wchar_t kClassName[] = L"KeltoPCSettingsWindow";
inline constexpr int kProviderListId = 2001;
inline constexpr int kKeyFieldId = 2002;
inline constexpr int kRelayFieldId = 2003;
inline constexpr int kClipboardId = 2004;
inline constexpr int kSaveId = 2005;
inline constexpr int kCancelId = 2006;

struct Shared;

class SettingsWindow final : public logic::settings_command::SettingsForm {
 public:
  explicit SettingsWindow(std::function<void(SettingsSubmission)> submit);
  // Destroys the window, if any, without a submission.
  ~SettingsWindow() override;
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  [[nodiscard]] bool is_open() const override;
  // Opens the window with `values` (their settings' provider is preselected), or raises the
  // open one and wipes `values`.
  [[nodiscard]] std::expected<void, std::string> show(
      logic::settings_command::FormValues values) override;
  // Destroys the window, if any, without a submission.
  void close();
  // The window, or null; for IsDialogMessageW in the message loop.
  [[nodiscard]] HWND window() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The text of a control as UTF-8 in self-wiping memory; the UTF-16 copy is wiped too.
[[nodiscard]] logic::settings::KeyText read_secret_text(HWND control);

LRESULT CALLBACK wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace keltopc_host::win::ui::settings
