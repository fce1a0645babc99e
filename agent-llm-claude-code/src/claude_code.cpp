#include "agent_llm_claude_code/claude_code.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

#include "platform.hpp"
#include "support/child_process.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/random.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"
#include "support/utf8.hpp"

namespace agent_llm_claude_code {
namespace {

namespace asio = boost::asio;
using agent_core::llm::ContentBlock;
using agent_core::llm::ImageSource;
using agent_core::llm::Usage;
namespace block = agent_core::llm::block;
using support::process::Child;

constexpr std::string_view kElided = "[screenshot elided]";

AgentError llm_error(std::string text) { return AgentError::llm(std::move(text)); }

// The folder the screenshots go to and the program works in: created once per process under
// the temporary folder, with a random name and owner-only access.
std::expected<std::filesystem::path, std::string> private_folder() {
  static std::mutex mutex;
  static std::optional<std::filesystem::path> folder;
  std::lock_guard lock(mutex);
  if (folder) {
    return *folder;
  }
  std::error_code error;
  const auto temp = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(support::process::error_text(error));
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (auto filled = support::fill_random(random); !filled) {
      return std::unexpected(filled.error());
    }
    auto candidate = temp / fmt::format("sarvinmac-{}-{}", detail::process_id(),
                                        support::hex_encode(random));
    if (std::filesystem::create_directory(candidate, error)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
      if (error) {
        return std::unexpected(support::process::error_text(error));
      }
      folder = candidate;
      return *folder;
    }
    if (error) {
      return std::unexpected(support::process::error_text(error));
    }
  }
  return std::unexpected(support::process::error_text(
      std::make_error_code(std::errc::file_exists)));
}

// Deletes the screenshot on every way out of a step.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::filesystem::path path_;
};

asio::awaitable<void> end_program(std::unique_ptr<Child> child, Duration grace) {
  (void)co_await child->terminate(grace);
}

