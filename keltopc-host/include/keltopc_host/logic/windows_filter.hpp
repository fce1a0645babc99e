// The app and window switcher without the operating system: the id that names a monitor, which
// top-level windows a phone may switch to, the app each belongs to, how windows group into
// apps, and how a window picture or an app icon becomes a small JPEG or PNG within a byte
// budget. The desktop is reached through `DesktopPort`. Nothing here keeps state: every call
// looks at the desktop anew, and is safe from any thread as far as the port is.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltopc_host_core/host_error.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/control.hpp"
#include "support/bytes.hpp"

namespace keltopc_host::logic::windows_filter {

using keltopc_host_core::HostError;
using keltopc_host_core::platform::AppInfo;
using keltopc_host_core::platform::WindowInfo;

// Handles as numbers; 0 is none.
using Window = std::uintptr_t;
using Icon = std::uintptr_t;
using Bitmap = std::uintptr_t;

inline constexpr std::uint32_t kToolWindowStyle = 0x80;     // WS_EX_TOOLWINDOW
inline constexpr std::uint32_t kAppWindowStyle = 0x40000;   // WS_EX_APPWINDOW
inline constexpr std::u16string_view kFrameWindowClass = u"ApplicationFrameWindow";
// The display id of a window whose monitor cannot be read.
inline constexpr std::uint32_t kUnknownDisplay = 1;
inline constexpr std::uint32_t kThumbnailWidth = 320;
inline constexpr int kJpegQualities[] = {85, 70, 55, 40, 25};
// An icon is halved while its PNG is over the budget, down to this width.
inline constexpr std::uint32_t kSmallestIcon = 8;
// Owner and popup chains are acyclic on a real desktop; a walk stops after this many steps.
inline constexpr int kChainLimit = 256;

// The 32-bit FNV-1a hash of the monitor's device name (UTF-8), never 0: 0 in a stream request
// stands for the primary display.
[[nodiscard]] std::uint32_t display_id(std::string_view device_name);

// A picture in memory: rows from top to bottom, 4 bytes per pixel (blue, green, red, fourth),
// packed: `bgra` holds exactly width x height x 4 bytes.
struct Picture {
  support::Bytes bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Picture&) const = default;
};

// The colour and mask bitmaps behind an icon; both belong to whoever asked for them.
struct IconBitmaps {
  Bitmap colour = 0;  // 0 for a monochrome icon
  Bitmap mask = 0;
};

// What the switcher needs of the desktop: the window manager's answers about top-level windows,
// the owning processes, the monitors, and the drawing of windows and icons.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;

  // Every top-level window in the system's order; what was collected when the walk failed.
  [[nodiscard]] virtual std::vector<Window> top_level_windows() = 0;
  [[nodiscard]] virtual Window foreground() = 0;
  [[nodiscard]] virtual bool is_visible(Window window) = 0;
  // False when the attribute cannot be read.
  [[nodiscard]] virtual bool is_cloaked(Window window) = 0;
  [[nodiscard]] virtual std::uint32_t extended_style(Window window) = 0;
  // The top-level window above `window` in the parent chain; 0 when there is none.
  [[nodiscard]] virtual Window root(Window window) = 0;
  // The owner of a top-level window; 0 when it has none.
  [[nodiscard]] virtual Window owner(Window window) = 0;
  // The owned popup last active, or `window` itself.
  [[nodiscard]] virtual Window last_active_popup(Window window) = 0;
  [[nodiscard]] virtual int title_length(Window window) = 0;
  [[nodiscard]] virtual std::u16string title(Window window) = 0;
  [[nodiscard]] virtual std::u16string class_name(Window window) = 0;
  // The AppUserModelID from the window's property store; nothing when any step fails.
  [[nodiscard]] virtual std::optional<std::u16string> app_user_model_id(Window window) = 0;
  [[nodiscard]] virtual std::uint32_t process_id(Window window) = 0;
  // The full path of the process's image; nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::u16string> process_image(std::uint32_t pid) = 0;
  [[nodiscard]] virtual bool is_minimized(Window window) = 0;
  // The device name of the monitor nearest to the window; nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::u16string> monitor_name(Window window) = 0;

  // The window drawn into a top-down BGRA picture of its own size (sides below 2 taken as 1);
  // nothing when it cannot be captured, a window that does not answer included.
  [[nodiscard]] virtual std::optional<Picture> print_window(Window window) = 0;
  // The window's large icon, else its class icon; 0 for none. The icon stays the window's.
  [[nodiscard]] virtual Icon window_icon(Window window) = 0;
  // The shell's icon for a file, else the file's first large icon; 0 for none. The caller
  // destroys it.
  [[nodiscard]] virtual Icon file_icon(std::u16string_view path) = 0;
  virtual void destroy_icon(Icon icon) = 0;
  [[nodiscard]] virtual std::optional<IconBitmaps> icon_bitmaps(Icon icon) = 0;
  [[nodiscard]] virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> bitmap_size(
      Bitmap bitmap) = 0;
  // Reads the bitmap as a top-down 32-bit picture of width x height into `out` (width x
  // height x 4 bytes); the number of rows read, 0 on failure.
  [[nodiscard]] virtual int read_bitmap(Bitmap bitmap, std::uint32_t width, std::uint32_t height,
                                        std::span<std::uint8_t> out) = 0;
  virtual void delete_bitmap(Bitmap bitmap) = 0;
};

// --- Which windows are listed ----------------------------------------------------------------

