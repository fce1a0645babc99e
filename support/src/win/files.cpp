#include "support/files.hpp"

#include <windows.h>
// <windows.h> first: the headers below rely on its types.
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "../file_lock_platform.hpp"
#include "../files_common.hpp"
#include "support/detail/busy_retry.hpp"
#include "support/utf8.hpp"
#include "support/win/handle.hpp"
#include "support/win/system_text.hpp"

namespace support {
namespace {

// ReadFile and WriteFile take a DWORD length: large buffers go in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

static_assert(detail::kErrorSuccess == ERROR_SUCCESS &&
              detail::kErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              detail::kErrorPathNotFound == ERROR_PATH_NOT_FOUND &&
              detail::kErrorAccessDenied == ERROR_ACCESS_DENIED &&
              detail::kErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              detail::kErrorLockViolation == ERROR_LOCK_VIOLATION &&
              detail::kErrorFileExists == ERROR_FILE_EXISTS &&
              detail::kErrorAlreadyExists == ERROR_ALREADY_EXISTS);

FileError system_error(DWORD error) {
  return detail::file_error(error, win::system_message(error));
}

// A reader of the target holds it open for a moment, and Windows refuses to replace or open a
// file in that state (sharing violation, or access denied while a replaced file is still
// being deleted): both sides wait it out for a bounded time.
class SystemBusyPorts final : public detail::BusyPorts {
 public:
  bool is_folder(const std::filesystem::path& path) override {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  void pause() override { ::Sleep(static_cast<DWORD>(detail::kBusyPause.count())); }
};

// Access for the user running the process alone, the counterpart of mode 0600: protected
// from inheriting the folder's entries, one entry granting that user everything. The user is
// named by its SID rather than the OWNER RIGHTS alias, which Wine maps to no access at all.
class OwnerOnlyAttributes {
 public:
  OwnerOnlyAttributes() {
    static const std::wstring sddl = owner_only_sddl();
    if (sddl.empty()) {
      error_ = ERROR_INVALID_SID;
    } else if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                      &descriptor_, nullptr)) {
      attributes_.lpSecurityDescriptor = descriptor_;
    } else {
      error_ = ::GetLastError();
    }
  }
  OwnerOnlyAttributes(const OwnerOnlyAttributes&) = delete;
  OwnerOnlyAttributes& operator=(const OwnerOnlyAttributes&) = delete;
  ~OwnerOnlyAttributes() {
    if (descriptor_ != nullptr) {
      ::LocalFree(descriptor_);
    }
  }

  // ERROR_SUCCESS, or why no descriptor could be made.
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  static std::wstring owner_only_sddl() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return {};
    }
    win::UniqueHandle token_handle(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      return {};
    }
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      return {};
    }
    std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid + L")";
    ::LocalFree(sid);
    return sddl;
  }

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  DWORD error_ = ERROR_SUCCESS;
};

DWORD write_all(HANDLE file, ByteView bytes) {
  while (!bytes.empty()) {
    const auto want = static_cast<DWORD>(std::min(bytes.size(), kMaxChunk));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), want, &written, nullptr)) {
      return ::GetLastError();
    }
    bytes = bytes.subspan(written);
  }
  return ERROR_SUCCESS;
}

// Writes the temporary file whole and flushes it to the disk.
DWORD write_temporary(const std::filesystem::path& temp, ByteView bytes) {
  // A leftover from an earlier attempt, or anything planted under the name, goes first: the
  // new file is then created afresh, never written through a link.
  if (!::DeleteFileW(temp.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) {
      return error;
    }
  }
  OwnerOnlyAttributes security;
  if (security.error() != ERROR_SUCCESS) {
    return security.error();
  }
  win::UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return ::GetLastError();
  }
  DWORD error = write_all(file.get(), bytes);
  if (error == ERROR_SUCCESS && !::FlushFileBuffers(file.get())) {
    error = ::GetLastError();
  }
  const DWORD closed = file.close();
  return error != ERROR_SUCCESS ? error : closed;
}

