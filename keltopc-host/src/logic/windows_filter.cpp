#include "keltopc_host/logic/windows_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "support/utf8.hpp"

// The writer alone, compiled here once, private to this file; no file functions.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace keltopc_host::logic::windows_filter {

namespace {

// An icon's bitmap is never near this; a larger size is not read.
constexpr std::uint32_t kLargestIconSide = 4096;

std::string utf8_lossy(std::u16string_view units) {
  return support::utf8::from_utf16_lossy(units);
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<support::Bytes*>(context);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

// BGRA to RGBA and back.
void swap_red_blue(Picture& picture) {
  for (std::size_t i = 0; i + 3 < picture.bgra.size(); i += 4) {
    std::swap(picture.bgra[i], picture.bgra[i + 2]);
  }
}

bool is_packed(const Picture& picture) {
  return picture.bgra.size() ==
         static_cast<std::uint64_t>(picture.width) * picture.height * 4;
}

// What the window list reports of one switchable window, read in the order of the enumeration.
struct Seen {
  Window window = 0;
  std::uint32_t pid = 0;
  std::string app_id;
};

// From the root owner through popups that are hidden: a visible popup (an open dialog) stops
// the walk at its owner, so the owner is listed and the dialog is not.
bool is_owner_chain_top(DesktopPort& port, Window window) {
  Window walk = root_owner(port, window);
  for (int step = 0; step < kChainLimit; ++step) {
    const Window popup = port.last_active_popup(walk);
    if (popup == 0 || popup == walk || port.is_visible(popup)) {
      break;
    }
    walk = popup;
  }
  return walk == window;
}

// is_switchable(window_attrs(...)) asking only as much as it needs: a hidden window's title is
// never asked for, which for a window of this process would be a message to its thread.
bool switchable(DesktopPort& port, Window window) {
  if (!port.is_visible(window) || port.is_cloaked(window)) {
    return false;
  }
  const std::uint32_t style = port.extended_style(window);
  if ((style & kToolWindowStyle) != 0 && (style & kAppWindowStyle) == 0) {
    return false;
  }
  return port.title_length(window) > 0 && is_owner_chain_top(port, window);
}

template <typename Visit>
void for_each_switchable(DesktopPort& port, Visit visit) {
  for (const Window window : port.top_level_windows()) {
    if (switchable(port, window)) {
      const std::uint32_t pid = port.process_id(window);
      visit(Seen{window, pid, resolve_app_id(port, window, pid)});
    }
  }
}

}  // namespace

std::uint32_t display_id(std::string_view device_name) {
  constexpr std::uint32_t kOffsetBasis = 0x811C9DC5;
  constexpr std::uint32_t kPrime = 0x01000193;
  std::uint32_t hash = kOffsetBasis;
  for (const char c : device_name) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kPrime;
  }
  return hash == 0 ? 1 : hash;
}

// --- Which windows are listed ----------------------------------------------------------------

bool is_switchable(const WindowAttrs& attrs) {
  return attrs.visible && !attrs.cloaked && attrs.titled && attrs.owner_chain_top &&
         (!attrs.tool_window || attrs.app_window);
}

Window root_owner(DesktopPort& port, Window window) {
  Window current = window;
  for (int step = 0; step < kChainLimit; ++step) {
    const Window root = port.root(current);
    const Window top = root == 0 ? current : root;
    const Window owner = port.owner(top);
    if (owner == 0) {
      return top;
    }
    current = owner;
  }
  return current;
}

WindowAttrs window_attrs(DesktopPort& port, Window window) {
  WindowAttrs attrs;
  attrs.visible = port.is_visible(window);
  attrs.cloaked = port.is_cloaked(window);
  const std::uint32_t style = port.extended_style(window);
  attrs.tool_window = (style & kToolWindowStyle) != 0;
  attrs.app_window = (style & kAppWindowStyle) != 0;
  attrs.owner_chain_top = is_owner_chain_top(port, window);
  attrs.titled = port.title_length(window) > 0;
  return attrs;
}

