#include "agent_core/tool.hpp"

#include <gtest/gtest.h>

#include "agent_core/mcp.hpp"
#include "support/json.hpp"
#include "testing/agent/doubles.hpp"
#include "testing/runtime.hpp"

namespace agent_core {
namespace {

using mcp::McpToolDef;
using nlohmann::json;
using testing::EchoTool;
using testing::FailingTool;
using testing::FakeMcpClient;
using tool::ToolRegistry;
using types::AgentError;

TEST(ToolRegistry, FindsExactNamesInOrder) {
  ToolRegistry registry;
  EXPECT_EQ(registry.find("echo"), nullptr);
  EXPECT_TRUE(registry.schemas().empty());

  auto echo = std::make_shared<EchoTool>("echo");
  auto failing = std::make_shared<FailingTool>("vault__read");
  ASSERT_TRUE(registry.register_(echo));
  ASSERT_TRUE(registry.register_(failing));
  EXPECT_EQ(registry.find("echo"), echo);
  EXPECT_EQ(registry.find("vault__read"), failing);
  for (const char* near_miss : {"Echo", "echo ", " echo", "ech", "vault__Read", ""}) {
    EXPECT_EQ(registry.find(near_miss), nullptr) << near_miss;
  }
  const auto schemas = registry.schemas();
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0]["name"], "echo");
  EXPECT_EQ(schemas[1]["name"], "vault__read");
}

TEST(ToolRegistry, RefusesASecondToolUnderOneName) {
  ToolRegistry registry;
  auto first = std::make_shared<EchoTool>("echo");
  ASSERT_TRUE(registry.register_(first));
  auto second = registry.register_(std::make_shared<FailingTool>("echo"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), AgentError::tool("a tool named 'echo' is already registered"));
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.find("echo"), first);
}

// A tool that counts how often its name is read.
class CountingTool final : public tool::Tool {
 public:
  CountingTool(std::string name, std::size_t& reads) : name_(std::move(name)), reads_(reads) {}
  [[nodiscard]] std::string_view name() const override {
    ++reads_;
    return name_;
  }
  [[nodiscard]] json schema() const override { return json{{"name", name_}}; }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<llm::ContentBlock>, AgentError>>
  call(const json&) override {
    co_return std::vector<llm::ContentBlock>{};
  }

 private:
  std::string name_;
  std::size_t& reads_;
};

// Registering a tool, as a tool server's registration does (is the name free, then register),
// and finding it cost as much with 20,000 tools as with 1,000: a server that lists thousands of
// tools is registered in time that grows with their number, not with its square. The cost
// counted is how often the registry reads a tool's name, which a scan of the list does once per
// tool already registered.
TEST(ToolRegistry, EachToolCostsTheSameHoweverManyAreRegistered) {
  const auto reads_per_tool = [](std::size_t count) {
    std::size_t reads = 0;
    ToolRegistry registry;
    for (std::size_t i = 0; i < count; ++i) {
      auto tool = std::make_shared<CountingTool>("server__tool_" + std::to_string(i), reads);
      EXPECT_FALSE(registry.contains(tool->name()));
      EXPECT_TRUE(registry.register_(tool));
      EXPECT_EQ(registry.find(tool->name()), tool);
    }
    EXPECT_EQ(registry.size(), count);
    return static_cast<double>(reads) / static_cast<double>(count);
  };
  const double few = reads_per_tool(1'000);
  const double many = reads_per_tool(20'000);
  EXPECT_LE(many, few * 1.5) << "reads per tool: " << few << " for 1,000 tools, " << many
                             << " for 20,000";
}

class McpAdapter : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return runtime_.run(std::move(body));
  }

  testing::Runtime runtime_{1};
  tool::ToolBudget budget_;
};

