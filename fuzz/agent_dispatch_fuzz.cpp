// Feeds arbitrary bytes to the agent host's dispatch as one frame of a phone: the first byte is
// the opcode, the rest its payload. Every input meets a new agent host over the same data folder,
// emptied first but for one task record; runs end as soon as they start, the secret store holds
// nothing and the provider probes find nothing. Nothing may crash; at most one reply comes back,
// of the kind that answers the request; it encodes, and its JSON is JSON within the reply budget.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_core/task.hpp"
#include "keltopc_host_core/agent/host.hpp"
#include "keltopc_host_core/budget.hpp"
#include "sarvin_wire/frame.hpp"
#include "support/json.hpp"
#include "testing/no_secrets.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace agent = keltopc_host_core::agent;
namespace platform = keltopc_host_core::platform;
using sarvin_wire::ControlFrame;
using sarvin_wire::ControlOpcode;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "agent_dispatch_fuzz: %s\n", what);
  __builtin_trap();
}

using ::testing::NoSecrets;

// A run that ends as soon as it starts.
class InstantExecutor final : public agent::coordinator::RunExecutor {
 public:
  std::int32_t run(std::shared_ptr<agent::coordinator::RunHandle>, agent::coordinator::RunRequest,
                   support::SecretBytes, std::unique_ptr<agent_core::agent::Emitter>) override {
    return 0;
  }
};

// What lives as long as the process: the runtime, the data folder and a loopback port that
// refuses connections (bound, never listening).
class World {
 public:
  World() : work_(asio::make_work_guard(io_)), closed_(io_) {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kelto-agent-dispatch-fuzz-" + std::to_string(random()));
    closed_.open(asio::ip::tcp::v4());
    closed_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    agent_core::task::TaskRecord record;
    record.id = "task-1";
    record.prompt = "Sort the downloads folder by type.";
    record.status = agent_core::task::TaskStatus::Done;
    record.created_at_unix = 1797206400;
    record.events.push_back({agent_core::types::EventKind::Done, "Sorted 41 files."});
    record_ = support::to_pretty(record.to_json());
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~World() {
    work_.reset();
    for (auto& thread : threads_) {
      thread.join();
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The data folder as a new host finds it.
  void reset_folder() const {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    fs::create_directories(folder_ / "tasks");
    std::ofstream(folder_ / "tasks" / "task-1.json", std::ios::binary) << record_;
  }

  std::shared_ptr<agent::host::LocalAgentHost> make_host() {
    agent::host::LocalAgentHostConfig config;
    config.executor = io_.get_executor();
    config.data_folder = folder_;
    config.secrets = std::make_shared<NoSecrets>();
    config.backend_factory = [] { return nullptr; };
    config.run_executor = std::make_shared<InstantExecutor>();
    config.utc_offset = [](std::int64_t) { return std::int64_t{0}; };
    config.notify = [](std::string, std::string) {};
    config.machine.environment = [](std::string_view) { return std::optional<std::string>(); };
    config.machine.claude_program = (folder_ / "no-such-program").string();
    config.machine.ollama_port = closed_.local_endpoint().port();
    config.hooks.now_unix = [] { return std::uint64_t{1797206400}; };
    config.hooks.start_thread = [this](std::function<void()> body) {
      std::lock_guard lock(runs_mutex_);
      runs_.emplace_back(std::move(body));
    };
    config.clock = [] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1797206400));
    };
    return agent::host::LocalAgentHost::new_(std::move(config));
  }

  template <typename T>
  T run(asio::awaitable<T> body) {
    auto future = asio::co_spawn(io_, std::move(body), asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      fail("a frame was still being handled after 30 s");
    }
    return future.get();
  }

  // Joins the run threads, also those started while joining.
  void join_runs() {
    while (true) {
      std::vector<std::thread> runs;
      {
        std::lock_guard lock(runs_mutex_);
        runs.swap(runs_);
      }
      if (runs.empty()) {
        return;
      }
      for (auto& thread : runs) {
        thread.join();
      }
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor closed_;
  fs::path folder_;
  std::string record_;
  std::vector<std::thread> threads_;
  std::mutex runs_mutex_;
  std::vector<std::thread> runs_;
};

World& world() {
  static World made;
  return made;
}

// The reply kind that answers `request`, or nothing when it gets no reply. An answer to a
// question gets a snapshot only when it was not delivered, so either is right.
std::optional<ControlOpcode> answer_to(ControlOpcode request) {
  switch (request) {
    case ControlOpcode::AnswerTask:
    case ControlOpcode::GetSnapshot:
      return ControlOpcode::Snapshot;
    case ControlOpcode::SetProvider:
    case ControlOpcode::GetProviders:
      return ControlOpcode::Providers;
    case ControlOpcode::GetMemory:
    case ControlOpcode::Forget:
    case ControlOpcode::Remember:
      return ControlOpcode::Memory;
    case ControlOpcode::GetHistory:
      return ControlOpcode::History;
    case ControlOpcode::GetSchedules:
    case ControlOpcode::UpsertSchedule:
    case ControlOpcode::RemoveSchedule:
      return ControlOpcode::Schedules;
    case ControlOpcode::GetWorkspaces:
      return ControlOpcode::Workspaces;
    case ControlOpcode::GetBriefings:
      return ControlOpcode::Briefings;
    case ControlOpcode::GetFollowups:
    case ControlOpcode::UpsertFollowup:
    case ControlOpcode::RemoveFollowup:
      return ControlOpcode::Followups;
    case ControlOpcode::GetPolicy:
    case ControlOpcode::UpdatePolicy:
      return ControlOpcode::Policy;
    default:
      return std::nullopt;
  }
}

// The JSON text a reply carries.
const std::string& json_of(const ControlFrame& reply) {
  const auto& kinds = static_cast<const sarvin_wire::control::Kinds&>(reply);
  if (const auto* providers = std::get_if<sarvin_wire::control::Providers>(&kinds)) {
    return providers->json;
  }
  return std::visit(
      [](const auto& kind) -> const std::string& {
        if constexpr (requires { kind.json; }) {
          return kind.json;
        } else {
          fail("a reply without JSON");
        }
      },
      kinds);
}

void check_reply(ControlOpcode request, const ControlFrame& reply) {
  const auto expected = answer_to(request);
  if (!expected || reply.opcode() != *expected) {
    fail("a reply of the wrong kind");
  }
  const auto wire = sarvin_wire::frame::encode(sarvin_wire::Frame(reply));
  if (!wire) {
    fail(("a reply that does not encode: " + wire.error().message()).c_str());
  }
  const std::string& json = json_of(reply);
  if (json.size() > keltopc_host_core::budget::kJsonBudget) {
    fail("a reply's JSON over the budget");
  }
  if (!support::parse_strict(json)) {
    fail("a reply's JSON is not JSON");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  sarvin_wire::binary::Reader reader(support::ByteView(data + 1, size - 1));
  auto frame = sarvin_wire::frame::decode_control(data[0], reader);
  if (!frame) {
    return 0;
  }
  const ControlOpcode request = frame->opcode();

  World& w = world();
  w.reset_folder();
  auto host = w.make_host();
  platform::PeerCtx peer{"Fuzz phone", platform::PeerId(platform::PeerId::Bytes{0xab}), 1, 0};
  const auto replies = w.run(host->handle(std::move(peer), std::move(*frame)));
  if (replies.size() > 1) {
    fail("more than one reply");
  }
  for (const auto& reply : replies) {
    check_reply(request, reply);
  }
  w.join_runs();
  w.run(host->shutdown());
  w.join_runs();
  return 0;
}
