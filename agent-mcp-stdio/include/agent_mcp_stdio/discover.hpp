// The MCP configuration file, mcp.json: which tool servers a run starts. Two forms may stand in
// one file, a map ("mcpServers", ids sorted) and a list ("servers", in order); entries that do
// not fit are skipped one by one, and the first definition of an id wins. Reading never fails: a
// missing file gives no servers, a file that is not JSON gives none and one diagnostic line (which
// names the encoding of a file saved as UTF-16 or UTF-32). The owner writes the file by hand: one
// leading UTF-8 byte order mark is allowed.
// Pure functions apart from reading the file; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent_mcp_stdio::discover {

// Where every server definition comes from.
inline constexpr std::string_view kSourceLabel = "Sarvin Mac";

struct ServerSpec {
  std::string id;
  std::string command;  // as written in the file
  std::vector<std::string> args;
  std::string source;
  friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

// Receives the diagnostic line of a file that is not JSON.
using Warn = std::function<void(std::string_view line)>;

// The servers of the file at `config`, if given; the diagnostic goes to standard error.
[[nodiscard]] std::vector<ServerSpec> discover_servers(
    const std::optional<std::filesystem::path>& config);
[[nodiscard]] std::vector<ServerSpec> discover_servers(
    const std::optional<std::filesystem::path>& config, const Warn& warn);

// The given path paired with the label; empty without a path.
[[nodiscard]] std::vector<std::pair<std::filesystem::path, std::string>> sources(
    const std::optional<std::filesystem::path>& config);

// The servers of one parsed file, map form first, before duplicate ids are removed.
[[nodiscard]] std::vector<ServerSpec> parse(const nlohmann::json& document, std::string_view label);

}  // namespace agent_mcp_stdio::discover
