// Files that the owner writes by hand (configuration files, a checklist kept in Markdown), read
// the way Windows tools save them. The rule lives here alone, so that every reader of such a
// file applies the same one; what peers and model servers send is read strictly elsewhere.
// Pure functions apart from the file read; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "support/bytes.hpp"

namespace support {

// What kind of file the owner wrote, which decides how much it takes to name the encoding of a
// file saved in UTF-16 or UTF-32 without a byte order mark.
enum class HandEdited {
  // A configuration file, whose text always begins with a character below U+0100 (a brace, a
  // letter): a wide one is known by the NUL bytes of that first character too.
  Configuration,
  // A page of notes, which may begin with any character (a title in Greek or CJK, an emoji):
  // a wide one is known by its blanks (space, tab, line breaks), each a character of its own.
  Page,
};

// The text of a file that the owner writes by hand: `bytes` without one leading UTF-8 byte
// order mark (EF BB BF), which Notepad and PowerShell's UTF-8 writers put there. No UTF-8 text
// holds a NUL byte, so a file that holds one is refused. The refusal names an encoding only
// where the file is in it: a byte order mark of UTF-16 or UTF-32, or, without a mark, NUL bytes
// that fit the encoding (the whole reads as text in it, and `kind` says what more shows it):
// "the file is in UTF-16 LE; save it as UTF-8". NUL bytes that fit none (in a UTF-8 page, or
// after a UTF-8 mark) are named as they are: "the file holds NUL bytes; save it as UTF-8 text".
// Anything else comes back as it is, for its reader to judge. The text is a copy of its own, so
// it outlives `bytes`; places that a reader finds in it (a JSON error's line and column) count
// the first line's columns after the mark, as an editor shows them.
// For a reader that reads the bytes its own way (a capped read, or one that must keep them);
// one that reads a whole file uses read_hand_edited.
[[nodiscard]] std::expected<std::string, std::string> hand_edited_text(
    ByteView bytes, HandEdited kind = HandEdited::Configuration);

// Why read_hand_edited gave no text.
struct HandEditedError {
  enum class Kind {
    NotFound,    // the file or one of its folders does not exist
    Unreadable,  // it is there but could not be read: `text` is the system's error text
    NotText,     // it was read, but is not UTF-8 text (UTF-16, UTF-32): `text` says what
  };

  Kind kind = Kind::Unreadable;
  std::string text;
};

// The whole file at `path`, read as hand_edited_text reads its bytes.
[[nodiscard]] std::expected<std::string, HandEditedError> read_hand_edited(
    const std::filesystem::path& path, HandEdited kind = HandEdited::Configuration);

}  // namespace support
