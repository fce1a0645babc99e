#include "sarvinmac_agent/lib.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agent_llm_anthropic/anthropic.hpp"
#include "agent_llm_openai/openai.hpp"
#include "sarvinmac_agent/host.hpp"
#include "support/bytes.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/text.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/built_path.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wide_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace llm = agent_core::llm;
using namespace std::chrono_literals;
using sarvinmac_agent::KeyFor;
using sarvinmac_agent::RunEnvironment;
using sarvinmac_agent::start_run;
using namespace sarvinmac_agent::run;
using agent_core::types::AgentError;

constexpr std::uint64_t kNow = 1'800'000'000;

// A folder of its own for one test case, removed at the end.
class TempHome : public ::testing::TempFolder {
 public:
  TempHome() : TempFolder("kelto-lib-test-") {}
  [[nodiscard]] std::string tasks() const { return (path() / "tasks").string(); }
};

// An environment that counts what it is asked for: the fake computer, and a model client
// built by `build` (by default the real Anthropic client aimed at `server`).
struct Spies {
  std::atomic<int> backends{0};
  std::atomic<int> providers{0};
  std::optional<std::string> configured_model;
  std::optional<std::string> key_seen;
  std::optional<AgentError> backend_error;
  std::optional<std::string> provider_error;
  std::function<void()> provider_fault;  // runs, and may throw, when the provider is built
  // The OpenAI-compatible client of this preset aimed at the server, not Anthropic's.
  std::optional<std::string> openai;
  std::shared_ptr<::testing::FakeComputerBackend> backend =
      std::make_shared<::testing::FakeComputerBackend>();

  RunEnvironment environment(const ::testing::MockModelServer* server) {
    return RunEnvironment{
        .make_backend = [this]()
            -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>, AgentError> {
          ++backends;
          if (backend_error) {
            return std::unexpected(*backend_error);
          }
          return backend;
        },
        .build_provider = [this, server](const agent_providers::ProviderConfig& config,
                                         const std::optional<std::string>& key)
            -> std::expected<agent_providers::BuiltClient, std::string> {
          ++providers;
          configured_model = config.model;
          key_seen = key;
          if (provider_fault) {
            provider_fault();
          }
          if (provider_error) {
            return std::unexpected(*provider_error);
          }
          if (openai) {
            const std::string base = fmt::format("{}/v1", server->base_url());
            const agent_llm_openai::ProviderPreset preset{*openai, base, "gpt-4o", "", false};
            auto client = agent_llm_openai::OpenAiCompatClient::from_provider(
                preset, config.model, key, [](std::string_view) { return std::nullopt; },
                support::http::Client::create({60s, 60s}).value());
            if (!client) {
              return std::unexpected(client.error().display_text());
            }
            return agent_providers::BuiltClient{*client, config.model.value_or("gpt-4o")};
          }
          agent_llm_anthropic::Settings settings;
          settings.key = key.value_or("");
          settings.endpoint = server ? fmt::format("{}/v1/messages", server->base_url())
                                     : "http://127.0.0.1:9/v1/messages";
          settings.max_retries = 0;
          auto client = std::make_shared<agent_llm_anthropic::AnthropicClient>(
              settings, agent_llm_anthropic::http_client(10s, 60s));
          return agent_providers::BuiltClient{client, config.model.value_or("claude-opus-4-8")};
        },
        .now_unix = [] { return kNow; },
    };
  }
};

RunRequest request_in(const TempHome& home) {
  RunRequest request;
  request.prompt = "What is the weather?";
  request.store_dir = home.tasks();
  request.origin = Origin{OriginKind::Peer, "0a0b"};
  request.task_id = "run-1";
  request.headless = true;
  return request;
}

std::shared_ptr<agent_core::agent::Emitter> silent() {
  return std::make_shared<sarvinmac_agent::CallbackEmitter>(nullptr, nullptr);
}

support::SecretBytes key_of(std::string_view text) {
  return support::SecretBytes(
      support::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(StartRun, EarlyEndsTouchNothingLater) {
  struct Case {
    const char* name;
    std::function<void(TempHome&, RunRequest&, Spies&, RunHandle&)> set_up;
    std::int32_t rc;
    Status status;
    std::string text;  // a prefix
    int backends;
    int providers;
  };
  const Case cases[] = {
      {"cancelled before the scope is looked at",
       [](TempHome&, RunRequest& r, Spies&, RunHandle& h) {
         r.scope = "nowhere";
         h.cancel();
       },
       kRcCancelled, Status::Cancelled, "cancelled before it started", 0, 0},
      {"unknown scope without a registry file",
       [](TempHome&, RunRequest& r, Spies&, RunHandle&) { r.scope = "nowhere"; }, kRcRefused,
       Status::Refused, "", 0, 0},
      {"scope whose workspace forbids automation",
       [](TempHome& home, RunRequest& r, Spies&, RunHandle&) {
         home.write("workspaces.json",
                    R"({"workspaces":[{"slug":"bank","name":"Bank","automation":false,)"
                    R"("reason":"money"}]})");
         r.scope = "bank";
       },
       kRcRefused, Status::Refused, "", 0, 0},
      {"backend",
       [](TempHome&, RunRequest&, Spies& s, RunHandle&) {
         s.backend_error = AgentError::backend("no display");
       },
       kRcBackend, Status::Failed, "backend: " + AgentError::backend("no display").display_text(),
       1, 0},
      {"task store",
       [](TempHome& home, RunRequest&, Spies&, RunHandle&) {
         home.write("tasks", "a file, not a folder");
       },
       kRcTaskStore, Status::Failed, "store: ", 1, 0},
      {"provider",
       [](TempHome&, RunRequest&, Spies& s, RunHandle&) { s.provider_error = "no key"; },
       kRcProvider, Status::Failed, "provider: no key", 1, 1},
  };
  for (const Case& c : cases) {
    TempHome home;
    RunRequest request = request_in(home);
    Spies spies;
    auto handle = RunHandle::new_();
    c.set_up(home, request, spies, *handle);
    EXPECT_EQ(start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                        spies.environment(nullptr)),
              c.rc)
        << c.name;
    const Outcome outcome = handle->outcome();
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_THAT(outcome.text, ::testing::StartsWith(c.text)) << c.name;
    EXPECT_FALSE(outcome.text.empty()) << c.name;
    EXPECT_EQ(outcome.error, outcome.text) << c.name;
    EXPECT_EQ(outcome.origin, request.origin) << c.name;
    EXPECT_EQ(outcome.task_id, "run-1") << c.name;
    EXPECT_EQ(spies.backends, c.backends) << c.name;
    EXPECT_EQ(spies.providers, c.providers) << c.name;
  }
}

TEST(StartRun, RunsOnTheMockModelServerAndKeepsTheUsageSent) {
  TempHome home;
  home.write("provider.json", R"({"provider":"claude","model":"claude-sonnet-4-6"})");
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-6",)"
      R"("content":[{"type":"text","text":"Sunny, 24 degrees."}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":1200,"output_tokens":31,)"
      R"("cache_creation_input_tokens":7,"cache_read_input_tokens":5}})"));
  Spies spies;
  struct Seen {
    std::vector<std::string> kinds;
    bool elsewhere = false;
    std::thread::id caller = std::this_thread::get_id();
  } seen;
  auto emitter = std::make_shared<sarvinmac_agent::CallbackEmitter>(
      [](const char* kind, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        s->kinds.emplace_back(kind);
        s->elsewhere |= std::this_thread::get_id() != s->caller;
      },
      &seen);
  RunRequest request = request_in(home);
  request.model = "  \t";  // white space alone leaves the configured model
  auto handle = RunHandle::new_();
  ASSERT_EQ(start_run(handle, request, key_of("sk-ant-test"), emitter, false, nullptr,
                      spies.environment(&server)),
            kRcDone)
      << handle->error().value_or("");
  EXPECT_EQ(spies.configured_model, "claude-sonnet-4-6");
  EXPECT_EQ(spies.key_seen, "sk-ant-test");
  EXPECT_EQ(spies.backends, 1);
  EXPECT_EQ(handle->summary_json(),
            R"({"model":"claude-sonnet-4-6","origin":{"id":"0a0b","kind":"peer"},"rc":0,)"
            R"("status":"done","taskId":"run-1","text":"Sunny, 24 degrees.","usage":)"
            R"({"cache_creation_input_tokens":7,"cache_read_input_tokens":5,)"
            R"("input_tokens":1200,"output_tokens":31}})");
  EXPECT_FALSE(seen.elsewhere);
  EXPECT_EQ(seen.kinds, (std::vector<std::string>{"started", "thinking", "done"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["model"], "claude-sonnet-4-6");
  EXPECT_TRUE(fs::exists(home.path() / "tasks"));
}

// The host hands the key of the provider it configured; a C caller's key is an Anthropic key,
// which no other provider gets.
TEST(StartRun, AKeyGoesOnlyToTheProviderItIsFor) {
  const struct {
    const char* provider_json;  // nullptr: no file
    KeyFor key_for;
    std::optional<std::string> seen;
  } cases[] = {
      {nullptr, KeyFor::anthropic, "sk-ant-c"},
      {R"({"provider":"claude"})", KeyFor::anthropic, "sk-ant-c"},
      {R"({"provider":"anthropic"})", KeyFor::anthropic, "sk-ant-c"},
      {R"({"provider":"grok"})", KeyFor::anthropic, std::nullopt},
      {R"({"provider":"ollama"})", KeyFor::anthropic, std::nullopt},
      {R"({"provider":"claude-code"})", KeyFor::anthropic, std::nullopt},
      {R"({"provider":"Claude"})", KeyFor::anthropic, std::nullopt},
      {R"({"provider":"grok"})", KeyFor::configured_provider, "sk-ant-c"},
      {nullptr, KeyFor::configured_provider, "sk-ant-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider_json ? c.provider_json : "no file");
    TempHome home;
    if (c.provider_json != nullptr) {
      home.write("provider.json", c.provider_json);
    }
    Spies spies;
    spies.provider_error = "stop here";
    auto handle = RunHandle::new_();
    EXPECT_EQ(start_run(handle, request_in(home), key_of("sk-ant-c"), silent(), false, nullptr,
                        spies.environment(nullptr), c.key_for),
              kRcProvider);
    EXPECT_EQ(spies.providers, 1);
    EXPECT_EQ(spies.key_seen, c.seen);
  }
}

TEST(StartRun, ARequestModelReplacesTheConfiguredOneAndAGivenBackendIsUsed) {
  TempHome home;
  home.write("provider.json", R"({"model":"claude-sonnet-4-6"})");
  Spies spies;
  spies.provider_error = "stop here";
  RunRequest request = request_in(home);
  request.model = " claude-haiku-4-5";
  auto handle = RunHandle::new_();
  auto given = std::make_shared<::testing::FakeComputerBackend>();
  EXPECT_EQ(start_run(handle, request, support::SecretBytes(), silent(), false, given,
                      spies.environment(nullptr)),
            kRcProvider);
  EXPECT_EQ(spies.configured_model, " claude-haiku-4-5");
  EXPECT_EQ(spies.key_seen, std::nullopt);
  EXPECT_EQ(spies.backends, 0);
  EXPECT_EQ(given.use_count(), 1);  // dropped on the early end
}

TEST(SpendSinceYesterday, CountsRecordsOfTheLastDayWithKnownRates) {
  auto record = [](std::uint64_t age, std::optional<std::string> model, llm::Usage usage) {
    agent_core::task::TaskRecord r;
    r.created_at_unix = kNow - age;
    r.model = std::move(model);
    r.usage = usage;
    return r;
  };
  // claude-opus-4-8: 5, 25, 6.25 and 0.5 dollars per million tokens.
  const llm::Usage usage{1'000'000, 100'000, 0, 0};  // 5 + 2.5 dollars
  struct Case {
    const char* name;
    std::vector<agent_core::task::TaskRecord> records;
    double dollars;
  };
  const Case cases[] = {
      {"a day old counts", {record(86400, "claude-opus-4-8", usage)}, 7.5},
      {"a second older does not", {record(86401, "claude-opus-4-8", usage)}, 0},
      {"no rates for the model", {record(5, "made-up-model", usage)}, 0},
      {"no model", {record(5, std::nullopt, usage)}, 0},
      {"all four counters",
       {record(0, "claude-opus-4-8", llm::Usage{0, 0, 2'000'000, 4'000'000}),
        record(10, "claude-opus-4-8-20990101", usage)},
       1 + 25 + 7.5},  // cache reads at 0.5, cache writes at 6.25
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sarvinmac_agent::spend_since_yesterday(c.records, kNow), c.dollars) << c.name;
  }
  EXPECT_DOUBLE_EQ(
      sarvinmac_agent::spend_since_yesterday({record(0, "claude-opus-4-8", usage)}, 100),
      7.5);  // a clock less than a day past the epoch
}

}  // namespace

namespace {

TEST(OneShotTaskFolder, UsesTheRuntimeFolderOrAPrivateOneInTemp) {
#ifdef _WIN32
  // The user's own temporary folder is used as it is, its name as UTF-8 whatever it holds.
  struct Case {
    std::wstring temp;
    std::string expected;
  };
  const Case cases[] = {
      {L"C:\\Users\\J\u00FCrgen \u2713\\Temp",
       "C:\\Users\\J\xC3\xBCrgen \xE2\x9C\x93\\Temp\\sarvinmac-tasks"},
      // An unpaired surrogate, which a name on Windows may hold.
      {L"C:\\Users\\x\xD800y\\Temp", "C:\\Users\\x\xEF\xBF\xBDy\\Temp\\sarvinmac-tasks"},
  };
  for (const Case& c : cases) {
    const auto folder = sarvinmac_agent::one_shot_task_folder(
        {.runtime_dir = std::nullopt, .temp = fs::path(c.temp), .uid = 0});
    EXPECT_EQ(folder, c.expected);
  }
#else
  const std::uint32_t uid = sarvinmac_agent::this_users_places().uid;
  {
    TempHome temp;
    const auto folder = sarvinmac_agent::one_shot_task_folder(
        {.runtime_dir = temp.path() / "run", .temp = temp.path(), .uid = uid});
    EXPECT_EQ(folder, (temp.path() / "run" / "sarvinmac-tasks").string());
    EXPECT_FALSE(fs::exists(temp.path() / fmt::format("sarvinmac-{}", uid)));
  }
  TempHome temp;
  const sarvinmac_agent::PrivatePlaces places{
      .runtime_dir = std::nullopt, .temp = temp.path(), .uid = uid};
  const fs::path own = temp.path() / fmt::format("sarvinmac-{}", uid);
  for (int round = 0; round < 2; ++round) {  // made, then found as it was left
    EXPECT_EQ(sarvinmac_agent::one_shot_task_folder(places), (own / "sarvinmac-tasks").string());
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  }
#endif
}

TEST(OneShotTaskFolder, RefusesAFolderThatIsNotPrivate) {
#ifdef _WIN32
  GTEST_SKIP() << "no shared temporary folder is used on Windows";
#else
  const std::uint32_t uid = sarvinmac_agent::this_users_places().uid;
  struct Case {
    const char* name;
    std::function<void(const fs::path& own, const fs::path& temp)> plant;
    std::uint32_t uid;
    std::string why;
  };
  const Case cases[] = {
      {"open to others",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
       },
       uid, "is open to other users (mode 755)"},
      {"a link to a private folder",
       [](const fs::path& own, const fs::path& temp) {
         fs::create_directory(temp / "elsewhere");
         fs::permissions(temp / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(temp / "elsewhere", own);
       },
       uid, "is a link"},
      {"a file", [](const fs::path& own, const fs::path&) { std::ofstream(own) << "x"; }, uid,
       "is not a folder"},
      {"another user's",
       [](const fs::path& own, const fs::path&) {
         fs::create_directory(own);
         fs::permissions(own, fs::perms::owner_all);
       },
       uid + 1, "belongs to another user"},
  };
  for (const Case& c : cases) {
    TempHome temp;
    const fs::path own = temp.path() / fmt::format("sarvinmac-{}", c.uid);
    c.plant(own, temp.path());
    const auto folder = sarvinmac_agent::one_shot_task_folder(
        {.runtime_dir = std::nullopt, .temp = temp.path(), .uid = c.uid});
    ASSERT_FALSE(folder.has_value()) << c.name;
    EXPECT_EQ(folder.error(), fmt::format("the private folder {} {}", own.string(), c.why))
        << c.name;
  }
#endif
}

}  // namespace

namespace {

namespace asio = boost::asio;

// mcp.json naming our test server in each mode given, as (server id, mode, record file).
std::string mcp_json(const std::vector<std::tuple<std::string, std::string, fs::path>>& servers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, mode, record] : servers) {
    list.push_back(
        {{"id", id},
         {"command", mode == "missing" ? std::string("/nonexistent/tiny_mcp_server")
                                       : testing::built_path(KELTO_TINY_MCP_SERVER).string()},
         {"args", {mode, record.string()}}});
  }
  return nlohmann::json{{"servers", list}}.dump();
}

