/*
 * Exercises the client end to end against a fake program, and its parsing helpers directly. The
 * fixture steers the fake through environment variables and reads back the files it leaves in a
 * record folder: arguments, prompt, working folder and facts about the screenshot. Those files are
 * how a test sees what the child process received, so they are read after the step has run. The
 * later tests need no process: they feed text to the JSON search, the answer reader and the
 * transcript builder.
 */
#include "agent_llm_claude_code/claude_code.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/encoding.hpp"
#include "support/timeout.hpp"
#include "testing/built_path.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_folder.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace agent_llm_claude_code {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent_core::llm::ContentBlock;
using agent_core::llm::ImageSource;
using nlohmann::json;

// An empty value removes the variable on both systems, since _putenv_s does so by itself. A failed
// assertion here returns from this helper only; the calling test goes on.
void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ASSERT_EQ(::_putenv_s(name, value.c_str()), 0);
#else
  if (value.empty()) {
    ASSERT_EQ(::unsetenv(name), 0);
  } else {
    ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
  }
#endif
}

// A file that is missing reads as empty text, so a record the fake did not write shows up as a
// failed comparison, not as an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The client runs inside the test process, so this is the number expected in its screenshot's file
// name.
std::int64_t own_id() {
#ifdef _WIN32
  return static_cast<std::int64_t>(::_getpid());
#else
  return ::getpid();
#endif
}

// Takes raw bytes and encodes them, so a test can reason about the decoded file: "JPEG" must end
// up as 4 bytes on disk.
ContentBlock image(std::string media_type, std::string bytes) {
  return agent_core::llm::block::Image{ImageSource{
      std::move(media_type), agent_core::llm::SharedText(support::base64_encode(support::as_bytes(bytes)))}};
}

// The smallest request that can succeed: some text and one image. Its model name must not reach
// the command line; only the client's constructor argument does.
LlmRequest screen_request(std::string system = "You drive the desktop.") {
  LlmRequest request;
  request.model = "ignored";
  request.system = std::move(system);
  request.messages = {Message::user({ContentBlock::text("open the file"), image("image/png", "PNG-BYTES")})};
  return request;
}

// Gives each test a fresh record folder and runtime. The environment belongs to the whole process,
// so tests of this fixture cannot run in parallel threads.
class FakeClaude : public ::testing::Test {
 protected:
  // Also clears what an earlier test in the same process may have set; without it a leftover mode
  // such as "hang" would steer the next test.
  void SetUp() override {
    // Only the fake is on PATH: a real program can never be started by the tests.
    set_env("PATH", testing::built_path(KELTO_FAKE_CLAUDE_DIR).make_preferred().string());
    set_env("FAKE_CLAUDE_RECORD", record_.path().string());
    set_env("FAKE_CLAUDE_REPLY", "");
    set_env("FAKE_CLAUDE_EXIT", "");
    set_env("FAKE_CLAUDE_MODE", "");
  }

  // Empty output still names a file, so the fake prints nothing instead of falling back to its
  // default answer.
  void reply_with(const std::string& output) {
    const auto file = record_ / "reply.json";
    std::ofstream(file, std::ios::binary) << output;
    set_env("FAKE_CLAUDE_REPLY", file.string());
  }

  // Blocks until the step is over, so temporaries passed by a test outlive the coroutine that
  // refers to them. The cast lets those temporaries and const clients bind, as the client's own
  // method is not const.
  std::expected<LlmResponse, AgentError> complete(const ClaudeCodeClient& client,
                                                   const LlmRequest& request) {
    auto& c = const_cast<ClaudeCodeClient&>(client);
    return runtime_.run(c.complete(request));
  }

  // The screenshot the last step used, which must be gone once the step is over.
  std::filesystem::path screenshot(std::string_view extension = "png") {
    // The fake records its working folder, which is where the client puts the image. The path is
    // therefore known only after a run that got as far as writing "cwd".
    return std::filesystem::path(read_text(record_ / "cwd")) /
           ("sarvinmac-frame-" + std::to_string(own_id()) + "." + std::string(extension));
  }