TEST_F(McpAdapter, RegistersQualifiedToolsAndCallsThemByTheirOwnName) {
  auto client = std::make_shared<FakeMcpClient>(
      "notes", std::vector<McpToolDef>{
                   {"search", "Finds notes.", json{{"type", "object"}, {"required", {"q"}}}},
                   {"list", "", json()},
                   {"odd", "", json::array()},
               });
  ToolRegistry registry;
  auto count = run(mcp::register_mcp_server(registry, client, budget_));
  ASSERT_TRUE(count) << count.error().display_text();
  EXPECT_EQ(count->registered, 3u);
  EXPECT_TRUE(count->refused.empty());

  const auto schemas = registry.schemas();
  ASSERT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas[0], (json{{"name", "notes__search"},
                              {"description", "Finds notes."},
                              {"input_schema", {{"type", "object"}, {"required", {"q"}}}}}));
  // No schema, or one that is not an object, is offered as an object without properties.
  EXPECT_EQ(
      schemas[1],
      (json{{"name", "notes__list"}, {"description", ""}, {"input_schema", {{"type", "object"}}}}));
  EXPECT_EQ(schemas[2]["input_schema"], (json{{"type", "object"}}));

  auto search = registry.find("notes__search");
  ASSERT_NE(search, nullptr);
  client->on_call([](std::string_view, const json&) { return std::string(); });
  const json input{{"q", "plans"}};
  auto answer = run(search->call(input));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0], llm::ContentBlock::text(""));
  EXPECT_EQ(client->calls(), (std::vector<FakeMcpClient::Call>{{"search", input}}));

  client->on_call([](std::string_view, const json&) -> FakeMcpClient::Answer {
    return std::unexpected(AgentError::tool("server went away"));
  });
  auto failed = run(search->call(input));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AgentError::tool("notes__search: tool error: server went away"));
}

