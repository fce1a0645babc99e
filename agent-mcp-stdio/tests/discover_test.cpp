/*
 * Checks discovery end to end by writing config text to a real file, running discover_servers on
 * it and comparing both the servers and the warnings. The fixture supplies the folder and captures
 * warnings in a vector instead of letting them reach stderr. One test covers well-formed JSON and
 * the rules for entries, the other covers absent, unreadable and invalid input.
 */
#include "agent_mcp_stdio/discover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_folder.hpp"

namespace agent_mcp_stdio::discover {
namespace {

// A std::string copy, so that it can be stored in ServerSpec and compared with the labels sources
// returns.
const std::string kLabel(kSourceLabel);

ServerSpec server(std::string id, std::string command, std::vector<std::string> args = {}) {
  return ServerSpec{std::move(id), std::move(command), std::move(args), kLabel};
}

// Servers and warnings are kept together so that a case can also assert that nothing was reported.
struct Discovered {
  std::vector<ServerSpec> servers;
  std::vector<std::string> warnings;
};

class McpJson : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before discover_at reads it. Binary mode keeps the bytes exact, and each call overwrites
  // the previous text.
  Discovered discover_text(const std::string& text) {
    const auto path = folder_ / "mcp.json";
    std::ofstream(path, std::ios::binary) << text;
    return discover_at(path);
  }
  Discovered discover_at(const std::optional<std::filesystem::path>& path) {
    Discovered found;
    // The line is a view, so emplace_back copies it into a string that outlives the callback.
    found.servers = discover_servers(
        path, [&](std::string_view line) { found.warnings.emplace_back(line); });
    return found;
  }

  // Each case has its own folder: the cases of this suite run side by side under ctest.
  const ::testing::TempFolder folder_{"kelto-mcp-json-"};
};

TEST_F(McpJson, BothFormsAndTheRulesForEntries) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<ServerSpec> expected;
  };
  // Expected lists are compared in order. In the first case the map yields A (0x41), a (0x61), b,
  // although the text has b first; the list then adds z and m, and its own A is dropped because
  // that id is taken. The "id" member inside a map entry has no effect, since the key is the id.
  const std::vector<Case> cases = {
      {"map sorted by byte order, then the list in order; the first id wins",
       R"({"servers":[{"id":"z","command":"zc"},{"id":"A","command":"dup"},{"id":"m","command":"mc"}],
           "mcpServers":{"b":{"command":"bc"},"A":{"command":"Ac","id":"ignored"},"a":{"command":"ac"}}})",
       {server("A", "Ac"), server("a", "ac"), server("b", "bc"), server("z", "zc"),
        server("m", "mc")}},
      {"two list entries with one id",
       R"({"servers":[{"id":"x","command":"first"},{"id":"x","command":"second"}]})",
       {server("x", "first")}},
      {"type must be exactly stdio when it is a string",
       R"({"mcpServers":{"a":{"type":"STDIO","command":"c"},"b":{"type":"sse","command":"c"},
           "c":{"type":"stdio","command":"c"},"d":{"type":3,"command":"c"},
           "e":{"type":null,"command":"c"}}})",
       {server("c", "c"), server("d", "c"), server("e", "c")}},
      {"string arguments only; anything but an array gives none",
       R"({"mcpServers":{"a":{"command":"c","args":["-v",3,null,"x"]},"b":{"command":"c","args":"-v"}}})",
       {server("a", "c", {"-v", "x"}), server("b", "c")}},
      {"command must be a string, possibly empty; list ids must be strings",
       R"({"mcpServers":{"a":{"command":7},"b":{"command":""},"c":"not an object"},
           "servers":[{"id":1,"command":"c"},{"command":"c"},{"id":"d"},5,{"id":"e","command":"e","type":"sse"}]})",
       {server("b", ""), server("e", "e")}},
      {"env and other members change nothing",
       R"({"mcpServers":{"a":{"command":"c","env":{"KEY":"v"},"cwd":"/x"}}})",
       {server("a", "c")}},
      {"a form of the wrong type does not stop the other",
       R"({"mcpServers":[1],"servers":[{"id":"a","command":"c"}]})", {server("a", "c")}},
      {"top level an array", R"([{"id":"a","command":"c"}])", {}},
      {"top level a string", R"("servers")", {}},
      {"a repeated id in the map keeps the last", R"({"mcpServers":{"a":{"command":"1"},"a":{"command":"2"}}})",
       {server("a", "2")}},
  };
  // Every case runs twice, plain and with a byte order mark in front, and must give the same
  // servers without a warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = discover_text(c.text);
    EXPECT_EQ(found.servers, c.expected);
    EXPECT_TRUE(found.warnings.empty());
    // Saved by a Windows editor that starts the file with a UTF-8 byte order mark.
    auto marked = discover_text("\xEF\xBB\xBF" + c.text);
    EXPECT_EQ(marked.servers, c.expected);
    EXPECT_TRUE(marked.warnings.empty());
  }
}

TEST_F(McpJson, UnreadableAndInvalidFiles) {
  EXPECT_TRUE(discover_at(std::nullopt).servers.empty());
  EXPECT_TRUE(discover_at(std::nullopt).warnings.empty());
  auto missing = discover_at(folder_ / "absent.json");
  EXPECT_TRUE(missing.servers.empty());
  EXPECT_TRUE(missing.warnings.empty());
  // A folder in place of a file is a read error of the silent kind, like the missing file above.
  auto folder = discover_at(folder_.path());
  EXPECT_TRUE(folder.servers.empty());
  EXPECT_TRUE(folder.warnings.empty());

  const auto path = folder_ / "mcp.json";
  const std::string line =
      "sarvinmac: " + path.string() + " is not valid JSON; ignoring";
  // In turn: empty text, a comment, a trailing comma, a byte that is invalid in UTF-8, and a
  // doubled byte order mark. The last shows that only one leading mark is accepted.
  for (const std::string text : {"", "// comment\n{}", R"({"servers":[],})", "{\"a\":\"\xff\"}",
                                 "\xEF\xBB\xBF\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(text);
    auto found = discover_text(text);
    EXPECT_TRUE(found.servers.empty());
    // Comparing the whole vector also proves that the warning is given exactly once.
    EXPECT_EQ(found.warnings, std::vector<std::string>{line});
  }
  // What PowerShell 5.1's ">" writes: UTF-16 with its byte order mark.
  auto wide = discover_text(std::string("\xFF\xFE{\0}\0", 6));
  // The length 6 is passed explicitly because the text holds null bytes: two for the mark, then
  // two each for the braces. Without it the string would end after the opening brace.
  EXPECT_TRUE(wide.servers.empty());
  EXPECT_EQ(wide.warnings, std::vector<std::string>{"sarvinmac: " + path.string() +
                                                    " is not valid JSON (the file is in UTF-16 "
                                                    "LE; save it as UTF-8); ignoring"});
  // No config means no source at all, not a source with an empty path.
  EXPECT_EQ(sources(std::nullopt).size(), 0u);
  EXPECT_EQ(sources(path), (std::vector<std::pair<std::filesystem::path, std::string>>{{path, kLabel}}));
}

}  // namespace
}  // namespace agent_mcp_stdio::discover
