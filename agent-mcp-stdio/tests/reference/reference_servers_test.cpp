// The client against the MCP reference servers from npm, run by node. The test set-up installs
// them into the build folder; without node, npm or the registry they skip, saying why.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_mcp_stdio/client.hpp"
#include "support/child_process.hpp"
#include "testing/built_path.hpp"
#include "testing/temp_folder.hpp"
#include "testing/runtime.hpp"

namespace agent_mcp_stdio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::filesystem::path kServers = testing::built_path(KELTO_MCP_SERVERS_DIR);

[[maybe_unused]] std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Why the servers cannot run here, or nothing.
std::optional<std::string> unavailable() {
#ifdef _WIN32
  return "node does not run inside the Wine prefix; the reference servers are tried natively";
#else
  if (std::filesystem::exists(kServers / "unavailable")) {
    return read_text(kServers / "unavailable");
  }
  if (!support::process::find_program("node")) {
    return "node is not installed";
  }
  if (!std::filesystem::exists(kServers / "node_modules")) {
    return "the servers are not installed: run the test set-up (ctest -R mcp_reference_servers)";
  }
  return std::nullopt;
#endif
}

ServerSpec server(const std::string& package, std::vector<std::string> args = {}) {
  std::vector<std::string> all = {
      (kServers / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js").string()};
  all.insert(all.end(), args.begin(), args.end());
  return ServerSpec{package, "node", std::move(all), std::string(discover::kSourceLabel)};
}

class ReferenceServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = unavailable()) {
      GTEST_SKIP() << *reason;
    }
  }

  std::shared_ptr<McpStdioClient> start(const ServerSpec& server_entry, Limits limits = {}) {
    auto client = runtime_.run(McpStdioClient::spawn(server_entry, limits), 60s);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().display_text());
    return client ? *client : nullptr;
  }
  std::string call(McpStdioClient& client, std::string_view tool, const json& arguments) {
    auto result = runtime_.run(client.call_tool(tool, arguments), 60s);
    return result ? *result : result.error().display_text();
  }

  testing::Runtime runtime_;
};

TEST_F(ReferenceServers, Everything) {
#ifndef _WIN32
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-secret", 1);
  ::setenv("XAI_API_KEY", "xai-test-secret", 1);
  ::setenv("OPENAI_API_KEY", "sk-openai-test-secret", 1);
  ::setenv("KELTO_VISIBLE", "to every server", 1);
#endif
  // The server announces its tools before it answers "initialize"; the handshake drops that.
  auto client = start(server("server-everything", {"stdio"}));
  ASSERT_NE(client, nullptr);
  auto tools = runtime_.run(client->list_tools(), 60s);
  ASSERT_TRUE(tools.has_value()) << tools.error().display_text();
  std::vector<std::string> names;
  for (const auto& tool : *tools) {
    names.push_back(tool.name);
  }
  for (const char* name : {"echo", "get-env", "get-tiny-image", "trigger-long-running-operation"}) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  }

  const std::string greeting = "gr\xc3\xbc\xc3\x9f dich \xe2\x80\x94 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x91\x8b";
  EXPECT_EQ(call(*client, "echo", {{"message", greeting}}), "Echo: " + greeting + "\n");

  // Text items only: the image item adds nothing.
  EXPECT_EQ(call(*client, "get-tiny-image", json::object()),
            "Here's the image you requested:\nThe image above is the MCP logo.\n");

  const auto unknown = call(*client, "no-such-tool", json::object());
  EXPECT_NE(unknown.find("MCP error -32602"), std::string::npos) << unknown;

  // Only this call has a short limit, and it is meant to pass; the client goes on after it.
  const json long_running = {{"arguments", {{"duration", 30}, {"steps", 2}}},
                             {"name", "trigger-long-running-operation"}};
  auto cut = runtime_.run(client->rpc("tools/call", long_running, 1500ms), 60s);
  EXPECT_EQ(cut ? cut->dump() : cut.error().display_text(),
            "tool error: mcp server did not answer within 1.5 seconds");
  EXPECT_EQ(call(*client, "echo", {{"message", "after"}}), "Echo: after\n");

  auto environment = json::parse(call(*client, "get-env", json::object()), nullptr, false);
  ASSERT_TRUE(environment.is_object());
  EXPECT_EQ(environment.value("KELTO_VISIBLE", ""), "to every server");
  for (const char* withheld : {"ANTHROPIC_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"}) {
    EXPECT_FALSE(environment.contains(withheld)) << withheld;
  }
}

TEST_F(ReferenceServers, FilesystemReadsAFixture) {
  const ::testing::TempFolder root("kelto-mcp-filesystem-");
  const std::string content = "first line\nzweite Zeile \xe2\x9c\x93\n";
  std::ofstream(root / "notes.txt", std::ios::binary) << content;
  const auto canonical = std::filesystem::canonical(root.path());

  auto client = start(server("server-filesystem", {canonical.string()}));
  ASSERT_NE(client, nullptr);
  const auto text = call(*client, "read_text_file", {{"path", (canonical / "notes.txt").string()}});
  EXPECT_EQ(text, content + "\n");
  const auto outside = call(*client, "read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_NE(outside.find("Access denied"), std::string::npos) << outside;
}

}  // namespace
}  // namespace agent_mcp_stdio
