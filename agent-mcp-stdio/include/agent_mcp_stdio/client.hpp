// The client of one MCP tool server that runs as a child process: JSON-RPC 2.0, one compact
// JSON line per message over the child's standard input and output. spawn() starts the server
// and completes the initialize handshake, so every client is ready. Exchanges run one at a time
// behind an async mutex; a reader task owns the server's output and queues whole lines (at most
// kQueuedBytes of them; past that the server is held back), so a call that is abandoned or runs
// out of time loses nothing and its late reply is dropped by id.
// Every wait has a limit, after which the client stays usable. The server never gets the
// model providers' API keys; releasing the client closes its pipes and ends the server (and
// whatever it started) after a grace period. Clients are shared and may be called from any
// thread of the runtime they were spawned on, which must outlive them.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/mcp.hpp"
#include "agent_mcp_stdio/discover.hpp"
#include "support/async_mutex.hpp"
#include "support/child_process.hpp"
#include "support/task.hpp"

namespace agent_mcp_stdio {

using agent_core::mcp::McpToolDef;
using agent_core::types::AgentError;
using discover::ServerSpec;
using Duration = std::chrono::steady_clock::duration;

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "sarvin-mac-agent";
inline constexpr std::string_view kClientVersion = "0.1.0";
// A longer line fails the call waiting for it and is skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
// The bytes of lines that may wait for an exchange. The reader holds a further line (and so the
// server) until exchanges have taken earlier ones; a line always fits in an empty queue.
inline constexpr std::size_t kQueuedBytes = std::size_t{32} << 20;
// Variables a tool server never sees.
inline constexpr std::array<std::string_view, 3> kWithheldVariables = {
    "ANTHROPIC_API_KEY", "XAI_API_KEY", "OPENAI_API_KEY"};

struct Limits {
  Duration start = std::chrono::seconds(30);  // the start and the handshake
  Duration list = std::chrono::seconds(60);   // tools/list
  Duration call = std::chrono::seconds(300);  // one tools/call
  Duration grace = std::chrono::seconds(2);   // a released server's time to end by itself
};

// One line of the server's output as the reader hands it over.
struct Line {
  enum class Kind : std::uint8_t { text, too_long, not_utf8, read_error };
  Kind kind = Kind::text;
  std::string text;  // the line without its LF; the error text for read_error
};

// The server's lines between the reader and the exchanges.
class LineQueue;

class McpStdioClient final : public agent_core::mcp::McpClient {
 public:
  // Starts the server on the caller's executor and performs the handshake.
  [[nodiscard]] static boost::asio::awaitable<
      std::expected<std::shared_ptr<McpStdioClient>, AgentError>>
  spawn(ServerSpec server_entry, Limits limits = {});

  ~McpStdioClient() override;
  McpStdioClient(const McpStdioClient&) = delete;
  McpStdioClient& operator=(const McpStdioClient&) = delete;

  [[nodiscard]] std::string_view server_id() const override { return server_id_; }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<McpToolDef>, AgentError>>
  list_tools() override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, AgentError>> call_tool(
      std::string_view name, const nlohmann::json& arguments) override;

  // One request and its answer (the reply's "result", or null), within `limit`.
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, AgentError>> rpc(
      std::string_view method, nlohmann::json params, Duration limit);
  // One notification.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, AgentError>> notify(
      std::string_view method, nlohmann::json params, Duration limit);

  // The server's process id, for diagnostics and tests.
  [[nodiscard]] std::int64_t process_id() const { return process_id_; }
  // The most bytes of lines that were queued at once, for diagnostics and tests.
  [[nodiscard]] std::size_t peak_queued_bytes() const;

 private:
  McpStdioClient(std::string server_id, Limits limits,
                 std::unique_ptr<support::process::Child> child);

  boost::asio::awaitable<std::expected<void, AgentError>> write_line(std::string line);
  // Writes the request `id` while it takes the server's lines; the first that decides the
  // exchange goes to `answer`.
  boost::asio::awaitable<std::expected<void, AgentError>> write_request(
      std::string line, std::uint64_t id,
      std::shared_ptr<std::optional<std::expected<nlohmann::json, AgentError>>> answer);
  boost::asio::awaitable<std::expected<nlohmann::json, AgentError>> exchange(std::uint64_t id,
                                                                             std::string line);

  std::unique_ptr<support::process::Child> child_;
  std::string server_id_;
  std::atomic<std::uint64_t> next_request_id_{1};
  support::AsyncMutex io_;
  Limits limits_;
  std::int64_t process_id_ = 0;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<LineQueue> lines_;
  support::Task<void> reader_;
};

// The request line, LF included: members in ascending order, compact, UTF-8 unescaped.
[[nodiscard]] std::string request_line(std::uint64_t id, std::string_view method,
                                       const nlohmann::json& params);
// The notification line, LF included.
[[nodiscard]] std::string notification_line(std::string_view method, const nlohmann::json& params);

// What `line` means to the request `id`: none when it is not its reply (not JSON, not an
// object, another id), else the answer or the server's error.
[[nodiscard]] std::optional<std::expected<nlohmann::json, AgentError>> match_reply(
    std::string_view line, std::uint64_t id);

// The tools of a tools/list result.
[[nodiscard]] std::vector<McpToolDef> tool_defs(const nlohmann::json& result);
// The text of a tools/call result: each text item and a LF, or the whole result as JSON.
[[nodiscard]] std::string call_text(const nlohmann::json& result);

// "mcp server did not answer within 30 seconds".
[[nodiscard]] std::string no_answer_text(Duration limit);

}  // namespace agent_mcp_stdio