TEST_F(McpAdapter, ListingFailuresAndEmptyServers) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.register_(std::make_shared<EchoTool>("vault__list")));

  auto empty = std::make_shared<FakeMcpClient>("empty");
  auto none = run(mcp::register_mcp_server(registry, empty, budget_));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->registered, 0u);

  auto broken =
      std::make_shared<FakeMcpClient>("broken", std::vector<McpToolDef>{{"a", "", json::object()}});
  broken->fail_listing(AgentError::llm("exited with status 1"));
  auto failed = run(mcp::register_mcp_server(registry, broken, budget_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AgentError::llm("exited with status 1"));
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(McpAdapter, SchemasAreOfferedAsObjectsWithAType) {
  const struct {
    json listed;
    json offered;
  } cases[] = {
      {json(), json{{"type", "object"}}},
      {json::array(), json{{"type", "object"}}},
      {json("object"), json{{"type", "object"}}},
      {json::object(), json{{"type", "object"}}},
      {json{{"properties", json::object()}},
       json{{"properties", json::object()}, {"type", "object"}}},
      {json{{"type", "object"}, {"required", {"q"}}},
       json{{"type", "object"}, {"required", {"q"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed.dump());
    const McpToolDef def{"search", "", c.listed};
    const mcp::McpTool tool(std::make_shared<FakeMcpClient>("notes"), def);
    EXPECT_EQ(tool.schema()["input_schema"], c.offered);
  }
}

// The chat completions API refuses a request over an array schema without "items" anywhere in
// a tool's parameters; each is offered with an empty one, which takes any item as before.
// Members that hold data rather than a schema are left as they are.
TEST_F(McpAdapter, ArraySchemasWithoutItemsAreOfferedWithEmptyItems) {
  const json array{{"type", "array"}};
  const json filled{{"type", "array"}, {"items", json::object()}};
  const auto object_with = [](json properties) {
    return json{{"type", "object"}, {"properties", std::move(properties)}};
  };
  const struct {
    json listed;
    json offered;
  } cases[] = {
      {object_with({{"tags", array}}), object_with({{"tags", filled}})},
      {object_with({{"items", array}}), object_with({{"items", filled}})},
      {object_with({{"ids", {{"type", {"array", "null"}}}}}),
       object_with({{"ids", {{"type", {"array", "null"}}, {"items", json::object()}}}})},
      {object_with({{"rows", {{"type", "array"}, {"items", array}}}}),
       object_with({{"rows", {{"type", "array"}, {"items", filled}}}})},
      {object_with({{"q", {{"anyOf", {array, {{"type", "string"}}}}}}}),
       object_with({{"q", {{"anyOf", {filled, {{"type", "string"}}}}}}})},
      {json{{"type", "object"},
            {"$defs", {{"list", array}}},
            {"additionalProperties", array},
            {"patternProperties", {{"^x", array}}}},
       json{{"type", "object"},
            {"$defs", {{"list", filled}}},
            {"additionalProperties", filled},
            {"patternProperties", {{"^x", filled}}}}},
      {object_with({{"kept", {{"type", "array"}, {"items", {{"type", "string"}}}}}}),
       object_with({{"kept", {{"type", "array"}, {"items", {{"type", "string"}}}}}})},
      {object_with({{"d", {{"type", "object"}, {"default", array}, {"examples", {array}}}}}),
       object_with({{"d", {{"type", "object"}, {"default", array}, {"examples", {array}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed.dump());
    const mcp::McpTool tool(std::make_shared<FakeMcpClient>("notes"), {"search", "", c.listed});
    EXPECT_EQ(tool.schema()["input_schema"], c.offered);
  }

  // As deep as a value read from a server may nest, without a call per level.
  json deep = array;
  for (std::size_t level = 2; level < support::kMaxJsonDepth / 2; ++level) {
    deep = json{{"type", "array"}, {"items", std::move(deep)}};
  }
  const mcp::McpTool tool(std::make_shared<FakeMcpClient>("notes"),
                          {"search", "", object_with({{"deep", deep}})});
  const json offered = tool.schema();
  const json* inner = &offered["input_schema"]["properties"]["deep"];
  while (inner->contains("items") && !inner->at("items").empty()) {
    inner = &inner->at("items");
  }
  EXPECT_EQ(*inner, filled);
}

TEST(ToolNames, OnlyNamesTheModelApisTake) {
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"notes__search", true},
      {"My-Notes_2__get", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"notes.v2__search", false},
      {"My Notes__search", false},
      {"weather__get.weather", false},
      {"notes__caf\xc3\xa9", false},
      {"notes__a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool::model_apis_accept_name(c.name), c.accepted) << c.name;
  }
}

TEST_F(McpAdapter, ATakenOrRefusedNameLeavesOutThatToolOnly) {
  ToolRegistry registry;
  ASSERT_TRUE(registry.register_(std::make_shared<EchoTool>("vault__read")));

  // A server named like the vault collides with the vault's own tool; a dotted tool name, a
  // name that makes the whole too long, a schema whose type is not an object, a union of shapes
  // at the schema's top (with or without a type beside it), a "not" or an "enum" there, a
  // definition over 64 KiB and a name listed twice are refused as well. A union inside a property
  // is no union of the arguments, and a definition of exactly 64 KiB is offered.
  const json shapes = json::array({{{"type", "object"}}, {{"type", "object"}}});
  // A tool of the server whose definition, as offered, takes `bytes`.
  const auto of_size = [](std::string name, std::size_t bytes) {
    McpToolDef def{std::move(name), "", json{{"type", "object"}}};
    const mcp::McpTool bare(std::make_shared<FakeMcpClient>("vault"), def);
    def.description = std::string(bytes - tool::definition_bytes(bare.schema()), 'd');
    return def;
  };
  auto vault = std::make_shared<FakeMcpClient>(
      "vault",
      std::vector<McpToolDef>{
          {"write", "", json::object()},
          {"read", "", json::object()},
          {"get.weather", "", json::object()},
          {std::string(58, 'x'), "", json::object()},
          {std::string(57, 'y'), "", json::object()},
          {"when", "", json{{"type", "string"}}},
          {"maybe", "", json{{"type", {"object", "null"}}}},
          {"blank", "", json{{"type", nullptr}}},
          {"either", "", json{{"anyOf", shapes}}},
          {"one", "", json{{"type", "object"}, {"oneOf", shapes}}},
          {"all", "", json{{"allOf", shapes}, {"properties", json::object()}}},
          {"negated", "", json{{"type", "object"}, {"not", {{"required", {"a", "b"}}}}}},
          {"listed", "", json{{"enum", {json::object()}}}},
          of_size("huge", tool::kMaxDefinitionBytes + 1),
          {"typed", "", json{{"type", "object"}}},
          {"inner", "", json{{"type", "object"}, {"properties", {{"q", {{"anyOf", shapes}}}}}}},
          of_size("large", tool::kMaxDefinitionBytes),
          {"write", "again", json::object()}});
  auto registered = run(mcp::register_mcp_server(registry, vault, budget_));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->registered, 5u);
  EXPECT_EQ(registered->past_budget, 0u);
  EXPECT_EQ(
      registered->refused,
      (std::vector<mcp::Refusal>{{"read", "a tool named 'vault__read' is already registered"},
                                 {"get.weather", "the model APIs refuse its name"},
                                 {std::string(58, 'x'), "the model APIs refuse its name"},
                                 {"when", "the model APIs refuse its input schema"},
                                 {"maybe", "the model APIs refuse its input schema"},
                                 {"blank", "the model APIs refuse its input schema"},
                                 {"either", "the model APIs refuse its input schema"},
                                 {"one", "the model APIs refuse its input schema"},
                                 {"all", "the model APIs refuse its input schema"},
                                 {"negated", "the model APIs refuse its input schema"},
                                 {"listed", "the model APIs refuse its input schema"},
                                 {"huge", "its definition is larger than 64 KiB"},
                                 {"write", "a tool named 'vault__write' is already registered"}}));
  std::vector<std::string> names;
  for (const auto& tool : registry.tools()) {
    names.emplace_back(tool->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"vault__read", "vault__write",
                                             "vault__" + std::string(57, 'y'), "vault__typed",
                                             "vault__inner", "vault__large"}));
  EXPECT_EQ(registry.find("vault__write")->schema()["description"], "");

  // A server id the model APIs refuse leaves out every tool of the server.
  auto dotted = std::make_shared<FakeMcpClient>(
      "notes.v2", std::vector<McpToolDef>{{"a", "", json::object()}, {"b", "", json::object()}});
  auto none = run(mcp::register_mcp_server(registry, dotted, budget_));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->registered, 0u);
  EXPECT_EQ(none->refused.size(), 2u);
  EXPECT_EQ(registry.size(), 6u);
}

// One budget for a run's whole list: the first-party tools first, then each server's tools in
// its order. Under a bound of 128 tools, five first-party tools leave 123 for the servers: all
// of the first server's, then the second's up to the bound; the rest of the list, the third
// server's included, is left out and only counted, however many it lists.
TEST_F(McpAdapter, ToolsPastTheRunsBudgetAreLeftOutInServerOrder) {
  const auto listing = [](std::size_t count) {
    std::vector<McpToolDef> defs;
    for (std::size_t i = 1; i <= count; ++i) {
      defs.push_back({"t" + std::to_string(i), "", json::object()});
    }
    return defs;
  };
  constexpr std::size_t kMaxTools = 128;
  tool::ToolBudget budget(tool::ToolLimits{.max_tools = kMaxTools});
  for (const char* name : {"computer", "remember", "vault__list", "vault__read", "vault__search"}) {
    budget.reserve(json{{"name", name}});
  }
  std::vector<McpToolDef> first = listing(100);
  first.insert(first.begin(), {"bad.name", "", json::object()});
  ToolRegistry registry;
  const struct {
    std::shared_ptr<FakeMcpClient> server;
    std::size_t registered;
    std::size_t refused;
    std::size_t past_budget;
  } servers[] = {
      {std::make_shared<FakeMcpClient>("first", first), 100, 1, 0},
      {std::make_shared<FakeMcpClient>("second", listing(20'000)), 23, 0, 19'977},
      {std::make_shared<FakeMcpClient>("third", listing(5)), 0, 0, 5},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.server->server_id());
    auto registered = run(mcp::register_mcp_server(registry, s.server, budget));
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->registered, s.registered);
    EXPECT_EQ(registered->refused.size(), s.refused);
    EXPECT_EQ(registered->past_budget, s.past_budget);
  }
  EXPECT_EQ(budget.tools(), kMaxTools);
  EXPECT_EQ(budget.left_out(), 19'982u);
  ASSERT_EQ(registry.size(), 123u);
  EXPECT_EQ(registry.tools().back()->name(), "second__t23");
}

// Each definition counts as sent, and the list with its brackets and commas: one over 64 KiB is
// left out on its own and the list goes on; the first that passes 256 KiB for the list closes
// it, and nothing after it is taken, however small. A tool the run does not offer costs nothing.
TEST(ToolBudget, BoundsOneDefinitionAndTheWholeListInBytes) {
  const auto of_size = [](std::string name, std::size_t bytes) {
    json definition{{"name", std::move(name)}, {"description", ""}};
    definition["description"] = std::string(bytes - tool::definition_bytes(definition), 'd');
    return definition;
  };
  using Fit = tool::ToolBudget::Fit;
  tool::ToolBudget budget({}, [](std::string_view name) { return name != "hidden"; });
  budget.reserve(of_size("hidden", 1 << 20));
  budget.reserve(of_size("computer", 1024));
  EXPECT_EQ(budget.take(of_size("huge", tool::kMaxDefinitionBytes + 1)), Fit::TooLarge);
  EXPECT_EQ(budget.take(of_size("hidden", 1 << 20)), Fit::Taken);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(budget.take(of_size("big", tool::kMaxDefinitionBytes)), Fit::Taken) << i;
  }
  // "[computer,big,big,big,rest]": five definitions, two brackets and four commas.
  EXPECT_EQ(budget.take(of_size("rest", tool::kMaxDefinitionBytes - 1024 - 6)), Fit::Taken);
  // Full to the byte: no tool could follow.
  EXPECT_TRUE(budget.closed());
  EXPECT_EQ(budget.bytes(), tool::kMaxToolListBytes);
  EXPECT_EQ(budget.take(of_size("one", 100)), Fit::PastBudget);
  EXPECT_TRUE(budget.closed());
  EXPECT_EQ(budget.take(of_size("two", 50)), Fit::PastBudget);
  budget.leave_out("three");
  budget.leave_out("hidden");
  EXPECT_EQ(budget.take(of_size("hidden", 50)), Fit::Taken);
  EXPECT_EQ(budget.tools(), 5u);
  EXPECT_EQ(budget.left_out(), 3u);
}

// The client says what a definition takes as it sends it, and how many one request takes. A
// budget with room for no more is closed before a tool is refused: its count reached, or fewer
// bytes left than the smallest definition of a server's tool takes as sent.
TEST(ToolBudget, MeasuresTheListAsTheClientSendsIt) {
  const auto wrapped = [](const json& definition) {
    return tool::definition_bytes(json{{"function", definition}, {"type", "function"}});
  };
  const json tool{{"name", "s__t"}, {"description", ""}, {"input_schema", json::object()}};
  {
    tool::ToolBudget budget(tool::ToolLimits{.max_tools = 3, .sent_bytes = wrapped});
    budget.reserve(json{{"name", "computer"}});
    EXPECT_EQ(budget.take(tool), tool::ToolBudget::Fit::Taken);
    EXPECT_FALSE(budget.closed());
    EXPECT_EQ(budget.take(tool), tool::ToolBudget::Fit::Taken);
    EXPECT_TRUE(budget.closed());
    EXPECT_EQ(budget.bytes(), tool::definition_bytes(json::array(
                                  {{{"function", {{"name", "computer"}}}, {"type", "function"}},
                                   json{{"function", tool}, {"type", "function"}},
                                   json{{"function", tool}, {"type", "function"}}})));
    EXPECT_EQ(budget.left_out(), 0u);
  }
  // Room for the smallest as it is offered, but not as it is sent.
  const std::size_t room = tool::definition_bytes(json::array({tool, tool}));
  for (const bool sent_wrapped : {false, true}) {
    SCOPED_TRACE(sent_wrapped);
    tool::ToolLimits limits{.max_tools = std::nullopt, .max_list_bytes = room};
    if (sent_wrapped) {
      limits.sent_bytes = wrapped;
    }
    tool::ToolBudget budget(limits);
    budget.reserve(tool);
    EXPECT_EQ(budget.closed(), sent_wrapped);
  }
}

TEST(McpTool, QualifiedNamesAreNotEscaped) {
  EXPECT_EQ(mcp::McpTool::qualified("notes", "search"), "notes__search");
  EXPECT_EQ(mcp::McpTool::qualified("a__b", "_c"), "a__b___c");
  EXPECT_EQ(mcp::McpTool::qualified("", ""), "__");
}

}  // namespace
}  // namespace agent_core
