/*
 * Drives real windows from the UI thread: it queues key presses and pumps them through the dialog
 * handling, reads and sets control texts, and makes window creation fail on demand through thread
 * hooks. The hooks share two file-level variables with WindowCreationRefused, so only one refusal
 * can be in force at a time. Reading a QR code leaves Wine: a shell command on the Unix side
 * captures and decodes the window's picture, and the results come back as files in a temporary
 * folder.
 */
#include "ui_harness.hpp"

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace ui_test {

namespace fs = std::filesystem;

// Returns as soon as the queue is empty and never waits for new messages.
void pump(HWND dialog) {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // IsWindow is asked again for each message because an earlier one, such as Escape or WM_CLOSE,
    // may have destroyed the dialog. A message that IsDialogMessageW has handled must not be
    // dispatched a second time.
    if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageW(dialog, &message)) {
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The keys are posted because only queued messages pass through pump and so reach
// IsDialogMessageW. The last argument holds a repeat count of 1 and the scan code from bit 16;
// key-up also sets bits 30 and 31 (was down, now released). With scan code 0x1C that gives
// 0x001C0001 and 0xC01C0001.
void press_key(HWND dialog, HWND control, UINT virtual_key) {
  const UINT scan = MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC);
  PostMessageW(control, WM_KEYDOWN, virtual_key, 1 | (static_cast<LPARAM>(scan) << 16));
  PostMessageW(control, WM_KEYUP, virtual_key,
               1 | (static_cast<LPARAM>(scan) << 16) | (LPARAM{1} << 30) | (LPARAM{1} << 31));
  pump(dialog);
}

std::vector<HWND> children(HWND window) {
  std::vector<HWND> out;
  // The lambda captures nothing, so that it converts to a plain callback, and reaches `out`
  // through the LPARAM. The enumeration finishes before the call returns, so a pointer to the
  // local is enough.
  EnumChildWindows(
      window,
      [](HWND child, LPARAM list) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

std::string text_of(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One extra unit makes room for the terminator. The reported length can be more than is copied,
  // so the text is cut to the copied count afterwards.
  std::wstring text(static_cast<std::size_t>(length < 0 ? 0 : length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(copied < 0 ? 0 : static_cast<std::size_t>(copied));
  return support::utf8::from_utf16_lossy(std::u16string(text.begin(), text.end()));
}

void set_text(HWND window, const std::string& text) {
  SetWindowTextW(window, support::win::wide(text).c_str());
}

namespace {

// The one refusal in force on the UI thread.
const wchar_t* refused_class = nullptr;
int refused_count = 0;

// Matches nothing while no refusal is in force, since refused_class is then null.
bool of_refused_class(HWND window) {
  wchar_t name[128] = {};
  return refused_class != nullptr && GetClassNameW(window, name, 128) > 0 &&
         std::wcscmp(name, refused_class) == 0;
}

// For HCBT_CREATEWND, wparam is the handle of the window being created, and a nonzero result makes
// the system abandon the creation.
LRESULT CALLBACK refuse_before(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && of_refused_class(reinterpret_cast<HWND>(wparam))) {
    ++refused_count;
    return 1;  // creation refused
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// This kind of hook sees a sent message before the window procedure but cannot block it, so it
// destroys the window instead. WM_NCCREATE has already been handled by the time WM_CREATE arrives.
LRESULT CALLBACK refuse_after(int code, WPARAM wparam, LPARAM lparam) {
  const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lparam);
  if (code == HC_ACTION && sent->message == WM_CREATE && of_refused_class(sent->hwnd)) {
    ++refused_count;
    DestroyWindow(sent->hwnd);
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

WindowCreationRefused::WindowCreationRefused(const wchar_t* class_name, When when) {
  // Hook procedures take no user data, so the class name goes through a global, set before the
  // hook can run. Giving the current thread's id limits the hook to this thread.
  refused_class = class_name;
  refused_count = 0;
  hook_ = when == When::BeforeTheWindowExists
              ? SetWindowsHookExW(WH_CBT, refuse_before, nullptr, GetCurrentThreadId())
              : SetWindowsHookExW(WH_CALLWNDPROC, refuse_after, nullptr, GetCurrentThreadId());
}

WindowCreationRefused::~WindowCreationRefused() {
  if (hook_ != nullptr) {
    UnhookWindowsHookEx(hook_);
  }
  refused_class = nullptr;
}

int WindowCreationRefused::refused() const {
  return refused_count;
}

void become_dpi_aware() {
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

namespace {

// A file that cannot be opened reads as an empty string, so a missing status file counts as a
// failed command.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `script` with /bin/sh on the host in `folder` (a Unix path) and waits up to 60 s for it
// to finish.
bool run_on_host(const std::string& folder, const std::string& script) {
  const fs::path windows_folder = fs::path(u8"Z:" + std::u8string(folder.begin(), folder.end()));
  // The braces send the output of the whole script to host.log. `status` then gets its exit code,
  // and `done` is created last, so once it exists the other files are complete. The script stands
  // inside double quotes and must not contain any itself.
  std::string command = "/bin/sh -c \"cd '" + folder + "' && { " + script +
                        " ; } >host.log 2>&1; echo $? >status; touch done\"";
  // Widening one char at a time is right only for ASCII, which the folder and script here are.
  // CreateProcessW may write to the command line, so it needs a buffer of its own that can be
  // changed.
  std::wstring wide(command.begin(), command.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(windows_folder / "done")) {
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    // Wine cannot wait for a Unix child: its marker file is the only sign that it finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

std::optional<std::string> read_qr_on_screen(HWND window, std::string* diagnostics) {
  // Wine keeps the X11 window of a top-level window in this property.
  const auto x_window =
      reinterpret_cast<std::uintptr_t>(GetPropW(window, L"__wine_x11_whole_window"));
  if (x_window == 0) {
    *diagnostics = "the window has no X11 window";
    return std::nullopt;
  }
  std::random_device random;
  // The process id and a random number keep test runs and repeated attempts from picking up each
  // other's files.
  const std::string folder = "/tmp/kelto-ui-shot-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(random());
  const fs::path windows_folder = fs::path(u8"Z:" + std::u8string(folder.begin(), folder.end()));
  fs::create_directories(windows_folder);
  char id[32];
  std::snprintf(id, sizeof(id), "0x%llx", static_cast<unsigned long long>(x_window));
  const bool ran =
      run_on_host(folder, std::string("xwd -silent -id ") + id +
                              " >shot.xwd && xwdtopnm shot.xwd >shot.pnm 2>/dev/null && "
                              "zbarimg --nodbus --quiet --raw -Sbinary shot.pnm >code.txt");
  std::optional<std::string> link;
  // `echo` adds the newline, so success reads as "0\n". The script's steps are joined with &&, so
  // a failed capture or conversion, or no code found, leaves another status and no link.
  if (ran && read_all(windows_folder / "status") == "0\n") {
    std::string text = read_all(windows_folder / "code.txt");
    if (text.ends_with('\n')) {
      text.pop_back();
    }
    link = std::move(text);
  } else {
    *diagnostics = ran ? read_all(windows_folder / "host.log") : "the host command did not finish";
  }
  std::error_code ignored;
  // The overload with an error code does not throw, so a folder that cannot be removed does not
  // cost the caller the link.
  fs::remove_all(windows_folder, ignored);
  return link;
}

}  // namespace ui_test
