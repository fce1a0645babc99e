/*
 * Converts between UTF-8 text and UTF-16 paths, judges path texts by Windows' naming rules, and
 * reaches files through Win32 handles. The text checks work on UTF-8 alone and touch no file.
 * Resolving, listing and reading each refuse a path with an embedded NUL, open a handle, and take
 * what they report from that handle rather than from the path again. Resolving and listing build a
 * file's identity from the same parts, volume serial number and file index, so that an entry can
 * be matched to a resolved path. Failures come back as error codes of the system or of std::errc.
 */
#include "../vault_platform.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "support/win/handle.hpp"

namespace agent_core::vault::detail {
namespace {

using support::equals_ignoring_ascii_case;

// Others may go on reading, writing, renaming or deleting the file while it is open here. A
// narrower mode would make opens fail with a sharing violation where another program already
// writes to it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Room for a few hundred entries of a folder's listing per call.
constexpr std::size_t kListingBufferBytes = 64 * 1024;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Must run before any other system call, which could overwrite the thread's error; in a return
// statement it runs before the handle's destructor.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

// The system calls take zero-terminated text, so a path "a\0b" would silently open "a".
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find(L'\0') != std::wstring::npos;
}

}  // namespace

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// "C:" at the start: a drive, absolute with a separator after it, drive-relative without.
bool starts_with_drive(std::string_view text) {
  return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':';
}

std::string path_text(const std::filesystem::path& path) {
  return native_text(path.native());
}

// The casts rely on wchar_t being 16 bits wide on Windows. A name with an unpaired surrogate does
// not survive the way back through path_from_text.
std::string native_text(std::wstring_view native) {
  return support::utf8::from_utf16_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

std::filesystem::path path_from_text(std::string_view text) {
  auto wide = support::utf8::to_utf16(text);
  // Ill-formed UTF-8 is repaired and converted again. The second result is used unchecked, so
  // replace_invalid must return text that to_utf16 accepts.
  if (!wide) {
    wide = support::utf8::to_utf16(support::utf8::replace_invalid(text));
  }
  return std::filesystem::path(
      std::wstring(reinterpret_cast<const wchar_t*>(wide->data()), wide->size()));
}

bool is_absolute_text(std::string_view text) {
  // Two separators open a network path (\\server\share), a device path (\\.\COM1) or a
  // verbatim one (\\?\C:\x).
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
    return true;
  }
  // "C:\x" is absolute; "C:x" depends on the drive's current folder and "\x" on the current drive,
  // so neither is.
  return starts_with_drive(text) && text.size() >= 3 && is_separator(text[2]);
}

// "com1 .txt" is cut to "com1 " at the dot, then to "com1", and so names a device; "console"
// matches no name as a whole and does not.
bool names_device(std::string_view component) {
  // The name before any extension or stream, without the blanks Windows drops.
  std::string_view base =
      component.substr(0, std::min(component.find_first_of(".:"), component.size()));
  while (base.ends_with(' ')) {
    base.remove_suffix(1);
  }
  constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN",    "AUX",
                                                      "NUL", "CONIN$", "CONOUT$"};
  if (std::any_of(kNames.begin(), kNames.end(),
                  [&](std::string_view name) { return equals_ignoring_ascii_case(base, name); })) {
    return true;
  }
  if (base.size() < 4 || !(equals_ignoring_ascii_case(base.substr(0, 3), "COM") ||
                           equals_ignoring_ascii_case(base.substr(0, 3), "LPT"))) {
    return false;
  }
  // The superscripts are two bytes each in UTF-8, hence the comparison as strings. "COM10" leaves
  // "10" and is an ordinary name.
  const std::string_view number = base.substr(3);
  // A digit, or superscript one, two or three.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Asks for no access rights, which is enough to query name and identity, so a file whose content