std::vector<nlohmann::json> recorded(const fs::path& record) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Runs the registration on `loop` until it is over; the clients' readers stay on the loop.
void register_on(asio::io_context& loop, agent_core::tool::ToolRegistry& registry,
                 const std::string& store_dir, agent_core::tool::ToolLimits limits = {}) {
  bool done = false;
  agent_core::tool::ToolBudget budget(limits);
  asio::co_spawn(loop,
                 sarvinmac_agent::register_configured_mcp_servers(registry, store_dir, budget),
                 [&](std::exception_ptr error) {
                   done = true;
                   if (error) {
                     std::rethrow_exception(error);
                   }
                 });
  while (!done) {
    loop.run_one();
  }
}

TEST(RegisterConfiguredMcpServers, EachServerInTurnWithOneLineAndNoStop) {
  TempHome home;
  const fs::path record = home.path() / "files.record";
  home.write("mcp.json", mcp_json({{"gone", "missing", ""},
                                   {"quits", "exit", ""},
                                   {"empty", "none", ""},
                                   {"files", "tools", record}}));
  auto owned = std::make_unique<agent_core::tool::ToolRegistry>();
  auto& registry = *owned;
  asio::io_context loop(1);
  ::testing::internal::CaptureStderr();
  register_on(loop, registry, home.tasks());
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("sarvinmac: mcp 'gone' failed to start: tool error: "
                                              "spawn mcp server '/nonexistent/tiny_mcp_server': "));
  EXPECT_EQ(lines[1],
            "sarvinmac: mcp 'quits' failed to start: tool error: mcp server closed the connection");
  EXPECT_EQ(lines[2], "sarvinmac: mcp 'empty' (Sarvin Mac) registered 0 tool(s)");
  EXPECT_EQ(lines[3], "sarvinmac: mcp 'files' (Sarvin Mac) registered 2 tool(s)");

  std::vector<std::string> names;
  for (const auto& tool : registry.tools()) {
    names.emplace_back(tool->name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"files__read", "files__write"}));

  const auto seen = recorded(record);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["id"], 1);
  EXPECT_EQ(seen[0]["method"], "initialize");
  EXPECT_EQ(seen[1]["method"], "notifications/initialized");
  EXPECT_FALSE(seen[1].contains("id"));
  EXPECT_EQ(seen[2]["id"], 2);
  EXPECT_EQ(seen[2]["method"], "tools/list");

  owned.reset();  // the clients go, and end their servers on the loop
  loop.run();
}

TEST(RegisterConfiguredMcpServers, NoConfigurationNoLine) {
  TempHome home;
  agent_core::tool::ToolRegistry registry;
  asio::io_context loop(1);
  ::testing::internal::CaptureStderr();
  register_on(loop, registry, home.tasks());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(registry.size(), 0u);
}

TEST(RegisterConfiguredMcpServers, ToolsTheModelApisRefuseAreLeftOutOneByOne) {
  TempHome home;
  home.write("mcp.json", mcp_json({{"notes.v2", "tools", ""}, {"files", "odd", ""}}));
  // The loop outlives the registry, whose clients end their servers on it.
  asio::io_context loop(1);
  auto owned = std::make_unique<agent_core::tool::ToolRegistry>();
  auto& registry = *owned;
  ::testing::internal::CaptureStderr();
  register_on(loop, registry, home.tasks());
  const std::string x60(60, 'x');
  EXPECT_EQ(
      lines_of(::testing::internal::GetCapturedStderr()),
      (std::vector<std::string>{
          "sarvinmac: mcp 'notes.v2' tool 'read' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'notes.v2' tool 'write' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'notes.v2' (Sarvin Mac) registered 0 tool(s), refused 2: read, write",
          "sarvinmac: mcp 'files' tool 'get.weather' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'files' tool 'read' skipped: a tool named 'files__read' is already "
          "registered",
          "sarvinmac: mcp 'files' tool '" + x60 + "' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'files' (Sarvin Mac) registered 1 tool(s), refused 3: get.weather, "
          "read, " +
              x60}));
  const auto schemas = registry.schemas();
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0],
            (nlohmann::json{
                {"name", "files__read"},
                {"description", ""},
                {"input_schema", {{"properties", nlohmann::json::object()}, {"type", "object"}}}}));
  owned.reset();
  loop.run();
}

// A server whose tools take a union of argument shapes, a "not" or an "enum" at the top or a
// definition over 64 KiB: each such tool is left out with its own line, and the run goes on with
// the server's other tool.
TEST(RegisterConfiguredMcpServers, UnionSchemasAreLeftOutOneByOne) {
  TempHome home;
  home.write("mcp.json", mcp_json({{"forms", "unions", ""}}));
  asio::io_context loop(1);
  auto owned = std::make_unique<agent_core::tool::ToolRegistry>();
  auto& registry = *owned;
  ::testing::internal::CaptureStderr();
  register_on(loop, registry, home.tasks());
  EXPECT_EQ(
      lines_of(::testing::internal::GetCapturedStderr()),
      (std::vector<std::string>{
          "sarvinmac: mcp 'forms' tool 'either' skipped: the model APIs refuse its input schema",
          "sarvinmac: mcp 'forms' tool 'one' skipped: the model APIs refuse its input schema",
          "sarvinmac: mcp 'forms' tool 'all' skipped: the model APIs refuse its input schema",
          "sarvinmac: mcp 'forms' tool 'negated' skipped: the model APIs refuse its input schema",
          "sarvinmac: mcp 'forms' tool 'listed' skipped: the model APIs refuse its input schema",
          "sarvinmac: mcp 'forms' tool 'huge' skipped: its definition is larger than 64 KiB",
          "sarvinmac: mcp 'forms' (Sarvin Mac) registered 1 tool(s), refused 6: either, one, "
          "all, negated, listed, huge"}));
  const auto schemas = registry.schemas();
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0]["name"], "forms__plain");
  EXPECT_EQ(schemas[0]["input_schema"]["type"], "object");
  owned.reset();
  loop.run();
}

// What a server or mcp.json sends reaches the log quoted: a name with a line break, a name of
// 1 MiB and an id with a line break each give one line of bounded length, and the tools past
// what one request takes are left out with one line.
TEST(RegisterConfiguredMcpServers, ServersTextIsQuotedAndToolsPastTheLimitLeftOut) {
  TempHome home;
  home.write("mcp.json", mcp_json({{"bad\nid", "exit", ""}, {"crowd", "crowd", ""}}));
  asio::io_context loop(1);
  auto owned = std::make_unique<agent_core::tool::ToolRegistry>();
  auto& registry = *owned;
  ::testing::internal::CaptureStderr();
  register_on(loop, registry, home.tasks(), {.max_tools = agent_llm_openai::kMaxFunctions});
  const std::vector<std::string> lines = lines_of(::testing::internal::GetCapturedStderr());
  const std::string forged = "read\\nsarvinmac: mcp 'files' (Sarvin Mac) registered 9 tool(s)";
  const std::string long_name =
      std::string(support::kLogQuoteBytes, 'x') + "\xE2\x80\xA6 (1048576 bytes in all)";
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "sarvinmac: mcp 'bad\\nid' failed to start: tool error: mcp server closed the "
          "connection",
          "sarvinmac: mcp 'crowd' tool '" + forged + "' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'crowd' tool '" + long_name + "' skipped: the model APIs refuse its name",
          "sarvinmac: mcp 'crowd' (Sarvin Mac) registered 128 tool(s), refused 2: " + forged +
              ", " + long_name,
          "sarvinmac: 72 tool(s) left out: one model request takes only the first 128 of this "
          "run's tools"}));
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 1024u);
  }
  EXPECT_EQ(registry.size(), 128u);
  EXPECT_EQ(registry.tools().back()->name(), "crowd__t128");
  owned.reset();
  loop.run();
}

const char* const kFinalReply =
    R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-opus-4-8",)"
    R"("content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn",)"
    R"("stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":2}})";

