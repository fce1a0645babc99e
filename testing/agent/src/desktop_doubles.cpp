/*
 * Stands in for a desktop in tests: a screen that shows a set picture, an input connection that
 * writes its calls to a log as lines of text, and a record port that keeps what is sent and
 * answers from a small built-in keyboard table. The input side keeps its log, failure rules and
 * cursor in one shared block, held by the FakeInput, its openers and their connections alike, so a
 * connection can still log after the FakeInput is gone. Input calls go through Shared::call, which
 * both logs the line and decides whether it fails. Each double locks its state, so test and code
 * under test may use different threads.
 */
#include "testing/agent/desktop_doubles.hpp"

#include <fmt/format.h>

#include <variant>

namespace testing {

namespace adb = agent_backend_desktop;

namespace {

// These words reach the log through key_name, so changing one also changes the lines that tests
// compare and the prefixes that fail_on matches.
std::string_view named(adb::NamedKey key) {
  switch (key) {
    case adb::NamedKey::Meta: return "meta";
    case adb::NamedKey::Alt: return "alt";
    case adb::NamedKey::Shift: return "shift";
    case adb::NamedKey::Control: return "ctrl";
    case adb::NamedKey::Return: return "return";
    case adb::NamedKey::Tab: return "tab";
    case adb::NamedKey::Escape: return "escape";
    case adb::NamedKey::Space: return "space";
    case adb::NamedKey::Backspace: return "backspace";
    case adb::NamedKey::Delete: return "delete";
    case adb::NamedKey::Home: return "home";
    case adb::NamedKey::End: return "end";
    case adb::NamedKey::PageUp: return "pageup";
    case adb::NamedKey::PageDown: return "pagedown";
    case adb::NamedKey::Up: return "up";
    case adb::NamedKey::Down: return "down";
    case adb::NamedKey::Left: return "left";
    case adb::NamedKey::Right: return "right";
  }
  // Reached just for a value outside the cases above, so that every path returns something
  // printable.
  return "?";
}

std::string_view button_name(adb::Button button) {
  switch (button) {
    case adb::Button::Left: return "left";
    case adb::Button::Right: return "right";
    case adb::Button::Middle: return "middle";
  }
  return "?";
}

// Encodes one code point by its size, with six bits in each byte after the first. U+00E9 takes the
// two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give 0xA9.
std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 lands here: the top bits are 0, then 0x1F, 0x18 and 0 follow, giving F0 9F 98 80.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

// The quotes keep a typed character apart from a named key: the character a becomes 'a' with its
// quotes, while the Tab key is plain tab.
std::string key_name(const adb::Key& key) {
  if (const auto* name = std::get_if<adb::NamedKey>(&key)) {
    return std::string(named(*name));
  }
  return "'" + utf8_of(std::get<char32_t>(key)) + "'";
}

// --- Screen ----------------------------------------------------------------------------------

FakeScreen::FakeScreen(std::uint32_t width, std::uint32_t height)
    : monitors_(std::vector<Monitor>{Monitor{1, adb::kMonitorPrimary}}),
      picture_(std::make_shared<const Picture>(
          picture(width, height, [](std::uint32_t, std::uint32_t) { return 0x808080U; }))),
      size_{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)} {}

void FakeScreen::set_monitors(std::expected<std::vector<Monitor>, std::string> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// Puts a new picture in place instead of changing the old one, so a capture that has already taken
// its pointer goes on copying the picture it started with.
void FakeScreen::set_picture(Picture p) {
  std::lock_guard lock(mutex_);
  picture_ = std::make_shared<const Picture>(std::move(p));
}

// Changes the reported size alone. The picture keeps its own dimensions, so a test can make the
// two differ.
void FakeScreen::set_size(std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mutex_);
  size_ = {width, height};
}

// The error applies to each later capture until std::nullopt clears it.
void FakeScreen::fail_capture(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  capture_error_ = std::move(error);
}

std::vector<FakeScreen::Monitor> FakeScreen::captured() const {
  std::lock_guard lock(mutex_);
  return captured_;
}

std::expected<std::vector<FakeScreen::Monitor>, std::string> FakeScreen::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::expected<FakeScreen::Picture, std::string> FakeScreen::capture(const Monitor& monitor) {
  std::shared_ptr<const Picture> shown;
  {
    std::lock_guard lock(mutex_);
    // Noted before the error check, so captured() also lists the attempts that fail.
    captured_.push_back(monitor);
    if (capture_error_) {
      return std::unexpected(*capture_error_);
    }
    // Takes just the pointer under the lock. The pixels are copied after it is released, and the
    // shared_ptr keeps them alive if set_picture runs meanwhile.
    shown = picture_;
  }
  return *shown;  // a fresh copy, as a screen copy is
}

std::pair<std::int32_t, std::int32_t> FakeScreen::size() {
  std::lock_guard lock(mutex_);
  return size_;
}

// --- Input -----------------------------------------------------------------------------------

struct FakeInput::Shared {
  // Guards the fields below; connections and the FakeInput lock it for each access.
  std::mutex mutex;
  std::vector<std::string> log;
  std::optional<std::string> open_error;
  // Pairs of a log line prefix and the error to return for it, tried in the order they were added.
  std::vector<std::pair<std::string, std::string>> failures;
  std::pair<std::int32_t, std::int32_t> cursor{0, 0};
  // Counts successful opens; an open refused by open_error is not included.
  int opened = 0;

