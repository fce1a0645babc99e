#include "agent_mcp_stdio/client.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "support/channel.hpp"
#include "support/json.hpp"
#include "support/notify.hpp"
#include "support/stoppable.hpp"
#include "support/timeout.hpp"
#include "support/utf8.hpp"

namespace agent_mcp_stdio {
namespace {

namespace asio = boost::asio;
using support::process::Child;

// Lines waiting for a reader of the client; a full queue holds the server back.
constexpr std::size_t kQueuedLines = 64;
constexpr std::size_t kReadChunk = 8192;

constexpr std::string_view kClosed = "mcp server closed the connection";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

AgentError tool_error(std::string text) {
  return AgentError::tool(std::move(text));
}

}  // namespace

class LineQueue {
 public:
  LineQueue() : lines_(kQueuedLines) {}

  // Queues the line once it fits; false when the queue is closed. Cancellable while it waits.
  asio::awaitable<bool> push(Line line) {
    const std::size_t size = line.text.size();
    // One reader pushes, so the room it sees can only grow until it takes it.
    while (true) {
      const std::size_t queued = bytes_.load();
      if (queued == 0 || queued + size <= kQueuedBytes) {
        break;
      }
      co_await room_.notified();
    }
    const std::size_t now = bytes_.fetch_add(size) + size;
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    // Most lines fit at once, which spares the reader a round through the channel's strand;
    // only a full channel makes it wait. A refused try_send leaves the line as it was.
    auto queued = lines_.try_send(std::move(line));
    if (!queued && queued.error() == support::TrySendError::full) {
      auto sent = co_await lines_.send(std::move(line));
      co_return sent.has_value();
    }
    co_return queued.has_value();
  }

  // The next line; none once the queue is closed and empty.
  asio::awaitable<std::optional<Line>> pop() {
    auto next = co_await lines_.receive();
    if (!next) {
      co_return std::nullopt;
    }
    bytes_.fetch_sub(next->text.size());
    room_.notify_one();
    co_return std::move(*next);
  }

  void close() { lines_.close(); }
  [[nodiscard]] bool is_closed() const { return lines_.is_closed(); }
  [[nodiscard]] std::size_t peak() const { return peak_.load(); }

