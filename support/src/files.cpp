/*
 * Builds the path of a temporary file beside its target, and converts paths to and from UTF-8. One
 * path-to-text conversion replaces what is not valid Unicode, so its text may not lead back to the
 * same file; the exact one gives nothing in that case.
 */
#include "support/files.hpp"

#include <string>

#include "files_common.hpp"
#include "support/utf8.hpp"

namespace support::files_common {

std::expected<std::filesystem::path, FileError> temp_path(const std::filesystem::path& target,
                                                          std::string_view temp_name) {
  const auto refuse = [](std::string text) {
    return std::unexpected(FileError{FileError::Kind::InvalidArgument, std::move(text)});
  };
  // A path that ends in a separator, such as "logs/", has no file name.
  if (!target.has_filename()) {
    return refuse("the path names no file");
  }
  // The explicit length 3 keeps the NUL in the searched set, as a plain literal would end before
  // it. Both separators are refused on every platform, so the name stays within the target's
  // folder.
  if (temp_name.empty() || temp_name == "." || temp_name == ".." ||
      temp_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return refuse("the temporary name is not a bare file name");
  }
  // A path built from char8_t text is read as UTF-8, whatever the platform's narrow encoding is.
  const std::filesystem::path name(std::u8string(temp_name.begin(), temp_name.end()));
  // Writing the temporary file would truncate the very file it is meant to replace.
  if (name == target.filename()) {
    return refuse("the temporary name is the name of the file itself");
  }
  return folder_of(target) / name;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  const std::filesystem::path parent = target.parent_path();
  // A bare "notes.txt" has an empty parent, which stands for the current folder.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace support::files_common

namespace support {

std::filesystem::path path_from_utf8(std::string_view text) {
#ifdef _WIN32
  // libstdc++ throws on UTF-8 that does not convert: convert it here, replacing what is invalid.
  auto wide = utf8::to_utf16(text);
  if (!wide) {
    wide = utf8::to_utf16(utf8::replace_invalid(text));
  }
  return std::filesystem::path(
      std::wstring(reinterpret_cast<const wchar_t*>(wide->data()), wide->size()));
#else
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  // path::u8string() throws on a lone surrogate, which Windows file names may hold.
  const std::wstring& native = path.native();
  return utf8::from_utf16_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
  return utf8::replace_invalid(path.native());
#endif
}

std::optional<std::string> path_to_utf8_exact(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  auto text = utf8::from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
#else
  // A POSIX path may hold arbitrary bytes, so it is checked before it is passed on as UTF-8.
  if (!utf8::is_valid(path.native())) {
    return std::nullopt;
  }
  return path.native();
#endif
}

}  // namespace support
