#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "async_test_pool.hpp"
#include "support/timeout.hpp"
#include "testing/built_path.hpp"
#include "testing/temp_folder.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace support::process {
namespace {

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ASSERT_EQ(::_putenv_s(name, value.c_str()), 0);
#else
  ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
#endif
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kHelper = testing::built_path(KELTO_CHILD_HELPER).string();

Command helper(std::vector<std::string> args) { return Command{kHelper, std::move(args), {}, {}}; }

// Everything the child writes until it closes its standard output.
asio::awaitable<std::string> read_all(asio::readable_pipe& pipe) {
  std::string out;
  char buffer[8192];
  while (true) {
    auto [error, n] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                    asio::as_tuple(asio::use_awaitable));
    out.append(buffer, n);
    if (error) {
      co_return out;
    }
  }
}

struct Run {
  std::string output;
  ExitStatus status;
};

// Starts `command`, writes `input` while reading the output, and waits for the exit.
Run run(support_test::Pool& pool, const Command& command, std::string input = {}) {
  return pool.run([&]() -> asio::awaitable<Run> {
    auto child = Child::start(co_await asio::this_coro::executor, command);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) {
      co_return Run{};
    }
    auto& c = **child;
    using namespace asio::experimental::awaitable_operators;
    auto write = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(c.stdin_pipe(), asio::buffer(input),
                                 asio::as_tuple(asio::use_awaitable));
      c.close_stdin();
    };
    std::string output = co_await (write() && read_all(c.stdout_pipe()));
    ExitStatus status = co_await c.wait();
    co_return Run{std::move(output), status};
  }());
}

TEST(ChildProcess, PipesCarryMegabytesBothWaysAtOnce) {
  support_test::Pool pool;
  std::string input(1 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<char>(i * 7 + i / 251);
  }
  auto result = run(pool, helper({"echo"}), input);
  EXPECT_EQ(result.output, input);
  EXPECT_EQ(result.status, (ExitStatus{0u, std::nullopt}));
}

