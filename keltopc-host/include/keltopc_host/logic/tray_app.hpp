// The tray application's main-thread side without the operating system: the `UiEvent`s that
// host callbacks, tasks and windows send to the main thread, the channel and bridge that carry
// them, and `TrayController`, which handles each event and menu command and keeps the tray in
// step with the host. The menu and icon, the native windows, the clipboard, the Run key and the
// clock are reached through ports, so the same code runs in the executable and in tests.
// `UiSender` and `UiBridge` are safe from any thread; `TrayController` belongs to the UI thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "keltopc_host/logic/clipboard.hpp"
#include "keltopc_host/logic/settings.hpp"
#include "keltopc_host/logic/startup.hpp"
#include "keltopc_host/logic/status.hpp"
#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::logic::tray_app {

using keltopc_host_core::host::Host;
using keltopc_host_core::platform::HostState;
using keltopc_host_core::platform::PairingView;

// --- Events ----------------------------------------------------------------------------------

namespace ui_event {

// The host start's outcome: the running host, or "the host did not start: ...".
struct HostStarted {
  std::expected<Host, std::string> outcome;
};
// A pairing window opened or changed (with its view) or ended (without).
struct PairingChanged {
  std::optional<PairingView> view;
};
struct Notify {
  std::string title;
  std::string body;
};
struct StateChanged {
  HostState state;
};
// The pairing window's "Copy link".
struct CopyLink {
  std::string link;
};
// The pairing window's "Cancel".
struct PairingCancelled {};
struct SettingsSubmitted {
  settings::SettingsSubmission submission;
};
// A revocation ended: whether a record was revoked now, or the host error's text.
struct RevokeDone {
  std::string name;
  std::expected<bool, std::string> outcome;
};

}  // namespace ui_event

using UiEvent = std::variant<ui_event::HostStarted, ui_event::PairingChanged, ui_event::Notify,
                             ui_event::StateChanged, ui_event::CopyLink,
                             ui_event::PairingCancelled, ui_event::SettingsSubmitted,
                             ui_event::RevokeDone>;

// The unbounded many-producer queue to the main thread. Once closed, sends are dropped.
class UiChannel {
 public:
  // False when the receiving side has gone.
  bool send(UiEvent event);
  [[nodiscard]] std::optional<UiEvent> try_receive();
  void close();

 private:
  std::mutex mutex_;
  std::deque<UiEvent> queue_;
  bool closed_ = false;
};

// A sending end: queues an event, then wakes the main thread. Failures of either are ignored.
class UiSender {
 public:
  UiSender(std::shared_ptr<UiChannel> channel, std::function<void()> wake)
      : channel_(std::move(channel)), wake_(std::move(wake)) {}

  void send(UiEvent event) const;

 private:
  std::shared_ptr<UiChannel> channel_;
  std::function<void()> wake_;
};

// The host core's user interface: every callback becomes one event for the main thread.
class UiBridge final : public keltopc_host_core::platform::HostUi {
 public:
  explicit UiBridge(UiSender sender) : sender_(std::move(sender)) {}

  void pairing_changed(std::optional<PairingView> view) override;
  void notify(std::string title, std::string body) override;
  void state_changed(HostState state) override;

 private:
  UiSender sender_;
};

// --- Ports -----------------------------------------------------------------------------------

class TrayController;

// The native windows and notifications the tray opens. The executable's own set shows no
// pairing or settings window and no toast: notifications then land in the tray's notice, and
// the pairing link stays reachable through "Copy Link for a Browser".
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;

  // True when the notification was shown as a toast.
  [[nodiscard]] virtual bool toast(std::string_view title, std::string_view body) = 0;
  // Shows or refreshes the pairing window; the error is the text to show.
  [[nodiscard]] virtual std::expected<void, std::string> show_pairing(const PairingView& view) = 0;
  // Destroys an open pairing window without reporting a cancellation.
  virtual void close_pairing() = 0;
  [[nodiscard]] virtual bool pairing_open() const = 0;
  // The "Settings..." command: opens the settings window from the tray's current settings.
  virtual void open_settings(TrayController& tray) = 0;
  // Applies what the settings window sent back.
  virtual void settings_submitted(TrayController& tray,
                                  settings::SettingsSubmission submission) = 0;
  virtual void close_settings() = 0;
};