  // Members are destroyed in reverse order, so the runtime goes before the folder the fake writes
  // to.
  const testing::TempFolder record_{"kelto-claude-"};
  testing::Runtime runtime_;
};

TEST_F(FakeClaude, CommandLinePromptAndScreenshotFile) {
  LlmRequest request = screen_request("System line one\nline two");
  // A tool call appears in the prompt as its input alone, in compact JSON, without the id or the
  // tool's name.
  request.messages.push_back(Message::assistant(
      {ContentBlock::tool_use("t1", "computer", {{"action", "left_click"}, {"coordinate", {1, 2}}})}));
  // The elided-screenshot marker must vanish from the transcript: of these two texts only
  // "clicked" is expected below.
  request.messages.push_back(Message::user({ContentBlock::tool_result(
      "t1", {ContentBlock::text("[screenshot elided]"), ContentBlock::text("clicked"), image("image/jpeg", "JPEG")},
      false)}));
  auto response = complete(ClaudeCodeClient(), request);
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  // This is the fake's default reply, a "done" answer, which becomes plain text that ends the
  // turn.
  EXPECT_EQ(*response, (LlmResponse{{ContentBlock::text("Opened the file")}, "end_turn", {}}));
  // The prompt is absent from the arguments: it travels on standard input, where its length is not
  // bound by command-line limits.
  EXPECT_EQ(read_text(record_ / "argv"), "-p\n--output-format\njson\n--allowedTools\nRead\n");

  // The last image wins, here one inside a tool result: a JPEG.
  const auto path = screenshot("jpg");
  EXPECT_EQ(path.parent_path().filename().string().rfind("sarvinmac-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
#ifdef _WIN32
  EXPECT_EQ(read_text(record_ / "image"), "size 4");
#else
  // The fake notes these facts while it runs, as the file is gone by the time the test looks. Mode
  // 600 keeps the screen's content from other accounts.
  EXPECT_EQ(read_text(record_ / "image"), "mode 600 size 4");
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
#endif
  // The fake finds the image path by the words around it, so a change to that sentence must be
  // made there too, or "image" will read "no path".
  EXPECT_EQ(read_text(record_ / "stdin"),
            "System line one\nline two\n"
            "\n"
            "You are one step of an automation loop that controls this computer.\n"
            "Read the image at " + path.string() + " \xe2\x80\x94 that is the CURRENT screen.\n"
            "\n"
            "Conversation so far:\n"
            "user: open the file\n"
            "assistant did: {\"action\":\"left_click\",\"coordinate\":[1,2]}\n"
            "result: clicked\n"
            "\n"
            "Decide the SINGLE next action and reply with ONLY a JSON object \xe2\x80\x94 no prose, "
            "no code fence.\n"
            "To act:  {\"action\":\"left_click\",\"coordinate\":[x,y]}\n"
            "Others:  screenshot | mouse_move | double_click | right_click | left_click_drag "
            "(start_coordinate+coordinate) | scroll (coordinate+scroll_direction+scroll_amount) | "
            "key (text, e.g. \"cmd+space\") | type (text) | wait (duration)\n"
            "If the task is already complete, reply instead with: {\"done\":\"one line summary\"}\n"
            "If you cannot proceed, reply with: {\"error\":\"why\"}");

  // Naming a model only appends two arguments; the rest of the command line stays the same.
  auto with_model = complete(ClaudeCodeClient("claude", "opus-x"), screen_request());
  ASSERT_TRUE(with_model.has_value());
  EXPECT_EQ(read_text(record_ / "argv"),
            "-p\n--output-format\njson\n--allowedTools\nRead\n--model\nopus-x\n");
}

// The fake fills its output pipe with 1 MiB of blanks before it reads. A client that sent the
// whole prompt before reading would block on a full pipe while the fake blocked on the other, so
// both directions must move at once. The blanks also precede the JSON, which must still parse.
TEST_F(FakeClaude, AMegabytePromptToAProgramThatWritesFirst) {
  set_env("FAKE_CLAUDE_MODE", "write-first");
  const std::string system(1 << 20, 's');
  auto response = complete(ClaudeCodeClient(), screen_request(system));
  ASSERT_TRUE(response.has_value()) << response.error().display_text();
  EXPECT_EQ(response->stop_reason, "end_turn");
  EXPECT_EQ(read_text(record_ / "stdin").substr(0, system.size() + 1), system + "\n");
}

// Runs one step per row and compares the text a user would see, then covers failures that occur
// before any program starts.
TEST_F(FakeClaude, EveryFailureText) {
  struct Case {
    std::string output;
    std::string exit_code;
    std::string mode;
    std::string expected;  // the error's display text, or the start of it with a trailing '*'
  };
  // A bad exit is reported ahead of the empty output. A missing "result", one that is not a
  // string, and a top-level array share one text. In the last row the quotes after the first brace
  // pair up wrongly, leaving the closing brace inside a string, so no JSON is found.
  const std::vector<Case> cases = {
      {"", "1", "", "llm error: claude exited with exit code: 1"},
#ifndef _WIN32
      {"", "", "crash", "llm error: claude exited with signal: 9"},
#endif
      {"garbage", "", "", "llm error: claude returned unparseable output: *"},
      {R"({"is_error":true,"result":"boom"})", "", "", "llm error: claude reported an error: \"boom\""},
      {R"({"is_error":true})", "", "", "llm error: claude reported an error: "},
      {R"({"result":5})", "", "", "llm error: claude returned no result field"},
      {R"([{"result":"{}"}])", "", "", "llm error: claude returned no result field"},
      {R"({"result":"I think \"{\" comes first {\"done\":\"x\"}"})", "", "",
       "llm error: could not find JSON in the reply: I think \"{\" comes first {\"done\":\"x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output + " " + c.exit_code + " " + c.mode);
    // All three settings are replaced on every pass, so no row inherits the exit code or mode of
    // the one before.
    reply_with(c.output);
    set_env("FAKE_CLAUDE_EXIT", c.exit_code);
    set_env("FAKE_CLAUDE_MODE", c.mode);
    auto response = complete(ClaudeCodeClient(), screen_request());
    ASSERT_FALSE(response.has_value());
    const auto text = response.error().display_text();
    // Only the part before the star is compared, because the rest of the message is not fixed by
    // this test.
    if (c.expected.ends_with('*')) {
      EXPECT_EQ(text.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1));
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // The screenshot must be removed on failure as well as on success.
    EXPECT_FALSE(std::filesystem::exists(screenshot()));
  }

  // Without an image there is nothing to act on, even though the message has text.
  LlmRequest no_image = screen_request();
  no_image.messages = {Message::user({ContentBlock::text("hi")})};
  EXPECT_EQ(complete(ClaudeCodeClient(), no_image).error(), AgentError::llm("no screenshot to act on"));
  LlmRequest bad_image = screen_request();
  bad_image.messages = {Message::user({agent_core::llm::block::Image{
      ImageSource{"image/png", agent_core::llm::SharedText(std::string("not base64!"))}}})};
  EXPECT_EQ(complete(ClaudeCodeClient(), bad_image).error().text().rfind("bad screenshot: ", 0), 0u);
  // The system's wording differs between platforms, so the expected text is built with the helper
  // that formats it instead of being spelled out.
  EXPECT_EQ(complete(ClaudeCodeClient("kelto-no-claude"), screen_request()).error(),
            AgentError::llm("could not run 'kelto-no-claude': " +
                            support::process::error_text(
                                std::make_error_code(std::errc::no_such_file_or_directory)) +
                            ". Is Claude Code installed?"));
}

// Ends a hanging program in two ways: by the client's own limit, and by a caller that stops
// waiting.
TEST_F(FakeClaude, TimeOutAndCancellationEndTheProgram) {
  // In this mode the fake writes its records before it sleeps, so the screenshot's path can still
  // be looked up.
  set_env("FAKE_CLAUDE_MODE", "hang");
  Limits limits;
  limits.step = 300ms;
  limits.grace = 50ms;
  auto response = complete(ClaudeCodeClient("claude", std::nullopt, limits), screen_request());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), AgentError::llm("claude did not answer within 0.3 seconds"));
  EXPECT_FALSE(std::filesystem::exists(screenshot()));

  // Abandoned by its caller: the program is ended by a task of its own.
  limits.step = std::chrono::seconds(300);
  // With a limit of 300 seconds, only the caller's 300 ms can end this step. Client and request
  // are named variables because the abandoned work may still refer to them after the call returns.
  const ClaudeCodeClient patient("claude", std::nullopt, limits);
  const LlmRequest request = screen_request();
  auto abandoned = runtime_.run(
      support::with_timeout(300ms, const_cast<ClaudeCodeClient&>(patient).complete(request)));
  EXPECT_FALSE(abandoned.has_value());
  // The cleanup is not part of the abandoned call, so the checks wait until the runtime has been
  // stopped.
  runtime_.stop();
  EXPECT_FALSE(std::filesystem::exists(screenshot()));