TEST(StartRun, OffersVaultToolsFirstThenEachServersInDiscoveryOrder) {
  TempHome home;
  fs::create_directories(home.path() / "notes");
  home.write("vault.json", nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
  home.write("mcp.json", mcp_json({{"web", "tools", home.path() / "web.record"},
                                   {"files", "tools", home.path() / "files.record"}}));
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(kFinalReply));
  Spies spies;
  auto handle = RunHandle::new_();
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(handle, request_in(home), key_of("sk"), silent(), false,
                                    nullptr, spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
  EXPECT_EQ(lines_of(errors),
            (std::vector<std::string>{"sarvinmac: vault registered 3 tool(s)",
                                      "sarvinmac: mcp 'web' (Sarvin Mac) registered 2 tool(s)",
                                      "sarvinmac: mcp 'files' (Sarvin Mac) registered 2 tool(s)"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> offered;
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  for (const auto& tool : body["tools"]) {
    offered.push_back(tool["name"]);
  }
  EXPECT_EQ(offered,
            (std::vector<std::string>{"vault__list", "vault__read", "vault__search", "web__read",
                                      "web__write", "files__read", "files__write", "remember"}));
}

const char* const kOpenAiFinalReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-4o",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Done."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2}})";

// A run under an OpenAI-compatible preset ("openai" unless named) with the vault and the tool
// servers given, whose model server refuses what the chat completions API refuses: the request
// body it received and the lines written.
struct OpenAiRun {
  std::int32_t rc = 0;
  std::string error;
  std::vector<std::string> lines;
  nlohmann::json body;
};

OpenAiRun run_under_openai(const std::string& servers, const std::string& preset = "openai") {
  TempHome home;
  home.write("provider.json", nlohmann::json{{"provider", preset}}.dump());
  fs::create_directories(home.path() / "notes");
  home.write("vault.json", nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
  home.write("mcp.json", servers);
  ::testing::MockModelServer server;
  server.check_requests("sk");
  server.push(::testing::MockReply::json(kOpenAiFinalReply));
  Spies spies;
  spies.openai = preset;
  RunRequest request = request_in(home);
  request.headless = false;
  auto handle = RunHandle::new_();
  OpenAiRun run;
  ::testing::internal::CaptureStderr();
  run.rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                     spies.environment(&server));
  run.lines = lines_of(::testing::internal::GetCapturedStderr());
  run.error = handle->error().value_or("");
  const auto requests = server.requests();
  if (!requests.empty()) {
    run.body = nlohmann::json::parse(requests[0].body);
  }
  return run;
}

// The chat completions API refuses a request of more than 128 functions, and every call sends
// each definition again. The computer, remember and the three vault tools come first, then the
// server's tools in its order up to 128 in all; the rest are left out with one line. A tool
// whose description is 1 MiB is left out on its own.
TEST(StartRun, OneRequestOffersAtMost128FunctionsUnderOpenAi) {
  const OpenAiRun run = run_under_openai(mcp_json({{"wide", "wide", ""}}));
  ASSERT_EQ(run.rc, kRcDone) << run.error;
  EXPECT_EQ(
      run.lines,
      (std::vector<std::string>{
          "sarvinmac: vault registered 3 tool(s)",
          "sarvinmac: mcp 'wide' tool 'verbose' skipped: its definition is larger than 64 KiB",
          "sarvinmac: mcp 'wide' (Sarvin Mac) registered 123 tool(s), refused 1: verbose",
          "sarvinmac: 77 tool(s) left out: one model request takes only the first 128 of "
          "this run's tools"}));
  std::vector<std::string> offered;
  for (const auto& tool : run.body["tools"]) {
    offered.push_back(tool["function"]["name"]);
  }
  std::vector<std::string> expected{"computer", "vault__list", "vault__read", "vault__search"};
  for (int i = 1; i <= 123; ++i) {
    expected.push_back(fmt::format("wide__t{}", i));
  }
  expected.push_back("remember");
  EXPECT_EQ(offered, expected);
  EXPECT_LT(run.body.dump().size(), agent_core::tool::kMaxToolListBytes);
}

// Every preset of the chat completions client speaks the one API form, whoever serves it: at
// most 128 functions in a request, and a list that keeps to its bytes as it is sent, where each
// definition is wrapped as a function. A server of 200 small tools is cut by the count; one of
// 200 tools of 2.1 KB by the bytes of the list as sent (counted as offered, 124 would fit, and
// the list as sent would pass 256 KiB).
TEST(StartRun, EveryChatCompletionsPresetKeepsToTheApisToolBudget) {
  const struct {
    std::string preset;
    std::string mode;
    std::size_t functions;
  } cases[] = {
      {"ollama", "wide", 128},
      {"lm-studio", "wide", 128},
      {"llama.cpp", "heavy", 123},
      {"grok", "heavy", 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + " " + c.mode);
    const OpenAiRun run = run_under_openai(mcp_json({{c.mode, c.mode, ""}}), c.preset);
    ASSERT_EQ(run.rc, kRcDone) << run.error;
    ASSERT_TRUE(run.body.contains("tools"));
    const nlohmann::json& tools = run.body["tools"];
    EXPECT_EQ(tools.size(), c.functions);
    EXPECT_LE(tools.dump().size(), agent_core::tool::kMaxToolListBytes);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back(),
              fmt::format("sarvinmac: {} tool(s) left out: one model request takes only the "
                          "first {} of this run's tools",
                          205 - c.functions, c.functions));
  }
}

// Once the budget is closed, the tool servers after it are not started: none of their tools
// could be offered. One line names them. A server that opens the list is started as before.
TEST(StartRun, ToolServersPastTheClosedBudgetAreNotStarted) {
  TempHome records;
  const fs::path late = records.path() / "late.record";
  const fs::path later = records.path() / "later.record";
  const OpenAiRun run = run_under_openai(
      mcp_json({{"wide", "wide", ""}, {"late", "tools", late}, {"later", "tools", later}}),
      "ollama");
  ASSERT_EQ(run.rc, kRcDone) << run.error;
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(later));
  EXPECT_EQ(
      run.lines,
      (std::vector<std::string>{
          "sarvinmac: vault registered 3 tool(s)",
          "sarvinmac: mcp 'wide' tool 'verbose' skipped: its definition is larger than 64 KiB",
          "sarvinmac: mcp 'wide' (Sarvin Mac) registered 123 tool(s), refused 1: verbose",
          "sarvinmac: 77 tool(s) left out: one model request takes only the first 128 of "
          "this run's tools",
          "sarvinmac: mcp 'late', 'later' not started: one model request takes only the first "
          "128 of this run's tools, and they are taken"}));
  EXPECT_EQ(run.body["tools"].size(), agent_llm_openai::kMaxFunctions);

  // The same servers with room for all: each is started.
  const fs::path first = records.path() / "first.record";
  const OpenAiRun roomy =
      run_under_openai(mcp_json({{"first", "tools", first}, {"late", "tools", late}}), "ollama");
  ASSERT_EQ(roomy.rc, kRcDone) << roomy.error;
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(late));
}

// An array schema without "items" anywhere in a tool's parameters makes the chat completions
// API refuse the whole request: each is offered with an empty one.
TEST(StartRun, ArraySchemasWithoutItemsReachTheModelWithEmptyItems) {
  const OpenAiRun run = run_under_openai(mcp_json({{"notes", "arrays", ""}}));
  ASSERT_EQ(run.rc, kRcDone) << run.error;
  const nlohmann::json array{{"type", "array"}, {"items", nlohmann::json::object()}};
  const nlohmann::json* tag = nullptr;
  for (const auto& tool : run.body["tools"]) {
    if (tool["function"]["name"] == "notes__tag") {
      tag = &tool["function"]["parameters"];
    }
  }
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(*tag, (nlohmann::json{
                      {"type", "object"},
                      {"properties",
                       {{"tags", array},
                        {"by",
                         {{"anyOf",
                           {{{"type", "string"}},
                            {{"type", {"array", "null"}}, {"items", nlohmann::json::object()}}}}}},
                        {"rows", {{"$ref", "#/$defs/rows"}}},
                        {"names", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
                      {"$defs", {{"rows", {{"type", "array"}, {"items", array}}}}}}));
}

// The text of every tool result in a request body, by tool use id.
std::map<std::string, std::string> tool_results(const std::string& body) {
  std::map<std::string, std::string> results;
  const nlohmann::json request = nlohmann::json::parse(body);
  for (const auto& message : request["messages"]) {
    if (!message["content"].is_array()) {
      continue;
    }
    for (const auto& block : message["content"]) {
      if (block["type"] != "tool_result") {
        continue;
      }
      std::string text;
      for (const auto& part : block["content"]) {
        text += part.value("text", "");
      }
      results[block["tool_use_id"]] = text;
    }
  }
  return results;
}

// A briefing is filed back into the notes: its run's vault tools refuse the project page of a
// workspace excluded from automation and hide its lines in search hits. A scheduled run of the
// owner's own reads the notes as they are.
TEST(StartRun, ABriefingRunsVaultToolsKeepExcludedWorkspacesOut) {
  for (const OriginKind kind : {OriginKind::Briefing, OriginKind::Schedule}) {
    SCOPED_TRACE(origin_kind_name(kind));
    TempHome home;
    home.write("workspaces.json",
               R"({"workspaces":[{"slug":"vaultbank","name":"Vaultbank","automation":false},)"
               R"({"slug":"acme","name":"Acme","automation":true}]})");
    fs::create_directories(home.path() / "notes" / "projects");
    fs::create_directories(home.path() / "notes" / "journal");
    home.write("notes/projects/vaultbank.md", "Move the savings on Friday.");
    home.write("notes/journal/2026-01.md", "- Vaultbank budget review\n- Acme budget done\n");
    home.write("vault.json",
               nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
    ::testing::MockModelServer server;
    server.push(::testing::MockReply::json(
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4-8",)"
        R"("content":[{"type":"tool_use","id":"toolu_1","name":"vault__read",)"
        R"("input":{"path":"projects/vaultbank.md"}},{"type":"tool_use","id":"toolu_2",)"
        R"("name":"vault__search","input":{"query":"budget"}}],"stop_reason":"tool_use",)"
        R"("stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":2}})"));
    server.push(::testing::MockReply::json(kFinalReply));
    Spies spies;
    auto handle = RunHandle::new_();
    RunRequest request = request_in(home);
    request.origin = Origin{kind, "schedule"};
    ::testing::internal::CaptureStderr();
    const std::int32_t rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                                      spies.environment(&server));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    const auto results = tool_results(requests[1].body);
    ASSERT_EQ(results.size(), 2U);
    if (kind == OriginKind::Briefing) {
      EXPECT_THAT(
          results.at("toolu_1"),
          ::testing::EndsWith("vault: that page belongs to a workspace excluded from automation"));
      // Search says nothing of the hit it hides.
      EXPECT_THAT(results.at("toolu_2"), ::testing::Not(::testing::HasSubstr("omitted")));
      EXPECT_THAT(results.at("toolu_2"), ::testing::HasSubstr("Acme budget done"));
      EXPECT_THAT(results.at("toolu_2"), ::testing::Not(::testing::HasSubstr("Vaultbank")));
    } else {
      EXPECT_THAT(results.at("toolu_1"), ::testing::HasSubstr("Move the savings on Friday."));
      EXPECT_THAT(results.at("toolu_2"), ::testing::HasSubstr("Vaultbank budget review"));
    }
  }
}

// Every string in a JSON value, one after another, without the NUL bytes of a page that was
// never text: what the model would read of it.
std::string strings_in(const nlohmann::json& value) {
  std::string out;
  if (value.is_string()) {
    out = value.get<std::string>();
    std::erase(out, '\0');
  } else if (value.is_structured()) {
    for (const auto& item : value) {
      out += strings_in(item) + "\n";
    }
  }
  return out;
}

// One briefing run over `home`'s notes in which the model calls each of `calls` once: what the
// model server received in its first request (the system prompt with its recalled facts, and the
// briefing), and each call's result under its id, "toolu_0" onwards.
struct BriefingSeen {
  std::string asked;
  std::map<std::string, std::string> results;
};

void run_briefing(const TempHome& home,
                  std::span<const std::pair<const char*, nlohmann::json>> calls,
                  BriefingSeen& seen) {
  const auto prompt =
      sarvinmac_agent::host::briefing_prompt(home.tasks(), "morning", "2026-01-05", "2026-01");
  ASSERT_TRUE(prompt.has_value()) << prompt.error();
  nlohmann::json uses = nlohmann::json::array();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    uses.push_back({{"type", "tool_use"},
                    {"id", fmt::format("toolu_{}", i)},
                    {"name", calls[i].first},
                    {"input", calls[i].second}});
  }
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(
      nlohmann::json{{"id", "msg_1"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", "claude-opus-4-8"},
                     {"content", uses},
                     {"stop_reason", "tool_use"},
                     {"stop_sequence", nullptr},
                     {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}
          .dump()));
  server.push(::testing::MockReply::json(kFinalReply));
  Spies spies;
  auto handle = RunHandle::new_();
  RunRequest request = request_in(home);
  request.prompt = *prompt;
  request.origin = Origin{OriginKind::Briefing, "morning"};
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                                    spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  seen.asked = strings_in(nlohmann::json::parse(requests[0].body));
  seen.results = tool_results(requests[1].body);
  ASSERT_EQ(seen.results.size(), calls.size());
}

// What a briefing run puts before the model: the prompt, built from the notes as the schedule
// runner builds it, and what vault__read and vault__search give the run. Whatever form a page
// takes, nothing about Acme Web (excluded, "loan 4711"), nor AB's page (excluded, a slug too
// short to give a term), reaches it, and what is not excluded does.
TEST(StartRun, ABriefingKeepsEveryFormOfAnExcludedSectionOutOfWhatTheModelReceives) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string acme = "# Acme Web\nloan 4711 due Friday\n";
  const std::string harbor = "# Harbor\nBeta is green\n";
  const std::string utf16 = " (the file is in UTF-16 LE; save it as UTF-8)";
  const struct {
    const char* name;
    // Path in the notes, and bytes.
    std::vector<std::pair<std::string, std::string>> pages;
    std::string read;  // what the model asks vault__read for
    std::string kept;  // what must reach the model
  } rows[] = {
      {"an unmarked UTF-16 page whose first character is U+03A9",
       {{"projects/_status.md", ::testing::utf16le("\u03A9 Status\n" + acme + harbor, false)},
        {"projects/harbor.md", harbor}},
       "projects/_status.md",
       "left out unread: projects/_status.md" + utf16},
      {"a # comment inside a fence under the excluded heading",
       {{"projects/_status.md",
         "# Acme Web\n```sh\n# deploy\nloan 4711\n```\nloan 4711 too\n" + harbor}},
       "projects/_status.md",
       "Beta is green"},
      {"a heading indented by two spaces",
       {{"projects/harbor.md", "  " + acme + harbor}},
       "projects/harbor.md",
       "Beta is green"},
      {"a tab after the #",
       {{"journal/2026-01.md", "#\tAcme Web\nloan 4711 due Friday\n" + harbor}},
       "journal/2026-01.md",
       "Beta is green"},
      {"two byte order marks, from pages joined with cat",
       {{"projects/_status.md", bom + harbor + bom + acme}},
       "projects/_status.md",
       "Beta is green"},
      {"a follow-up under an excluded heading",
       {{"followups.md",
         "# Follow-ups\n\n## Acme Web\n- [ ] Pay loan 4711\n## Harbor\n- [ ] Ship the beta\n"}},
       "followups.md",
       "  - Ship the beta\n"},
      {"the page of an excluded workspace with a short slug",
       {{"projects/ab.md", "loan 4711 due Friday\n"}, {"projects/_status.md", harbor}},
       "projects/ab.md",
       "Beta is green"},
      {"every page in UTF-16",
       {{"projects/_status.md", ::testing::utf16le(harbor + acme)},
        {"projects/harbor.md", ::testing::utf16le(harbor)},
        {"journal/2026-01.md", ::testing::utf16le(harbor)},
        {"followups.md", ::testing::utf16le("- [ ] Pay loan 4711\n")}},
       "projects/_status.md",
       "left out unread: projects/_status.md" + utf16 + ", projects/harbor.md" + utf16 +
           ", journal/2026-01.md" + utf16 + ", followups.md" + utf16},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.write("workspaces.json",
               R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
               R"({"slug":"ab","name":"AB","automation":false},)"
               R"({"slug":"harbor","name":"Harbor","automation":true}]})");
    for (const auto& [path, bytes] : row.pages) {
      fs::create_directories((home.path() / "notes" / path).parent_path());
      home.write("notes/" + path, bytes);
    }
    home.write("vault.json",
               nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"vault__read", {{"path", row.read}}},
        {"vault__search", {{"query", "loan"}}},
    };
    BriefingSeen seen;
    ASSERT_NO_FATAL_FAILURE(run_briefing(home, calls, seen));
    const std::string& asked = seen.asked;
    const std::string& read = seen.results.at("toolu_0");
    const std::string& searched = seen.results.at("toolu_1");
    for (const auto& [what, text] :
         {std::pair{"the first request", asked}, std::pair{"vault__read", read},
          std::pair{"vault__search", searched}}) {
      std::string seen_text = text;
      std::erase(seen_text, '\0');
      EXPECT_THAT(seen_text, ::testing::Not(::testing::HasSubstr("4711"))) << what;
    }
    EXPECT_THAT(asked + read + searched, ::testing::HasSubstr(row.kept));
  }
}

// One briefing run over a vault: the prompt it is given, then one call of each vault tool.
struct BriefingRow {
  const char* name;
  std::vector<std::pair<std::string, std::string>> pages;  // path in the notes, bytes
  std::string read = "projects/_status.md";                // what vault__read is asked for
  std::string kept;                                        // what must reach the model
  std::string query = "loan";                              // what vault__search is asked for
  std::string listed = "projects";                         // what vault__list is asked for
  std::string searched = {};       // when not empty: all that vault__search answers
  std::string registry_text = {};  // when not empty: workspaces.json
  std::string memory = {};         // when not empty: memory.json
  std::string absent = {};         // when not empty: what must not reach the model
};

// Runs each row as a briefing run and checks every request the model server received: the
// first (system prompt with its recalled facts, and the briefing) and the tools' results.
void check_briefing_rows(std::span<const BriefingRow> rows) {
  const std::string registry =
      R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
      R"({"slug":"ab","name":"AB","automation":false},)"
      R"({"slug":"omega","name":"Ωμέγα","automation":false},)"
      R"({"slug":"harbor","name":"Harbor","automation":true}]})";
  for (const BriefingRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.write("workspaces.json", row.registry_text.empty() ? registry : row.registry_text);
    if (!row.memory.empty()) {
      home.write("memory.json", row.memory);
    }
    for (const auto& [path, bytes] : row.pages) {
      fs::create_directories((home.path() / "notes" / path).parent_path());
      home.write("notes/" + path, bytes);
    }
    home.write("vault.json",
               nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"vault__read", {{"path", row.read}}},
        {"vault__search", {{"query", row.query}}},
        {"vault__list", {{"path", row.listed}}},
    };
    BriefingSeen seen;
    ASSERT_NO_FATAL_FAILURE(run_briefing(home, calls, seen));
    const std::string& asked = seen.asked;
    const std::string& read = seen.results.at("toolu_0");
    const std::string& searched = seen.results.at("toolu_1");
    const std::string& listed = seen.results.at("toolu_2");
    if (!row.searched.empty()) {
      EXPECT_EQ(searched, row.searched);
    }
    for (const auto& [what, text] :
         {std::pair{"the first request", asked}, std::pair{"vault__read", read},
          std::pair{"vault__search", row.searched.empty() ? searched : std::string()},
          std::pair{"vault__list", listed}}) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("4711"))) << what;
      if (!row.absent.empty()) {
        EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(row.absent))) << what;
      }
    }
    EXPECT_THAT(asked + read + searched, ::testing::HasSubstr(row.kept));
  }
}