  // Logs the line whether or not the call fails, so a test sees the attempt. The first rule whose
  // prefix fits wins and stays in force: with a rule for "key down", "key down tab" fails each
  // time while "key up tab" passes. An empty prefix would match any line.
  std::expected<void, std::string> call(std::string line) {
    std::lock_guard lock(mutex);
    for (const auto& [prefix, error] : failures) {
      if (line.starts_with(prefix)) {
        log.push_back(std::move(line));
        return std::unexpected(error);
      }
    }
    log.push_back(std::move(line));
    return {};
  }
};

namespace {

// Remembers which keys and buttons are down, so that close can log a release for each one still
// held. The other state lives in the shared block, which lets several connections write to one
// log.
class FakeConnection final : public adb::InputConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeInput::Shared> shared) : shared_(std::move(shared)) {}
  // A connection dropped without close still logs its releases; after an explicit close this does
  // nothing.
  ~FakeConnection() override { close(); }

  std::expected<void, std::string> move_to(std::int32_t x, std::int32_t y) override {
    return shared_->call(fmt::format("move {} {}", x, y));
  }
  std::expected<void, std::string> button(adb::Button which, bool press) override {
    if (press) {
      // Recorded before the call is made, so a press that is told to fail still counts as held and
      // is released on close.
      held_buttons_.push_back(which);
    } else {
      // Removes each equal entry: two presses followed by one release leave nothing held.
      std::erase(held_buttons_, which);
    }
    return shared_->call(fmt::format("{} {}", press ? "down" : "up", button_name(which)));
  }
  std::expected<void, std::string> key(const adb::Key& which, bool press) override {
    if (press) {
      held_keys_.push_back(which);
    } else {
      // Compares whole keys, so a named key and a character never cancel each other.
      std::erase(held_keys_, which);
    }
    return shared_->call(fmt::format("key {} {}", press ? "down" : "up", key_name(which)));
  }
  std::expected<void, std::string> text(std::string_view text) override {
    return shared_->call(fmt::format("text {}", text));
  }
  std::expected<void, std::string> scroll(adb::Axis axis, std::int32_t steps) override {
    return shared_->call(fmt::format(
        "scroll {} {}", axis == adb::Axis::Vertical ? "vertical" : "horizontal", steps));
  }
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> cursor() override {
    // Logs and checks for failure first. That call locks the mutex itself and lets go before
    // returning, so the lock below must come after it: taking it earlier would lock a std::mutex
    // twice on one thread.
    if (auto called = shared_->call("cursor"); !called) {
      return std::unexpected(called.error());
    }
    std::lock_guard lock(shared_->mutex);
    return shared_->cursor;
  }
  void close() override {
    if (closed_) {
      return;
    }
    // Set before the releases are logged, so a second close, such as the one from the destructor,
    // adds no lines.
    closed_ = true;
    // Keys go up in the reverse of the order they went down: ctrl then shift is released as shift,
    // then ctrl. Buttons follow in press order, and "close" comes last. Results are dropped, so a
    // failure rule on a release does not stop the rest.
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) {
      (void)shared_->call("release key " + key_name(*it));
    }
    for (const adb::Button which : held_buttons_) {
      (void)shared_->call(fmt::format("release {}", button_name(which)));
    }
    held_keys_.clear();
    held_buttons_.clear();
    (void)shared_->call("close");
  }

 private:
  std::shared_ptr<FakeInput::Shared> shared_;
  std::vector<adb::Key> held_keys_;
  std::vector<adb::Button> held_buttons_;
  bool closed_ = false;
};

}  // namespace

FakeInput::FakeInput() : shared_(std::make_shared<Shared>()) {}