// Writes or removes the Run value; the error is the text to show.
using LaunchAtLogin = std::function<std::expected<void, std::string>(bool enabled)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the controller is built from. The references must outlive it.
struct TrayPorts {
  status::TrayPort& tray;
  NativeWindows& windows;
  clipboard::ClipboardPort& clipboard;
  clipboard::Window owner = 0;  // the message window, owner of the tray's clipboard writes
  keltopc_host_core::platform::HostInfo& host_info;
  LaunchAtLogin launch_at_login;
  Clock clock;
  boost::asio::any_io_executor runtime;  // where revocations run
  UiSender sender;                      // how they report back
  startup::PairingLinkMarker& link_marker;
};

// --- Controller ------------------------------------------------------------------------------

// What "Pair New Device..." or the pairing window asked for before the host was there.
enum class PendingPairing : std::uint8_t { None, Requested, Cancelled };

inline constexpr std::string_view kNeedsAttentionTitle = "Kelto PC needs attention";
// A host error within this long of a pairing window opening or closing is pairing-related.
inline constexpr std::chrono::seconds kPairingGrace{5};

class TrayController {
 public:
  TrayController(TrayPorts ports, settings::Settings settings, std::filesystem::path data_dir,
                 bool launch_at_login);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Before the loop's first wait: the host's state when there is one, then the tray.
  void begin();
  void handle(UiEvent event);
  // A chosen menu item's id; unknown ids are ignored.
  void menu_command(std::string_view id);

  // Shows a notification as a toast, else as the tray's notice.
  void notify(std::string_view title, std::string_view body);
  void refresh_tray();
  // Takes the host's state as the snapshot (when there is a host), then refreshes the tray.
  void refresh_state();
  void start_pairing();
  void copy_link(std::string_view link);
  void revoke_peer(std::string_view id_text);

  [[nodiscard]] bool quit_requested() const { return quit_; }
  [[nodiscard]] std::optional<std::string> take_fatal() { return std::exchange(fatal_, {}); }
  [[nodiscard]] const std::optional<Host>& host() const { return host_; }
  [[nodiscard]] const HostState& snapshot() const { return snapshot_; }
  [[nodiscard]] const status::ErrorTracker& tracker() const { return tracker_; }
  [[nodiscard]] const std::optional<std::string>& notice() const { return notice_; }
  [[nodiscard]] bool launch_at_login() const { return launch_at_login_; }
  [[nodiscard]] PendingPairing pending_pairing() const { return pending_; }
  [[nodiscard]] settings::Settings& settings() { return settings_; }
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  void on(ui_event::HostStarted event);
  void on(ui_event::PairingChanged event);
  void on(ui_event::Notify event);
  void on(ui_event::StateChanged event);
  void on(ui_event::CopyLink event);
  void on(ui_event::PairingCancelled event);
  void on(ui_event::SettingsSubmitted event);
  void on(ui_event::RevokeDone event);
  // A host error seen now arose around a pairing attempt.
  [[nodiscard]] bool pairing_related(const HostState& state) const;
  void toggle_launch_at_login();

  TrayPorts ports_;
  settings::Settings settings_;
  std::filesystem::path data_dir_;
  std::optional<Host> host_;
  HostState snapshot_;
  status::ErrorTracker tracker_;
  std::optional<std::string> notice_;
  std::optional<status::TrayView> view_;
  std::optional<std::chrono::steady_clock::time_point> last_pairing_change_;
  bool launch_at_login_;
  bool quit_ = false;
  std::optional<std::string> fatal_;
  PendingPairing pending_ = PendingPairing::None;
};

}  // namespace keltopc_host::logic::tray_app