// may not be read can still be resolved. Backup semantics are what lets a folder be opened.
std::expected<Resolved, std::error_code> resolve(const std::filesystem::path& path) {
  if (holds_nul(path)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Opening resolves every link and junction on the way; the system then names the file and
  // tells what it is.
  const support::win::UniqueHandle handle(::CreateFileW(
      path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    return std::unexpected(last_error());
  }
  constexpr DWORD kFlags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = ::GetFinalPathNameByHandleW(handle.get(), name.data(),
                                             static_cast<DWORD>(name.size()), kFlags);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed, terminator included. A name of 300 characters gives 301 first, then 300 in the resized
  // buffer. A file renamed to something longer in between fails below as too long.
  if (length >= name.size()) {
    name.resize(length);
    length = ::GetFinalPathNameByHandleW(handle.get(), name.data(), static_cast<DWORD>(name.size()),
                                         kFlags);
  }
  if (length == 0 || length >= name.size()) {
    return std::unexpected(length == 0 ? last_error()
                                       : std::make_error_code(std::errc::filename_too_long));
  }
  name.resize(length);
  // The longer prefix is tested first because the shorter one matches it too:
  // "\\?\UNC\server\share" becomes "\\server\share", where erasing four characters would leave the
  // relative "UNC\server\share".
  if (name.starts_with(LR"(\\?\UNC\)")) {
    name.replace(0, 8, LR"(\\)");
  } else if (name.starts_with(LR"(\\?\)")) {
    name.erase(0, 4);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return std::unexpected(last_error());
  }
  return Resolved{std::filesystem::path(std::move(name)),  // path-check: wide text
                  FileId{info.dwVolumeSerialNumber,
                         (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) |
                             info.nFileIndexLow,
                         info.nNumberOfLinks, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0}};
}

std::filesystem::path canonical(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  auto resolved = resolve(path);
  if (!resolved) {
    error = resolved.error();
    return {};
  }
  return std::move(resolved->canonical);
}

std::expected<std::vector<Entry>, std::error_code> list_folder(const std::filesystem::path& folder) {
  if (holds_nul(folder)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  const support::win::UniqueHandle handle(
      ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    return std::unexpected(last_error());
  }
  // The entries' file indexes are their volume's, which is the folder's: an entry on another
  // volume is reached through a mount point, which is marked.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return std::unexpected(last_error());
  }
  std::vector<Entry> entries;
  // Records of variable length, aligned as the system writes them.
  std::vector<std::uint64_t> buffer(kListingBufferBytes / sizeof(std::uint64_t));
  while (true) {
    // Each call goes on where the last one on this handle stopped, until the system reports no
    // more files. Any other error discards the entries gathered so far.
    if (!::GetFileInformationByHandleEx(handle.get(), FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(kListingBufferBytes))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) {
        break;
      }
      return std::unexpected(last_error());
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    while (true) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      // The name is not zero-terminated and its length is in bytes: 16 bytes are 8 characters.
      const std::wstring_view name(record->FileName, record->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        const bool directory = (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        Entry entry{std::filesystem::path(std::wstring(name)), false, directory, std::nullopt};
        const auto index = static_cast<std::uint64_t>(record->FileId.QuadPart);
        // A marked entry gets no id, since the index here is the link's own and not that of what
        // it leads to.
        if ((record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          entry.marked_link = true;
        } else if (index != 0) {
          // A file system without file indexes gives 0: such an entry is resolved when its
          // identity is needed.
          entry.id = FileId{info.dwVolumeSerialNumber, index, 0, directory};
        }
        entries.push_back(std::move(entry));
      }
      // The offset counts bytes from this record's start; 0 marks the last record in the buffer,
      // not the end of the folder.
      if (record->NextEntryOffset == 0) {
        break;
      }
      bytes += record->NextEntryOffset;
    }
  }
  return entries;
}

bool listing_marks_every_link() {
  return false;
}

void show_link_marks_for_testing(LinkMarks) {}

std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t limit) {
  if (holds_nul(path)) {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // A link or junction is opened itself, not followed; a folder opens (and is refused below).
  const support::win::UniqueHandle handle(
      ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    return std::unexpected(last_error());
  }
  // The checks are made on the open handle, so what is checked is what is read, even if the path
  // is replaced meanwhile. Pipes and consoles are refused here, before any read could wait on
  // them.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return std::unexpected(not_regular_file());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return std::unexpected(last_error());
  }
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & kNotRegular) != 0) {
    return std::unexpected(not_regular_file());
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The spare byte lets the end be seen without growing: a 10-byte file gets 11 bytes, the first
  // read fills 10 and the second returns 0. A file longer than the limit is cut there without an
  // error.
  std::string bytes;
  // The size is only a hint: the file may grow or shrink while it is read.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit)));
  std::size_t got = 0;
  while (got < limit) {
    // Growing whenever the buffer is full keeps the next request above zero bytes; a request for
    // none would look like the end of the file.
    if (got == bytes.size()) {
      bytes.resize(std::min(limit, bytes.size() * 2 + 1));
    }
    DWORD n = 0;
    // ReadFile counts in 32 bits, so larger content is read in rounds of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1U << 30));
    if (!::ReadFile(handle.get(), bytes.data() + got, want, &n, nullptr)) {
      return std::unexpected(last_error());
    }
    if (n == 0) {
      break;
    }
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// Positions count bytes, not characters; an empty needle is found at 0.
std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle);
}

}  // namespace agent_core::vault::detail