// The lambda holds the shared block and not the FakeInput, so it may outlive it. Each call makes a
// new connection on the same log. Opening writes no log line; opened() is how a test sees it.
adb::OpenInput FakeInput::opener() {
  return [shared = shared_]() -> std::expected<std::unique_ptr<adb::InputConnection>, std::string> {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->open_error) {
        return std::unexpected(*shared->open_error);
      }
      ++shared->opened;
    }
    return std::make_unique<FakeConnection>(shared);
  };
}

void FakeInput::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(shared_->mutex);
  shared_->open_error = std::move(error);
}

// Rules add up and are not removed, so an earlier, broader prefix hides a later, narrower one.
void FakeInput::fail_on(std::string prefix, std::string error) {
  std::lock_guard lock(shared_->mutex);
  shared_->failures.emplace_back(std::move(prefix), std::move(error));
}

void FakeInput::set_cursor(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(shared_->mutex);
  shared_->cursor = {x, y};
}

std::vector<std::string> FakeInput::log() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log;
}

// Skips the failure rules, so the line is simply added in order among the input calls.
void FakeInput::note(std::string line) {
  std::lock_guard lock(shared_->mutex);
  shared_->log.push_back(std::move(line));
}

int FakeInput::opened() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->opened;
}

// Returns at once and logs the wait, which shows pauses in order among the input calls. It keeps a
// reference, so the FakeInput must outlive the returned function. Fractions are kept: 1,500,000 ns
// is logged as "sleep 1.5ms".
std::function<void(std::chrono::nanoseconds)> logging_sleeper(FakeInput& input) {
  return [&input](std::chrono::nanoseconds duration) {
    const auto ms = std::chrono::duration<double, std::milli>(duration).count();
    input.note(fmt::format("sleep {}ms", ms));
  };
}

// --- Record port -----------------------------------------------------------------------------

bool RecordingRecordPort::send(const Record& record) {
  std::lock_guard lock(log_->mutex);
  // A negative refuse_after means no limit. With 2, the first two records are stored and the third
  // is refused without being stored.
  if (log_->refuse_after >= 0 && static_cast<int>(log_->records.size()) >= log_->refuse_after) {
    return false;
  }
  log_->records.push_back(record);
  return true;
}

std::uint32_t RecordingRecordPort::foreground_thread() {
  std::lock_guard lock(log_->mutex);
  return log_->foreground_thread;
}

RecordingRecordPort::Layout RecordingRecordPort::thread_layout(std::uint32_t thread) {
  std::lock_guard lock(log_->mutex);
  const auto found = log_->thread_layouts.find(thread);
  // Thread 0 gets the own layout even if the map has an entry for it, as does a thread the map
  // does not know.
  return thread == 0 || found == log_->thread_layouts.end() ? kOwnLayout : found->second;
}

// Gives the key in the low byte and shift in the bit above it, or -1 when the layout has no key
// for the character. Capital letters are not covered and give -1.
std::int16_t RecordingRecordPort::key_scan(char16_t character, Layout layout) {
  constexpr std::int16_t kShift = 0x100;
  if (layout != kOwnLayout && layout != kGermanLayout) {
    return -1;
  }
  if (character >= u'a' && character <= u'z') {
    return static_cast<std::int16_t>(character - u'a' + 'A');
  }
  if (character == u'!') {
    // Shift with the 1 key: 0x100 | 0x31 is 0x131.
    return kShift | '1';
  }
  // Just the German layout has this character, as shift with 7 (0x137); on the own layout it falls
  // through to -1.
  if (character == u'/' && layout == kGermanLayout) {
    return kShift | '7';
  }
  return -1;
}

std::uint32_t RecordingRecordPort::map_virtual_key(std::uint32_t code, adb::KeyMapping mapping,
                                                   Layout layout) {
  const bool german = layout == kGermanLayout;
  if (!german && layout != kOwnLayout) {
    return 0;
  }
  if (mapping == adb::KeyMapping::ScanToVirtualKey) {
    // The base shows which layout was asked: code 0x1E becomes 0x11E on the own layout and 0x21E
    // on the German one. Higher bits of the code are dropped.
    return (german ? 0x200U : 0x100U) + (code & 0xFFU);
  }
  // Y and Z trade places before the subtraction, so 'Y' (0x59) gives 0x2A on the German layout and
  // 0x29 on the own one.
  if (german && (code == 'Y' || code == 'Z')) {
    code = code == 'Y' ? 'Z' : 'Y';
  }
  return code - 0x30U;
}

}  // namespace testing
