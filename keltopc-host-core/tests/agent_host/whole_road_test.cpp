// The whole road of the host's agent: two phones over real sessions into a real host whose
// agent host runs each task through the agent runtime, with the real model client on the mock
// model server, the fake computer and a tool server program; the owner's hand edits of the
// agent's files reach the phones through the agent-folder watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent_folder.hpp"
#include "agent_llm_anthropic/anthropic.hpp"
#include "keltopc_host_core/agent/coordinator.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "keltopc_host_core/agent/providers.hpp"
#include "support/blocking.hpp"
#include "support/files.hpp"
#include "testing/agent/mock_model_server.hpp"
#include "testing/agent/run_doubles.hpp"
#include "testing/built_path.hpp"
#include "testing/host_harness.hpp"
#include "testing/tls/refused_port.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: the tool help header needs its types.
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent_host = keltopc_host_core::agent::host;
namespace coord = keltopc_host_core::agent::coordinator;
namespace providers = keltopc_host_core::agent::providers;
namespace control = sarvin_wire::control;
using namespace std::chrono_literals;
using sarvin_wire::ControlFrame;
using WireEvent = control::TaskEvent;
using Frames = std::vector<ControlFrame>;

constexpr std::string_view kApiKey = "sk-ant-road-test";
// 2026-01-01 00:00 UTC: the runs', the cards' and the schedules' clock.
constexpr std::uint64_t kNow = 1'767'225'600;
constexpr std::uint32_t kCardsCaps = 1U << coord::kCardsCapability;
// Far beyond what any step takes on a quiet machine (a second or two), so that a loaded one
// still passes; only a step that never comes waits it out.
constexpr auto kLimit = 60s;

// --- The model's side ------------------------------------------------------------------------

testing::MockReply model_turn(int n, nlohmann::json content, std::string_view stop_reason) {
  const nlohmann::json body = {{"id", "msg_" + std::to_string(n)},
                               {"type", "message"},
                               {"role", "assistant"},
                               {"model", "claude-sonnet-4-6"},
                               {"content", std::move(content)},
                               {"stop_reason", stop_reason},
                               {"stop_sequence", nullptr},
                               {"usage", {{"input_tokens", 100}, {"output_tokens", 10}}}};
  return testing::MockReply::json(body.dump());
}

testing::MockReply tool_call(int n, std::string_view tool, nlohmann::json input) {
  return model_turn(n,
                    nlohmann::json::array({{{"type", "tool_use"},
                                            {"id", "toolu_" + std::to_string(n)},
                                            {"name", tool},
                                            {"input", std::move(input)}}}),
                    "tool_use");
}

testing::MockReply final_text(int n, std::string_view text) {
  return model_turn(n, nlohmann::json::array({{{"type", "text"}, {"text", text}}}), "end_turn");
}

// The run environment: the fake computer, and the real Anthropic client on the mock server.
sarvinmac_agent::RunEnvironment environment_on(
    const testing::MockModelServer& server, std::shared_ptr<testing::FakeComputerBackend> backend) {
  return sarvinmac_agent::RunEnvironment{
      .make_backend =
          [backend]() -> std::expected<std::shared_ptr<agent_core::backend::ComputerBackend>,
                                       agent_core::types::AgentError> { return backend; },
      .build_provider = [&server](const agent_providers::ProviderConfig& config,
                                  const std::optional<std::string>& key)
          -> std::expected<agent_providers::BuiltClient, std::string> {
        agent_llm_anthropic::Settings settings;
        settings.key = key.value_or("");
        settings.endpoint = server.base_url() + "/v1/messages";
        settings.max_retries = 0;
        auto client = std::make_shared<agent_llm_anthropic::AnthropicClient>(
            settings, agent_llm_anthropic::http_client(10s, 60s));
        return agent_providers::BuiltClient{client, config.model.value_or("claude-sonnet-4-6")};
      },
      .now_unix = [] { return kNow; },
  };
}

// --- Run threads the test joins --------------------------------------------------------------

class RunThreads {
 public:
  RunThreads() = default;
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;
  ~RunThreads() { join(); }

