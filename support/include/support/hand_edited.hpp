// Files that the owner writes by hand (configuration files, a checklist kept in Markdown), read
// the way Windows tools save them. The rule lives here alone, so that every reader of such a
// file applies the same one; what peers and model servers send is read strictly elsewhere.
// Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/bytes.hpp"

namespace support {

// The text of a file that the owner writes by hand: `bytes` without one leading UTF-8 byte
// order mark (EF BB BF), which Notepad and PowerShell's UTF-8 writers put there. A file in
// UTF-16 or UTF-32, known by its byte order mark or, without one, by the NUL bytes of its first
// character, is refused with a text that names its encoding: "the file is in UTF-16 LE; save it
// as UTF-8". Anything else comes back as it is, for its reader to judge. The view points into
// `bytes`; places that a reader finds in it (a JSON error's line and column) count the first
// line's columns after the mark, as an editor shows them.
[[nodiscard]] std::expected<std::string_view, std::string> hand_edited_text(ByteView bytes);

}  // namespace support