#ifndef _WIN32
  // Not a single child is left, running or unreaped.
  int status = 0;
  // For waitpid, 0 would mean a child still running and a positive id one that was unreaped; -1
  // with ECHILD means there is none.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

// A program that prints without end and never reads its prompt: the step stops reading at its
// bound and ends the program and what it started.
TEST_F(FakeClaude, OutputPastItsBoundEndsTheProgram) {
  // The fake writes "cwd" and "grandchild" before it starts to flood, so both can be read although
  // it is killed midway.
  set_env("FAKE_CLAUDE_MODE", "flood");
  // More prompt than a pipe holds, so its write cannot end while the program lives.
  auto response = complete(ClaudeCodeClient(), screen_request(std::string(1 << 20, 's')));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error(), AgentError::llm("claude's output is larger than 32 MiB"));
  EXPECT_FALSE(std::filesystem::exists(screenshot()));
#ifndef _WIN32
  // A process descriptor sees the grandchild end although the test is not its parent.
  const int grandchild = static_cast<int>(::syscall(
      SYS_pidfd_open, static_cast<pid_t>(std::stoi(read_text(record_ / "grandchild"))), 0));
  ASSERT_GE(grandchild, 0);
  pollfd ended{grandchild, POLLIN, 0};
  // The descriptor becomes readable when the process ends, giving 1; a grandchild still alive
  // after 60 seconds gives 0 and fails the test.
  EXPECT_EQ(::poll(&ended, 1, 60'000), 1);
  ::close(grandchild);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

// Availability depends on running the program, not just on finding it.
TEST_F(FakeClaude, AvailableOnlyWhenTheVersionProbeSucceeds) {
  EXPECT_TRUE(ClaudeCodeClient().available());
  EXPECT_TRUE(find_claude().has_value());
  // The fake prints its version even here and then exits with 1, so the exit code must decide, not
  // the output.
  set_env("FAKE_CLAUDE_MODE", "version-fail");
  EXPECT_FALSE(ClaudeCodeClient().available());
  set_env("FAKE_CLAUDE_MODE", "version-hang");
  Limits limits;
  // The fake would sleep forever; the short limit keeps this test quick and must count as
  // unavailable.
  limits.probe = 200ms;
  EXPECT_FALSE(ClaudeCodeClient("claude", std::nullopt, limits).available());
  EXPECT_FALSE(ClaudeCodeClient("kelto-no-claude").available());
}

// Checks how a JSON value is picked out of prose; a row without a value expects that nothing is
// found.
TEST(ClaudeAnswers, ExtractJson) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  // A text that is JSON as a whole needs no braces, as with 7. Otherwise the first brace decides:
  // braces inside strings do not count, and an escaped quote does not close a string, while a
  // quote after an escaped backslash does. If the text from that brace never balances, or balances
  // but does not parse, a later object is not tried.
  const std::vector<Case> cases = {
      {"  7 ", "7"},
      {R"({"done":"x"})", R"({"done":"x"})"},
      {"Sure. {\"action\":\"key\",\"text\":\"a}\\\"\"} and more {\"x\":1}",
       R"({"action":"key","text":"a}\""})"},
      {"path \\\\ {\"a\":\"b\\\\\"} tail", R"({"a":"b\\"})"},
      {"\"{\" then {\"done\":\"x\"}", std::nullopt},
      {"no json here", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"{not json} {\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = extract_json(c.text);
    // Must stop the row on a mismatch, as the expected value is dereferenced below.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(value->dump(), *c.value);
    }
  }
}