  // The coordinator's hooks: the fixed clock, and run threads kept here.
  coord::Hooks hooks() {
    coord::Hooks hooks;
    hooks.now_unix = [] { return kNow; };
    hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, body = std::move(body)] {
        body();
        std::lock_guard ended(mutex_);
        ++ended_;
        changed_.notify_all();
      });
    };
    return hooks;
  }

  // True once `count` runs have returned.
  bool wait_ended(std::size_t count, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
  }
  [[nodiscard]] std::size_t started() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::size_t ended_ = 0;
};

// --- What the process holds ------------------------------------------------------------------

// A process as the system lists it: its id, its parent's, and when it was made (in the system's
// own units, compared only with each other).
struct ProcessEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::uint64_t created = 0;
};

// How many of `entries` are children of `self`. A process names its parent by id, and on Windows
// that id outlives the parent and is given to later processes: a process whose long-gone parent
// had this process's id names it as its parent too. It was made before this process, though,
// and a child never is.
std::size_t children_of(const ProcessEntry& self, const std::vector<ProcessEntry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const ProcessEntry& entry) {
        return entry.parent == self.id && entry.id != self.id && entry.created >= self.created;
      }));
}

#ifdef _WIN32
std::optional<std::uint64_t> created_at(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// This process and every process of the system, by a snapshot; a process that ended or may not
// be asked when it was made is left out.
std::pair<ProcessEntry, std::vector<ProcessEntry>> processes() {
  const ProcessEntry self{GetCurrentProcessId(), 0, created_at(GetCurrentProcess()).value_or(0)};
  std::vector<ProcessEntry> entries;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "no process snapshot";
    return {self, entries};
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) {
      continue;
    }
    if (const auto created = created_at(process)) {
      entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, *created});
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return {self, entries};
}
#else
// "pid (comm) state ppid ... starttime ...": the command may hold blanks and parentheses; the
// start time is the 20th field after it, in clock ticks since the system started. A process may
// end while it is read: its entry is then none.
std::optional<ProcessEntry> read_entry(const fs::path& folder) {
  const auto bytes = support::read_file(folder / "stat");
  if (!bytes) {
    return std::nullopt;
  }
  const std::string stat(bytes->begin(), bytes->end());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  ProcessEntry entry;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  fields >> field >> entry.parent;
  for (int skipped = 0; skipped < 17 && fields >> field; ++skipped) {
  }
  if (!(fields >> entry.created)) {
    return std::nullopt;
  }
  entry.id = std::stoull(folder.filename().string());
  return entry;
}

// This process and every process of the system (zombies included), from /proc.
std::pair<ProcessEntry, std::vector<ProcessEntry>> processes() {
  const ProcessEntry self =
      read_entry(fs::path("/proc") / std::to_string(::getpid())).value_or(ProcessEntry{});
  std::vector<ProcessEntry> entries;
  std::error_code error;
  for (const auto& folder : fs::directory_iterator("/proc", error)) {
    const std::string name = folder.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (const auto entry = read_entry(folder.path())) {
      entries.push_back(*entry);
    }
  }
  return {self, entries};
}
#endif

// The child processes of this process that still exist.
std::size_t child_processes() {
  const auto [self, entries] = processes();
  return children_of(self, entries);
}

// The threads of this process, where the system tells; none elsewhere.
std::optional<std::size_t> thread_count() {
#ifdef _WIN32
  return std::nullopt;  // Wine's own service threads come and go
#else
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/task", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? std::nullopt : std::optional<std::size_t>(count);
#endif
}

// --- The phones ------------------------------------------------------------------------------

// One phone's session and every control frame it has received, in order.
struct Phone {
  testing::PhoneSession session;
  Frames frames{};
};

// A phone app keeps its session open while it waits: the host ends a session after 8 s without
// a record from the phone. The phones of this road wait for each other's tasks, and a run that
// starts its tool server on a busy machine takes seconds before its first event; a phone that
// sent nothing since (A after its stop, B after its task) would have its session ended under
// it, and its wait would end with the session. So each phone pings every 2 s while the road
// goes on, from a thread of its own (a session's sender may be used from any thread); the pongs
// are frames like any other, and the road looks only at the kinds it waits for.
class Keepalive {
 public:
  static constexpr std::uint32_t kPing = 0x6b656570;  // "keep"
  static constexpr auto kEvery = 2s;