 private:
  support::Channel<Line> lines_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> peak_{0};
  support::Notify room_;
};

namespace {

// The finished line `pending` as the reader hands it over; `pending` starts anew.
Line take_line(std::string& pending, bool too_long) {
  Line line;
  if (too_long) {
    line.kind = Line::Kind::too_long;
  } else if (!support::utf8::is_valid(pending)) {
    line.kind = Line::Kind::not_utf8;
  } else {
    line.text = std::move(pending);
  }
  pending = std::string();
  return line;
}

// Owns the server's output: splits it into lines and queues them. A line longer than the limit
// is dropped as it arrives and queued as a marker, so memory stays bounded. At the end of the
// output (or a read error, queued first) the queue is closed. (Values are named before every
// co_await: GCC 12 may destroy a temporary inside a co_await expression twice.)
asio::awaitable<void> read_lines(asio::readable_pipe pipe, std::shared_ptr<LineQueue> lines) {
  std::string pending;
  bool too_long = false;
  std::array<char, kReadChunk> buffer{};
  while (true) {
    auto [error, n] =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    std::string_view chunk(buffer.data(), n);
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      const auto part = chunk.substr(0, lf);
      if (!too_long) {
        if (pending.size() + part.size() > kMaxLineBytes) {
          too_long = true;
          pending = std::string();
        } else {
          pending.append(part);
        }
      }
      if (lf == std::string_view::npos) {
        break;
      }
      chunk.remove_prefix(lf + 1);
      Line line = take_line(pending, too_long);
      too_long = false;
      const bool queued = co_await lines->push(std::move(line));
      if (!queued) {
        co_return;
      }
    }
    if (error) {
      // A last line without its LF still counts.
      if (!pending.empty() || too_long) {
        Line line = take_line(pending, too_long);
        const bool queued = co_await lines->push(std::move(line));
        if (!queued) {
          co_return;
        }
      }
      if (error != asio::error::eof && error != asio::error::broken_pipe) {
        Line failure{Line::Kind::read_error, error.message()};
        (void)co_await lines->push(std::move(failure));
      }
      lines->close();
      co_return;
    }
  }
}

using Answer = std::expected<nlohmann::json, AgentError>;

// What `line` means to the request `id`: its answer, a failure that ends the exchange, or
// nothing.
std::optional<Answer> answer_in(Line line, std::uint64_t id) {
  switch (line.kind) {
    case Line::Kind::text:
      return match_reply(line.text, id);
    case Line::Kind::too_long:
      return Answer(std::unexpect,
                    tool_error(fmt::format("mcp server sent a line longer than {} MiB",
                                           kMaxLineBytes >> 20)));
    case Line::Kind::not_utf8:
      return Answer(std::unexpect, tool_error(std::string(kNotUtf8)));
    case Line::Kind::read_error:
      return Answer(std::unexpect, tool_error(std::move(line.text)));
  }
  return std::nullopt;
}

// Takes the server's lines while the request `id` is written, so that a server held back by a
// full queue reads on: the first line that decides the exchange is kept in `answer`, the others
// are dropped, as the exchange would drop them. True at the end of the output.
asio::awaitable<bool> take_lines(std::shared_ptr<LineQueue> lines, std::uint64_t id,
                                 std::shared_ptr<std::optional<Answer>> answer) {
  while (true) {
    auto next = co_await lines->pop();
    if (!next) {
      co_return true;
    }
    if (!*answer) {
      *answer = answer_in(std::move(*next), id);
    }
  }
}

// The operation's result, or TimedOut when `limit` passed first. The operation runs as a
// support::Stoppable on the caller's executor, whatever thread the caller is on: at the limit a
// timer stops it, and the wait, a finish, ends only with the operation, which may therefore use
// the client. A result it produced before the stop is returned. Cancelling the caller stops the
// operation and, once it has ended, throws operation_aborted. The timer's cancelled wait is
// nobody's to await: an operation that ends first puts no wakeup of another thread on the path.
template <typename T>
asio::awaitable<std::expected<T, support::TimedOut>> bounded(Duration limit,
                                                             asio::awaitable<T> operation) {
  const auto executor = co_await asio::this_coro::executor;
  auto exchange = co_await support::Stoppable<T>::start_unless_cancelled(executor, "mcp exchange",
                                                                         std::move(operation));
  auto expired = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(executor, limit);
  timer.async_wait(
      [stop = exchange.stop_handle(), expired](const boost::system::error_code& error) {
        if (!error) {
          expired->store(true);
          stop.abort();
        }
      });
  co_await exchange.finish();
  timer.cancel();
  if (auto value = exchange.take()) {
    co_return std::expected<T, support::TimedOut>(std::in_place, std::move(*value));
  }
  if (expired->load()) {
    co_return std::unexpected(support::TimedOut{});
  }
  // Stopped by the caller's cancellation.
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> end_server(std::unique_ptr<Child> child, Duration grace) {
  (void)co_await child->terminate(grace);
}

nlohmann::json initialize_params() {
  return {{"capabilities", nlohmann::json::object()},
          {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
          {"protocolVersion", kProtocolVersion}};
}

}  // namespace

std::string request_line(std::uint64_t id, std::string_view method, const nlohmann::json& params) {
  nlohmann::json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return support::to_compact(request) + '\n';
}

std::string notification_line(std::string_view method, const nlohmann::json& params) {
  nlohmann::json note = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return support::to_compact(note) + '\n';
}

std::optional<std::expected<nlohmann::json, AgentError>> match_reply(std::string_view line,
                                                                     std::uint64_t id) {
  const auto trimmed = support::utf8::trim_white_space(line);
  if (trimmed.empty() || trimmed.front() != '{') {
    return std::nullopt;
  }
  auto value = support::parse_lenient(trimmed);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto found_id = value->find("id");
  if (found_id == value->end() || !found_id->is_number_unsigned() ||
      found_id->get<std::uint64_t>() != id) {
    return std::nullopt;
  }
  if (const auto error = value->find("error"); error != value->end()) {
    return std::expected<nlohmann::json, AgentError>(
        std::unexpect, tool_error("mcp error: " + support::to_compact(*error)));
  }
  const auto result = value->find("result");
  if (result == value->end()) {
    return std::expected<nlohmann::json, AgentError>(nullptr);
  }
  return std::expected<nlohmann::json, AgentError>(std::move(*result));
}

std::vector<McpToolDef> tool_defs(const nlohmann::json& result) {
  std::vector<McpToolDef> defs;
  if (!result.is_object()) {
    return defs;
  }
  const auto tools = result.find("tools");
  if (tools == result.end() || !tools->is_array()) {
    return defs;
  }
  for (const auto& element : *tools) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string()) {
      continue;
    }
    McpToolDef def;
    def.name = name->get<std::string>();
    if (const auto description = element.find("description");
        description != element.end() && description->is_string()) {
      def.description = description->get<std::string>();
    }
    const auto schema = element.find("inputSchema");
    def.input_schema = schema != element.end() ? *schema : nlohmann::json{{"type", "object"}};
    defs.push_back(std::move(def));
  }
  return defs;
}

