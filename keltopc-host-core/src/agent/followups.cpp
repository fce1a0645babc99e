#include "keltopc_host_core/agent/followups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "sarvinmac_agent/host.hpp"
#include "support/file_lock.hpp"
#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::agent::followups {
namespace {

namespace fs = std::filesystem;
namespace followup = agent_core::followup;

constexpr std::string_view kFileName = "followups.md";
constexpr std::string_view kTempName = "followups.md.tmp";
constexpr std::uint32_t kIdMask = 0xFFFFFF;
// How long a change waits for another change of the list to end.
constexpr std::chrono::milliseconds kLockWait(10'000);
// The answer for a list that is there but gives no text, with the reader's words.
constexpr std::string_view kUnreadable = "followups.md cannot be read: {}";

// One line of the file as it was read: its text, its end ("\n", "\r\n", or nothing for a last
// line without one) and the item it holds, if any.
struct Line {
  std::string_view body;
  std::string_view end;
  std::optional<std::size_t> item;
};

// The file as it was read, and its items as the edit leaves them.
struct Document {
  bool existed = false;
  std::string text;
  std::vector<Line> lines;
  struct Item {
    Followup value;
    std::optional<std::size_t> line;  // none for an item the edit adds
    bool changed = false;
    bool removed = false;
  };
  std::vector<Item> items;
  std::vector<Followup> read;  // the items as they were read
};

// Why a file that is there gives no list: the text the phone is answered with.
std::string unreadable(const support::HandEditedError& error) {
  return fmt::format(kUnreadable, support::quote_for_log(error.text));
}

// Reads the file into lines and items; a missing file reads as empty. The owner edits it by
// hand: a leading UTF-8 byte order mark is read past (and so never written back). A file in
// UTF-16 or UTF-32, or holding a NUL byte anywhere, is unreadable, as one that exists but cannot
// be read is: an edit would write UTF-8 lines into it. It is read as the vault reads it for a
// briefing, as a page whose first character may be any. Any other file that is not UTF-8 has
// lines but no items.
std::expected<void, std::string> read_document(const fs::path& path, Document& document) {
  auto text = support::read_hand_edited(path, support::HandEdited::Page);
  if (!text) {
    if (text.error().kind == support::HandEditedError::Kind::NotFound) {
      return {};
    }
    return std::unexpected(unreadable(text.error()));
  }
  document.existed = true;
  document.text = std::move(*text);
  const bool valid = support::utf8::is_valid(document.text);
  std::string_view rest = document.text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    Line line;
    line.body = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      if (line.body.ends_with('\r')) {
        line.body.remove_suffix(1);
      }
      line.end = rest.substr(line.body.size(), end + 1 - line.body.size());
      rest.remove_prefix(end + 1);
    }
    if (valid) {
      if (auto item = followup::parse_line(line.body)) {
        line.item = document.items.size();
        document.read.push_back(*item);
        document.items.push_back({std::move(*item), document.lines.size()});
      }
    }
    document.lines.push_back(line);
  }
  return {};
}

// The items as the edit leaves them.
std::vector<Followup> edited(const Document& document) {
  std::vector<Followup> out;
  for (const auto& item : document.items) {
    if (!item.removed) {
      out.push_back(item.value);
    }
  }
  return out;
}

// One item as its line of the written list, without the line end.
std::string item_line(const Followup& item) {
  const std::string rendered = followup::render(std::span(&item, 1));
  const std::size_t start = rendered.rfind('\n', rendered.size() - 2) + 1;
  return rendered.substr(start, rendered.size() - 1 - start);
}

std::uint32_t id_value(std::chrono::system_clock::time_point now) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(nanos) & kIdMask);
}

// Gives every item without an id a new one, unlike any id in the file.
void assign_ids(Document& document, const agent_store_fs::Clock& clock) {
  std::set<std::string, std::less<>> taken;
  for (const auto& item : document.items) {
    taken.insert(item.value.id);
  }
  for (auto& item : document.items) {
    if (!item.value.id.empty()) {
      continue;
    }
    std::uint32_t value = id_value(clock());
    while (taken.contains(fmt::format("{:x}", value))) {
      value = (value + 1) & kIdMask;
    }
    item.value.id = fmt::format("{:x}", value);
    item.changed = true;
    taken.insert(item.value.id);
  }
}

// True when the file holds `text` now.
bool write_text(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
  }
  return support::write_atomically(path, support::as_bytes(text), kTempName).has_value();
}

