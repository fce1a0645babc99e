// SendInput through WinInput into the test window program, which logs what it receives.
#include "keltopc_host/win/input.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace in = sarvin_wire::input;
using keltopc_host_core::platform::DisplayGeom;
using sarvin_wire::MouseButton;

// Generous: the first window of a Wine session waits for its desktop to start.
constexpr auto kLineWait = std::chrono::seconds(30);

std::wstring beside_this_program(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder + name;
}

// What the program has written, shared with the thread that reads it.
struct Lines {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> pending;
  std::vector<std::string> seen;
  bool ended = false;
};

// The test window program, with its output read line by line on a thread of its own.
class TestWindow {
 public:
  TestWindow() {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    HANDLE in_read = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0) ||
        !::CreatePipe(&in_read, &in_write_, &inherit, 0)) {
      return;
    }
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    startup.hStdInput = in_read;
    std::wstring command = L"\"" + beside_this_program(L"keltopc_test_window.exe") + L"\"";
    PROCESS_INFORMATION process{};
    const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                          nullptr, nullptr, &startup, &process);
    ::CloseHandle(out_write);
    ::CloseHandle(in_read);
    if (!started) {
      ::CloseHandle(out_read);
      return;
    }
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    // Detached: a process the program starts (Wine's desktop, say) may inherit the pipe and
    // keep it open after the program has ended.
    std::thread([lines = lines_, out_read] { read_lines(*lines, out_read); }).detach();
  }

  ~TestWindow() {
    if (in_write_ != nullptr) {
      ::CloseHandle(in_write_);  // the program ends when its input closes
    }
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_, 1);
      }
      ::CloseHandle(process_);
    }
  }

  // Skips lines up to and including `line`; false when it does not come within kLineWait.
  bool expect(const std::string& line) {
    return next_matching([&](const std::string& l) { return l == line; }).has_value();
  }

  // The next line that starts with `prefix`, skipping others; nothing after kLineWait.
  std::optional<std::string> next(const std::string& prefix) {
    return next_matching([&](const std::string& l) { return l.starts_with(prefix); });
  }

  template <typename Predicate>
  std::optional<std::string> next_matching(Predicate matches) {
    Lines& l = *lines_;
    std::unique_lock lock(l.mutex);
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    while (true) {
      while (!l.pending.empty()) {
        std::string line = std::move(l.pending.front());
        l.pending.pop_front();
        if (matches(line)) {
          return line;
        }
        l.seen.push_back(std::move(line));
      }
      if (l.ended || l.ready.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (l.pending.empty()) {
          return std::nullopt;
        }
      }
    }
  }

  // The lines skipped so far, to explain a failure.
  std::string skipped() {
    std::lock_guard lock(lines_->mutex);
    std::string all;
    for (const auto& line : lines_->seen) {
      all += line + "\n";
    }
    return all;
  }

  [[nodiscard]] bool running() const { return process_ != nullptr; }

 private:
  static void read_lines(Lines& lines, HANDLE pipe) {
    std::string pending;
    char buffer[512];
    DWORD read = 0;
    while (::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      pending.append(buffer, read);
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        pending.erase(0, end + 1);
        {
          std::lock_guard lock(lines.mutex);
          lines.pending.push_back(std::move(line));
        }
        lines.ready.notify_all();
      }
    }
    ::CloseHandle(pipe);
    {
      std::lock_guard lock(lines.mutex);
      lines.ended = true;
    }
    lines.ready.notify_all();
  }

  HANDLE process_ = nullptr;
  HANDLE in_write_ = nullptr;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

class WinInputTest : public ::testing::Test {
 protected:
  // Wine starts its desktop process for the first window of a session; started from here it
  // does not inherit the test window's pipes.
  static void SetUpTestSuite() { (void)::GetDesktopWindow(); }

