/*
 * Implements the platform calls with Win32, turning the last error code of a failed file call into
 * the error text.
 */
#include <windows.h>

#include "../platform.hpp"
#include "support/child_process.hpp"

namespace agent_llm_claude_code::detail {

std::vector<std::string> program_extensions() { return {".exe", ".cmd"}; }

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                support::ByteView bytes) {
  // Reads the thread's last error when called, not here, so it must run before another system call
  // replaces that code.
  auto failure = [] {
    return std::unexpected(support::process::error_text(
        std::error_code(static_cast<int>(::GetLastError()), std::system_category())));
  };
  // The folder is the user's own; a new file in it inherits that.
  HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return failure();
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile counts in 32 bits, so a pass takes at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
      // Built before CloseHandle, which may change the last error.
      auto error = failure();
      ::CloseHandle(file);
      return error;
    }
    done += written;
  }
  ::CloseHandle(file);
  return {};
}

std::int64_t process_id() { return ::GetCurrentProcessId(); }

}  // namespace agent_llm_claude_code::detail