// The file after the edit: the list written whole when the file held nothing but the list as
// written (or nothing at all); otherwise the lines as they were with only item lines changed.
std::string compose(const Document& document) {
  if (!document.existed || document.text.empty() ||
      document.text == followup::render(document.read)) {
    return followup::render(edited(document));
  }
  std::optional<std::size_t> last_item_line;
  for (const auto& item : document.items) {
    if (item.line && !item.removed) {
      last_item_line = std::max(last_item_line.value_or(0), *item.line);
    }
  }
  std::string added;
  for (const auto& item : document.items) {
    if (!item.line && !item.removed) {
      added += item_line(item.value);
      added += '\n';
    }
  }
  std::string out;
  out.reserve(document.text.size() + added.size() + 64);
  for (std::size_t i = 0; i < document.lines.size(); ++i) {
    const Line& line = document.lines[i];
    if (line.item) {
      const auto& item = document.items[*line.item];
      if (item.removed) {
        continue;
      }
      if (item.changed) {
        out += item_line(item.value);
      } else {
        out += line.body;
      }
    } else {
      out += line.body;
    }
    out += line.end;
    if (last_item_line == i && !added.empty()) {
      if (line.end.empty()) {
        out += '\n';
      }
      out += added;
      added.clear();
    }
  }
  if (!added.empty()) {
    if (!out.empty() && !out.ends_with('\n')) {
      out += '\n';
    }
    out += added;
  }
  return out;
}

bool lacks_ids(const std::vector<Followup>& items) {
  return std::any_of(items.begin(), items.end(), [](const auto& item) { return item.id.empty(); });
}

// The lock over one read-modify-write of the list, kept in the task folder rather than beside
// the file, so that the owner's vault holds nothing but the list; none when it cannot be had.
std::optional<support::FileLock> lock_list(const fs::path& home) {
  std::error_code error;
  fs::create_directories(home, error);
  auto lock = support::FileLock::acquire(home / kFileName, kLockWait);
  if (!lock) {
    return std::nullopt;
  }
  return std::move(*lock);
}

}  // namespace

std::optional<fs::path> file_path(const fs::path& home) {
  auto root = sarvinmac_agent::host::vault_root(home);
  if (!root) {
    return std::nullopt;
  }
  return *root / kFileName;
}

std::vector<Followup> load(const fs::path& home) {
  const auto path = file_path(home);
  if (!path) {
    return {};
  }
  Document document;
  (void)read_document(*path, document);
  return std::move(document.read);
}

std::expected<std::string, std::string> list_json(const fs::path& home,
                                                  const agent_store_fs::Clock& clock) {
  std::vector<Followup> items;
  if (const auto path = file_path(home)) {
    Document document;
    auto read = read_document(*path, document);
    items = std::move(document.read);
    // The phone edits and removes items by id: one typed without an id gets its id now, on
    // disk, so that the phone sees it and the next read finds the same one. That is a change
    // of the file like any other, made on the file as it is once the lock is held. A file that
    // could not be read (another program may be replacing it) is read again under the lock.
    if (!read || lacks_ids(items)) {
      if (const auto lock = lock_list(home)) {
        Document locked;
        read = read_document(*path, locked);
        if (read) {
          items = locked.read;
          if (lacks_ids(items)) {
            assign_ids(locked, clock);
            if (write_text(*path, compose(locked))) {
              items = edited(locked);
            }
          }
        }
      }
    }
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Followup& item : items) {
    array.push_back(item.to_json());
  }
  return support::to_compact(array);
}

std::expected<void, std::string> upsert(const fs::path& home, std::string_view id,
                                        std::string_view text, bool done,
                                        const agent_store_fs::Clock& clock) {
  const auto path = file_path(home);
  if (!path) {
    return {};
  }
  // A text that is not UTF-8 would make the whole file unreadable as a list.
  const std::string valid = support::utf8::replace_invalid(text);
  const std::string_view trimmed = support::utf8::trim_white_space(valid);
  if (id.empty() && trimmed.empty()) {
    return {};
  }
  const auto lock = lock_list(home);
  if (!lock) {
    return {};
  }
  Document document;
  // Never replace a file that is there but could not be read.
  if (auto read = read_document(*path, document); !read) {
    return read;
  }
  if (!id.empty()) {
    const auto found = std::find_if(document.items.begin(), document.items.end(),
                                    [id](const auto& item) { return item.value.id == id; });
    if (found == document.items.end()) {
      return {};
    }
    found->value.done = done;
    if (!trimmed.empty()) {
      found->value.text = trimmed;
    }
    found->changed = true;
    assign_ids(document, clock);
  } else {
    document.items.push_back({{"", std::string(trimmed), done}, std::nullopt, true});
    assign_ids(document, clock);
  }
  write_text(*path, compose(document));
  return {};
}

std::expected<void, std::string> remove(const fs::path& home, std::string_view id) {
  // Items without an id are not all one item.
  if (id.empty()) {
    return {};
  }
  const auto path = file_path(home);
  if (!path) {
    return {};
  }
  const auto lock = lock_list(home);
  if (!lock) {
    return {};
  }
  Document document;
  if (auto read = read_document(*path, document); !read) {
    return read;
  }
  bool removed = false;
  for (auto& item : document.items) {
    if (item.value.id == id) {
      item.removed = true;
      removed = true;
    }
  }
  if (!removed) {
    return {};
  }
  write_text(*path, compose(document));
  return {};
}

void write_file(const fs::path& path, std::span<const Followup> items) {
  write_text(path, followup::render(items));
}

std::string new_id(std::chrono::system_clock::time_point now) {
  return fmt::format("{:x}", id_value(now));
}

}  // namespace keltopc_host_core::agent::followups
