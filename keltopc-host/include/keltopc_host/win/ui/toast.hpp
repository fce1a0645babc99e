// Notifications as Windows toasts under the application id "Brackwel.KeltoPC". init() names
// the id in the user's registry and for the process and starts WinRT on the calling thread.
// notify() shows one toast; false means the caller puts the notification in the tray instead.
// The first WinRT failure is logged once and switches toasts off for the rest of the run; a
// user who turned notifications off is not a failure. Belongs to the thread that ran init().
#pragma once

#include <functional>
#include <string_view>

namespace keltopc_host::win::ui::toast {

class Toaster {
 public:
  using Log = std::function<void(std::string_view line)>;

  // `log` receives the one failure line (standard error when empty).
  explicit Toaster(Log log = {});

  // Registers the display name, sets the process's application id, initialises WinRT (single
  // threaded). Every failure is ignored.
  static void init();

  void set_enabled(bool enabled) { enabled_ = enabled; }
  [[nodiscard]] bool enabled() const { return enabled_; }

  // True when Windows accepted the toast.
  [[nodiscard]] bool notify(std::string_view title, std::string_view body);

 private:
  Log log_;
  bool enabled_ = false;
};

}  // namespace keltopc_host::win::ui::toast