  explicit Keepalive(std::vector<testing::PhoneSession*> sessions)
      : thread_([sessions = std::move(sessions)](const std::stop_token& stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          for (;;) {
            // Wakes early only to stop.
            (void)wake.wait_for(lock, stop, kEvery, [] { return false; });
            if (stop.stop_requested()) {
              return;
            }
            for (testing::PhoneSession* session : sessions) {
              (void)session->send(ControlFrame(control::Ping{kPing}));
            }
          }
        }) {}

  // Ends the pings; the thread is gone when this returns.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  std::jthread thread_;
};

asio::awaitable<bool> collect(Phone& phone, std::function<bool(const Frames&)> done,
                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done(phone.frames)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      co_return false;
    }
    auto frame = co_await phone.session.next_control(left);
    if (!frame) {
      co_return done(phone.frames);
    }
    phone.frames.push_back(std::move(*frame));
  }
  co_return true;
}

// Receives frames until `done` holds for all the phone has received; false when the limit
// passes or the session ends first.
bool receive_until(testing::HostFixture& fx, Phone& phone, std::function<bool(const Frames&)> done,
                   std::chrono::milliseconds limit = kLimit) {
  return fx.run(collect(phone, std::move(done), limit), limit + 10s);
}

std::vector<WireEvent> task_events(const Frames& frames) {
  std::vector<WireEvent> events;
  for (const auto& frame : frames) {
    if (const auto* event = std::get_if<WireEvent>(&frame)) {
      events.push_back(*event);
    }
  }
  return events;
}

bool has_event(const Frames& frames, std::uint8_t kind, std::string_view text) {
  for (const auto& event : task_events(frames)) {
    if (event.kind == kind && event.text == text) {
      return true;
    }
  }
  return false;
}

bool has_kind(const Frames& frames, std::uint8_t kind) {
  for (const auto& event : task_events(frames)) {
    if (event.kind == kind) {
      return true;
    }
  }
  return false;
}

// The JSON texts of every frame of kind T received, in order.
template <typename T>
std::vector<std::string> texts_of(const Frames& frames) {
  std::vector<std::string> texts;
  for (const auto& frame : frames) {
    if (const auto* found = std::get_if<T>(&frame)) {
      texts.push_back(found->json);
    }
  }
  return texts;
}

// How many frames of kind T carry JSON that `matches`.
template <typename T>
std::size_t count_of(const Frames& frames,
                     const std::function<bool(const nlohmann::json&)>& matches) {
  std::size_t count = 0;
  for (const auto& text : texts_of<T>(frames)) {
    const auto value = nlohmann::json::parse(text, nullptr, false);
    count += !value.is_discarded() && matches(value) ? 1 : 0;
  }
  return count;
}

bool memory_has(const nlohmann::json& facts, std::string_view key, std::string_view value) {
  if (!facts.is_array()) {
    return false;
  }
  for (const auto& fact : facts) {
    if (fact.is_object() && fact.value("key", "") == key && fact.value("value", "") == value) {
      return true;
    }
  }
  return false;
}

bool history_has(const nlohmann::json& entries, std::string_view prompt, std::string_view status) {
  if (!entries.is_array()) {
    return false;
  }
  for (const auto& entry : entries) {
    if (entry.is_object() && entry.value("prompt", "") == prompt &&
        entry.value("status", "") == status) {
      return true;
    }
  }
  return false;
}

bool schedules_have(const nlohmann::json& entries, std::string_view id) {
  if (!entries.is_array()) {
    return false;
  }
  for (const auto& entry : entries) {
    if (entry.is_object() && entry.value("id", "") == id) {
      return true;
    }
  }
  return false;
}

// Frames received after the first `from`.
Frames since(const Frames& frames, std::size_t from) {
  return Frames(frames.begin() + static_cast<std::ptrdiff_t>(std::min(from, frames.size())),
                frames.end());
}

// --- The road --------------------------------------------------------------------------------