std::string resolve_app_id(DesktopPort& port, Window window, std::uint32_t pid) {
  if (port.class_name(window) == kFrameWindowClass) {
    if (const auto id = port.app_user_model_id(window)) {
      if (auto text = support::utf8::from_utf16(*id)) {
        return std::move(*text);
      }
    }
  }
  if (const auto image = port.process_image(pid)) {
    return utf8_lossy(*image);
  }
  return fmt::format("pid:{}", pid);
}

std::string window_title(DesktopPort& port, Window window) {
  if (port.title_length(window) <= 0) {
    return {};
  }
  return utf8_lossy(port.title(window));
}

std::vector<ListedWindow> switchable_windows(DesktopPort& port) {
  std::vector<ListedWindow> listed;
  for_each_switchable(port, [&](Seen seen) {
    listed.push_back({seen.window, seen.pid, std::move(seen.app_id)});
  });
  return listed;
}

std::vector<Window> windows_for_app(DesktopPort& port, std::string_view app_id) {
  std::vector<Window> windows;
  for_each_switchable(port, [&](const Seen& seen) {
    if (seen.app_id == app_id) {
      windows.push_back(seen.window);
    }
  });
  return windows;
}

std::optional<Window> listed_window(DesktopPort& port, std::uint32_t id) {
  if (id == 0) {
    return std::nullopt;
  }
  for (const Window window : port.top_level_windows()) {
    if (static_cast<std::uint32_t>(window) == id && switchable(port, window)) {
      return window;
    }
  }
  return std::nullopt;
}

// --- Apps and windows ------------------------------------------------------------------------

std::string_view name_stem(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  const std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return name;
  }
  return name.substr(0, dot);
}

std::string app_name(std::string_view title, std::string_view app_id) {
  if (!title.empty()) {
    return std::string(title);
  }
  const std::string_view stem = name_stem(app_id);
  return std::string(stem.empty() ? app_id : stem);
}

std::vector<AppInfo> group_apps(std::span<const WindowFacts> windows) {
  std::vector<AppInfo> apps;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const WindowFacts& window : windows) {
    const auto [found, fresh] = index.try_emplace(window.app_id, apps.size());
    if (fresh) {
      apps.push_back({.id = window.app_id,
                      .name = app_name(window.title, window.app_id),
                      .pid = window.pid,
                      .active = window.active,
                      .hidden = window.minimized,
                      .windows = 1});
      continue;
    }
    AppInfo& app = apps[found->second];
    app.windows += 1;
    app.hidden = app.hidden && window.minimized;
    app.active = app.active || window.active;
  }
  return apps;
}

std::vector<AppInfo> apps(DesktopPort& port) {
  const Window foreground = port.foreground();
  std::vector<WindowFacts> facts;
  for_each_switchable(port, [&](Seen seen) {
    facts.push_back({.app_id = std::move(seen.app_id),
                     .title = window_title(port, seen.window),
                     .pid = seen.pid,
                     .minimized = port.is_minimized(seen.window),
                     .active = seen.window == foreground});
  });
  return group_apps(facts);
}

std::vector<WindowInfo> windows(DesktopPort& port, std::string_view app_id) {
  const Window foreground = port.foreground();
  std::vector<WindowInfo> listed;
  for_each_switchable(port, [&](Seen seen) {
    if (!app_id.empty() && seen.app_id != app_id) {
      return;
    }
    const auto monitor = port.monitor_name(seen.window);
    listed.push_back({.id = static_cast<std::uint32_t>(seen.window),
                      .app_id = std::move(seen.app_id),
                      .title = window_title(port, seen.window),
                      .minimized = port.is_minimized(seen.window),
                      .active = seen.window == foreground,
                      .display = monitor ? display_id(utf8_lossy(*monitor)) : kUnknownDisplay});
  });
  return listed;
}

// --- Pictures --------------------------------------------------------------------------------

std::optional<std::uint32_t> parse_window_key(std::string_view key) {
  if (key.starts_with('+')) {
    key.remove_prefix(1);
  }
  if (key.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : key) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFU) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

