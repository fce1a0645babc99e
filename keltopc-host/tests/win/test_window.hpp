// The test window program (tests/target) started from a Windows test, with its output read line
// by line on a thread of its own. Ending the object closes the program's input, which ends it.
// Also the reading of two such windows' button lines, for tests that click between them.
#pragma once

#include <windows.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace keltopc_host::test_window {

// Generous: the first window of a Wine session waits for its desktop to start.
constexpr auto kLineWait = std::chrono::seconds(30);

inline std::wstring beside_this_program(const wchar_t* name) {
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
  // Over the whole primary screen, or over the rectangle that `place` names in screen pixels
  // ("x y width height").
  explicit TestWindow(const std::wstring& place = {}) {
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
    if (!place.empty()) {
      command += L" " + place;
    }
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

  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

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

  // Like next(), waiting only `wait`.
  std::optional<std::string> next_within(const std::string& prefix,
                                         std::chrono::milliseconds wait) {
    return next_matching([&](const std::string& l) { return l.starts_with(prefix); }, wait);
  }

  template <typename Predicate>
  std::optional<std::string> next_matching(
      Predicate matches, std::chrono::steady_clock::duration wait = kLineWait) {
    Lines& l = *lines_;
    std::unique_lock lock(l.mutex);
    const auto deadline = std::chrono::steady_clock::now() + wait;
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

// The place of a TestWindow over one rectangle of the screen.
inline std::wstring place(int x, int y, int width, int height) {
  return std::to_wstring(x) + L" " + std::to_wstring(y) + L" " + std::to_wstring(width) + L" " +
         std::to_wstring(height);
}

// The button lines ("down …", "up …") that two windows report, in the order each reports them,
// until `count` have come from the two together or `wait` has passed.
inline std::array<std::vector<std::string>, 2> button_lines(TestWindow& first, TestWindow& second,
                                                            std::size_t count,
                                                            std::chrono::milliseconds wait) {
  std::array<std::vector<std::string>, 2> lines;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (lines[0].size() + lines[1].size() < count && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t w = 0; w < 2; ++w) {
      if (auto line = (w == 0 ? first : second)
                          .next_matching(
                              [](const std::string& l) {
                                return l.starts_with("down ") || l.starts_with("up ");
                              },
                              std::chrono::milliseconds(20))) {
        lines[w].push_back(std::move(*line));
      }
    }
  }
  return lines;
}

// How many of `lines` their window was not due by `expected` (a second one of the same line
// included): presses and releases that went astray.
inline int astray(const std::array<std::vector<std::string>, 2>& lines,
                  const std::array<std::vector<std::string>, 2>& expected) {
  int count = 0;
  for (std::size_t w = 0; w < 2; ++w) {
    std::multiset<std::string> due(expected[w].begin(), expected[w].end());
    for (const std::string& line : lines[w]) {
      if (const auto it = due.find(line); it != due.end()) {
        due.erase(it);
      } else {
        ++count;
      }
    }
  }
  return count;
}

// Two test windows of programs of their own in opposite corners of the screen, each a quarter
// of it wide and high, as a tray icon and an editor can be: the click tests aim back and forth
// between them, each click far from the pointer's last place.
struct CornerWindows {
  struct Target {
    TestWindow window;
    int left;
    int top;
  };

  CornerWindows()
      : first{TestWindow(place(0, 0, width / 4, height / 4)), 0, 0},
        second{TestWindow(place(width - width / 4, height - height / 4, width / 4, height / 4)),
               width - width / 4, height - height / 4} {}

  // Waits until both windows are ready and shown: they say they are ready before the X server
  // has mapped them, so `move_to(x, y)` moves the pointer into each until it reports the move.
  // An empty text when they are, else what went wrong.
  template <typename MoveTo>
  std::string wait_shown(MoveTo&& move_to) {
    for (Target* target : {&first, &second}) {
      if (!target->window.running() || !target->window.next("ready ")) {
        return "a test window did not start";
      }
    }
    for (Target* target : {&first, &second}) {
      bool mapped = false;
      for (int tries = 0; tries < 100 && !mapped; ++tries) {
        const int offset = tries % 2 == 0 ? 10 : 20;
        move_to(target->left + offset, target->top + offset);
        mapped = target->window.next_within("move ", std::chrono::milliseconds(100)).has_value();
      }
      if (!mapped) {
        return "a test window reported no pointer move";
      }
    }
    return {};
  }

  // What each window said that no check read, for a failed test's output.
  void print_skipped() {
    std::fprintf(stderr, "first window's lines skipped:\n%s", first.window.skipped().c_str());
    std::fprintf(stderr, "second window's lines skipped:\n%s", second.window.skipped().c_str());
  }

  const Target& aimed_at(int click) const { return click % 2 == 0 ? first : second; }

  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  Target first;
  Target second;
};

}  // namespace keltopc_host::test_window
