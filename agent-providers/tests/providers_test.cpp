/*
 * Checks the path from a provider file on disk to a built client, and the tool limits that client
 * reports. The first test is a table: each row writes its file, loads it, builds with a fake
 * environment and a fake Claude Code probe, and compares either the error text or the concrete
 * client type, model and key state. The second builds a client for each known id and compares its
 * limits with the API form it speaks. The last covers parsing, odd folders and the order of the
 * ids without building a client.
 */
#include "agent_providers/providers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent_llm_anthropic/anthropic.hpp"
#include "agent_core/tool.hpp"
#include "agent_llm_claude_code/claude_code.hpp"
#include "support/json.hpp"
#include "testing/temp_folder.hpp"

namespace agent_providers {
namespace {

using agent_llm_openai::OpenAiCompatClient;

// Names the concrete client class a row expects; the switch in the table test turns it into a
// dynamic_cast.
enum class Kind { anthropic, claude_code, openai };

// The constructor lets a row leave out the key state. A row of kind openai must give it, because
// the test reads it with value(), which throws when it is absent.
struct Expected {
  Expected(Kind k, std::string m, std::optional<bool> key = std::nullopt)
      : kind(k), model(std::move(m)), has_key(key) {}
  Kind kind;
  std::string model;
  std::optional<bool> has_key;  // OpenAI-compatible clients only
};

// The file (none: no file), the key handed to build, the environment and whether the Claude
// Code program runs, against the client built or the error text.
struct Case {
  // Shown in the failure trace, and also compared by the Claude Code check to pick the expected
  // bridge model, so renaming that row changes what is expected.
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> key;
  // Variables the fake environment knows; a name not in the map looks unset, so the real
  // environment of the machine can't change a result.
  std::map<std::string, std::string> environment;
  bool claude_runs;
  // A plain string in a row means that build() must fail with exactly this text; an Expected means
  // that it must succeed.
  std::variant<Expected, std::string> expected;
};

// Spells out the known ids in their order, so adding or moving an id in the registry means
// changing this text too.
const std::string kUnknownClaude =
    "unknown provider 'Claude' (known: claude-code, claude, grok, openai, ollama, lm-studio, "
    "llama.cpp)";
// This text comes from the OpenAI-compatible client's own error, which build() hands on unchanged,
// so a new wording there shows up here.
const std::string kGrokNeedsKey =
    "llm error: grok needs an API key \xe2\x80\x94 set XAI_API_KEY or pass one explicitly";

TEST(ProviderRegistry, LoadAndBuild) {
  // Several rows prove that a rejected file counts as no file. With "model":3 beside "grok",
  // parse() gives nothing, load() returns the empty choice, and build() takes the key "k" for the
  // Anthropic client with its default model, so grok is never reached. The UTF-16 row passes its
  // length of 6 because the text holds zero bytes, at which a plain C string would end.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt, {}, false, "Claude needs an Anthropic API key"},
      {"no file, a key", std::nullopt, "sk-ant", {}, false, Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"empty provider", R"({"provider":""})", std::nullopt, {}, false, "Claude needs an Anthropic API key"},
      {"null provider", R"({"provider":null,"model":null})", "k", {}, false, Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"a number makes the file absent", R"({"provider":"grok","model":3})", "k", {}, false,
       Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"a repeated member makes the file absent", R"({"provider":"grok","provider":"grok"})", "k", {},
       false, Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"not JSON", "{provider: grok}", "k", {}, false, Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"claude with its model", R"({"provider":"anthropic","model":"claude-x","other":1})", "k", {},
       false, Expected{Kind::anthropic, "claude-x"}},
      {"claude ignores the stored key", R"({"provider":"claude","key":"stored"})", std::nullopt, {},
       false, "Claude needs an Anthropic API key"},
      {"an empty key handed in is a key", R"({"provider":"claude"})", "", {}, false,
       Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"Claude is not an id", R"({"provider":"Claude"})", "k", {}, false, kUnknownClaude},
      {"grok in capitals, key variable", R"({"provider":"GROK"})", std::nullopt,
       {{"XAI_API_KEY", "xai-env"}}, false, Expected{Kind::openai, "grok-4.5", true}},
      {"grok without any key", R"({"provider":"grok"})", std::nullopt, {}, false, kGrokNeedsKey},
      {"grok takes the key handed in", R"({"provider":"grok"})", "host-key", {}, false,
       Expected{Kind::openai, "grok-4.5", true}},
      {"grok, an empty key handed in", R"({"provider":"grok","key":""})", "", {}, false, kGrokNeedsKey},
      {"grok with a stored key and model", R"({"provider":"grok","key":"stored","model":"grok-x"})",
       std::nullopt, {}, false, Expected{Kind::openai, "grok-x", true}},
      // The owner may write the file by hand, and a Windows editor may save it with a UTF-8
      // byte order mark or as UTF-16.
      {"saved with a byte order mark",
       "\xEF\xBB\xBF" R"({"provider":"grok","key":"stored","model":"grok-x"})", std::nullopt, {},
       false, Expected{Kind::openai, "grok-x", true}},
      {"saved as UTF-16 counts as absent", std::string("\xFF\xFE{\0}\0", 6), "k", {}, false,
       Expected{Kind::anthropic, "claude-opus-4-8"}},
      {"ollama needs no key", R"({"provider":"ollama","model":""})", std::nullopt, {}, false,
       Expected{Kind::openai, "llama3.2-vision", false}},
      // A local server is plain HTTP on a loopback port: whatever listens there never gets the
      // key handed in, only one the configuration names for it.
      {"ollama never takes the key handed in", R"({"provider":"ollama"})", "sk-ant", {}, false,
       Expected{Kind::openai, "llama3.2-vision", false}},
      {"lm-studio never takes the key handed in", R"({"provider":"lm-studio"})", "sk-ant", {},
       false, Expected{Kind::openai, "local-model", false}},
      {"llama.cpp never takes the key handed in", R"({"provider":"llama.cpp"})", "sk-ant", {},
       false, Expected{Kind::openai, "local-model", false}},
      {"a local server takes its stored key", R"({"provider":"ollama","key":"stored"})", "sk-ant",
       {}, false, Expected{Kind::openai, "llama3.2-vision", true}},
      {"claude code installed", R"({"provider":"claude-code","model":""})", std::nullopt, {}, true,
       Expected{Kind::claude_code, "claude-code"}},
      {"subscription with a model", R"({"provider":"subscription","model":"opus"})", std::nullopt, {},
       true, Expected{Kind::claude_code, "opus"}},
      {"subscription, not installed", R"({"provider":"subscription"})", "k", {}, false,
       "Claude Code is not installed on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's provider.json from being read by the next, which
    // matters for the rows that have no file.
    const ::testing::TempFolder home("kelto-provider-registry-");
    // load() is given the task folder and looks in its parent, so the file goes beside "tasks",
    // not inside it.
    std::filesystem::create_directories(home / "tasks");
    if (c.file) {
      // Binary mode keeps the bytes as the row spells them, byte order marks included. The
      // temporary stream is closed at the end of this statement, before load() reads the file.
      std::ofstream(home / "provider.json", std::ios::binary) << *c.file;
    }
    const auto config = ProviderConfig::load(home / "tasks");
    // Both functions capture the row by reference, which holds because the services and the client
    // built from them end with this pass of the loop.
    Services services{[&](std::string_view name) -> std::optional<std::string> {
                        auto found = c.environment.find(std::string(name));
                        if (found == c.environment.end()) {
                          return std::nullopt;
                        }
                        return found->second;
                      },
                      [&] { return c.claude_runs; }};
    auto built = build(config, c.key, services);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      // Reading error() from a result that holds a value is undefined, hence ASSERT. It leaves the
      // whole test, so the rows after a failing one are not run.
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), *error);
      continue;
    }
    const auto& expected = std::get<Expected>(c.expected);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->model, expected.model);
    auto* client = built->client.get();
    switch (expected.kind) {
      case Kind::anthropic:
        EXPECT_NE(dynamic_cast<agent_llm_anthropic::AnthropicClient*>(client), nullptr);
        break;
      case Kind::claude_code: {
        auto* bridge = dynamic_cast<agent_llm_claude_code::ClaudeCodeClient*>(client);
        ASSERT_NE(bridge, nullptr);
        EXPECT_EQ(bridge->bin(), "claude");
        // The bridge must hold no model when none was configured, although build() reports
        // "claude-code" as the name: the placeholder must not reach the bridge as if it were a
        // model choice.
        EXPECT_EQ(bridge->model(), c.name == "subscription with a model"
                                       ? std::optional<std::string>("opus")
                                       : std::nullopt);
        break;
      }
      case Kind::openai: {
        auto* compat = dynamic_cast<OpenAiCompatClient*>(client);
        ASSERT_NE(compat, nullptr);
        EXPECT_EQ(compat->model(), expected.model);
        // Only whether a key is held is compared, not which one. For the local servers, false
        // proves that the handed "sk-ant" was dropped, and true that a stored key was kept.
        EXPECT_EQ(compat->has_key(), expected.has_key.value());
        break;
      }
    }
  }
}

