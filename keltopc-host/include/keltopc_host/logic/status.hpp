// What the notification area shows of the host: the status line, tooltip and icon colour, the
// "Paired devices" rows and the menu's enabled and checked states; the permission list the
// phone shows; and the tracker that decides which host errors deserve a "needs attention"
// notice and remembers those the user dismissed. Texts are UTF-8. A refresh is split in two:
// compute_view() is pure, apply_view() turns the difference to the last view into calls on a
// TrayPort, so an unchanged state makes no call at all. Everything but the tray port is pure;
// the tracker and the port belong to the UI thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltopc_host_core/peers.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::logic::status {

using keltopc_host_core::platform::HostState;
using keltopc_host_core::platform::PermissionStatus;

// "Starting…", with the single character U+2026.
inline constexpr std::string_view kStarting = "Starting\u2026";
inline constexpr std::string_view kNoPairedDevices = "No paired devices";
inline constexpr std::string_view kRevokePrefix = "revoke:";
// A menu item shows this many UTF-16 units before it is cut; a tooltip holds 127 and its end.
inline constexpr std::size_t kMenuLabelUnits = 90;
inline constexpr std::size_t kTooltipUnits = 127;

// --- Texts -----------------------------------------------------------------------------------

// `text` when it fits in `max_units` UTF-16 units, else its longest prefix of whole characters
// that fits in one unit less, followed by "…". Any bytes are accepted: a stray continuation
// byte counts no unit and stays with the character before it.
[[nodiscard]] std::string truncate_utf16(std::string_view text, std::size_t max_units);
// The text of a menu item: cut to 90 units, then every "&" doubled so that Windows shows it
// and forms no accelerator (the doubling may take it past 90 units).
[[nodiscard]] std::string menu_label(std::string_view text);
// "2 paired, 1 connected, pairing open, agent paused".
[[nodiscard]] std::string summary(const HostState& state);
// "Kelto PC: " and the detail, else the summary, cut to 127 units.
[[nodiscard]] std::string tooltip(std::string_view summary, std::optional<std::string_view> detail);
// "Expires in 1:05".
[[nodiscard]] std::string countdown(std::uint64_t seconds);

// --- Permissions -----------------------------------------------------------------------------

// Always four records: screenCapture, input, clipboard, secureDesktop.
[[nodiscard]] std::vector<PermissionStatus> p1_permissions(bool displays_available,
                                                           bool clipboard_ready);
// A permission is missing or revoked.
[[nodiscard]] bool needs_attention(std::span<const PermissionStatus> permissions);
// The hint of the first permission that needs attention, or "{id} is not available".
[[nodiscard]] std::optional<std::string> attention_line(
    std::span<const PermissionStatus> permissions);

// --- Host errors -----------------------------------------------------------------------------

// Decides which host errors to announce. An error is announced once while it lasts; one the
// user dismissed stays hidden while it lasts; a report of no error forgets everything. Only the
// user's dismissal hides an error: an automatic one (a pairing that recovered) just clears it.
class ErrorTracker {
 public:
  static constexpr std::size_t kRemembered = 8;

  // The host's current error; returns the text to announce, if any.
  [[nodiscard]] std::optional<std::string> observe(const std::optional<std::string>& error,
                                                   bool pairing_related);
  // The user clicked the status line: the current error stays hidden while it lasts.
  void dismiss();
  // A pairing went through: a pairing-related current error is cleared (not hidden).
  void pairing_recovered();

  [[nodiscard]] const std::optional<std::string>& current() const { return current_; }
  [[nodiscard]] bool current_is_pairing_related() const { return pairing_related_; }

 private:
  std::deque<std::string> dismissed_;
  std::deque<std::pair<std::string, bool>> seen_;
  std::optional<std::string> current_;
  bool pairing_related_ = false;
};

// --- Icon ------------------------------------------------------------------------------------

inline constexpr std::size_t kIconSide = 16;
// 0xBBGGRR: red in the lowest byte.
inline constexpr std::uint32_t kNormalColour = 0x57AB29;
inline constexpr std::uint32_t kAttentionColour = 0x247EE1;

// RGBA, rows top to bottom: a filled disc of radius 6.5 around the centre in `rgb`, opaque and
// without anti-aliasing; every other pixel transparent black.
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;
[[nodiscard]] IconPixels icon_pixels(std::uint32_t rgb);

// --- Tray view -------------------------------------------------------------------------------

struct DeviceRow {
  std::string peer_id;  // 64 lower-case hex digits
  std::string name;
  bool operator==(const DeviceRow&) const = default;
};

// The paired devices that are not revoked, in their order.
[[nodiscard]] std::vector<DeviceRow> device_rows(
    std::span<const keltopc_host_core::peers::PeerRecord> records);

// What the tray shows; kept between refreshes so that a refresh touches only what changed.
struct TrayView {
  std::string status_text;  // before the menu's escaping
  std::string tooltip;
  std::optional<std::vector<DeviceRow>> rows;  // none until the host has started
  bool host_running = false;
  bool pairing_open = false;
  bool agent_paused = false;
  bool launch_at_login = false;
  bool attention = false;
  bool status_clickable = false;

  bool operator==(const TrayView&) const = default;
};

// Everything a view is computed from.
struct TrayInputs {
  const HostState& state;
  bool host_running = false;
  const ErrorTracker& tracker;
  const std::optional<std::string>& notice;  // a notification that could not be shown
  bool launch_at_login = false;
  std::span<const PermissionStatus> permissions;
  std::optional<std::vector<DeviceRow>> rows;
};

[[nodiscard]] TrayView compute_view(TrayInputs inputs);

// The menu items whose state changes while the tray runs.
enum class TrayItem : std::uint8_t { Status, CopyLink, PauseAgent, LaunchLogin };

// The tray menu and icon as a refresh changes them. Calls come from the UI thread.
class TrayPort {
 public:
  virtual ~TrayPort() = default;

  virtual void set_text(TrayItem item, std::string_view text) = 0;
  virtual void set_enabled(TrayItem item, bool enabled) = 0;
  virtual void set_checked(TrayItem item, bool checked) = 0;
  // Empties the "Paired devices" submenu.
  virtual void clear_devices() = 0;
  // Appends an item to it; `id` is empty for a row that is only information.
  virtual void append_device(std::string_view id, std::string_view text, bool enabled) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
  virtual void set_icon(bool attention) = 0;
};

// Makes the calls that bring the tray from `cached` (nothing shown yet when absent) to `next`.
void apply_view(const std::optional<TrayView>& cached, const TrayView& next, TrayPort& port);
// compute_view, apply_view, and `next` becomes the cached view.
void refresh_tray(std::optional<TrayView>& cached, TrayInputs inputs, TrayPort& port);

}  // namespace keltopc_host::logic::status