constexpr std::string_view kPromptA = "Read note a, then remember when the plants need water";
constexpr std::string_view kPromptB1 = "Tidy the desktop";
constexpr std::string_view kPromptB2 = "Sort the downloads";
constexpr std::string_view kDoneA = "Read it, and noted the plants.";
constexpr std::string_view kQueuedOne =
    "Queued (1 ahead of it) \u2014 starts when the current task finishes.";

// Only a process made by this one is its child, whatever other processes name as their parent.
TEST(LocalAgentHostRoad, ChildrenAreTheProcessesThisOneMade) {
  const ProcessEntry self{40, 8, 1000};
  struct Case {
    const char* name;
    ProcessEntry entry;
    bool child;
  };
  const Case cases[] = {
      {"a child", {41, 40, 1500}, true},
      {"a child made in the same tick", {42, 40, 1000}, true},
      {"a stranger whose long-gone parent had this process's id", {52, 40, 900}, false},
      {"a grandchild", {60, 41, 1600}, false},
      {"another process's child", {70, 8, 2000}, false},
      {"this process itself", self, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(children_of(self, {c.entry}), c.child ? 1U : 0U) << c.name;
  }
  // The system's own listing, in the units it gives: this process is no child of its own.
  const auto [own, entries] = processes();
  EXPECT_NE(own.created, 0U);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [&](const ProcessEntry& entry) { return entry.id == own.id; }),
            1);
}