struct WindowAttrs {
  bool visible = false;
  bool cloaked = false;
  bool tool_window = false;
  bool app_window = false;
  bool owner_chain_top = false;
  bool titled = false;

  bool operator==(const WindowAttrs&) const = default;
};

// Visible, not cloaked, titled, the top of its owner chain, and no tool window unless it is an
// app window too.
[[nodiscard]] bool is_switchable(const WindowAttrs& attrs);

// The owner at the end of the window's parent and owner chain (itself when it has none).
[[nodiscard]] Window root_owner(DesktopPort& port, Window window);

// The six flags. The window is the top of its owner chain when the walk from its root owner
// through hidden last-active popups ends on it.
[[nodiscard]] WindowAttrs window_attrs(DesktopPort& port, Window window);

// The app a window belongs to: a frame window's AppUserModelID, else its process's image path,
// else "pid:{}".
[[nodiscard]] std::string resolve_app_id(DesktopPort& port, Window window, std::uint32_t pid);

[[nodiscard]] std::string window_title(DesktopPort& port, Window window);

// One switchable window with the app it belongs to.
struct ListedWindow {
  Window window = 0;
  std::uint32_t pid = 0;
  std::string app_id;
};

// The switchable windows in the system's order.
[[nodiscard]] std::vector<ListedWindow> switchable_windows(DesktopPort& port);

// The switchable windows of one app (compared byte for byte), in the system's order.
[[nodiscard]] std::vector<Window> windows_for_app(DesktopPort& port, std::string_view app_id);

// The switchable window whose handle reads `id` as a 32-bit number, as the phone was shown it.
[[nodiscard]] std::optional<Window> listed_window(DesktopPort& port, std::uint32_t id);

// --- Apps and windows ------------------------------------------------------------------------

// What an app entry is built from, per switchable window.
struct WindowFacts {
  std::string app_id;
  std::string title;
  std::uint32_t pid = 0;
  bool minimized = false;
  bool active = false;
};

// The last component of a Windows path (after the last \ or /) without its last extension; a
// name that starts with its only dot, or has none, is kept whole. Empty when the path ends in
// a separator or is empty.
[[nodiscard]] std::string_view name_stem(std::string_view path);

// The title when it reads as text, else the app id's stem, else the app id.
[[nodiscard]] std::string app_name(std::string_view title, std::string_view app_id);

// One entry per app id in the order first met, named after its first window.
[[nodiscard]] std::vector<AppInfo> group_apps(std::span<const WindowFacts> windows);

[[nodiscard]] std::vector<AppInfo> apps(DesktopPort& port);

// The switchable windows of one app, or of every app for an empty id.
[[nodiscard]] std::vector<WindowInfo> windows(DesktopPort& port, std::string_view app_id);

// --- Pictures --------------------------------------------------------------------------------

// A window id as the phone sends it: an optional "+", then decimal digits only, at most 2^32 - 1.
[[nodiscard]] std::optional<std::uint32_t> parse_window_key(std::string_view key);

// Nearest-neighbour reduction to `largest_width`; a picture no wider comes back unchanged.
[[nodiscard]] Picture downscale_bgra(const Picture& picture, std::uint32_t largest_width);

// The icon's colour bitmap as a picture (alpha as the bitmap has it, mask not applied); nothing
// for a monochrome icon or one that cannot be read. Both bitmaps are deleted on every path.
[[nodiscard]] std::optional<Picture> hicon_to_bgra(DesktopPort& port, Icon icon);

// An encoder's whole error text on failure. The JPEG encoder takes red-first pictures, the PNG
// encoder BGRA ones.
using JpegEncoder =
    std::function<std::expected<support::Bytes, std::string>(const Picture&, int quality)>;
using PngEncoder = std::function<std::expected<support::Bytes, std::string>(const Picture&)>;

// Baseline JPEG of a picture whose bytes are in the order red, green, blue, fourth (the fourth
// ignored).
[[nodiscard]] std::expected<support::Bytes, std::string> stb_jpeg(const Picture& rgba,
                                                                  int quality);
// 8-bit RGBA PNG, default compression and filtering.
[[nodiscard]] std::expected<support::Bytes, std::string> stb_png(const Picture& picture);

// The first JPEG of the quality steps that fits the budget. The BGRA picture is turned into
// red-first order in place and handed to `encode` in that order.
[[nodiscard]] std::expected<support::Bytes, HostError> fit_jpeg(Picture picture,
                                                                std::uint64_t budget,
                                                                const JpegEncoder& encode = stb_jpeg);

// The PNG, halved while it is over the budget and both sides are at least 9 pixels; the last
// one is returned even when it is still over.
[[nodiscard]] std::expected<support::Bytes, HostError> fit_png(Picture picture,
                                                               std::uint64_t budget,
                                                               const PngEncoder& encode = stb_png);

// Whether an app id may be opened as a file to find its icon: a drive-letter path only, never
// a share, a device or a path that bypasses the system's parsing.
[[nodiscard]] bool is_local_file_path(std::string_view app_id);

// A window's picture (kind 1, keyed by its id) as JPEG or an app's icon (keyed by its app id)
// as PNG, within `budget` bytes.
[[nodiscard]] std::expected<support::Bytes, HostError> thumbnail(DesktopPort& port,
                                                                 sarvin_wire::ThumbnailKind kind,
                                                                 std::string_view key,
                                                                 std::uint64_t budget);

}  // namespace keltopc_host::logic::windows_filter
