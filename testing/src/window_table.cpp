/*
 * Fakes a Windows desktop and the actions taken on it, so that tests can set up windows and icons
 * and read back what was called. FakeDesktop answers window queries from its rows, and a query
 * about a handle without a row gets false, zero, an empty string or no value. Some queries, and
 * the releases of icons and bitmaps, also append a line to calls_. RecordingActionPort performs
 * nothing: it logs actions in order and returns preset results.
 */
#include "testing/window_table.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "support/utf8.hpp"

namespace testing {

FakeWindow& FakeDesktop::add(FakeWindow window) {
  windows_.push_back(std::move(window));
  return windows_.back();
}

// Creates the row when the handle is new, so a window can be configured without adding it first;
// the query methods use find() and never add one.
FakeWindow& FakeDesktop::window(Window handle) {
  for (auto& window : windows_) {
    if (window.handle == handle) {
      return window;
    }
  }
  return add(FakeWindow{.handle = handle});
}

const FakeWindow* FakeDesktop::find(Window window) const {
  for (const auto& row : windows_) {
    if (row.handle == window) {
      return &row;
    }
  }
  return nullptr;
}

std::vector<FakeDesktop::Window> FakeDesktop::top_level_windows() {
  ++enumerations_;
  std::vector<Window> handles;
  // Rows come back in insertion order and unfiltered, hidden and cloaked ones included, leaving
  // the choice to the caller.
  for (const auto& window : windows_) {
    handles.push_back(window.handle);
  }
  return handles;
}

bool FakeDesktop::is_visible(Window window) {
  const auto* row = find(window);
  return row != nullptr && row->visible;
}

bool FakeDesktop::is_cloaked(Window window) {
  const auto* row = find(window);
  return row != nullptr && row->cloaked;
}

std::uint32_t FakeDesktop::extended_style(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->extended_style : 0;
}

FakeDesktop::Window FakeDesktop::root(Window window) { return find(window) != nullptr ? window : 0; }

FakeDesktop::Window FakeDesktop::owner(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->owner : 0;
}

FakeDesktop::Window FakeDesktop::last_active_popup(Window window) {
  const auto* row = find(window);
  if (row == nullptr) {
    return 0;
  }
  // A stored 0 means no popup is set, and the window then reports itself, as the Windows call
  // does.
  return row->last_active_popup != 0 ? row->last_active_popup : window;
}

int FakeDesktop::title_length(Window window) {
  const auto* row = find(window);
  return row != nullptr ? static_cast<int>(row->title.size()) : 0;
}

std::u16string FakeDesktop::title(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->title : std::u16string();
}

std::u16string FakeDesktop::class_name(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->class_name : std::u16string();
}

std::optional<std::u16string> FakeDesktop::app_user_model_id(Window window) {
  // Logged before the lookup, so the entry appears even for an unknown window.
  calls_.push_back(fmt::format("app_user_model_id {}", window));
  const auto* row = find(window);
  return row != nullptr ? row->app_user_model_id : std::nullopt;
}

std::uint32_t FakeDesktop::process_id(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->pid : 0;
}

std::optional<std::u16string> FakeDesktop::process_image(std::uint32_t pid) {
  const auto found = images_.find(pid);
  if (found == images_.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool FakeDesktop::is_minimized(Window window) {
  const auto* row = find(window);
  return row != nullptr && row->minimized;
}

std::optional<std::u16string> FakeDesktop::monitor_name(Window window) {
  const auto* row = find(window);
  return row != nullptr ? row->monitor : std::nullopt;
}

std::optional<FakeDesktop::Picture> FakeDesktop::print_window(Window window) {
  calls_.push_back(fmt::format("print {}", window));
  const auto* row = find(window);
  return row != nullptr ? row->picture : std::nullopt;
}

FakeDesktop::Icon FakeDesktop::window_icon(Window window) {
  calls_.push_back(fmt::format("window_icon {}", window));
  const auto* row = find(window);
  return row != nullptr ? row->icon : 0;
}

FakeDesktop::Icon FakeDesktop::file_icon(std::u16string_view path) {
  calls_.push_back("file_icon " + support::utf8::from_utf16_lossy(path));
  const auto found = file_icons_.find(path);
  return found != file_icons_.end() ? found->second : 0;
}

// Only the log changes: the icon stays in icons_ and can still be queried afterwards.
void FakeDesktop::destroy_icon(Icon icon) { calls_.push_back(fmt::format("destroy_icon {}", icon)); }

// Bitmap handles are derived from the icon: icon 7 gives colour 71 and mask 72, and when
// monochrome, colour 0 and mask 72. Each successful call adds the non-zero handles to
// live_bitmaps_, where they remain until delete_bitmap removes them, so a leftover entry marks a
// bitmap nobody deleted.
std::optional<FakeDesktop::IconBitmaps> FakeDesktop::icon_bitmaps(Icon icon) {
  const auto found = icons_.find(icon);
  if (found == icons_.end() || !found->second.readable) {
    return std::nullopt;
  }
  IconBitmaps bitmaps{found->second.monochrome ? 0 : icon * 10 + 1, icon * 10 + 2};
  if (bitmaps.colour != 0) {
    live_bitmaps_.insert(bitmaps.colour);
  }
  live_bitmaps_.insert(bitmaps.mask);
  return bitmaps;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> FakeDesktop::bitmap_size(Bitmap bitmap) {
  // Dividing by 10 undoes the handle scheme, so 71 and 72 both lead back to icon 7.
  const auto found = icons_.find(bitmap / 10);
  if (found == icons_.end() || !found->second.sized) {
    return std::nullopt;
  }
  return std::pair{found->second.width, found->second.height};
}

int FakeDesktop::read_bitmap(Bitmap bitmap, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint8_t> out) {
  const auto found = icons_.find(bitmap / 10);
  // The buffer must hold exactly four bytes per pixel: 2 by 3 needs 24.
  if (found == icons_.end() || out.size() != static_cast<std::size_t>(width) * height * 4) {
    return 0;
  }
  const FakeIcon& icon = found->second;
  // A negative rows setting reports the full height. Zero leaves the buffer untouched, and a
  // positive count fills the whole buffer even when it is below the height, so the caller must go
  // by the returned count.
  const int rows = icon.rows < 0 ? static_cast<int>(height) : icon.rows;
  if (rows > 0) {
    std::fill(out.begin(), out.end(), icon.fill);
  }
  return rows;
}

void FakeDesktop::delete_bitmap(Bitmap bitmap) {
  calls_.push_back(fmt::format("delete_bitmap {}", bitmap));
  live_bitmaps_.erase(bitmap);
}

// --- Actions ---------------------------------------------------------------------------------

std::intptr_t RecordingActionPort::shell_execute(std::string_view target) {
  // The action is logged before the preset result is returned, so a call set up to fail is
  // recorded too.
  calls_.push_back(fmt::format("shell_execute {}", target));
  return shell_result;
}

std::expected<void, RecordingActionPort::ActivationFailure> RecordingActionPort::activate(
    std::string_view app_user_model_id) {
  calls_.push_back(fmt::format("activate {}", app_user_model_id));
  return activation;
}

// The whole batch becomes one entry, with v for down and ^ for up: key 17 pressed and released
// reads "keys 17v 17^".
void RecordingActionPort::send_keys(std::span<const KeyStroke> keys) {
  std::string line = "keys";
  for (const auto& key : keys) {
    line += fmt::format(" {}{}", key.virtual_key, key.up ? '^' : 'v');
  }
  calls_.push_back(std::move(line));
}

bool RecordingActionPort::suspend() {
  calls_.push_back("suspend");
  return suspends;
}

std::expected<void, std::string> RecordingActionPort::lock() {
  calls_.push_back("lock");
  return lock_result;
}

void RecordingActionPort::start_screen_saver() { calls_.push_back("screen_saver"); }

void RecordingActionPort::restore(Window window) {
  calls_.push_back(fmt::format("restore {}", window));
}

void RecordingActionPort::minimize(Window window) {
  calls_.push_back(fmt::format("minimize {}", window));
}

void RecordingActionPort::allow_foreground(std::uint32_t process) {
  calls_.push_back(fmt::format("allow_foreground {}", process));
}

void RecordingActionPort::set_foreground(Window window) {
  calls_.push_back(fmt::format("set_foreground {}", window));
}

// posts_succeed only sets the answer; no window is closed here.
bool RecordingActionPort::post_close(Window window) {
  calls_.push_back(fmt::format("post_close {}", window));
  return posts_succeed;
}

}  // namespace testing