Picture downscale_bgra(const Picture& picture, std::uint32_t largest_width) {
  const std::uint64_t width = picture.width;
  const std::uint64_t height = picture.height;
  const std::uint64_t target_width = std::max<std::uint32_t>(largest_width, 1);
  if (width <= target_width) {
    return picture;
  }
  const std::uint64_t target_height = std::max<std::uint64_t>(1, target_width * height / width);
  Picture out{support::Bytes(target_width * target_height * 4), static_cast<std::uint32_t>(target_width),
              static_cast<std::uint32_t>(target_height)};
  if (!is_packed(picture) || height == 0) {
    return out;  // nothing to sample from: black
  }
  // The source column of every target column, worked out once rather than per row.
  std::vector<std::size_t> columns(target_width);
  for (std::uint64_t x = 0; x < target_width; ++x) {
    columns[x] = static_cast<std::size_t>(std::min(width - 1, x * width / target_width)) * 4;
  }
  std::uint8_t* to = out.bgra.data();
  for (std::uint64_t y = 0; y < target_height; ++y) {
    const std::uint64_t source_y = std::min(height - 1, height * y / target_height);
    const std::uint8_t* row = picture.bgra.data() + source_y * width * 4;
    for (const std::size_t column : columns) {
      std::memcpy(to, row + column, 4);
      to += 4;
    }
  }
  return out;
}

std::optional<Picture> hicon_to_bgra(DesktopPort& port, Icon icon) {
  const auto bitmaps = port.icon_bitmaps(icon);
  if (!bitmaps) {
    return std::nullopt;
  }
  struct Release {
    DesktopPort& port;
    IconBitmaps bitmaps;
    ~Release() {
      if (bitmaps.colour != 0) {
        port.delete_bitmap(bitmaps.colour);
      }
      if (bitmaps.mask != 0) {
        port.delete_bitmap(bitmaps.mask);
      }
    }
  } release{port, *bitmaps};
  if (bitmaps->colour == 0) {
    return std::nullopt;  // monochrome
  }
  const auto size = port.bitmap_size(bitmaps->colour);
  if (!size) {
    return std::nullopt;
  }
  const auto [width, height] = *size;
  if (width == 0 || height == 0 || width > kLargestIconSide || height > kLargestIconSide) {
    return std::nullopt;
  }
  Picture picture{support::Bytes(static_cast<std::size_t>(width) * height * 4), width, height};
  if (port.read_bitmap(bitmaps->colour, width, height, picture.bgra) == 0) {
    return std::nullopt;
  }
  return picture;
}

std::expected<support::Bytes, std::string> stb_jpeg(const Picture& rgba, int quality) {
  if (!is_packed(rgba)) {
    return std::unexpected(std::string("the picture does not hold its pixels"));
  }
  support::Bytes out;
  // Four components: the writer reads the first three of every pixel and skips the fourth.
  if (stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(rgba.width),
                             static_cast<int>(rgba.height), 4, rgba.bgra.data(), quality) == 0) {
    return std::unexpected(
        fmt::format("the encoder refused a {}x{} picture", rgba.width, rgba.height));
  }
  return out;
}

std::expected<support::Bytes, std::string> stb_png(const Picture& picture) {
  if (!is_packed(picture)) {
    return std::unexpected(std::string("the picture does not hold its pixels"));
  }
  Picture rgba = picture;
  swap_red_blue(rgba);
  support::Bytes out;
  if (stbi_write_png_to_func(append_bytes, &out, static_cast<int>(picture.width),
                             static_cast<int>(picture.height), 4, rgba.bgra.data(),
                             static_cast<int>(picture.width * 4)) == 0) {
    return std::unexpected(
        fmt::format("the encoder refused a {}x{} picture", picture.width, picture.height));
  }
  return out;
}

