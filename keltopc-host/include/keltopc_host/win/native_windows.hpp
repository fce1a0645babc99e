// The tray application's own windows and notifications: the pairing window, the settings
// window and toasts, created on the UI thread and reached only from it. The tray asks for them
// through `Windows`; each window reports what the user did through the callbacks it was made
// with, which only queue an event for the message loop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host/logic/tray_app.hpp"

namespace keltopc_host::win::app {

class Windows : public logic::tray_app::NativeWindows {
 public:
  // Lets an open window handle a keyboard message the way a dialog does; true when it did, and
  // the message is then neither translated nor dispatched.
  [[nodiscard]] virtual bool dialog_message(MSG& message) = 0;
};

// What the windows report, each from the UI thread.
struct WindowCallbacks {
  std::function<void(std::string link)> copy_link;
  std::function<void()> pairing_cancelled;
  std::function<void(logic::settings::SettingsSubmission submission)> settings_submitted;
};

// The windows of this build, none of them open yet. Also sets toasts up for the process.
[[nodiscard]] std::unique_ptr<Windows> make_windows(WindowCallbacks callbacks);

}  // namespace keltopc_host::win::app