std::string call_text(const nlohmann::json& result) {
  std::string text;
  if (result.is_object()) {
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object()) {
          continue;
        }
        const auto part = item.find("text");
        if (part != item.end() && part->is_string()) {
          text += part->get_ref<const std::string&>();
          text += '\n';
        }
      }
    }
  }
  if (text.empty()) {
    text = support::to_compact(result);
  }
  return text;
}

std::string no_answer_text(Duration limit) {
  return fmt::format("mcp server did not answer within {} seconds",
                     std::chrono::duration<double>(limit).count());
}

McpStdioClient::McpStdioClient(std::string server_id, Limits limits, std::unique_ptr<Child> child)
    : child_(std::move(child)),
      server_id_(std::move(server_id)),
      limits_(limits),
      process_id_(child_->id()),
      lines_(std::make_shared<LineQueue>()) {}

McpStdioClient::~McpStdioClient() {
  reader_.abort();
  lines_->close();
  if (child_) {
    support::spawn(executor_, "mcp server exit", end_server(std::move(child_), limits_.grace));
  }
}

asio::awaitable<std::expected<std::shared_ptr<McpStdioClient>, AgentError>> McpStdioClient::spawn(
    ServerSpec server_entry, Limits limits) {
  auto executor = co_await asio::this_coro::executor;
  support::process::Command command{server_entry.command, server_entry.args, {}, {}};
  for (auto name : kWithheldVariables) {
    command.unset_env.emplace_back(name);
  }
  auto child = Child::start(executor, command);
  if (!child) {
    co_return std::unexpected(
        tool_error(fmt::format("spawn mcp server '{}': {}", server_entry.command,
                               support::process::error_text(child.error()))));
  }
  std::shared_ptr<McpStdioClient> client(
      new McpStdioClient(std::move(server_entry.id), limits, std::move(*child)));
  client->executor_ = executor;
  client->reader_ =
      support::spawn(executor, "mcp server output",
                     read_lines(std::move(client->child_->stdout_pipe()), client->lines_));

  const auto started = std::chrono::steady_clock::now();
  auto init_params = initialize_params();
  auto initialized = co_await client->rpc("initialize", std::move(init_params), limits.start);
  if (!initialized) {
    co_return std::unexpected(std::move(initialized.error()));
  }
  const auto left = limits.start - (std::chrono::steady_clock::now() - started);
  auto no_params = nlohmann::json::object();
  auto notified = co_await client->notify("notifications/initialized", std::move(no_params),
                                          std::max(left, Duration::zero()));
  if (!notified) {
    co_return std::unexpected(std::move(notified.error()));
  }
  co_return client;
}