TEST(ChildProcess, ArgumentsArriveUnchanged) {
  support_test::Pool pool;
  const std::vector<std::string> args = {"plain", "two words", "", "quote \" and \\ back",
                                         "caf\xc3\xa9 \xe2\x80\x94", "$HOME; echo no"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  auto result = run(pool, helper(command));
  std::string expected;
  for (const auto& arg : args) {
    expected += arg + "\n";
  }
  EXPECT_EQ(result.output, expected);
}

TEST(ChildProcess, ExitStatusAndItsText) {
  support_test::Pool pool;
  struct Case {
    std::string code;
    ExitStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      Case{"0", ExitStatus{0u, std::nullopt}, "exit code: 0"},
      Case{"1", ExitStatus{1u, std::nullopt}, "exit code: 1"},
      Case{"255", ExitStatus{255u, std::nullopt}, "exit code: 255"},
  };
  for (const auto& c : cases) {
    auto result = run(pool, helper({"exit", c.code}));
    EXPECT_EQ(result.status, c.status) << c.code;
    EXPECT_EQ(result.status.text(), c.text);
    EXPECT_EQ(result.status.success(), c.code == "0");
  }
  EXPECT_EQ((ExitStatus{0xc0000005u, {}}).text(), "exit code: 0xc0000005");
  EXPECT_EQ((ExitStatus{{}, 9}).text(), "signal: 9");
}

TEST(ChildProcess, EnvironmentLessTheNamedVariablesAndWorkingFolder) {
  support_test::Pool pool;
  set_env("KELTO_CHILD_KEPT", "kept value");
  set_env("KELTO_CHILD_SECRET", "secret");
  auto command = helper({"env", "KELTO_CHILD_KEPT"});
  command.unset_env = {"KELTO_CHILD_SECRET"};
  EXPECT_EQ(run(pool, command).output, "kept value");
  command.args = {"env", "KELTO_CHILD_SECRET"};
  EXPECT_EQ(run(pool, command).output, "<unset>");

  const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto in_folder = helper({"cwd"});
  in_folder.working_dir = folder;
  EXPECT_EQ(run(pool, in_folder).output, folder.string());
}

TEST(ChildProcess, InheritsNoDescriptorAndDiscardsStandardError) {
  support_test::Pool pool;
#ifndef _WIN32
  EXPECT_EQ(run(pool, helper({"handles"})).output, "0");
#endif
  // A megabyte on standard error would fill a pipe nobody reads.
  auto noisy = run(pool, helper({"noise"}));
  EXPECT_EQ(noisy.output, "done");
  EXPECT_TRUE(noisy.status.success());
}

#ifndef _WIN32
TEST(ChildProcess, ProgramsAreFoundAlongAbsolutePathEntriesOnly) {
  support_test::Pool pool;
  const testing::TempFolder temp("kelto-path-test-");
  const auto& folder = temp.path();
  std::filesystem::create_directories(folder / "bin");
  std::filesystem::copy_file(kHelper, folder / "bin" / "kelto-helper");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  // Only the relative entry leads to the program: it must not be found.
  ::setenv("PATH", "bin::/nonexistent", 1);
  EXPECT_EQ(find_program("kelto-helper"), std::nullopt);
  const Command bare{"kelto-helper", {}, {}, {}};
  auto missing = pool.run([&]() -> asio::awaitable<std::error_code> {
    auto child = Child::start(co_await asio::this_coro::executor, bare);
    co_return child ? std::error_code() : child.error();
  }());
  EXPECT_EQ(missing, std::make_error_code(std::errc::no_such_file_or_directory));
  ::setenv("PATH", ("/nonexistent:" + (folder / "bin").string()).c_str(), 1);
  EXPECT_EQ(find_program("kelto-helper"), folder / "bin" / "kelto-helper");
  auto found = run(pool, Command{"kelto-helper", {"exit", "4"}, {}, {}});
  EXPECT_EQ(found.status.code, 4u);
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(old_cwd);
}
#endif

TEST(ChildProcess, TerminateEndsAChildThatIgnoresEndOfInput) {
  support_test::Pool pool;
  const auto stubborn = helper({"ignore-eof"});
  const auto polite = helper({"echo"});
  auto status = pool.run([&]() -> asio::awaitable<ExitStatus> {
    auto child = Child::start(co_await asio::this_coro::executor, stubborn);
    co_return co_await (*child)->terminate(10ms);
  }());
#ifdef _WIN32
  EXPECT_EQ(status, (ExitStatus{1u, std::nullopt}));
#else
  EXPECT_EQ(status.signal, SIGKILL);
#endif
  // A child that ends on its own within the grace keeps its own status.
  auto clean = pool.run([&]() -> asio::awaitable<ExitStatus> {
    auto child = Child::start(co_await asio::this_coro::executor, polite);
    co_return co_await (*child)->terminate(60s);
  }());
  EXPECT_EQ(clean, (ExitStatus{0u, {}}));
}

#ifdef _WIN32
TEST(ChildProcess, BatchFilesRunThroughCmdWithSafeArgumentsOnly) {
  support_test::Pool pool;
  const testing::TempFolder folder("kelto-batch-");
  const auto script = folder / "run helper.cmd";
  std::ofstream(script, std::ios::binary)
      << "@\"" << std::filesystem::absolute(kHelper).make_preferred().string() << "\" %*\r\n";
  auto result = run(pool, Command{script.string(), {"args", "two words", "plain", ""}, {}, {}});
  EXPECT_EQ(result.output, "two words\nplain\n\n");
  EXPECT_TRUE(result.status.success());
  // cmd.exe would read these as its own syntax: they are refused, nothing starts.
  for (const std::string arg : {"a&b", "%PATH%", "x|y", "say \"hi\"", "(", "!v!", "^", "<in", ">out"}) {
    const Command unsafe{script.string(), {"args", arg}, {}, {}};
    auto refused = pool.run([&]() -> asio::awaitable<std::error_code> {
      auto child = Child::start(co_await asio::this_coro::executor, unsafe);
      co_return child ? std::error_code() : child.error();
    }());
    EXPECT_EQ(refused, std::make_error_code(std::errc::invalid_argument)) << arg;
  }
}
#endif

#ifndef _WIN32
// The test process adopts orphans, so a grandchild that outlived its group would show up here.
TEST(ChildProcess, EndingTheGroupEndsGrandchildrenAndEveryChildIsReaped) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  support_test::Pool pool;
  struct Ids {
    pid_t child = 0;
    pid_t grandchild = 0;
  };
  const auto parent = helper({"grandchild"});
  const auto sleeper = helper({"sleep"});
  auto ids = pool.run([&]() -> asio::awaitable<Ids> {
    auto child = Child::start(co_await asio::this_coro::executor, parent);
    std::string line;
    char c = 0;
    while (c != '\n') {
      co_await asio::async_read((*child)->stdout_pipe(), asio::buffer(&c, 1), asio::use_awaitable);
      line += c;
    }
    Ids ids{static_cast<pid_t>((*child)->id()), static_cast<pid_t>(std::stoi(line))};
    co_await (*child)->terminate(0ms);
    co_return ids;
  }());
  int status = 0;
  ASSERT_EQ(::waitpid(ids.grandchild, &status, 0), ids.grandchild);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(ids.child, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A child dropped while it runs is ended and reaped by the destructor.
  pid_t dropped = 0;
  pool.run([&]() -> asio::awaitable<void> {
    auto child = Child::start(co_await asio::this_coro::executor, sleeper);
    dropped = static_cast<pid_t>((*child)->id());
  }());
  EXPECT_EQ(::waitpid(dropped, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A child whose wait was given up is ended and reaped by kill(), which reports the signal.
  // The given-up wait leaves the process descriptor non-blocking.
  struct Killed {
    pid_t id = 0;
    ExitStatus status;
  };
  auto killed = pool.run([&]() -> asio::awaitable<Killed> {
    auto child = Child::start(co_await asio::this_coro::executor, sleeper);
    auto waited = co_await with_timeout(20ms, (*child)->wait());
    EXPECT_FALSE(waited.has_value());
    co_return Killed{static_cast<pid_t>((*child)->id()), (*child)->kill()};
  }());
  EXPECT_EQ(killed.status.signal, SIGKILL);
  EXPECT_EQ(::waitpid(killed.id, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A reactor hands out readiness it has read as work queued behind other work. Meanwhile the
// descriptor it was read for can close and its slot in the reactor go to a new descriptor, which
// then receives readiness that was never its own: here a child's process descriptor takes the
// slot of a pipe that was ready, as when one thread reads the events of a child that has just
// ended while another closes that child and starts the next. The wait on the new child must not
// take that for its end. The test drives the io_context itself, so that the stale readiness is
// still queued when the wait begins.
TEST(ChildProcess, AWaitEndsOnlyWhenItsOwnChildHasEnded) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  // The child's three descriptors take the three slots freed last first: the ready pipe's slot,
  // freed first, goes to the process descriptor, which the child's start opens last.
  std::vector<asio::readable_pipe> pipes;
  std::vector<int> write_ends;
  for (int i = 0; i < 3; ++i) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    pipes.emplace_back(io, ends[0]);
    write_ends.push_back(ends[1]);
  }
  ASSERT_EQ(::write(write_ends[0], "x", 1), 1);
  const auto sleeper = helper({"sleep"});
  struct Seen {
    bool waited = false;
    ExitStatus status;
  };
  std::optional<Seen> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Seen> {
        for (auto& pipe : pipes) {
          pipe.close();
        }
        for (const int end : write_ends) {
          ::close(end);
        }
        auto child = Child::start(co_await asio::this_coro::executor, sleeper);
        EXPECT_TRUE(child.has_value());
        if (!child) {
          co_return Seen{};
        }
        auto waited = co_await with_timeout(100ms, (*child)->wait());
        co_return Seen{waited.has_value(), (*child)->kill()};
      },
      [&](std::exception_ptr error, Seen result) {
        EXPECT_FALSE(error);
        seen = result;
        work.reset();
      });
  // The first round reads the pipe's readiness and queues it behind the coroutine's start; the
  // coroutine then runs, and the readiness is handed on only after its wait has begun.
  ASSERT_EQ(io.run_one(), 1u);
  io.run();
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->waited) << "the wait ended while the child ran";
  EXPECT_EQ(seen->status.signal, SIGKILL);
}
#endif

}  // namespace
}  // namespace support::process
