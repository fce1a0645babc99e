// The owner's follow-up list as the phone edits it: followups.md at the top of the notes vault,
// found through the host's task folder. Edits change item lines only: headings, prose and blank
// lines that the owner typed stay as they are, and a file that holds nothing but the list as it
// is written comes out as the new list written whole. Every write is one read-modify-write under
// a lock shared by processes (its file in the task folder), so changes and the ids a read gives
// never undo one another. No vault reads as an empty list, and a failed write (or a lock not
// had within ten seconds) is dropped; a file that is there but cannot be read is never written
// to, and the phone is told why: "followups.md cannot be read: the file is in UTF-16 LE; save it
// as UTF-8". A leading UTF-8 byte order mark is read past and never written; a file saved as
// UTF-16 or UTF-32, or holding NUL bytes, cannot be read. Every function does blocking file
// work; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/followup.hpp"
#include "agent_store_fs/clock.hpp"

namespace keltopc_host_core::agent::followups {

using agent_core::followup::Followup;

// followups.md in the vault of `home`, the host's task folder; none without a vault.
[[nodiscard]] std::optional<std::filesystem::path> file_path(const std::filesystem::path& home);

// The items of the file, in file order; empty when there is no vault or the file cannot be read
// as UTF-8 text.
[[nodiscard]] std::vector<Followup> load(const std::filesystem::path& home);

// The items as a compact array of {"id","text","done"}; "[]" for none. Items typed without an
// id get their ids first, written into the file once under the lock (as upsert does), so that
// the phone can edit and remove each; when that write fails they are listed as they are. A file
// whose items all have ids is read without the lock and never written. A file that cannot be
// read (tried again under the lock) gives why, a text for the phone.
[[nodiscard]] std::expected<std::string, std::string> list_json(
    const std::filesystem::path& home,
    const agent_store_fs::Clock& clock = agent_store_fs::system_clock());

// With an id: sets the done flag of the first item with exactly that id and, when the trimmed
// text is not blank, its text; an unknown id writes nothing. Without an id: adds a new item
// with the trimmed text after the last item (a blank text adds nothing) and changes no item
// already there. Items typed without an id get one whenever the file is written. New ids come
// from `clock` and differ from every id in the file. A file that cannot be read is left as it
// is, and gives why, as list_json does.
[[nodiscard]] std::expected<void, std::string> upsert(
    const std::filesystem::path& home, std::string_view id, std::string_view text, bool done,
    const agent_store_fs::Clock& clock = agent_store_fs::system_clock());

// Removes every item with exactly that id; writes nothing when none has it. An empty id names
// no item (hand-typed items have none until listed) and changes nothing. A file that cannot be
// read is left as it is, and gives why.
[[nodiscard]] std::expected<void, std::string> remove(const std::filesystem::path& home,
                                                      std::string_view id);

// Writes the list whole, as the follow-up format renders it, creating missing folders.
void write_file(const std::filesystem::path& path, std::span<const Followup> items);

// A new id for the clock's reading: its nanoseconds since 1970 in the lowest 24 bits, in
// lower-case hexadecimal without leading zeros ("0" before 1970).
[[nodiscard]] std::string new_id(std::chrono::system_clock::time_point now);

}  // namespace keltopc_host_core::agent::followups
