// Stand-ins for the desktop backend's screen, input connections, sleeper and record port. Each
// writes what it was asked as one line of a shared log ("move 1280 720", "down left",
// "key down ctrl", "key up 't'", "text hé", "scroll vertical -3", "sleep 220ms", "close") and
// answers as the test scripts it. Safe for concurrent calls; logs are returned as copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_backend_desktop/connection.hpp"
#include "agent_backend_desktop/desktop.hpp"

namespace testing {

// A name for a key in the log: "ctrl", "shift", "return", or the character in quotes ('t').
[[nodiscard]] std::string key_name(const agent_backend_desktop::Key& key);

// A screen of one primary monitor showing a picture, at a size that tests may change.
class FakeScreen final : public agent_backend_desktop::Screen {
 public:
  using Picture = agent_backend_desktop::Picture;
  using Monitor = agent_backend_desktop::Monitor;

  // A picture of `width` x `height` pixels, each filled by `colour(x, y)` as 0xRRGGBB.
  template <typename Colour>
  static Picture picture(std::uint32_t width, std::uint32_t height, Colour colour) {
    Picture p;
    p.width = width;
    p.height = height;
    p.bgra.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t rgb = colour(x, y);
        std::uint8_t* px = p.bgra.data() + (std::size_t{y} * width + x) * 4;
        px[0] = static_cast<std::uint8_t>(rgb);
        px[1] = static_cast<std::uint8_t>(rgb >> 8);
        px[2] = static_cast<std::uint8_t>(rgb >> 16);
        px[3] = 0xFF;
      }
    }
    return p;
  }

  // One grey monitor of `width` x `height`, whose GetSystemMetrics size is the same.
  FakeScreen(std::uint32_t width, std::uint32_t height);

  void set_monitors(std::expected<std::vector<Monitor>, std::string> monitors);
  // The picture that captures give, and the size; a resolution change sets both.
  void set_picture(Picture picture);
  void set_size(std::int32_t width, std::int32_t height);
  void fail_capture(std::optional<std::string> error);

  // The monitors captured, in order.
  [[nodiscard]] std::vector<Monitor> captured() const;

  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<Picture, std::string> capture(const Monitor& monitor) override;
  std::pair<std::int32_t, std::int32_t> size() override;

 private:
  mutable std::mutex mutex_;
  std::expected<std::vector<Monitor>, std::string> monitors_;
  std::shared_ptr<const Picture> picture_;
  std::pair<std::int32_t, std::int32_t> size_;
  std::optional<std::string> capture_error_;
  std::vector<Monitor> captured_;
};

// Input connections that write into one log, with the cursor at a scripted place. A call whose
// log line starts with a prefix given to fail_on fails with the given text (and is still
// logged). A connection's close lets go of what it holds ("release ...") and logs "close".
class FakeInput {
 public:
  FakeInput();

  [[nodiscard]] agent_backend_desktop::OpenInput opener();
  void fail_open(std::optional<std::string> error);
  void fail_on(std::string prefix, std::string error);
  void set_cursor(std::int32_t x, std::int32_t y);
  // Adds a line of the test's own (the sleeper's) to the log.
  void note(std::string line);

  [[nodiscard]] std::vector<std::string> log() const;
  [[nodiscard]] int opened() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// A sleeper that returns at once and logs "sleep {duration}" into a FakeInput's log, so pauses
// show where they fall among the input.
[[nodiscard]] std::function<void(std::chrono::nanoseconds)> logging_sleeper(FakeInput& input);

// A record port that keeps every record; the virtual screen is 1920 x 1080 at the origin. It
// knows two keyboard layouts. The calling thread's: each scan code maps to virtual key
// 0x100 + code and each virtual key to scan code vk - 0x30, characters 'a'..'z' to their
// upper-case virtual key, '!' to Shift with '1', and nothing else has a key. The German one,
// which threads named in Log::thread_layouts may have: scan codes map to 0x200 + code, 'Y' and
// 'Z' trade scan codes, '/' is Shift with '7'; otherwise as the first. Sends can be made to
// fail.
class RecordingRecordPort final : public agent_backend_desktop::RecordPort {
 public:
  using Record = agent_backend_desktop::records::Record;
  using Layout = agent_backend_desktop::Layout;

  static constexpr Layout kOwnLayout = 0x04090409;
  static constexpr Layout kGermanLayout = 0x04070407;

  struct Log {
    std::mutex mutex;
    std::vector<Record> records;
    int refuse_after = -1;  // sends beyond this many fail; -1 never
    std::uint32_t foreground_thread = 0;  // 0: no window has the foreground
    std::map<std::uint32_t, Layout> thread_layouts;  // other threads have kOwnLayout
  };

  explicit RecordingRecordPort(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  bool send(const Record& record) override;
  std::string last_error() override { return "refused"; }
  agent_backend_desktop::records::VirtualScreen virtual_screen() override {
    return {0, 0, 1920, 1080};
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override {
    return std::pair{10, 20};
  }
  std::uint32_t foreground_thread() override;
  Layout thread_layout(std::uint32_t thread) override;
  std::int16_t key_scan(char16_t character, Layout layout) override;
  std::uint32_t map_virtual_key(std::uint32_t code, agent_backend_desktop::KeyMapping mapping,
                                Layout layout) override;

 private:
  std::shared_ptr<Log> log_;
};

}  // namespace testing
