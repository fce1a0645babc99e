/*
 * Turns an optional JSON config file into a list of servers to start. The path passes through
 * sources, the file's text is read and parsed leniently, and parse collects entries from the
 * "mcpServers" map and then the "servers" list. Duplicates survive parse; discover_servers drops
 * them by id, so the order in which parse emits entries decides which one wins. Malformed entries
 * are skipped silently, while text that cannot be used as JSON is reported through the warn
 * callback.
 */
#include "agent_mcp_stdio/discover.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "support/files.hpp"
#include "support/hand_edited.hpp"
#include "support/json.hpp"

namespace agent_mcp_stdio::discover {
namespace {

// Non-string elements are dropped rather than converted, so ["-v",3,null,"x"] gives -v and x.
std::vector<std::string> string_args(const nlohmann::json& entry) {
  std::vector<std::string> args;
  const auto found = entry.find("args");
  if (found != entry.end() && found->is_array()) {
    for (const auto& arg : *found) {
      if (arg.is_string()) {
        args.push_back(arg.get<std::string>());
      }
    }
  }
  return args;
}

// The pointer refers into entry itself, so it is valid only while the document lives unchanged.
// Null covers both an absent member and one of another type.
const std::string* string_member(const nlohmann::json& entry, const char* name) {
  const auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) {
    return nullptr;
  }
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::vector<std::pair<std::filesystem::path, std::string>> sources(
    const std::optional<std::filesystem::path>& config) {
  std::vector<std::pair<std::filesystem::path, std::string>> list;
  if (config) {
    list.emplace_back(*config, std::string(kSourceLabel));
  }
  return list;
}

std::vector<ServerSpec> parse(const nlohmann::json& document, std::string_view label) {
  std::vector<ServerSpec> server_entries;
  if (!document.is_object()) {
    return server_entries;
  }
  // nlohmann's objects keep their members in ascending byte order of the names.
  const auto map = document.find("mcpServers");
  if (map != document.end() && map->is_object()) {
    for (const auto& [id, entry] : map->items()) {
      if (!entry.is_object()) {
        continue;
      }
      const auto* command = string_member(entry, "command");
      const auto* type = string_member(entry, "type");
      // A type that is not a string counts as absent: 3 or null passes, "sse" or "STDIO" does not.
      if (command == nullptr || (type != nullptr && *type != "stdio")) {
        continue;
      }
      server_entries.push_back({id, *command, string_args(entry), std::string(label)});
    }
  }
  const auto list = document.find("servers");
  if (list != document.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) {
        continue;
      }
      // Here the id is a member of the entry, not its key, and type is not looked at.
      const auto* id = string_member(entry, "id");
      const auto* command = string_member(entry, "command");
      if (id == nullptr || command == nullptr) {
        continue;
      }
      server_entries.push_back({*id, *command, string_args(entry), std::string(label)});
    }
  }
  return server_entries;
}

std::vector<ServerSpec> discover_servers(const std::optional<std::filesystem::path>& config,
                                         const Warn& warn) {
  std::vector<ServerSpec> result;
  for (const auto& [path, label] : sources(config)) {
    const auto text = support::read_hand_edited(path);
    if (!text) {
      // Other read errors, such as a missing file, yield no servers and no warning.
      if (text.error().kind == support::HandEditedError::Kind::NotText) {
        warn(fmt::format("sarvinmac: {} is not valid JSON ({}); ignoring",
                         support::path_to_utf8(path), text.error().text));
      }
      continue;
    }
    auto document = support::parse_lenient(*text);
    if (!document) {
      warn(fmt::format("sarvinmac: {} is not valid JSON; ignoring", support::path_to_utf8(path)));
      continue;
    }
    for (auto& server_entry : parse(*document, label)) {
      // Earlier entries win, so a map entry beats a list entry with the same id.
      const bool seen = std::ranges::any_of(
          result, [&](const ServerSpec& other) { return other.id == server_entry.id; });
      if (!seen) {
        result.push_back(std::move(server_entry));
      }
    }
  }
  return result;
}

std::vector<ServerSpec> discover_servers(const std::optional<std::filesystem::path>& config) {
  return discover_servers(config, [](std::string_view line) {
    // A string_view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
}

}  // namespace agent_mcp_stdio::discover