// Feeds whole program outputs to the reader, without a process.
TEST(ClaudeAnswers, OutputToResponse) {
  struct Case {
    std::string output;
    LlmResponse expected;
  };
  const json action = {{"action", "left_click"}, {"coordinate", {10, 20}}};
  // A "done" that is not text is passed over, so {"done":3,"error":"e"} counts as an error answer.
  // Any other value, even a bare 7, becomes the input of a computer call with the id "cc_1". The
  // last row holds the byte FF, which is not valid UTF-8 and must turn into the replacement
  // character instead of failing the parse.
  const std::vector<Case> cases = {
      {R"({"result":"{\"done\":\"Opened the file\"}"})", {{ContentBlock::text("Opened the file")}, "end_turn", {}}},
      {R"({"result":"{\"error\":\"No such app\"}","is_error":false})",
       {{ContentBlock::text("Cannot proceed: No such app")}, "end_turn", {}}},
      {R"({"result":"{\"done\":3,\"error\":\"e\"}"})", {{ContentBlock::text("Cannot proceed: e")}, "end_turn", {}}},
      {R"({"result":"I will click. {\"action\":\"left_click\",\"coordinate\":[10,20]} Done?"})",
       {{ContentBlock::tool_use("cc_1", "computer", action)}, "tool_use", {}}},
      {R"({"result":"7"})", {{ContentBlock::tool_use("cc_1", "computer", 7)}, "tool_use", {}}},
      {"\n  {\"result\":\"{\\\"done\\\":\\\"\xff\\\"}\"}\n", {{ContentBlock::text("\xef\xbf\xbd")}, "end_turn", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto response = read_output(c.output);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(*response, c.expected);
  }
  // A quote stops before a character that would cross the 160th byte.
  const std::string long_text = std::string(159, 'a') + "\xc3\xa9" + std::string(140, 'b');
  // The two-byte character would fill bytes 160 and 161, so the quote ends after 159. The text has
  // no "llm error: " in front, unlike the display text of a whole step.
  EXPECT_EQ(read_output(json{{"result", long_text}}.dump()).error(),
            "could not find JSON in the reply: " + std::string(159, 'a'));
}

TEST(ClaudeAnswers, TranscriptKeepsTheLastTwelveLines) {
  std::vector<Message> messages;
  for (int i = 0; i < 20; ++i) {
    messages.push_back(Message::user({ContentBlock::text("line " + std::to_string(i))}));
  }
  // The empty block yields no line, but the single blank does. That makes 21 lines, of which the
  // last 12 are 9 to 19 and the blank one.
  messages.push_back(Message::user({ContentBlock::text(""), ContentBlock::text(" ")}));
  std::string expected;
  for (int i = 9; i < 20; ++i) {
    expected += "user: line " + std::to_string(i) + "\n";
  }
  // One space belongs to the prefix and one is the text; the last line has no line break after it.
  expected += "user:  ";
  EXPECT_EQ(transcript(messages), expected);
  EXPECT_EQ(transcript({}), "");
}

}  // namespace
}  // namespace agent_llm_claude_code