asio::awaitable<std::expected<void, AgentError>> McpStdioClient::write_line(std::string line) {
  auto [error, written] = co_await asio::async_write(child_->stdin_pipe(), asio::buffer(line),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) {
    // A message cut off midway would run into the next one: nothing more may be sent.
    if (written > 0 && written < line.size()) {
      child_->close_stdin();
    }
    // A write cut off by the exchange's limit or the caller's cancellation is reported as such
    // by the limit, not as a failed write.
    if (error == asio::error::operation_aborted) {
      throw boost::system::system_error(error);
    }
    co_return std::unexpected(tool_error(error.message()));
  }
  co_return std::expected<void, AgentError>();
}

asio::awaitable<std::expected<void, AgentError>> McpStdioClient::write_request(
    std::string line, std::uint64_t id, std::shared_ptr<std::optional<Answer>> answer) {
  // A server may hold back its input while it waits to write its output. Were the queue full,
  // a request larger than the pipe holds would wait for a server that waits for this client: the
  // output is read while the request is written, and the write ends the reading.
  const auto executor = co_await asio::this_coro::executor;
  auto writing =
      co_await support::Stoppable<std::expected<void, AgentError>>::start_unless_cancelled(
          executor, "mcp request", write_line(std::move(line)));
  auto reading =
      support::Stoppable<bool>::start(executor, "mcp output", take_lines(lines_, id, answer));
  auto group =
      asio::experimental::make_parallel_group(writing.async_finish(executor, asio::deferred),
                                              reading.async_finish(executor, asio::deferred));
  auto ended =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)ended;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  (void)reading.take();
  // None: the output ended first, and the write was stopped; the exchange finds the end.
  auto written = writing.take();
  co_return written ? std::move(*written) : std::expected<void, AgentError>();
}

asio::awaitable<std::expected<nlohmann::json, AgentError>> McpStdioClient::exchange(
    std::uint64_t id, std::string line) {
  auto guard = co_await io_.lock();
  auto answer = std::make_shared<std::optional<Answer>>();
  // Once the server's output has ended, nothing is sent: the request fails as every later one.
  if (!lines_->is_closed()) {
    auto written = co_await write_request(std::move(line), id, answer);
    if (!written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  while (!*answer) {
    auto next = co_await lines_->pop();
    if (!next) {
      co_return std::unexpected(tool_error(std::string(kClosed)));
    }
    *answer = answer_in(std::move(*next), id);
  }
  co_return std::move(**answer);
}

std::size_t McpStdioClient::peak_queued_bytes() const {
  return lines_->peak();
}

asio::awaitable<std::expected<nlohmann::json, AgentError>> McpStdioClient::rpc(
    std::string_view method, nlohmann::json params, Duration limit) {
  const std::uint64_t id = next_request_id_.fetch_add(1, std::memory_order_seq_cst);
  auto line = request_line(id, method, params);
  auto operation = exchange(id, std::move(line));
  auto outcome = co_await bounded(limit, std::move(operation));
  if (!outcome) {
    co_return std::unexpected(tool_error(no_answer_text(limit)));
  }
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, AgentError>> McpStdioClient::notify(std::string_view method,
                                                                        nlohmann::json params,
                                                                        Duration limit) {
  auto line = notification_line(method, params);
  auto locked_write = [this](std::string text) -> asio::awaitable<std::expected<void, AgentError>> {
    auto guard = co_await io_.lock();
    co_return co_await write_line(std::move(text));
  };
  auto operation = locked_write(std::move(line));
  auto outcome = co_await bounded(limit, std::move(operation));
  if (!outcome) {
    co_return std::unexpected(tool_error(no_answer_text(limit)));
  }
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<std::vector<McpToolDef>, AgentError>> McpStdioClient::list_tools() {
  auto params = nlohmann::json::object();
  auto result = co_await rpc("tools/list", std::move(params), limits_.list);
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  co_return tool_defs(*result);
}

asio::awaitable<std::expected<std::string, AgentError>> McpStdioClient::call_tool(
    std::string_view name, const nlohmann::json& arguments) {
  nlohmann::json params = {{"arguments", arguments}, {"name", name}};
  auto result = co_await rpc("tools/call", std::move(params), limits_.call);
  if (!result) {
    co_return std::unexpected(std::move(result.error()));
  }
  co_return call_text(*result);
}

}  // namespace agent_mcp_stdio