// Writes the temporary file and moves it over `path` with MoveFileExW and `flags`, waiting out
// a target held open for a moment; the temporary file goes whatever failed.
std::expected<void, FileError> write_through(const std::filesystem::path& path, ByteView bytes,
                                             std::string_view temp_name, DWORD flags) {
  const auto temp = files_common::temp_path(path, temp_name);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  DWORD error = write_temporary(*temp, bytes);
  if (error == ERROR_SUCCESS) {
    // WRITE_THROUGH returns only once the new folder entry is on the disk, which is what
    // flushing the folder does elsewhere.
    SystemBusyPorts busy;
    error = detail::retry_while_busy(path, busy, [&]() -> std::uint32_t {
      return ::MoveFileExW(temp->c_str(), path.c_str(), flags | MOVEFILE_WRITE_THROUGH)
                 ? ERROR_SUCCESS
                 : ::GetLastError();
    });
    if (error == ERROR_SUCCESS) {
      return {};
    }
  }
  ::DeleteFileW(temp->c_str());
  return std::unexpected(system_error(error));
}

}  // namespace

std::expected<void, FileError> write_atomically(const std::filesystem::path& path, ByteView bytes,
                                                std::string_view temp_name) {
  return write_through(path, bytes, temp_name, MOVEFILE_REPLACE_EXISTING);
}

std::expected<void, FileError> create_atomically(const std::filesystem::path& path, ByteView bytes,
                                                 std::string_view temp_name) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails with ERROR_ALREADY_EXISTS.
  return write_through(path, bytes, temp_name, 0);
}

std::expected<Bytes, FileError> read_file(const std::filesystem::path& path) {
  // Sharing delete and write lets a writer replace the file while it is read; this handle
  // keeps reading the version it opened.
  HANDLE raw = INVALID_HANDLE_VALUE;
  SystemBusyPorts busy;
  const DWORD error = detail::retry_while_busy(path, busy, [&]() -> std::uint32_t {
    raw = ::CreateFileW(path.c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return raw != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : ::GetLastError();
  });
  if (error != ERROR_SUCCESS) {
    return std::unexpected(system_error(error));
  }
  win::UniqueHandle file(raw);

  // The size is only a hint: the file may grow or shrink while it is read.
  constexpr std::size_t kRead = 64 * 1024;
  Bytes content;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart) + kRead);
  }
  for (;;) {
    const std::size_t used = content.size();
    content.resize(used + kRead);
    DWORD got = 0;
    if (!::ReadFile(file.get(), content.data() + used, static_cast<DWORD>(kRead), &got, nullptr)) {
      return std::unexpected(system_error(::GetLastError()));
    }
    content.resize(used + got);
    if (got == 0) {
      break;
    }
  }
  return content;
}

namespace detail {

std::expected<std::intptr_t, FileError> open_lock_file(const std::filesystem::path& path) {
  OwnerOnlyAttributes security;
  if (security.error() != ERROR_SUCCESS) {
    return std::unexpected(system_error(security.error()));
  }
  // Every sharing mode: the lock is the byte-range lock, not the open itself. The handle is
  // synchronous: a lock waited for on it is granted before LockFileEx returns.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              security.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(system_error(::GetLastError()));
  }
  return reinterpret_cast<std::intptr_t>(file);
}

namespace {

OVERLAPPED at(Range range) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(range);
  return where;
}

}  // namespace

std::expected<bool, FileError> try_lock(std::intptr_t file, Range range) {
  OVERLAPPED where = at(range);
  if (::LockFileEx(reinterpret_cast<HANDLE>(file),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    return true;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return false;
  }
  return std::unexpected(system_error(error));
}

std::expected<void, FileError> wait_for_lock(std::intptr_t file, Range range) {
  OVERLAPPED where = at(range);
  if (!::LockFileEx(reinterpret_cast<HANDLE>(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where)) {
    return std::unexpected(system_error(::GetLastError()));
  }
  return {};
}

void unlock(std::intptr_t file, Range range) {
  OVERLAPPED where = at(range);
  ::UnlockFileEx(reinterpret_cast<HANDLE>(file), 0, 1, 0, &where);
}

void close_lock_file(std::intptr_t file) {
  // A closed handle's ranges are released when the system gets to it: release them first.
  unlock(file, Range::Line);
  unlock(file, Range::Lock);
  ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace detail

}  // namespace support