// Owns a running program: unless it was waited for, it is ended (after the grace) and reaped
// by a task of its own, which also covers a step that is abandoned midway.
class RunningProgram {
 public:
  RunningProgram(std::unique_ptr<Child> child, asio::any_io_executor executor, Duration grace)
      : child_(std::move(child)), executor_(std::move(executor)), grace_(grace) {}
  ~RunningProgram() {
    if (child_) {
      support::spawn(executor_, "claude exit", end_program(std::move(child_), grace_));
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  Child& child() { return *child_; }
  void release() { child_.reset(); }

 private:
  std::unique_ptr<Child> child_;
  asio::any_io_executor executor_;
  Duration grace_;
};

struct StepOutput {
  std::optional<std::string> write_error;
  std::optional<std::string> read_error;
  bool too_large = false;  // the program was ended once its output passed kMaxOutputBytes
  std::string output;
  support::process::ExitStatus status;
};

asio::awaitable<StepOutput> run_step(Child& child, const std::string& prompt) {
  using namespace asio::experimental::awaitable_operators;
  StepOutput step;
  auto write = [&]() -> asio::awaitable<void> {
    auto [error, n] = co_await asio::async_write(child.stdin_pipe(), asio::buffer(prompt),
                                                 asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error) {
      step.write_error = support::process::error_text(error);
    }
    child.close_stdin();
  };
  auto read = [&]() -> asio::awaitable<void> {
    std::array<char, 16384> buffer{};
    while (true) {
      auto [error, n] = co_await child.stdout_pipe().async_read_some(
          asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (step.output.size() + n > kMaxOutputBytes) {
        // Ending the group also ends the prompt's write, which the program may not be reading.
        step.too_large = true;
        step.output = std::string();
        child.kill();
        co_return;
      }
      step.output.append(buffer.data(), n);
      if (error) {
        // The end of the output; Windows reports it as a broken pipe.
        if (error != asio::error::eof && error != asio::error::broken_pipe) {
          step.read_error = support::process::error_text(error);
        }
        co_return;
      }
    }
  };
  co_await (write() && read());
  step.status = co_await child.wait();
  co_return step;
}

const ImageSource* latest_screenshot(const std::vector<Message>& messages) {
  const ImageSource* found = nullptr;
  for (const auto& message : messages) {
    for (const auto& content : message.content) {
      if (const auto* image = content.get_if<block::Image>()) {
        found = &image->source;
      } else if (const auto* result = content.get_if<block::ToolResult>()) {
        for (const auto& inner : result->content) {
          if (const auto* nested = inner.get_if<block::Image>()) {
            found = &nested->source;
          }
        }
      }
    }
  }
  return found;
}

}  // namespace

std::optional<std::filesystem::path> find_claude() {
  return support::process::find_program(kProgram, detail::program_extensions());
}

ClaudeCodeClient::ClaudeCodeClient() : ClaudeCodeClient(std::string(kProgram)) {}

ClaudeCodeClient::ClaudeCodeClient(std::string bin, std::optional<std::string> model,
                                   Limits limits)
    : bin_(std::move(bin)), model_(std::move(model)), limits_(limits) {}

std::optional<std::filesystem::path> ClaudeCodeClient::program() const {
  if (bin_.find_first_of("/\\") != std::string::npos) {
    return std::filesystem::path(std::u8string(bin_.begin(), bin_.end()));
  }
  return support::process::find_program(bin_, detail::program_extensions());
}

bool ClaudeCodeClient::available() const {
  const auto path = program();
  if (!path) {
    return false;
  }
  const auto text = path->u8string();
  const support::process::Command command{std::string(text.begin(), text.end()), {"--version"},
                                          {}, {}};
  asio::io_context io;
  bool ok = false;
  const Duration limit = limits_.probe;
  // Named: the coroutine reads its captures through the lambda, which must outlive io.run().
  auto probe = [&]() -> asio::awaitable<void> {
    auto child = Child::start(co_await asio::this_coro::executor, command);
    if (!child) {
      co_return;
    }
    (*child)->close_stdin();
    auto status = co_await support::with_timeout(limit, (*child)->wait());
    if (!status) {
      (*child)->kill();
      co_return;
    }
    ok = status->success();
  };
  asio::co_spawn(io, probe(), asio::detached);
  io.run();
  return ok;
}

asio::awaitable<std::expected<LlmResponse, AgentError>> ClaudeCodeClient::complete(
    const LlmRequest& request) {
  const ImageSource* screenshot = latest_screenshot(request.messages);
  if (screenshot == nullptr) {
    co_return std::unexpected(llm_error("no screenshot to act on"));
  }
  const std::string_view extension =
      screenshot->media_type.find("png") != std::string::npos ? "png" : "jpg";
  auto folder = private_folder();
  if (!folder) {
    co_return std::unexpected(llm_error(std::move(folder.error())));
  }
  const auto path =
      *folder / fmt::format("sarvinmac-frame-{}.{}", detail::process_id(), extension);
  auto bytes = support::base64_decode(screenshot->data.view());
  if (!bytes) {
    co_return std::unexpected(llm_error(fmt::format("bad screenshot: {}", bytes.error())));
  }
  {
    // A file left by a step that ended abruptly is replaced, never written through.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  auto written = detail::write_new_file(path, *bytes);
  if (!written) {
    co_return std::unexpected(llm_error(std::move(written.error())));
  }
  RemoveOnExit remove_screenshot(path);

  const std::string prompt =
      build_prompt(request.system, support::path_to_utf8(path), transcript(request.messages));
  auto found = program();
  if (!found) {
    co_return std::unexpected(llm_error(fmt::format(
        "could not run '{}': {}. Is Claude Code installed?", bin_,
        support::process::error_text(std::make_error_code(std::errc::no_such_file_or_directory)))));
  }
  const auto program_text = found->u8string();
  const support::process::Command command{
      std::string(program_text.begin(), program_text.end()), arguments(model_), {}, *folder};
  auto executor = co_await asio::this_coro::executor;
  auto started = Child::start(executor, command);
  if (!started) {
    co_return std::unexpected(
        llm_error(fmt::format("could not run '{}': {}. Is Claude Code installed?", bin_,
                              support::process::error_text(started.error()))));
  }
  RunningProgram running(std::move(*started), executor, limits_.grace);

  auto step = co_await support::with_timeout(limits_.step, run_step(running.child(), prompt));
  if (!step) {
    (void)co_await running.child().terminate(limits_.grace);
    running.release();
    co_return std::unexpected(llm_error(fmt::format(
        "claude did not answer within {} seconds",
        std::chrono::duration<double>(limits_.step).count())));
  }
  running.release();
  if (step->too_large) {
    co_return std::unexpected(
        llm_error(fmt::format("claude's output is larger than {} MiB", kMaxOutputBytes >> 20)));
  }
  if (step->write_error) {
    co_return std::unexpected(llm_error(std::move(*step->write_error)));
  }
  if (step->read_error) {
    co_return std::unexpected(llm_error(std::move(*step->read_error)));
  }
  if (!step->status.success()) {
    co_return std::unexpected(llm_error("claude exited with " + step->status.text()));
  }
  auto response = read_output(step->output);
  if (!response) {
    co_return std::unexpected(llm_error(std::move(response.error())));
  }
  co_return std::move(*response);
}

std::vector<std::string> arguments(const std::optional<std::string>& model) {
  std::vector<std::string> args = {"-p", "--output-format", "json", "--allowedTools", "Read"};
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

std::string transcript(const std::vector<Message>& messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    for (const auto& content : message.content) {
      if (const auto* text = content.get_if<block::Text>()) {
        if (!text->text.empty()) {
          lines.push_back(message.role + ": " + text->text);
        }
      } else if (const auto* use = content.get_if<block::ToolUse>()) {
        lines.push_back("assistant did: " + support::to_compact(use->input));
      } else if (const auto* result = content.get_if<block::ToolResult>()) {
        for (const auto& inner : result->content) {
          const auto* part = inner.get_if<block::Text>();
          if (part != nullptr && !part->text.empty() && part->text != kElided) {
            lines.push_back("result: " + part->text);
          }
        }
      }
    }
  }
  const std::size_t first = lines.size() > kTranscriptLines ? lines.size() - kTranscriptLines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) {
      joined += '\n';
    }
    joined += lines[i];
  }
  return joined;
}

std::string build_prompt(std::string_view system, std::string_view image_path,
                         std::string_view transcript) {
  return fmt::format(
      "{}\n"
      "\n"
      "You are one step of an automation loop that controls this computer.\n"
      "Read the image at {} \u2014 that is the CURRENT screen.\n"
      "\n"
      "Conversation so far:\n"
      "{}\n"
      "\n"
      "Decide the SINGLE next action and reply with ONLY a JSON object \u2014 no prose, no code "
      "fence.\n"
      "To act:  {{\"action\":\"left_click\",\"coordinate\":[x,y]}}\n"
      "Others:  screenshot | mouse_move | double_click | right_click | left_click_drag "
      "(start_coordinate+coordinate) | scroll (coordinate+scroll_direction+scroll_amount) | key "
      "(text, e.g. \"cmd+space\") | type (text) | wait (duration)\n"
      "If the task is already complete, reply instead with: {{\"done\":\"one line summary\"}}\n"
      "If you cannot proceed, reply with: {{\"error\":\"why\"}}",
      system, image_path, transcript);
}

std::optional<nlohmann::json> extract_json(std::string_view text) {
  if (auto whole = support::parse_lenient(support::utf8::trim_white_space(text))) {
    return std::move(*whole);
  }
  const auto open = text.find('{');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) {
        auto value = support::parse_lenient(text.substr(open, i - open + 1));
        if (!value) {
          return std::nullopt;
        }
        return std::move(*value);
      }
    }
  }
  return std::nullopt;
}