TEST(LocalAgentHostRoad, TwoPhonesFollowTasksCardsAndFileEditsToTheEnd) {
  RunThreads runs;
  testing::MockModelServer server;
  server.check_requests(std::string(kApiKey));
  // Phone A's task: a tool of the tool server (its first use asks the owner), a fact to
  // remember, the answer. Each of phone B's tasks then waits for the model until it is stopped.
  server.push(tool_call(1, "files__read", {{"path", "a"}}));
  server.push(tool_call(2, "remember", {{"key", "plants"}, {"value", "Water them on Sundays"}}));
  server.push(final_text(3, kDoneA));
  server.push(testing::MockReply::stall());
  server.push(testing::MockReply::stall());

  agent_test::AgentFolder folder;
  folder.configure_vault();
  const fs::path record = folder.notes() / "files.record";
  agent_test::AgentFolder::put(folder.data() / "provider.json",
                               R"({"model":"claude-sonnet-4-6","provider":"claude"})");
  agent_test::AgentFolder::put(folder.data() / "mcp.json",
                               nlohmann::json{{"servers",
                                               {{{"id", "files"},
                                                 {"command", testing::built_path(KELTO_TINY_MCP_SERVER).string()},
                                                 {"args", {"tools", record.string()}}}}}}
                                   .dump());

  // The schedule runner's notifications; none is due on this road.
  std::mutex notes_mutex;
  std::vector<std::string> notifications;

  testing::HostFixture fx;
  const testing::PhoneKeys keys_a = fx.pair_phone("Ana");
  const testing::PhoneKeys keys_b = fx.pair_phone("Ben");
  ASSERT_TRUE(
      fx.fake.secrets
          ->put(std::string(providers::kSecretPrefix) + "claude", support::as_bytes(kApiKey))
          .has_value());

  auto backend = std::make_shared<testing::FakeComputerBackend>();
  agent_host::LocalAgentHostConfig config;
  config.executor = fx.runtime.executor();
  config.data_folder = folder.data();
  config.secrets = fx.fake.secrets;
  config.backend_factory = [backend] { return backend; };
  config.run_executor =
      std::make_shared<coord::FfiExecutor>(config.backend_factory, environment_on(server, backend));
  config.utc_offset = [](std::int64_t) { return std::int64_t{0}; };
  config.notify = [&](std::string title, std::string body) {
    std::lock_guard lock(notes_mutex);
    notifications.push_back(title + ": " + body);
  };
  // No probe leaves the machine: no environment, no program, a loopback port nobody serves.
  const testing::RefusedPort refused;
  config.machine.environment = [](std::string_view) { return std::optional<std::string>(); };
  config.machine.claude_program = (folder.data() / "no-such-program").string();
  config.machine.ollama_port = refused.port();
  config.hooks = runs.hooks();
  config.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
  auto agent = agent_host::LocalAgentHost::new_(std::move(config));
  fx.agent = agent;
  fx.start();

  // Pools that live as long as the process are there before the count: the blocking pool and
  // the runtime's resolver thread.
  (void)support::blocking_pool();
  {
    asio::ip::tcp::resolver resolver(fx.runtime.executor());
    auto resolve = [&resolver]() -> asio::awaitable<bool> {
      auto found = co_await resolver.async_resolve("127.0.0.1", "1", asio::use_awaitable);
      co_return !found.empty();
    };
    ASSERT_TRUE(fx.run(resolve()));
  }
  const std::optional<std::size_t> threads_before = thread_count();
  ASSERT_EQ(child_processes(), 0U);

  fx.run(agent->start_background());

  Phone a{fx.connect(keys_a)};
  Phone b{fx.connect(keys_b)};
  ASSERT_TRUE(fx.run(a.session.greet("Ana", kCardsCaps)).has_value());
  ASSERT_TRUE(fx.run(b.session.greet("Ben", 0)).has_value());
  Keepalive keepalive({&a.session, &b.session});

  // A's task asks for the tool server: A gets the card, B the question in words.
  ASSERT_TRUE(a.session.send(ControlFrame(control::RunTask{std::string(kPromptA), false, "", 2})));
  const auto card_seen = [](const Frames& frames) {
    return has_kind(frames, coord::kKindNeedsPin);
  };
  ASSERT_TRUE(receive_until(fx, a, card_seen));
  ASSERT_TRUE(receive_until(fx, b, card_seen));
  WireEvent card;
  for (const auto& event : task_events(a.frames)) {
    if (event.kind == coord::kKindNeedsPin) {
      card = event;
    }
  }
  const auto card_json = nlohmann::json::parse(card.text, nullptr, false);
  ASSERT_TRUE(card_json.is_object()) << card.text;
  ASSERT_TRUE(card_json.contains("id") && card_json["id"].is_string()) << card.text;
  EXPECT_EQ(card_json.value("class", ""), "new_tool_server") << card.text;
  const std::string card_id = card_json["id"];
  // The tool waits for the answer.
  EXPECT_EQ(agent_test::AgentFolder::read(record).find(R"("method":"tools/call")"),
            std::string::npos);

  // B's task waits behind it: both phones hear so.
  ASSERT_TRUE(b.session.send(ControlFrame(control::RunTask{std::string(kPromptB1), false, "", 0})));
  const auto queued = [](const Frames& frames) { return has_event(frames, 0, kQueuedOne); };
  ASSERT_TRUE(receive_until(fx, a, queued));
  ASSERT_TRUE(receive_until(fx, b, queued));
  EXPECT_EQ(agent->status().running, true);
  EXPECT_EQ(agent->status().queued, 1U);

  // A allows it once; the task goes on, remembers, ends, and B's task starts.
  ASSERT_TRUE(a.session.send(ControlFrame(control::AnswerTask{"Allow", card_id, false})));
  const auto b_started = [](const Frames& frames) {
    return has_event(frames, coord::kKindStarted, kPromptB1);
  };
  ASSERT_TRUE(receive_until(fx, a, b_started)) << ::testing::PrintToString(task_events(a.frames));
  ASSERT_TRUE(receive_until(fx, b, b_started)) << ::testing::PrintToString(task_events(b.frames));
  ASSERT_TRUE(server.wait_for_requests(4, kLimit));

  // Both phones saw the same events of both tasks live, in the order the runs sent them; only
  // the card differs: B has the question in words, the tool being the place.
  const std::string question = "Approve new tool server in " + card_json.value("tool", "") + ": " +
                               card_json.value("evidence", "") + "? Answer on a newer app.";
  const std::vector<WireEvent> seen_a = task_events(a.frames);
  std::vector<WireEvent> seen_b = task_events(b.frames);
  ASSERT_EQ(seen_a.size(), seen_b.size());
  for (std::size_t i = 0; i < seen_a.size(); ++i) {
    if (seen_a[i].kind == coord::kKindNeedsPin) {
      EXPECT_EQ(seen_b[i], (WireEvent{coord::kKindNeedsPin, question}));
      seen_b[i].text = seen_a[i].text;
    }
  }
  EXPECT_EQ(seen_a, seen_b);
  const std::vector<WireEvent> road = {
      {0, std::string(kPromptA)},
      {3, card.text},
      {0, std::string(kQueuedOne)},
      {2, "Allowed once by Ana \u2014 uses a tool server for the first time (files__read)"},
      {1, std::string(kDoneA)},
      {4, std::string(kDoneA)},
      {0, std::string(kPromptB1)},
  };
  EXPECT_EQ(seen_a, road);
  // The answer went to the run: no snapshot came back instead.
  EXPECT_TRUE(texts_of<control::Snapshot>(a.frames).empty());

  // The tool server was called once allowed; the fact and the finished task reach both phones.
  const auto fact_and_task = [](const Frames& frames) {
    return count_of<control::Memory>(frames,
                                     [](const nlohmann::json& facts) {
                                       return memory_has(facts, "plants", "Water them on Sundays");
                                     }) > 0 &&
           count_of<control::History>(frames, [](const nlohmann::json& entries) {
             return history_has(entries, kPromptA, "done");
           }) > 0;
  };
  EXPECT_TRUE(receive_until(fx, a, fact_and_task));
  EXPECT_TRUE(receive_until(fx, b, fact_and_task));
  EXPECT_NE(agent_test::AgentFolder::read(record).find(R"("method":"tools/call")"),
            std::string::npos);

  // A schedules a task: A gets the list as reply and as push, B as push. The session answers
  // A's frames in turn, so the reply comes before the pong of a ping sent after the change.
  const std::size_t a_mark = a.frames.size();
  const std::size_t b_mark = b.frames.size();
  ASSERT_TRUE(a.session.send(ControlFrame(control::UpsertSchedule{
      R"({"cadence":{"hour":7,"kind":"daily","minute":30},"enabled":false,"id":"water-plants",)"
      R"("next_run_unix":0,"prompt":"Water the plants"})"})));
  ASSERT_TRUE(a.session.send(ControlFrame(control::Ping{32})));
  const auto scheduled = [](std::size_t times) {
    return [times](const Frames& frames) {
      return count_of<control::Schedules>(frames, [](const nlohmann::json& entries) {
               return schedules_have(entries, "water-plants");
             }) >= times;
    };
  };
  const ControlFrame pong = control::Pong{32};
  ASSERT_TRUE(receive_until(fx, a, [&](const Frames& frames) {
    return std::find(frames.begin() + static_cast<std::ptrdiff_t>(a_mark), frames.end(), pong) !=
           frames.end();
  }));
  const auto pong_at =
      std::find(a.frames.begin() + static_cast<std::ptrdiff_t>(a_mark), a.frames.end(), pong);
  EXPECT_TRUE(
      scheduled(1)(Frames(a.frames.begin() + static_cast<std::ptrdiff_t>(a_mark), pong_at)));
  EXPECT_TRUE(receive_until(
      fx, a, [&](const Frames& frames) { return scheduled(2)(since(frames, a_mark)); }));
  EXPECT_TRUE(receive_until(
      fx, b, [&](const Frames& frames) { return scheduled(1)(since(frames, b_mark)); }));

  // The owner edits memory.json and schedule.json by hand: both phones get them as they are.
  const std::string facts =
      R"([{"key":"desk","updated_at_unix":1767225700,"value":"Standing desk by the window"}])";
  agent_test::AgentFolder::put(folder.data() / "memory.json", facts);
  const auto memory_is = [&](const Frames& frames) {
    const auto texts = texts_of<control::Memory>(frames);
    return !texts.empty() && texts.back() == facts;
  };
  EXPECT_TRUE(receive_until(fx, a, memory_is));
  EXPECT_TRUE(receive_until(fx, b, memory_is));

  const std::string schedules =
      R"([{"cadence":{"hour":9,"kind":"daily","minute":0},"enabled":false,"id":"by-hand",)"
      R"("next_run_unix":0,"prompt":"Typed by hand"}])";
  agent_test::AgentFolder::put(folder.data() / "schedule.json", schedules);
  const auto schedules_are = [&](const Frames& frames) {
    const auto texts = texts_of<control::Schedules>(frames);
    return !texts.empty() && texts.back() == schedules;
  };
  EXPECT_TRUE(receive_until(fx, a, schedules_are));
  EXPECT_TRUE(receive_until(fx, b, schedules_are));

  // A follow-up typed into the notes shows in A's list.
  agent_test::AgentFolder::put(folder.notes() / "followups.md",
                               "# Follow-ups\n\n- [ ] Call the plumber ^ab12\n");
  const std::size_t before_followups = a.frames.size();
  ASSERT_TRUE(a.session.send(ControlFrame(control::GetFollowups{})));
  EXPECT_TRUE(receive_until(fx, a, [&](const Frames& frames) {
    return !texts_of<control::Followups>(since(frames, before_followups)).empty();
  }));
  const auto followups = texts_of<control::Followups>(since(a.frames, before_followups));
  ASSERT_FALSE(followups.empty());
  EXPECT_EQ(followups.front(), R"([{"id":"ab12","text":"Call the plumber","done":false}])");

  // A stops everything: B's task, waiting for the model, ends.
  ASSERT_TRUE(a.session.send(ControlFrame(control::StopTasks{})));
  ASSERT_TRUE(runs.wait_ended(2));
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return !agent->status().running; }, kLimit));

  // B's next task starts; B is revoked while it runs.
  ASSERT_TRUE(b.session.send(ControlFrame(control::RunTask{std::string(kPromptB2), false, "", 0})));
  const auto b2_started = [](const Frames& frames) {
    return has_event(frames, coord::kKindStarted, kPromptB2);
  };
  ASSERT_TRUE(receive_until(fx, a, b2_started));
  ASSERT_TRUE(receive_until(fx, b, b2_started));
  ASSERT_TRUE(server.wait_for_requests(5, kLimit));
  EXPECT_TRUE(agent->status().running);
  EXPECT_EQ(child_processes(), 1U);  // the run's tool server
  const auto revoked = fx.run(fx.host().revoke(keys_b.id));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_TRUE(fx.run(b.session.closed_within(5s)));
  ASSERT_TRUE(runs.wait_ended(3));
  EXPECT_TRUE(testing::HostFixture::eventually([&] { return !agent->status().running; }, kLimit));
  EXPECT_EQ(agent->status().queued, 0U);
  EXPECT_EQ(runs.started(), 3U);

  const auto stopped_twice = [](const Frames& frames) {
    const auto events = task_events(frames);
    return std::count(events.begin(), events.end(), WireEvent{5, "Stopped."}) == 2;
  };
  EXPECT_TRUE(receive_until(fx, a, stopped_twice));

  // Each phone saw every task event while it was connected, in order.
  std::vector<WireEvent> whole = road;
  whole.insert(whole.end(), {{5, "Stopped."}, {0, std::string(kPromptB2)}});
  std::vector<WireEvent> seen_by_b = task_events(b.frames);
  for (auto& event : seen_by_b) {
    if (event.kind == coord::kKindNeedsPin) {
      event.text = card.text;
    }
  }
  EXPECT_EQ(seen_by_b, whole);
  whole.push_back({5, "Stopped."});
  EXPECT_EQ(task_events(a.frames), whole);

  // The end: the host and its agent go; no run thread, tool server or watcher is left.
  keepalive.stop();
  a.session.close();
  fx.shutdown();
  fx.agent.reset();
  agent.reset();
  runs.join();
  server.release_stalls();
  EXPECT_TRUE(testing::HostFixture::eventually([] { return child_processes() == 0; }, kLimit))
      << child_processes() << " child processes left";
  if (threads_before) {
    EXPECT_TRUE(
        testing::HostFixture::eventually([&] { return thread_count() == threads_before; }, kLimit))
        << thread_count().value_or(0) << " threads, " << *threads_before << " before";
  }
  std::lock_guard lock(notes_mutex);
  EXPECT_TRUE(notifications.empty());
}

}  // namespace
