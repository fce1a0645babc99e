// Whole-file reads and durable whole-file replacement. After write_atomically returns, a
// reader sees either the old content or the new one, never a mix, and so does the disk after
// a crash or power loss. Safe from any thread; writers of one target at the same time must
// use different temporary names.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace support {

struct FileError {
  enum class Kind {
    NotFound,         // the file or one of its folders does not exist
    InvalidArgument,  // a path or temporary name the call refuses
    Busy,             // a lock stayed held by someone else for the whole wait
    Exists,           // a file that must be new is already there
    Io,               // any other failure of the system
  };

  Kind kind = Kind::Io;
  // The display text: the system's own error text ("No such file or directory"), without the
  // path, which the caller knows and adds where it shows the error.
  std::string text;
};

// Replaces the file at `path` with `bytes`: writes them whole to the file `temp_name` in the
// same folder (created for the owner alone, or truncated when left over from an earlier
// attempt), flushes it to the disk, renames it over `path` and flushes the folder. On a
// failure before the rename the temporary file is removed and `path` keeps its old content;
// once the rename has succeeded the write counts as done: a folder that cannot be flushed
// afterwards gets a line on standard error, not a failure.
// `temp_name` is a bare file name: empty, ".", "..", a name holding "/", "\" or a NUL byte, or
// the name of the target itself is refused with Kind::InvalidArgument. The folder is not
// created.
[[nodiscard]] std::expected<void, FileError> write_atomically(const std::filesystem::path& path,
                                                              ByteView bytes,
                                                              std::string_view temp_name);

// Writes `bytes` as a new file at `path` the way write_atomically does, except that the rename
// never replaces: when anything stands at `path` by then, the temporary file is removed and the
// result is Kind::Exists, the old file untouched. Of writers racing to create one path (each
// with its own temporary name), exactly one succeeds.
[[nodiscard]] std::expected<void, FileError> create_atomically(const std::filesystem::path& path,
                                                               ByteView bytes,
                                                               std::string_view temp_name);

// The whole content of the file at `path`.
[[nodiscard]] std::expected<Bytes, FileError> read_file(const std::filesystem::path& path);

// Paths as the UTF-8 text this system passes around, on every platform (a plain std::string
// would go through the ANSI code page on Windows). Both directions replace what does not convert
// cleanly (invalid UTF-8 text, a Windows name with an unpaired surrogate) and never throw.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);
// The text of a path that converts without a replacement; none for a name that is not
// well-formed Unicode (not UTF-8, or on Windows an unpaired surrogate).
[[nodiscard]] std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path);

}  // namespace support
