// A desktop in memory for tests of the switcher's and the actions' logic: a table of top-level
// windows with their flags, owners, processes, pictures and icons, and a recording stand-in for
// the system calls of the actions. Both record what they were asked, in order, as text lines
// ("print 10", "file_icon C:\\app.exe", "delete_bitmap 51", "post_close 10"). Not thread-safe:
// one test drives each.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltopc_host/logic/actions.hpp"
#include "keltopc_host/logic/windows_filter.hpp"

namespace testing {

// One row of the window table. By default a visible, titled, unowned window of process 1 on
// monitor "\\.\DISPLAY1".
struct FakeWindow {
  using Window = keltopc_host::logic::windows_filter::Window;
  using Icon = keltopc_host::logic::windows_filter::Icon;

  Window handle = 0;
  std::u16string title = u"window";
  std::u16string class_name = u"KeltoTestClass";
  std::uint32_t pid = 1;
  bool visible = true;
  bool cloaked = false;
  bool minimized = false;
  std::uint32_t extended_style = 0;
  Window owner = 0;
  Window last_active_popup = 0;  // 0: the window itself
  std::optional<std::u16string> app_user_model_id{};
  std::optional<std::u16string> monitor = u"\\\\.\\DISPLAY1";
  std::optional<keltopc_host::logic::windows_filter::Picture> picture{};  // none: capture fails
  Icon icon = 0;  // what the window's icon request gives
};

// An icon's bitmaps. Its colour bitmap is numbered icon x 10 + 1, its mask icon x 10 + 2.
struct FakeIcon {
  bool readable = true;    // GetIconInfo succeeds
  bool monochrome = false; // no colour bitmap
  bool sized = true;       // the colour bitmap's size can be read
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  int rows = -1;  // what reading the pixels gives; -1: the height
  std::uint8_t fill = 0x80;
};

class FakeDesktop final : public keltopc_host::logic::windows_filter::DesktopPort {
 public:
  using Window = keltopc_host::logic::windows_filter::Window;
  using Icon = keltopc_host::logic::windows_filter::Icon;
  using Bitmap = keltopc_host::logic::windows_filter::Bitmap;
  using Picture = keltopc_host::logic::windows_filter::Picture;
  using IconBitmaps = keltopc_host::logic::windows_filter::IconBitmaps;

  // Appends a row; the enumeration gives rows in the order they were added.
  FakeWindow& add(FakeWindow window);
  FakeWindow& window(Window handle);
  void set_foreground(Window window) { foreground_ = window; }
  // The image path of a process; a process without one cannot be opened.
  void set_image(std::uint32_t pid, std::u16string path) { images_[pid] = std::move(path); }
  void add_icon(Icon icon, FakeIcon fake) { icons_[icon] = fake; }
  // The icon that the shell gives for a file path.
  void set_file_icon(std::u16string path, Icon icon) { file_icons_[std::move(path)] = icon; }

  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }
  // Bitmaps handed out and not deleted.
  [[nodiscard]] const std::set<Bitmap>& live_bitmaps() const { return live_bitmaps_; }
  [[nodiscard]] int enumerations() const { return enumerations_; }

  std::vector<Window> top_level_windows() override;
  Window foreground() override { return foreground_; }
  bool is_visible(Window window) override;
  bool is_cloaked(Window window) override;
  std::uint32_t extended_style(Window window) override;
  Window root(Window window) override;
  Window owner(Window window) override;
  Window last_active_popup(Window window) override;
  int title_length(Window window) override;
  std::u16string title(Window window) override;
  std::u16string class_name(Window window) override;
  std::optional<std::u16string> app_user_model_id(Window window) override;
  std::uint32_t process_id(Window window) override;
  std::optional<std::u16string> process_image(std::uint32_t pid) override;
  bool is_minimized(Window window) override;
  std::optional<std::u16string> monitor_name(Window window) override;
  std::optional<Picture> print_window(Window window) override;
  Icon window_icon(Window window) override;
  Icon file_icon(std::u16string_view path) override;
  void destroy_icon(Icon icon) override;
  std::optional<IconBitmaps> icon_bitmaps(Icon icon) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> bitmap_size(Bitmap bitmap) override;
  int read_bitmap(Bitmap bitmap, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> out) override;
  void delete_bitmap(Bitmap bitmap) override;

 private:
  const FakeWindow* find(Window window) const;

  std::vector<FakeWindow> windows_;
  Window foreground_ = 0;
  std::map<std::uint32_t, std::u16string> images_;
  std::map<Icon, FakeIcon> icons_;
  std::map<std::u16string, Icon, std::less<>> file_icons_;
  std::set<Bitmap> live_bitmaps_;
  std::vector<std::string> calls_;
  int enumerations_ = 0;
};

// Records every call as a line ("shell_execute notepad.exe", "keys 179v 179^",
// "allow_foreground 7") and answers as the test set it up.
class RecordingActionPort final : public keltopc_host::logic::actions::ActionPort {
 public:
  using Window = keltopc_host::logic::windows_filter::Window;
  using ActivationFailure = keltopc_host::logic::actions::ActivationFailure;
  using KeyStroke = keltopc_host::logic::actions::KeyStroke;

  std::intptr_t shell_result = 42;
  std::expected<void, ActivationFailure> activation;
  bool suspends = true;
  std::expected<void, std::string> lock_result;
  bool posts_succeed = true;
  std::uint32_t pid = 4242;

  [[nodiscard]] const std::vector<std::string>& calls() const { return calls_; }

  std::intptr_t shell_execute(std::string_view target) override;
  std::expected<void, ActivationFailure> activate(std::string_view app_user_model_id) override;
  void send_keys(std::span<const KeyStroke> keys) override;
  bool suspend() override;
  std::expected<void, std::string> lock() override;
  void start_screen_saver() override;
  void restore(Window window) override;
  void minimize(Window window) override;
  std::uint32_t own_process_id() override { return pid; }
  void allow_foreground(std::uint32_t process) override;
  void set_foreground(Window window) override;
  bool post_close(Window window) override;

 private:
  std::vector<std::string> calls_;
};

}  // namespace testing