  void SetUp() override {
    ASSERT_TRUE(window.running());
    const auto ready = window.next("ready ");
    ASSERT_TRUE(ready) << "the test window did not start";
    unsigned long long handle = 0;
    ASSERT_EQ(std::sscanf(ready->c_str(), "ready %llu %d %d", &handle, &width, &height), 3);
    screen = {0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }

  // The position across the screen that names pixel (x, y).
  in::PointerAt at(int x, int y) const {
    const auto axis = [](int pixel, int size) {
      return static_cast<std::uint16_t>((static_cast<long long>(pixel) * 65535 + size - 1) / size);
    };
    return {axis(x, width), axis(y, height)};
  }

  void TearDown() override {
    if (HasFailure()) {
      std::fprintf(stderr, "test window lines skipped:\n%s", window.skipped().c_str());
    }
  }

  void inject(const sarvin_wire::InputFrame& event) {
    input.inject(kSerial, event, screen);
  }

  static constexpr std::uint64_t kSerial = 1;
  TestWindow window;
  keltopc_host::win::input::WinInput input{false};
  int width = 0;
  int height = 0;
  DisplayGeom screen;
};

TEST_F(WinInputTest, PointerButtonsAndWheels) {
  inject(at(100, 200));
  EXPECT_TRUE(window.expect("move 100 200"));
  // Wine reads the cursor back from the X server, which may not have seen the move yet:
  // give it a bounded while to agree before judging.
  POINT cursor{};
  for (int tries = 0; tries < 200; ++tries) {
    ASSERT_TRUE(::GetCursorPos(&cursor));
    if (cursor.x == 100 && cursor.y == 200) {
      break;
    }
    ::Sleep(10);
  }
  EXPECT_EQ(cursor.x, 100);
  EXPECT_EQ(cursor.y, 200);

  inject(in::PointerDelta{7, -3});
  EXPECT_TRUE(window.expect("move 107 197"));

  inject(in::ButtonDown{MouseButton::Left});
  inject(in::ButtonUp{MouseButton::Left});
  EXPECT_TRUE(window.expect("down left 107 197"));
  EXPECT_TRUE(window.expect("up left 107 197"));
  inject(in::Click{MouseButton::Right, 1});
  EXPECT_TRUE(window.expect("down right 107 197"));
  EXPECT_TRUE(window.expect("up right 107 197"));
  inject(in::ButtonDown{MouseButton::Middle});
  EXPECT_TRUE(window.expect("down middle 107 197"));
  input.release_all(kSerial);  // lets go of the held middle button
  EXPECT_TRUE(window.expect("up middle 107 197"));

  inject(in::Scroll{0, 40});
  EXPECT_TRUE(window.expect("wheel 120"));
  inject(in::Scroll{-40, 0});
  EXPECT_TRUE(window.expect("hwheel 120"));
}

TEST_F(WinInputTest, ScanCodeKeysGiveCharacters) {
  inject(in::HidKeyDown{0x04, 0});  // A
  inject(in::HidKeyUp{0x04, 0});
  EXPECT_TRUE(window.expect("key down 65 30 0"));
  EXPECT_TRUE(window.expect("char U+0061"));
  EXPECT_TRUE(window.expect("key up 65 30 0"));

  inject(in::KeyDown{11, sarvin_wire::modifier::kShift});  // macOS B with Shift
  EXPECT_TRUE(window.expect("key down 16 42 0"));
  EXPECT_TRUE(window.expect("key down 66 48 0"));
  EXPECT_TRUE(window.expect("char U+0042"));
  EXPECT_TRUE(window.expect("key up 16 42 0"));

  // The held B is released with the session.
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 66 48 0"));

  inject(in::HidKeyDown{0x50, 0});  // Left arrow: an extended key
  EXPECT_TRUE(window.expect("key down 37 75 1"));
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 37 75 1"));
}

TEST_F(WinInputTest, UnicodeText) {
  inject(in::Text{"h\xC3\xA9\xE2\x82\xAC"});
  EXPECT_TRUE(window.expect("char U+0068"));
  EXPECT_TRUE(window.expect("char U+00E9"));
  EXPECT_TRUE(window.expect("char U+20AC"));
}

TEST_F(WinInputTest, MediaKeys) {
  inject(in::HidKeyDown{0x7F, 0});  // Mute
  inject(in::HidKeyUp{0x7F, 0});
  EXPECT_TRUE(window.expect("key down 173 32 1"));  // VK_VOLUME_MUTE
  EXPECT_TRUE(window.expect("key up 173 32 1"));
  inject(in::HidKeyDown{0x80, 0});  // Volume Up
  EXPECT_TRUE(window.expect("key down 175 48 1"));
  input.release_all(kSerial);
  EXPECT_TRUE(window.expect("key up 175 48 1"));
}

}  // namespace