LlmResponse to_response(const nlohmann::json& value) {
  LlmResponse response;
  response.usage = Usage{};
  auto text_member = [&](const char* name) -> const std::string* {
    if (!value.is_object()) {
      return nullptr;
    }
    const auto found = value.find(name);
    return found != value.end() && found->is_string() ? found->get_ptr<const std::string*>()
                                                      : nullptr;
  };
  if (const auto* done = text_member("done")) {
    response.content.push_back(ContentBlock::text(*done));
    response.stop_reason = "end_turn";
  } else if (const auto* error = text_member("error")) {
    response.content.push_back(ContentBlock::text("Cannot proceed: " + *error));
    response.stop_reason = "end_turn";
  } else {
    response.content.push_back(ContentBlock::tool_use("cc_1", "computer", value));
    response.stop_reason = "tool_use";
  }
  return response;
}

std::expected<LlmResponse, std::string> read_output(std::string_view output) {
  const std::string text = support::utf8::replace_invalid(output);
  auto parsed = support::parse_lenient(support::utf8::trim_white_space(text));
  if (!parsed) {
    return std::unexpected("claude returned unparseable output: " + parsed.error().text());
  }
  const auto& value = *parsed;
  if (value.is_object()) {
    const auto is_error = value.find("is_error");
    if (is_error != value.end() && is_error->is_boolean() && is_error->get<bool>()) {
      const auto result = value.find("result");
      return std::unexpected("claude reported an error: " +
                             (result != value.end() ? support::to_compact(*result) : ""));
    }
  }
  const auto result = value.is_object() ? value.find("result") : value.end();
  if (!value.is_object() || result == value.end() || !result->is_string()) {
    return std::unexpected(std::string("claude returned no result field"));
  }
  const auto& answer_text = result->get_ref<const std::string&>();
  auto answer = extract_json(answer_text);
  if (!answer) {
    return std::unexpected("could not find JSON in the reply: " +
                           std::string(support::utf8::cut(answer_text, kQuotedBytes)));
  }
  return to_response(*answer);
}

}  // namespace agent_llm_claude_code