// What a request may offer follows the form the built client speaks, not the provider's name:
// every preset of the chat completions client takes at most 128 functions and counts each
// definition wrapped as a function; the Anthropic client and the Claude Code bridge take as
// many as fit and count a definition as it is.
TEST(ProviderRegistry, ToolLimitsFollowTheClientsApiForm) {
  // Every variable reads as "k" and the probe says yes, so no id fails for want of a key or of the
  // program.
  const Services services{[](std::string_view) { return std::optional<std::string>("k"); },
                          [] { return true; }};
  const nlohmann::json definition{
      {"name", "notes__search"}, {"description", "Finds notes."}, {"input_schema", {}}};
  const std::size_t as_offered = support::to_compact(definition).size();
  for (const std::string_view id : known_ids()) {
    SCOPED_TRACE(id);
    ProviderConfig config;
    config.provider = std::string(id);
    const auto built = build(config, std::string("k"), services);
    ASSERT_TRUE(built.has_value()) << built.error();
    // The expected form comes from the preset lookup, not from a list of names here, so a preset
    // added to the known ids is covered without changing this test.
    const bool chat = agent_llm_openai::provider(id).has_value();
    EXPECT_EQ(built->client->max_tools(),
              chat ? std::optional(agent_llm_openai::kMaxFunctions) : std::nullopt);
    EXPECT_EQ(built->client->sent_tool_bytes(definition),
              chat ? support::to_compact(agent_llm_openai::to_openai_tool(definition)).size()
                   : as_offered);
    // The limits the agent core derives from the client must agree with the client's own answers,
    // for both the count and the size.
    const auto limits = agent_core::tool::limits_of(built->client);
    EXPECT_EQ(limits.max_tools, built->client->max_tools());
    EXPECT_EQ(limits.sent_bytes(definition), built->client->sent_tool_bytes(definition));
  }
}

TEST(ProviderRegistry, ConfigurationFile) {
  EXPECT_EQ(ProviderConfig::parse(R"({"provider":"grok","model":"grok-4.5","key":"k"})"),
            (ProviderConfig{"grok", "grok-4.5", "k"}));
  // Valid JSON that is not an object is refused as a whole, which differs from an object without
  // members, which parses to an empty configuration.
  EXPECT_EQ(ProviderConfig::parse("[]"), std::nullopt);
  // A bare relative name has an empty parent path and the root is its own parent; both must end as
  // the empty choice, not as an error.
  EXPECT_EQ(ProviderConfig::load("tasks"), ProviderConfig{});
  EXPECT_EQ(ProviderConfig::load("/"), ProviderConfig{});
  // The span is copied into a vector because std::span has no equality operator. The order is part
  // of the check.
  EXPECT_EQ(std::vector<std::string_view>(known_ids().begin(), known_ids().end()),
            (std::vector<std::string_view>{"claude-code", "claude", "grok", "openai", "ollama",
                                           "lm-studio", "llama.cpp"}));
}

}  // namespace
}  // namespace agent_providers