// Where the owner's viewer and a reading of the page could disagree, a briefing run hides more,
// and nothing else of an excluded workspace reaches the model: its folder's pages, the facts
// remembered about it, the name it has in another script, what search would say of its hidden
// lines, a later open entry of its slug; and an open workspace whose page is kept out with it is
// said to have its page kept out, not to have none. Checked on the requests the model server
// received.
TEST(StartRun, ABriefingHidesWhereAViewerCouldDisagreeAndKeepsEveryOtherWayOut) {
  const std::string acme = "# Acme Web\nloan 4711 due Friday\n";
  const std::string harbor = "# Harbor\nBeta is green\n";
  const BriefingRow rows[] = {
      {.name = "a fence in a list item left unclosed before the excluded section",
       .pages = {{"projects/_status.md", "- plan\n  ```\n  code\n" + acme + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a heading in an HTML comment inside the excluded section",
       .pages = {{"projects/_status.md",
                  "# Acme Web\n<!--\n# Old plan\n-->\nloan 4711 due Friday\n" + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a heading in a <pre> block inside the excluded section",
       .pages = {{"journal/2026-01.md",
                  "# Acme Web\n<pre>\n# Old plan\n</pre>\nloan 4711\n" + harbor}},
       .read = "journal/2026-01.md",
       .kept = "Beta is green"},
      {.name = "a heading of the excluded workspace inside a fence",
       .pages = {{"projects/_status.md",
                  "# Status\n```\n# Acme Web\n```\nloan 4711 due Friday\n" + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a heading of the excluded workspace in a block quote",
       .pages = {{"projects/_status.md",
                  "# Status\n> ## Acme Web\n> loan 4711\nloan 4711 too\n" + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "pages in the excluded workspaces' folders",
       .pages = {{"projects/acme-web/plan.md", "loan 4711 due Friday\n"},
                 {"projects/ab/notes.md", "loan 4711 due Friday\n"},
                 {"projects/_status.md", harbor}},
       .read = "projects/acme-web/plan.md",
       .kept = "Beta is green"},
      {.name = "a recalled fact naming the workspace",
       .pages = {{"projects/_status.md", harbor}},
       .read = "projects/_status.md",
       .kept = "boat: Beta is green",
       .memory = R"([{"key":"Acme Web","value":"loan 4711 due Friday","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"bank","value":"the ACME WEB loan 4711","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"boat","value":"Beta is green","updated_at_unix":1,)"
                 R"("provenance":{"kind":"owner"},"scope":null}])"},
      {.name = "a workspace named in Greek",
       .pages = {{"projects/_status.md",
                  "## ΩΜΈΓΑ\nloan 4711 due Friday\n## Harbor\nBeta is green\n"}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a heading in full-width letters",
       .pages = {{"projects/_status.md", "# ＡＣＭＥ　ＷＥＢ\nloan 4711 due Friday\n" + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "search for a word found only in an excluded section",
       .pages = {{"projects/_status.md", acme + harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green",
       .query = "4711",
       .searched = "No matches for '4711'."},
      {.name = "a slug listed twice, the first excluded",
       .pages = {{"projects/acme-web.md", "loan 4711 due Friday\n"},
                 {"projects/_status.md", harbor}},
       .read = "projects/_status.md",
       .kept = "Beta is green",
       .registry_text =
           R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
           R"({"slug":"acme-web","name":"Our web shop","automation":true},)"
           R"({"slug":"ACME-WEB","name":"Our web shop again","automation":true}]})"},
      {.name = "an open workspace named after an excluded one has its page kept out, not missing",
       .pages = {{"projects/acme-web-shop.md", "loan 4711 due Friday\n"},
                 {"projects/harbor.md", harbor}},
       .read = "projects/acme-web-shop.md",
       .kept = "these have no page in the notes so nothing could be said about them: Beacon.\n\n"
               "Also note, in the same section, that the pages of these were kept out, as their "
               "names or places are those of a workspace excluded from automation, so nothing "
               "could be said about them: Acme Web Shop.\n\n",
       .registry_text =
           R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
           R"({"slug":"acme-web-shop","name":"Acme Web Shop","automation":true},)"
           R"({"slug":"beacon","name":"Beacon","automation":true},)"
           R"({"slug":"harbor","name":"Harbor","automation":true}]})",
       .absent = "no page in the notes so nothing could be said about them: Acme Web Shop"},
      {.name = "a kept section's fenced code and comments go out as they are",
       .pages = {{"projects/harbor.md",
                  "# Harbor\n```sh\n# deploy\n```\n<!--\n# note\n-->\nBeta is green\n" + acme}},
       .read = "projects/harbor.md",
       .kept = "# Harbor\n```sh\n# deploy\n```\n<!--\n# note\n-->\nBeta is green\n"},
  };
  check_briefing_rows(rows);
}

// A briefing run judges what a Markdown viewer shows the owner: a heading by its text with the
// markup inside the name passed over, each block by its text with its line breaks read as
// blanks, HTML headings and disclosures as the sections they show, a remembered fact as the run
// shows it; the first entry of a slug decides it in the prompt's words too, and a section's
// neighbours written the same ways stay as they are. Checked on every request the model server
// received.
TEST(StartRun, ABriefingHidesWhatAViewerShowsOfAnExcludedWorkspace) {
  const std::string harbor = "## Harbor\nBeta is green\n";
  const auto status = [](std::string bytes) {
    return std::vector<std::pair<std::string, std::string>>{
        {"projects/_status.md", std::move(bytes)}};
  };
  const BriefingRow rows[] = {
      {.name = "bold markup inside the heading's name",
       .pages = status("## <b>Acme</b> Web\nloan 4711 due Friday\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a styled span inside the heading's name",
       .pages = status("## Acme <span style=\"color:red\">Web</span>\nloan 4711\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a line break element inside the heading's name",
       .pages = status("## Acme<br>Web\nloan 4711\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a comment inside the heading's name",
       .pages = status("## Acme <!-- x --> Web\nloan 4711\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a reference and emphasis inside the heading's name",
       .pages = status("## Acme&#x20;<em>Web</em>\nloan 4711\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a kept heading's inline HTML stays as it is",
       .pages = status("## <b>Acme</b> Web\nloan 4711\n## <b>Harbor</b> <span>plans</span>\n"
                       "Beta is <i>green</i>\n"),
       .read = "projects/_status.md",
       .kept = "## <b>Harbor</b> <span>plans</span>\nBeta is <i>green</i>"},
      {.name = "a paragraph wrapped between the name's words",
       .pages = status("# Status\n\nNext week the Acme\nWeb loan 4711 is due.\n\nThe Harbor\n"
                       "beta is green.\n"),
       .read = "projects/_status.md",
       .kept = "The Harbor\nbeta is green."},
      {.name = "a list item wrapped between the name's words",
       .pages = status("- the Acme\n  Web loan 4711 is due\n- the Harbor\n  beta is green\n"),
       .read = "projects/_status.md",
       .kept = "- the Harbor\n  beta is green"},
      {.name = "a footnote wrapped between the name's words",
       .pages = status("# Notes\n\nSee below.[^1]\n\n[^1]: the Acme\n    Web loan 4711\n\n"
                       "Beta is green\n"),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a table row naming the workspace in markup",
       .pages = status("| Client | Status |\n|---|---|\n| <b>Acme</b> Web | loan 4711 |\n"
                       "| Harbor | Beta is green |\n"),
       .read = "projects/_status.md",
       .kept = "| Client | Status |\n|---|---|\n> [omitted: excluded from automation]\n"
               "| Harbor | Beta is green |"},
      {.name = "an HTML heading and its section",
       .pages = status("<h2>Acme Web</h2>\n\nloan 4711 due Friday\n\n<h2>Harbor</h2>\n\n"
                       "Beta is <b>green</b>\n"),
       .read = "projects/_status.md",
       .kept = "<h2>Harbor</h2>\n\nBeta is <b>green</b>"},
      {.name = "an HTML heading of a deeper level and its section",
       .pages = status("# Status\n<h3>\nAcme Web\n</h3>\n\nloan 4711\n\n### Harbor\n"
                       "Beta is green\n"),
       .read = "projects/_status.md",
       .kept = "### Harbor\nBeta is green"},
      {.name = "a disclosure whose summary names the workspace",
       .pages = status("<details>\n<summary>Acme Web</summary>\n\nloan 4711 due Friday\n\n"
                       "</details>\n\n<details><summary>Harbor</summary>\n\nBeta is green\n\n"
                       "</details>\n"),
       .read = "projects/_status.md",
       .kept = "<details><summary>Harbor</summary>\n\nBeta is green\n\n</details>"},
      {.name = "a heading inside a disclosure opened in the excluded section",
       .pages = status("## Acme Web\n<details>\n\n## Loan\n\nloan 4711\n\n</details>\n\n" + harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a heading inside a division opened in the excluded section",
       .pages = status("## Acme Web\n<div class=\"note\">\n\n## Loan\n\n4711 due\n\n</div>\n\n" +
                       harbor),
       .read = "projects/_status.md",
       .kept = "Beta is green"},
      {.name = "a remembered fact shown as key: value",
       .pages = status(harbor),
       .read = "projects/_status.md",
       .kept = "boat: Beta is green",
       .memory = R"([{"key":"Acme","value":"Web loan 4711","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"bank","value":"the Acme\nWeb loan 4711","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"boat","value":"Beta is green","updated_at_unix":1,)"
                 R"("provenance":{"kind":"owner"},"scope":null}])"},
      {.name = "an open entry of a slug before an excluded one",
       .pages = {{"projects/acme-two.md", "# Acme Two\nBeta is green\n"},
                 {"projects/_status.md", "## Acme Web\nloan 4711\n"}},
       .read = "projects/acme-two.md",
       .kept = "# Acme Two\nBeta is green",
       .registry_text =
           R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
           R"({"slug":"acme-two","name":"Acme Two","automation":true},)"
           R"({"slug":"acme-two","name":"Acme Two","automation":false}]})",
       .absent = "no page in the notes"},
  };
  check_briefing_rows(rows);
}

// Whatever labels content for a viewer and names an excluded workspace hides all it labels: a
// table's header row or caption, a term of a description list, a fieldset's legend, a figure's
// caption, a disclosure's summary, a heading named only in its markup, a footnote's mark; a
// section is not ended by a close that a browser does not read as one; a name written with marks
// reads as the name. Each row keeps a neighbour written the same way. Checked on every request
// the model server received.
TEST(StartRun, ABriefingHidesAllThatALabelNamingAnExcludedWorkspaceLabels) {
  const std::string harbor = "## Harbor\n\nBeta is green\n";
  const auto status = [](std::string bytes) {
    return std::vector<std::pair<std::string, std::string>>{
        {"projects/_status.md", std::move(bytes)}};
  };
  // Under an excluded heading, an element that a close the browser does not see leaves open,
  // with a heading inside it: its section goes on to the element's real close.
  const auto held_open = [&](const std::string& opened) {
    return status("## Acme Web\n" + opened + "\n\n## Loan\n\nloan 4711\n\n</div>\n\n" + harbor);
  };
  std::vector<BriefingRow> rows = {
      {.name = "a table whose header row names the workspace",
       .pages = status("| item | Acme Web | Harbor |\n|---|---|---|\n| loan | 4711 | 12 |\n\n"
                       "| item | Harbor |\n|---|---|\n| beta | green |\n"),
       .kept = "| item | Harbor |\n|---|---|\n| beta | green |"},
      {.name = "a table header naming the workspace in markup",
       .pages = status("| item | [Acme](https://x.example) **Web** |\n| :-- | --: |\n"
                       "| loan | 4711 |\n\n| item | [Harbor](https://x.example) |\n|---|---|\n"
                       "| beta | green |\n"),
       .kept = "| item | [Harbor](https://x.example) |\n|---|---|\n| beta | green |"},
      {.name = "a table without outer pipes",
       .pages = status("item | Acme Web\n--- | ---\nloan | 4711\n\nitem | Harbor\n--- | ---\n"
                       "beta | green\n"),
       .kept = "item | Harbor\n--- | ---\nbeta | green"},
      {.name = "a table of one column",
       .pages = status("| Acme Web |\n|---|\n| loan 4711 |\n\n| Harbor |\n|---|\n| green |\n"),
       .kept = "| Harbor |\n|---|\n| green |"},
      {.name = "an HTML table whose header cell names the workspace",
       .pages =
           status("<table>\n<tr><th>item</th><th>Acme Web</th></tr>\n"
                  "<tr><td>loan</td><td>4711</td></tr>\n</table>\n\n<table>\n"
                  "<tr><th>item</th><th>Harbor</th></tr>\n<tr><td>beta</td><td>green</td></tr>\n"
                  "</table>\n"),
       .kept = "<tr><th>item</th><th>Harbor</th></tr>\n<tr><td>beta</td><td>green</td></tr>"},
      {.name = "an HTML table whose caption names the workspace",
       .pages = status("<table>\n<caption>Acme Web</caption>\n<tr><td>loan</td></tr>\n"
                       "<tr><td>4711</td></tr>\n</table>\n\n<table>\n<caption>Harbor</caption>\n"
                       "<tr><td>green</td></tr>\n</table>\n"),
       .kept = "<caption>Harbor</caption>\n<tr><td>green</td></tr>"},
      {.name = "a term of a description list",
       .pages = status("<dl>\n<dt>Acme Web</dt>\n<dd>loan 4711</dd>\n<dd>due Friday</dd>\n"
                       "<dt>Harbor</dt>\n<dd>Beta is green</dd>\n</dl>\n"),
       .kept = "<dt>Harbor</dt>\n<dd>Beta is green</dd>\n</dl>"},
      {.name = "a term of a description list over several blocks",
       .pages =
           status("<dl>\n<dt>\nAcme Web\n</dt>\n\n<dd>\n\nloan 4711\n\n</dd>\n<dt>Harbor</dt>\n"
                  "<dd>\n\nBeta is green\n\n</dd>\n</dl>\n"),
       .kept = "<dt>Harbor</dt>\n<dd>\n\nBeta is green"},
      {.name = "a fieldset's legend",
       .pages = status("<fieldset>\n<legend>Acme Web</legend>\n\nloan 4711 due\n\n</fieldset>\n\n"
                       "<fieldset>\n<legend>Harbor</legend>\n\nBeta is green\n\n</fieldset>\n"),
       .kept = "<legend>Harbor</legend>\n\nBeta is green"},
      {.name = "a figure's caption after what it shows",
       .pages =
           status("<figure>\n<img src=\"plan.png\">\n\nloan 4711\n\n"
                  "<figcaption>Acme Web</figcaption>\n</figure>\n\n<figure>\n\nBeta is green\n\n"
                  "<figcaption>Harbor</figcaption>\n</figure>\n"),
       .kept = "Beta is green\n\n<figcaption>Harbor</figcaption>"},
      {.name = "an HTML heading named by its logo's text",
       .pages = status("<h2><img src=\"logo.png\" alt=\"Acme Web\"></h2>\n\nloan 4711\n\n"
                       "<h2><img src=\"logo.png\" alt=\"Harbor\"></h2>\n\nBeta is green\n"),
       .kept = "<h2><img src=\"logo.png\" alt=\"Harbor\"></h2>\n\nBeta is green"},
      {.name = "an HTML heading named by its link",
       .pages = status("<h2><a href=\"https://acme-web.example\">Plans</a></h2>\n\nloan 4711\n\n"
                       "<h2><a href=\"https://harbor.example\">Plans</a></h2>\n\nBeta is green\n"),
       .kept = "<h2><a href=\"https://harbor.example\">Plans</a></h2>\n\nBeta is green"},
      {.name = "an HTML heading named by its title",
       .pages = status("<h2 title=\"Acme Web\">Plans</h2>\n\nloan 4711\n\n"
                       "<h2 title=\"Harbor\">Plans</h2>\n\nBeta is green\n"),
       .kept = "<h2 title=\"Harbor\">Plans</h2>\n\nBeta is green"},
      {.name = "a summary named by its logo's text",
       .pages = status("<details>\n<summary><img src=\"logo.png\" alt=\"Acme Web\"></summary>\n\n"
                       "loan 4711\n\n</details>\n\n<details>\n<summary><img src=\"logo.png\" "
                       "alt=\"Harbor\"></summary>\n\nBeta is green\n\n</details>\n"),
       .kept = "alt=\"Harbor\"></summary>\n\nBeta is green"},
      {.name = "a heading named only by its link's definition",
       .pages = status("## [Plans][site]\n\nloan 4711\n\n## [Plans][harbor]\n\nBeta is green\n\n"
                       "[site]: https://acme-web.example\n[harbor]: https://harbor.example\n"),
       .kept = "## [Plans][harbor]\n\nBeta is green"},
      {.name = "a footnote of several paragraphs",
       .pages = status("# Notes\n\nSee below.[^1] And below.[^2]\n\n[^1]: Acme Web\n\n"
                       "    loan 4711 due\n\n    and more\n\n[^2]: Harbor\n\n    Beta is green\n"),
       .kept = "[^2]: Harbor\n\n    Beta is green"},
      {.name = "a heading whose name has a mark",
       .pages = status("## Acme Wéb\n\nloan 4711\n\n## Harbour plans\n\nBeta is gréen\n"),
       .kept = "## Harbour plans\n\nBeta is gréen"},
      {.name = "a heading whose name has a combining mark",
       .pages = status("## Acme We\xCC\x81"
                       "b\n\nloan 4711\n\n" +
                       harbor),
       .kept = "Beta is green"},
      {.name = "a remembered fact whose name has a mark",
       .pages = status(harbor),
       .kept = "boat: Beta is gréen",
       .memory = R"([{"key":"bank","value":"Acme Wéb loan 4711","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"boat","value":"Beta is gréen","updated_at_unix":1,)"
                 R"("provenance":{"kind":"owner"},"scope":null}])"},
      {.name = "a table header naming the workspace by a reference's definition",
       .pages =
           status("| item | [Plans][s] |\n|---|---|\n| loan | 4711 |\n\n| item | [Plans][h] |\n"
                  "|---|---|\n| beta | green |\n\n[s]: https://acme-web.example\n"
                  "[h]: https://harbor.example\n"),
       .kept = "| item | [Plans][h] |\n|---|---|\n| beta | green |"},
      {.name = "a table header linking to the workspace's page with percent escapes",
       .pages = status("| item | [Plans](Acme%20Web.md) |\n|---|---|\n| loan | 4711 |\n\n"
                       "| item | [Plans](Harbor%20Plan.md) |\n|---|---|\n| beta | green |\n"),
       .kept = "| item | [Plans](Harbor%20Plan.md) |\n|---|---|\n| beta | green |"},
      {.name = "an HTML table whose first row of plain cells names the workspace",
       .pages = status("<table>\n<tr><td><b>item</b></td><td><b>Acme Web</b></td></tr>\n"
                       "<tr><td>loan</td><td>4711</td></tr>\n</table>\n\n<table>\n"
                       "<tr><td><b>item</b></td><td><b>Harbor</b></td></tr>\n"
                       "<tr><td>beta</td><td>green</td></tr>\n</table>\n"),
       .kept = "<tr><td><b>item</b></td><td><b>Harbor</b></td></tr>\n"
               "<tr><td>beta</td><td>green</td></tr>"},
      {.name = "an HTML table whose foot names the workspace",
       .pages = status("<table>\n<tr><th>item</th><th>amount</th></tr>\n"
                       "<tr><td>loan</td><td>4711</td></tr>\n"
                       "<tfoot><tr><td>Acme Web</td><td>total</td></tr></tfoot>\n</table>\n\n"
                       "<table>\n<tr><th>item</th><th>amount</th></tr>\n"
                       "<tr><td>beta</td><td>green</td></tr>\n"
                       "<tfoot><tr><td>Harbor</td><td>total</td></tr></tfoot>\n</table>\n"),
       .kept = "<tr><td>beta</td><td>green</td></tr>\n"
               "<tfoot><tr><td>Harbor</td><td>total</td></tr></tfoot>"},
      {.name = "terms that share one description",
       .pages = status("<dl>\n<dt>Acme Web</dt>\n<dt>Harbor</dt>\n<dd>loan 4711</dd>\n"
                       "<dt>Boat</dt>\n<dd>Beta is green</dd>\n</dl>\n"),
       .kept = "<dt>Boat</dt>\n<dd>Beta is green</dd>"},
      {.name = "a Markdown description list over blank lines",
       .pages = status("Acme Web\n\n: loan\n\n    4711 due\n\n~ more loan\n\nHarbor\n\n"
                       ": Beta is green\n"),
       .kept = "Harbor\n\n: Beta is green"},
      {.name = "a footnote's line that goes on lazily",
       .pages = status("# Notes\n\nSee below.[^2]\n\n[^1]: Acme Web\n\n    loan\n4711 due\n\n"
                       "[^2]: Harbor\n\n    beta\nis green\n"),
       .kept = "[^2]: Harbor\n\n    beta\nis green"},
      {.name = "a heading linking to the workspace's page with percent escapes",
       .pages = status("## [Plans](Acme%20Web.md)\n\nloan 4711\n\n## [Plans](Harbor%20Plan.md)\n\n"
                       "Beta is green\n"),
       .kept = "## [Plans](Harbor%20Plan.md)\n\nBeta is green"},
      {.name = "an HTML heading with references that a browser reads without their semicolon",
       .pages = status("<h2>Ac&shyme &#87eb</h2>\n\nloan 4711\n\n<h2>Harb&#111r &shyplans</h2>\n\n"
                       "Beta is green\n"),
       .kept = "<h2>Harb&#111r &shyplans</h2>\n\nBeta is green"},
      {.name = "an HTML heading in a fence",
       .pages = status("```\n<h2>Acme Web</h2>\n```\nloan 4711\n\n" + harbor),
       .kept = "Beta is green"},
      {.name = "an HTML heading in a comment",
       .pages = status("<!--\n<h2>Acme Web</h2>\n-->\nloan 4711\n\n" + harbor),
       .kept = "Beta is green"},
      {.name = "an HTML heading after an SVG's title left open",
       .pages = status("<svg><title>logo</svg>\n<h2>Acme Web</h2>\n\nloan 4711\n\n"
                       "<h2>Harbor</h2>\n\nBeta is green\n"),
       .kept = "<h2>Harbor</h2>\n\nBeta is green"},
      {.name = "a remembered fact whose name has percent escapes",
       .pages = status(harbor),
       .kept = "boat: Beta is green",
       .memory = R"([{"key":"bank","value":"Acme%20Web loan 4711","updated_at_unix":2,)"
                 R"("provenance":{"kind":"owner"},"scope":null},)"
                 R"({"key":"boat","value":"Beta is green","updated_at_unix":1,)"
                 R"("provenance":{"kind":"owner"},"scope":null}])"},
  };
  // An element named in its opening tag labels all it holds.
  const std::array<const char*, 3> named_openings[] = {
      {"a section's aria-label", "section", R"(aria-label="{}")"},
      {"a division's title", "div", R"(title="{}")"},
      {"a disclosure's id", "details", R"(id="{}")"},
      {"a figure's aria-label", "figure", R"(aria-label="{}")"},
      {"a paragraph's title", "p", R"(title="{}")"},
  };
  for (const auto& [name, element, attribute] : named_openings) {
    const std::string excluded =
        fmt::format("<{} {}>", element, fmt::format(fmt::runtime(attribute), "acme-web"));
    const std::string kept =
        fmt::format("<{} {}>", element, fmt::format(fmt::runtime(attribute), "harbor"));
    rows.push_back(
        {.name = name,
         .pages = status(fmt::format("{}\n\nloan 4711\n\n</{}>\n\n{}\n\nBeta is green\n\n</{}>\n",
                                     excluded, element, kept, element)),
         .kept = kept + "\n\nBeta is green"});
  }
  const std::pair<const char*, std::string> unseen_closes[] = {
      {"a self-closed division that a browser opens", "<div/>"},
      {"a close inside an attribute's value", "<div>\n<span title=\"a>b </div> c\">x</span>"},
      {"a close inside a script", "<div>\n\n<script>\nlet s = \"</div>\";\n</script>"},
      {"a close inside a style", "<div>\n\n<style>\n/* </div> */\n</style>"},
      {"a close inside a text area", "<div>\n\n<textarea>\n</div>\n</textarea>"},
      {"a close inside a title", "<div>\n\n<title>a </div> b</title>"},
      {"a close inside an example element", "<div>\n\n<xmp>\n</div>\n</xmp>"},
      {"a close inside an SVG's character data", "<div>\n<svg><![CDATA[ a > b </div> ]]></svg>"},
      {"a close inside a script's escaped text",
       "<div>\n\n<script>\n<!--<script>\n</script>\n</div>\n-->\n</script>"},
  };
  for (const auto& [name, opened] : unseen_closes) {
    rows.push_back({.name = name, .pages = held_open(opened), .kept = "Beta is green"});
  }
  check_briefing_rows(rows);
}

// A briefing offers no tool server's tools: it starts none of those configured.
TEST(StartRun, ABriefingStartsNoToolServer) {
  for (const OriginKind kind : {OriginKind::Briefing, OriginKind::Schedule}) {
    SCOPED_TRACE(origin_kind_name(kind));
    TempHome home;
    const fs::path record = home.path() / "notes.record";
    home.write("mcp.json", mcp_json({{"notes", "tools", record}}));
    ::testing::MockModelServer server;
    server.push(::testing::MockReply::json(kFinalReply));
    Spies spies;
    auto handle = RunHandle::new_();
    RunRequest request = request_in(home);
    request.origin = Origin{kind, "morning"};
    ::testing::internal::CaptureStderr();
    const std::int32_t rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                                      spies.environment(&server));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
    EXPECT_EQ(fs::exists(record), kind != OriginKind::Briefing) << errors;
  }
}

// A page of an excluded workspace is judged by where it lies, the one way in every tool and in
// the briefing's own reading: a name of the workspace anywhere in its path (any extension, any
// case, the slug of a short one, its percent escapes read as sync tools write them), a link into
// its folder, or a second name (hard link) of one of its pages, wherever that one lies, hidden
// folders included. The kept workspace's page and folder, and each row's kept neighbours, stay
// listed, read and searched. Checked on the requests the model server received.
TEST(StartRun, ABriefingJudgesAPageByWhereItLiesInEveryToolAndInTheMaterial) {
  enum class Link { None, Hard, Symbolic };
  struct Made {
    std::string path;  // in the notes
    Link link = Link::None;
    std::string to = {};                        // what a link leads to, in the notes
    std::string text = "loan 4711 due Friday\n";  // what a page that is no link holds
  };
  const struct {
    const char* name;
    std::vector<Made> made;  // beside every row's pages
    std::string read;        // what vault__read is asked for
    std::string list;        // the folder vault__list is asked for
    std::string hidden;      // a name that list must not show
    // Kept neighbours: lines search must give, and names list must show.
    std::vector<std::string> kept_hits = {};
    std::vector<std::string> kept_listed = {};
  } rows[] = {
      {"another extension",
       {{"projects/acme-web.markdown"}},
       "projects/acme-web.markdown",
       "projects",
       "acme-web.markdown"},
      {"the name with a blank",
       {{"projects/Acme Web.md"}},
       "projects/Acme Web.md",
       "projects",
       "Acme Web.md"},
      {"the slug in capitals",
       {{"projects/ACME-WEB.txt"}},
       "projects/ACME-WEB.txt",
       "projects",
       "ACME-WEB.txt"},
      {"a folder of the workspace elsewhere",
       {{"clients/acme-web/plan.md"}},
       "clients/acme-web/plan.md",
       "clients",
       "acme-web"},
      {"the name inside a longer file name",
       {{"notes/acme-web-bank.md"}},
       "notes/acme-web-bank.md",
       "notes",
       "acme-web-bank"},
      {"a short slug's page and folder under other extensions and cases",
       {{"projects/ab.txt"}, {"clients/AB/plan.md"}},
       "projects/ab.txt",
       "projects",
       "ab.txt"},
      {"a hard link to the workspace's page",
       {{"projects/acme-web.md"}, {"notes/bank.md", Link::Hard, "projects/acme-web.md"}},
       "notes/bank.md",
       "notes",
       "bank.md"},
      {"a hard link to a page in the workspace's folder, as the month's journal",
       {{"clients/acme-web/plan.md"},
        {"notes/ledger.md", Link::Hard, "clients/acme-web/plan.md"},
        {"journal/2026-01.md", Link::Hard, "clients/acme-web/plan.md"}},
       "notes/ledger.md",
       "notes",
       "ledger.md"},
      {"symbolic links into the workspace's folders",
       {{"clients/acme-web/plan.md"},
        {"projects/acme-web/deal.md"},
        {"notes/link.md", Link::Symbolic, "clients/acme-web/plan.md"},
        {"notes/deal.md", Link::Symbolic, "projects/acme-web/deal.md"},
        {"journal/2026-01.md", Link::Symbolic, "projects/acme-web/deal.md"}},
       "notes/link.md",
       "notes",
       "link.md"},
      {"a name as a sync tool escapes it",
       {{"notes/Acme%20Web.md"}, {"notes/Harbor%20Plan.md", Link::None, "", "loan 2204\n"}},
       "notes/Acme%20Web.md",
       "notes",
       "Acme%20Web",
       {"notes/Harbor%20Plan.md:1: loan 2204"},
       {"notes/Harbor%20Plan.md"}},
      {"escapes in capitals and in small letters",
       {{"projects/acme%2Dweb.markdown"},
        {"notes/acme%2dweb-bank.md"},
        {"notes/plan%2dB.md", Link::None, "", "loan 2204\n"}},
       "notes/acme%2dweb-bank.md",
       "notes",
       "acme%2dweb",
       {"notes/plan%2dB.md:1: loan 2204"},
       {"notes/plan%2dB.md"}},
      {"a name escaped twice",
       {{"notes/Acme%2520Web.md"}, {"notes/Harbor%2520Plan.md", Link::None, "", "loan 2204\n"}},
       "notes/Acme%2520Web.md",
       "notes",
       "Acme%2520Web",
       {"notes/Harbor%2520Plan.md:1: loan 2204"},
       {"notes/Harbor%2520Plan.md"}},
      {"a percent that escapes nothing beside one that does",
       {{"notes/Acme%20Web 100%.md"}, {"notes/Harbor 100%.md", Link::None, "", "loan 2204\n"}},
       "notes/Acme%20Web 100%.md",
       "notes",
       "Acme%20Web",
       {"notes/Harbor 100%.md:1: loan 2204"},
       {"notes/Harbor 100%.md"}},
      {"a hard link to an escaped name, as the month's journal",
       {{"notes/Acme%20Web.md"},
        {"notes/bank.md", Link::Hard, "notes/Acme%20Web.md"},
        {"journal/2026-01.md", Link::Hard, "notes/Acme%20Web.md"}},
       "notes/bank.md",
       "notes",
       "bank.md"},
      {"a short slug in full-width letters",
       {{"projects/\uFF21\uFF22.md"},
        {"projects/\uFF21\uFF22\uFF23.md", Link::None, "", "loan 2204\n"}},
       "projects/\uFF21\uFF22.md",
       "projects",
       "\uFF21\uFF22.md",
       {"projects/\uFF21\uFF22\uFF23.md:1: loan 2204"},
       {"projects/\uFF21\uFF22\uFF23.md"}},
      {"a hard link to a page in a hidden folder, as the month's journal",
       {{".trash/acme-web.md"},
        {"notes/binned.md", Link::Hard, ".trash/acme-web.md"},
        {"journal/2026-01.md", Link::Hard, ".trash/acme-web.md"},
        {".trash/harbor.md", Link::None, "", "loan 2204\n"},
        {"notes/boat.md", Link::Hard, ".trash/harbor.md"}},
       "notes/binned.md",
       "notes",
       "binned.md",
       {"notes/boat.md:1: loan 2204"},
       {"notes/boat.md"}},
  };
  const std::string registry =
      R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false},)"
      R"({"slug":"ab","name":"AB","automation":false},)"
      R"({"slug":"harbor","name":"Harbor","automation":true}]})";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    home.write("workspaces.json", registry);
    const fs::path notes = home.path() / "notes";
    // The kept workspace's page and folder, and a note of the owner's own.
    for (const auto& [path, text] : {std::pair{"projects/harbor.md", "loan 2201\n"},
                                     std::pair{"projects/harbor/deploy.md", "loan 2202\n"},
                                     std::pair{"notes/general.md", "loan 2203\n"}}) {
      fs::create_directories((notes / path).parent_path());
      home.write(std::string("notes/") + path, text);
    }
    // Hard links are made everywhere; a symbolic link needs a right that Windows may withhold.
    std::optional<std::string> no_link;
    for (const Made& made : row.made) {
      fs::create_directories((notes / support::path_from_utf8(made.path)).parent_path());
      std::error_code error;
      if (made.link == Link::Hard) {
        fs::create_hard_link(notes / support::path_from_utf8(made.to),
                             notes / support::path_from_utf8(made.path), error);
        ASSERT_FALSE(error) << made.path << ": " << error.message();
      } else if (made.link == Link::Symbolic) {
        fs::create_symlink(notes / support::path_from_utf8(made.to),
                           notes / support::path_from_utf8(made.path), error);
        if (error) {
          no_link = error.message();
        }
      } else {
        home.write(support::path_from_utf8("notes/" + made.path), made.text);
      }
    }
    if (no_link) {
      std::cerr << "[ SKIPPED  ] " << row.name << ": no symbolic links here: " << *no_link << "\n";
      continue;
    }
    home.write("vault.json", nlohmann::json{{"root", support::path_to_utf8(notes)}}.dump());
    const std::pair<const char*, nlohmann::json> calls[] = {
        {"vault__read", {{"path", row.read}}},
        {"vault__search", {{"query", "loan"}}},
        {"vault__list", {{"path", row.list}}},
        {"vault__list", {{"path", "projects"}}},
        {"vault__read", {{"path", "projects/harbor/deploy.md"}}},
    };
    BriefingSeen seen;
    ASSERT_NO_FATAL_FAILURE(run_briefing(home, calls, seen));
    const std::string& asked = seen.asked;
    const auto& results = seen.results;
    const std::string& read = results.at("toolu_0");
    const std::string& searched = results.at("toolu_1");
    const std::string& listed = results.at("toolu_2");
    const std::string& projects = results.at("toolu_3");
    for (const auto& [what, text] :
         {std::pair{"the first request", asked}, std::pair{"vault__read", read},
          std::pair{"vault__search", searched}, std::pair{"vault__list", listed},
          std::pair{"vault__list of projects", projects}}) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("4711"))) << what;
    }
    EXPECT_THAT(read, ::testing::EndsWith(
                          "vault: that page belongs to a workspace excluded from automation"));
    EXPECT_THAT(listed, ::testing::Not(::testing::HasSubstr(row.hidden)));
    // The neighbours stay as they are.
    EXPECT_THAT(asked, ::testing::HasSubstr("===== Harbor =====\n"));
    EXPECT_THAT(asked, ::testing::HasSubstr("loan 2201"));
    EXPECT_THAT(searched, ::testing::HasSubstr("notes/general.md:1: loan 2203"));
    EXPECT_THAT(searched, ::testing::HasSubstr("projects/harbor.md:1: loan 2201"));
    EXPECT_THAT(searched, ::testing::HasSubstr("projects/harbor/deploy.md:1: loan 2202"));
    EXPECT_THAT(projects, ::testing::HasSubstr("projects/harbor.md"));
    EXPECT_THAT(projects, ::testing::HasSubstr("projects/harbor/"));
    EXPECT_THAT(results.at("toolu_4"), ::testing::HasSubstr("loan 2202"));
    for (const std::string& hit : row.kept_hits) {
      EXPECT_THAT(searched, ::testing::HasSubstr(hit));
    }
    for (const std::string& name : row.kept_listed) {
      EXPECT_THAT(listed, ::testing::HasSubstr(name));
    }
  }
}

constexpr std::string_view kRegistry =
    R"({"workspaces":[{"slug":"acme-web","name":"Acme Web","automation":false}]})";

// Whether workspaces.json is missing, written, or there but unreadable (nullopt), and how.
struct RegistryRow {
  const char* name;
  std::optional<std::string> bytes;  // none: no file
  bool folder = false;               // a folder in the file's place: it cannot be read at all
  std::string why;                   // what the briefing says, empty when it reads the notes
};

std::vector<RegistryRow> registry_rows() {
  return {
      {"missing", std::nullopt, false, ""},
      {"readable", std::string(kRegistry), false, ""},
      {"UTF-16", ::testing::utf16le(kRegistry), false,
       "workspaces.json is unreadable: the file is in UTF-16 LE; save it as UTF-8"},
      {"syntax error", R"({"workspaces":[})", false,
       "workspaces.json is unreadable: " +
           agent_core::workspace::Registry::from_json_text(R"({"workspaces":[})").error()},
      {"unreadable", std::nullopt, true, "workspaces.json is unreadable: "},
  };
}

void write_registry(const TempHome& home, const RegistryRow& row) {
  if (row.bytes) {
    home.write("workspaces.json", *row.bytes);
  }
  if (row.folder) {
    fs::create_directories(home.path() / "workspaces.json");
  }
}

// A briefing run reads none of the notes while workspaces.json is there but unreadable: its run
// has no vault tools, and a line says why. Other runs keep their vault tools.
TEST(StartRun, ABriefingRunHasNoVaultToolsWhileWorkspacesJsonIsUnreadable) {
  for (const RegistryRow& row : registry_rows()) {
    for (const OriginKind kind : {OriginKind::Briefing, OriginKind::Schedule}) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::string(origin_kind_name(kind)));
      TempHome home;
      fs::create_directories(home.path() / "notes");
      home.write("vault.json",
                 nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
      write_registry(home, row);
      ::testing::MockModelServer server;
      server.push(::testing::MockReply::json(kFinalReply));
      Spies spies;
      auto handle = RunHandle::new_();
      RunRequest request = request_in(home);
      request.origin = Origin{kind, "schedule"};
      ::testing::internal::CaptureStderr();
      const std::int32_t rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                                        spies.environment(&server));
      const std::string errors = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1U);
      std::vector<std::string> offered;
      const nlohmann::json body = nlohmann::json::parse(requests[0].body);
      for (const auto& tool : body["tools"]) {
        offered.push_back(tool["name"]);
      }
      if (kind == OriginKind::Briefing && !row.why.empty()) {
        EXPECT_EQ(offered, std::vector<std::string>{"remember"});
        const auto lines = lines_of(errors);
        ASSERT_EQ(lines.size(), 1U) << errors;
        EXPECT_THAT(lines[0], ::testing::StartsWith("sarvinmac: vault left out of this briefing: " +
                                                    row.why));
      } else {
        EXPECT_EQ(offered, (std::vector<std::string>{"vault__list", "vault__read", "vault__search",
                                                     "remember"}));
        EXPECT_EQ(errors, "sarvinmac: vault registered 3 tool(s)\n");
      }
    }
  }
}

// A task folder given with a trailing separator has the same agent home: the run reads the
// same vault (and policy, memory, tool servers) as without it.
TEST(StartRun, ATaskFolderWithATrailingSeparatorReadsTheSameHome) {
  TempHome home;
  fs::create_directories(home.path() / "notes");
  home.write("vault.json",
             nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(kFinalReply));
  Spies spies;
  auto handle = RunHandle::new_();
  RunRequest request = request_in(home);
  request.store_dir += "/";
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(handle, request, key_of("sk"), silent(), false, nullptr,
                                    spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
  EXPECT_EQ(lines_of(errors), std::vector<std::string>{"sarvinmac: vault registered 3 tool(s)"});
}

// An empty key is no key: the provider's own refusal ends the run before any request is made,
// rather than a request that the provider answers with 401.
TEST(StartRun, AnEmptyKeyEndsWithTheProvidersClearError) {
  TempHome home;
  auto handle = RunHandle::new_();
  Spies spies;
  RunEnvironment environment = spies.environment(nullptr);
  environment.build_provider = [](const agent_providers::ProviderConfig& config,
                                  const std::optional<std::string>& key) {
    return agent_providers::build(config, key);
  };
  EXPECT_EQ(start_run(handle, request_in(home), support::SecretBytes(), silent(), false,
                      std::make_shared<::testing::FakeComputerBackend>(), environment),
            kRcProvider);
  EXPECT_EQ(handle->outcome().text, "provider: Claude needs an Anthropic API key");
}

// Why the MCP reference servers from npm cannot run here, or nothing. Their test set-up (ctest
// -R mcp_reference_servers) installs them into the build folder.
std::optional<std::string> reference_servers_unavailable() {
#ifdef _WIN32
  return "node does not run inside the Wine prefix; the reference servers are tried natively";
#else
  const fs::path servers = testing::built_path(KELTO_MCP_SERVERS_DIR);
  if (fs::exists(servers / "unavailable")) {
    std::ifstream in(servers / "unavailable");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  if (!support::process::find_program("node")) {
    return "node is not installed";
  }
  if (!fs::exists(servers / "node_modules")) {
    return "the servers are not installed: run the test set-up (ctest -R mcp_reference_servers)";
  }
  return std::nullopt;
#endif
}

TEST(StartRun, OffersTheReferenceServersToolsAfterTheVaultsInDiscoveryOrder) {
  if (auto reason = reference_servers_unavailable()) {
    GTEST_SKIP() << *reason;
  }
  TempHome home;
  fs::create_directories(home.path() / "notes");
  fs::create_directories(home.path() / "shared");
  home.write("vault.json", nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
  const auto server_js = [](const char* package) {
    return (testing::built_path(KELTO_MCP_SERVERS_DIR) / "node_modules" / "@modelcontextprotocol" /
            package / "dist" / "index.js")
        .string();
  };
  const nlohmann::json servers = nlohmann::json::array(
      {{{"id", "everything"},
        {"command", "node"},
        {"args", {server_js("server-everything"), "stdio"}}},
       {{"id", "files"},
        {"command", "node"},
        {"args",
         {server_js("server-filesystem"), fs::canonical(home.path() / "shared").string()}}}});
  home.write("mcp.json", nlohmann::json{{"servers", servers}}.dump());
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(kFinalReply));
  Spies spies;
  auto handle = RunHandle::new_();
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(handle, request_in(home), key_of("sk"), silent(), false,
                                    nullptr, spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
  // Lines of our own, one per server in discovery order (the servers may write their own).
  std::vector<std::string> ours;
  for (const std::string& line : lines_of(errors)) {
    if (line.starts_with("sarvinmac: ")) {
      ours.push_back(line);
    }
  }
  ASSERT_EQ(ours.size(), 3u) << errors;
  EXPECT_EQ(ours[0], "sarvinmac: vault registered 3 tool(s)");
  for (const auto& [line, id] : {std::pair{ours[1], "everything"}, std::pair{ours[2], "files"}}) {
    EXPECT_THAT(line, ::testing::StartsWith(fmt::format("sarvinmac: mcp '{}' (Sarvin Mac) "
                                                        "registered ",
                                                        id)));
    EXPECT_THAT(line, ::testing::EndsWith(" tool(s)"));
    EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(" 0 tool(s)")));
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> offered;
  const nlohmann::json body = nlohmann::json::parse(requests[0].body);
  for (const auto& tool : body["tools"]) {
    offered.push_back(tool["name"]);
  }
  // The vault's tools, then every tool of the first server, then the second's, then ours.
  ASSERT_GE(offered.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(offered.begin(), offered.begin() + 3),
            (std::vector<std::string>{"vault__list", "vault__read", "vault__search"}));
  EXPECT_EQ(offered.back(), "remember");
  const auto first_of_files =
      std::find_if(offered.begin() + 3, offered.end(),
                   [](const std::string& name) { return name.starts_with("files__"); });
  for (auto it = offered.begin() + 3; it != first_of_files; ++it) {
    EXPECT_THAT(*it, ::testing::StartsWith("everything__"));
  }
  for (auto it = first_of_files; it != offered.end() - 1; ++it) {
    EXPECT_THAT(*it, ::testing::StartsWith("files__"));
  }
  for (const char* name : {"everything__echo", "everything__get-env", "files__read_text_file",
                           "files__list_directory"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  }
}

TEST(StartRun, ACancelStopsWaitingForASilentServerAndEndsBeforeTheLoop) {
  TempHome home;
  const fs::path record = home.path() / "silent.record";
  home.write("mcp.json", mcp_json({{"mute", "silent", record}, {"later", "tools", ""}}));
  ::testing::MockModelServer server;
  Spies spies;
  auto handle = RunHandle::new_();
  std::thread canceller([&] {
    while (recorded(record).empty()) {  // the server holds the initialize request
      std::this_thread::sleep_for(1ms);
    }
    handle->cancel();
  });
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(handle, request_in(home), key_of("sk"), silent(), false,
                                    nullptr, spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  canceller.join();
  EXPECT_EQ(rc, kRcCancelled);
  EXPECT_EQ(handle->outcome().status, Status::Cancelled);
  EXPECT_THAT(errors, ::testing::Not(::testing::HasSubstr("'later'")));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

// Hands each event to `on_event` on the loop's thread.
class FunctionEmitter final : public agent_core::agent::Emitter {
 public:
  explicit FunctionEmitter(std::function<void(const agent_core::types::TaskEvent&)> on_event)
      : on_event_(std::move(on_event)) {}
  boost::asio::awaitable<void> emit(agent_core::types::TaskEvent event) override {
    on_event_(event);
    co_return;
  }

 private:
  std::function<void(const agent_core::types::TaskEvent&)> on_event_;
};

TEST(AgentHostStart, StartsAHandleOnceAndTurnsAFaultIntoExitCode11) {
  {
    TempHome home;
    Spies spies;
    auto handle = RunHandle::new_();
    handle->cancel();
    EXPECT_EQ(sarvinmac_agent::host::start(handle, request_in(home), key_of("sk"), silent(),
                                           nullptr, spies.environment(nullptr)),
              kRcCancelled);
    const std::string summary = handle->summary_json();
    EXPECT_EQ(sarvinmac_agent::host::start(handle, request_in(home), key_of("sk"), silent(),
                                           nullptr, spies.environment(nullptr)),
              kRcBadRequest);
    EXPECT_EQ(handle->summary_json(), summary);
  }
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string text;
  };
  const Case cases[] = {
      {"with a message", [] { throw std::runtime_error("emitter broke"); },
       "host::start: internal error (a panic was caught): emitter broke"},
      {"without one", [] { throw 7; },
       "host::start: internal error (a panic was caught): no message"},
  };
  for (const Case& c : cases) {
    TempHome home;
    ::testing::MockModelServer server;
    Spies spies;
    spies.provider_fault = c.fault;
    auto handle = RunHandle::new_();
    EXPECT_EQ(sarvinmac_agent::host::start(handle, request_in(home), key_of("sk"), silent(),
                                           nullptr, spies.environment(&server)),
              kRcInternal)
        << c.name;
    const Outcome outcome = handle->outcome();
    EXPECT_EQ(outcome.status, Status::Failed) << c.name;
    EXPECT_EQ(outcome.rc, kRcInternal) << c.name;
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(outcome.error, c.text) << c.name;
  }
}

// A fault inside the loop (here an emitter that throws at every event) ends the run as its
// failure, with the task record settled.
TEST(AgentHostStart, AFaultInsideTheLoopFailsTheRunAndItsRecord) {
  TempHome home;
  ::testing::MockModelServer server;
  Spies spies;
  auto handle = RunHandle::new_();
  int events = 0;
  auto emitter = std::make_shared<FunctionEmitter>([&](const agent_core::types::TaskEvent&) {
    ++events;
    throw std::runtime_error("emitter broke");
  });
  EXPECT_EQ(sarvinmac_agent::host::start(handle, request_in(home), key_of("sk"), emitter, nullptr,
                                         spies.environment(&server)),
            kRcFailed);
  const Outcome outcome = handle->outcome();
  EXPECT_EQ(outcome.status, Status::Failed);
  EXPECT_EQ(outcome.text, "A tool failed: internal failure: emitter broke");
  EXPECT_EQ(outcome.error, "tool error: internal failure: emitter broke");
  EXPECT_EQ(events, 2);  // "started", then the error event
  const auto record = support::read_file(home.path() / "tasks" / "run-1.json");
  ASSERT_TRUE(record);
  const auto parsed = nlohmann::json::parse(support::as_text(*record));
  EXPECT_EQ(parsed["status"], "failed");
  ASSERT_FALSE(parsed["events"].empty());
  EXPECT_EQ(parsed["events"].back()["text"], "A tool failed: internal failure: emitter broke");
}

TEST(AgentHostStart, AnApprovalAnsweredFromAnotherThreadWhileItsCardIsInFlight) {
  TempHome home;
  home.write("mcp.json", mcp_json({{"files", "tools", ""}}));
  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4-8",)"
      R"("content":[{"type":"tool_use","id":"toolu_1","name":"files__read","input":{"path":"a"}}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":100,)"
      R"("output_tokens":10,"cache_read_input_tokens":3}})"));
  server.push(::testing::MockReply::json(
      R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-opus-4-8",)"
      R"("content":[{"type":"text","text":"Read it."}],"stop_reason":"end_turn",)"
      R"("stop_sequence":null,"usage":{"input_tokens":200,"output_tokens":20,)"
      R"("cache_creation_input_tokens":4}})"));
  Spies spies;
  auto handle = RunHandle::new_();
  std::vector<bool> answered;
  auto emitter = std::make_shared<FunctionEmitter>([&](const agent_core::types::TaskEvent& event) {
    if (event.kind != agent_core::types::EventKind::NeedsPin) {
      return;
    }
    const std::string id = nlohmann::json::parse(event.text)["id"];
    // The card has not reached anyone yet: the loop waits in this very call.
    std::thread phone([&, id] {
      answered.push_back(sarvinmac_agent::host::respond(
          *handle, id, agent_core::policy::Decision::allow_once("Phone")));
    });
    phone.join();
  });
  RunRequest request = request_in(home);
  request.attended = true;
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = sarvinmac_agent::host::start(handle, request, key_of("sk"), emitter,
                                                       nullptr, spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << handle->error().value_or("") << errors;
  EXPECT_EQ(answered, std::vector<bool>{true});
  EXPECT_EQ(handle->outcome().usage, (llm::Usage{300, 30, 3, 4}));
  EXPECT_EQ(handle->outcome().text, "Read it.");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr(R"("tool_use_id":"toolu_1")"));
}

}  // namespace

namespace {

namespace host = sarvinmac_agent::host;

TEST(AgentHostBriefingPrompt, RefusesWhatItCannotBrief) {
  struct Case {
    const char* name;
    std::string slot;
    bool vault;
    std::string error;
  };
  const Case cases[] = {
      {"slot with a capital", "Evening", true, "unknown slot 'Evening'"},
      {"no vault.json", "evening", false, "no vault is configured on this machine"},
      {"empty notes", "morning", true, "the notes held nothing to report on"},
  };
  for (const Case& c : cases) {
    TempHome home;
    if (c.vault) {
      fs::create_directories(home.path() / "notes");
      home.write("vault.json", nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
    }
    EXPECT_EQ(host::briefing_prompt(home.tasks(), c.slot, "2026-01-05", "2026-01"),
              std::unexpected(c.error))
        << c.name;
  }
}

// While workspaces.json is there but cannot be read, nothing of the notes can be told apart from
// what the owner excluded: the briefing reads none of them and says why; a missing file means
// nothing is excluded.
TEST(AgentHostBriefingPrompt, ReadsNoNotesWhileWorkspacesJsonIsUnreadable) {
  for (const RegistryRow& row : registry_rows()) {
    SCOPED_TRACE(row.name);
    TempHome home;
    fs::create_directories(home.path() / "notes" / "projects");
    home.write("notes/projects/_status.md", "# Harbor\nBeta is green\n");
    home.write("notes/followups.md", "- [ ] Call the bank\n");
    home.write("vault.json",
               nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
    write_registry(home, row);
    const auto prompt = host::briefing_prompt(home.tasks(), "morning", "2026-01-05", "2026-01");
    ASSERT_TRUE(prompt.has_value()) << prompt.error();
    if (row.why.empty()) {
      EXPECT_THAT(*prompt, ::testing::HasSubstr("Beta is green"));
      EXPECT_THAT(*prompt, ::testing::HasSubstr("  - Call the bank\n"));
      EXPECT_THAT(*prompt, ::testing::Not(::testing::HasSubstr("unreadable")));
    } else {
      EXPECT_THAT(*prompt, ::testing::Not(::testing::HasSubstr("Beta is green")));
      EXPECT_THAT(*prompt, ::testing::Not(::testing::HasSubstr("Call the bank")));
      EXPECT_THAT(*prompt, ::testing::Not(::testing::HasSubstr("=====")));
      EXPECT_THAT(*prompt, ::testing::HasSubstr("None of the owner's notes were read for this "
                                                "report: " +
                                                row.why));
    }
  }
}

// A reason that runs long (the reader quotes a string of the file) is cut once where it is
// shown, which names its real size: in the prompt and in the briefing run's line.
TEST(AgentHostBriefingPrompt, ALongReasonIsCutOnceAndNamesItsSize) {
  const std::string registry = nlohmann::json{{"workspaces", std::string(1000, 'x')}}.dump();
  const std::string reason = "workspaces.json is unreadable: " +
                             agent_core::workspace::Registry::from_json_text(registry).error();
  const std::string size = fmt::format("({} bytes in all)", reason.size());
  TempHome home;
  fs::create_directories(home.path() / "notes");
  home.write("vault.json",
             nlohmann::json{{"root", support::path_to_utf8(home.path() / "notes")}}.dump());
  home.write("workspaces.json", registry);

  const auto prompt = host::briefing_prompt(home.tasks(), "morning", "2026-01-05", "2026-01");
  ASSERT_TRUE(prompt.has_value()) << prompt.error();
  EXPECT_THAT(*prompt, ::testing::HasSubstr(reason.substr(0, 150)));
  EXPECT_THAT(*prompt, ::testing::HasSubstr(size));

  ::testing::MockModelServer server;
  server.push(::testing::MockReply::json(kFinalReply));
  Spies spies;
  RunRequest request = request_in(home);
  request.origin = Origin{OriginKind::Briefing, "morning"};
  ::testing::internal::CaptureStderr();
  const std::int32_t rc = start_run(RunHandle::new_(), request, key_of("sk"), silent(), false,
                                    nullptr, spies.environment(&server));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, kRcDone) << errors;
  EXPECT_EQ(lines_of(errors),
            std::vector<std::string>{"sarvinmac: vault left out of this briefing: " +
                                     support::quote_for_log(reason)});
  EXPECT_THAT(errors, ::testing::HasSubstr(size));
}

TEST(AgentHostVaultRoot, OnlyAVaultThatOpens) {
  TempHome home;
  EXPECT_EQ(host::vault_root(home.tasks()), std::nullopt);

  fs::create_directories(home.path() / "notes");
  home.write("vault.json", nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
  EXPECT_EQ(host::vault_root(home.tasks()), home.path() / "notes");

  const std::string missing = (home.path() / "gone").string();
  home.write("vault.json", nlohmann::json{{"root", missing}}.dump());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host::vault_root(home.tasks()), std::nullopt);
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::StartsWith(fmt::format("sarvinmac: vault at '{}' unavailable: ", missing)));

  home.write("vault.json", R"({"root":""})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host::vault_root(home.tasks()), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sarvinmac: vault.json has no 'root'\n");
}

// vault.json and workspaces.json are the owner's to write: saved with a UTF-8 byte order mark
// they read as without one, and saved as UTF-16 they are refused in words that name it.
TEST(OwnerFiles, AByteOrderMarkReadsAsWithoutAndUtf16IsNamed) {
  const std::string mark = "\xEF\xBB\xBF";
  const std::string utf16 = std::string("\xFF\xFE{\0}\0", 6);
  const std::string workspaces =
      R"({"workspaces":[{"slug":"bank","name":"Bank","automation":false,"reason":"money"},)"
      R"({"slug":"blog","name":"Blog","automation":true}]})";
  for (const std::string& prefix : {std::string(), mark}) {
    SCOPED_TRACE(prefix.empty() ? "without a mark" : "with a mark");
    TempHome home;
    fs::create_directories(home.path() / "notes");
    home.write("vault.json",
               prefix + nlohmann::json{{"root", (home.path() / "notes").string()}}.dump());
    home.write("workspaces.json", prefix + workspaces);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sarvinmac_agent::host::vault_root(home.tasks()), home.path() / "notes");
    agent_core::tool::ToolRegistry registry;
    EXPECT_EQ(sarvinmac_agent::register_vault(registry, home.tasks()).size(), 3u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "sarvinmac: vault registered 3 tool(s)\n");
    EXPECT_EQ(sarvinmac_agent::workspace_permits(home.tasks(), "bank"), "money");
    EXPECT_EQ(sarvinmac_agent::workspace_permits(home.tasks(), "blog"), std::nullopt);
    const auto workspaces_read = sarvinmac_agent::load_registry(home.tasks());
    ASSERT_TRUE(workspaces_read.has_value()) << workspaces_read.error();
    EXPECT_EQ(workspaces_read->workspaces.size(), 2u);
  }

  TempHome home;
  home.write("vault.json", utf16);
  home.write("workspaces.json", utf16);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sarvinmac_agent::open_vault(home.tasks()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "sarvinmac: vault.json is unreadable: the file is in UTF-16 LE; save it as UTF-8\n");
  EXPECT_EQ(sarvinmac_agent::workspace_permits(home.tasks(), "bank"),
            "workspaces.json is unreadable: the file is in UTF-16 LE; save it as UTF-8");
  EXPECT_EQ(
      sarvinmac_agent::load_registry(home.tasks()),
      std::unexpected("workspaces.json is unreadable: the file is in UTF-16 LE; save it as UTF-8"));
}

TEST(AgentHostPolicy, UpdateThenSnapshot) {
  TempHome home;
  const std::string not_json = "not json";
  EXPECT_EQ(host::policy_update(home.tasks(), not_json),
            std::unexpected(agent_policy::store::Update::parse(not_json).error()));
  ASSERT_EQ(host::policy_update(home.tasks(), R"({"op":"pause"})"),
            (std::expected<void, std::string>{}));
  const auto snapshot = host::policy_snapshot(home.tasks());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  const auto value = nlohmann::json::parse(*snapshot);
  EXPECT_EQ(value.dump(), *snapshot);  // compact
  EXPECT_NE(snapshot->find(R"("paused":true)"), std::string::npos) << *snapshot;
}

}  // namespace