std::expected<support::Bytes, HostError> fit_jpeg(Picture picture, std::uint64_t budget,
                                                   const JpegEncoder& encode) {
  swap_red_blue(picture);
  for (const int quality : kJpegQualities) {
    auto jpeg = encode(picture, quality);
    if (!jpeg) {
      return std::unexpected(HostError::failed(fmt::format("jpeg encode: {}", jpeg.error())));
    }
    if (jpeg->size() <= budget) {
      return std::move(*jpeg);
    }
  }
  return std::unexpected(HostError::failed(fmt::format(
      "could not fit {}x{} thumbnail under {} bytes", picture.width, picture.height, budget)));
}

std::expected<support::Bytes, HostError> fit_png(Picture picture, std::uint64_t budget,
                                                  const PngEncoder& encode) {
  while (true) {
    auto png = encode(picture);
    if (!png) {
      return std::unexpected(HostError::failed(fmt::format("png data: {}", png.error())));
    }
    if (png->size() <= budget || picture.width < kSmallestIcon + 1 ||
        picture.height < kSmallestIcon + 1) {
      return std::move(*png);
    }
    const std::uint32_t half = std::max(kSmallestIcon, picture.width / 2);
    picture = downscale_bgra(picture, half);
  }
}

bool is_local_file_path(std::string_view app_id) {
  const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return app_id.size() >= 3 && is_letter(app_id[0]) && app_id[1] == ':' &&
         (app_id[2] == '\\' || app_id[2] == '/');
}

namespace {

std::expected<support::Bytes, HostError> window_picture(DesktopPort& port, std::string_view key,
                                                        std::uint64_t budget) {
  const auto id = parse_window_key(key);
  if (!id) {
    return std::unexpected(HostError::not_found(fmt::format("not a window id: {}", key)));
  }
  // Only a window the phone can be shown: any other handle would picture hidden windows of
  // any program, the host's own included.
  const auto window = listed_window(port, *id);
  if (!window) {
    return std::unexpected(HostError::not_found(fmt::format("no window {}", *id)));
  }
  auto picture = port.print_window(*window);
  if (!picture || !is_packed(*picture)) {
    return std::unexpected(HostError::failed(fmt::format("could not capture window {}", *id)));
  }
  return fit_jpeg(downscale_bgra(*picture, kThumbnailWidth), budget);
}

std::expected<support::Bytes, HostError> app_icon(DesktopPort& port, std::string_view app_id,
                                                  std::uint64_t budget) {
  const auto no_icon = [&] {
    return std::unexpected(HostError::not_found(fmt::format("no icon for app {}", app_id)));
  };
  Window found = 0;
  for (const Window window : port.top_level_windows()) {
    if (resolve_app_id(port, window, port.process_id(window)) == app_id) {
      found = window;
      break;
    }
  }
  // Only an app that runs now is looked up, so a phone cannot make the shell open any path.
  if (found == 0) {
    return no_icon();
  }
  std::optional<Picture> pixels;
  if (const Icon icon = port.window_icon(found); icon != 0) {
    pixels = hicon_to_bgra(port, icon);
  }
  if (!pixels) {
    // A packaged app's id is no path; nor is anything but a local drive's file opened (no
    // share connection, no device) on a phone's say-so.
    if (app_id.find('!') != std::string_view::npos || !is_local_file_path(app_id)) {
      return no_icon();
    }
    const auto path = support::utf8::to_utf16(app_id);
    const Icon icon = path ? port.file_icon(*path) : 0;
    if (icon == 0) {
      return no_icon();
    }
    pixels = hicon_to_bgra(port, icon);
    port.destroy_icon(icon);
    if (!pixels) {
      return no_icon();
    }
  }
  return fit_png(std::move(*pixels), budget);
}

}  // namespace

std::expected<support::Bytes, HostError> thumbnail(DesktopPort& port,
                                                   sarvin_wire::ThumbnailKind kind,
                                                   std::string_view key, std::uint64_t budget) {
  if (kind == sarvin_wire::ThumbnailKind::Window) {
    return window_picture(port, key, budget);
  }
  return app_icon(port, key, budget);
}

}  // namespace keltopc_host::logic::windows_filter
