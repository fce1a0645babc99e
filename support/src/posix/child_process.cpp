#include "support/child_process.hpp"

#include "../child_impl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstring>
#include <mutex>

#include "support/environment.hpp"

extern char** environ;

namespace support::process {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends sit above the standard descriptors, so that the child's dup2 onto 0 and 1
// can never overwrite an end it still needs; both close on exec.
std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(last_error());
  }
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  for (Fd* end : {&read_end, &write_end}) {
    if (end->get() <= STDERR_FILENO) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) {
        return std::unexpected(last_error());
      }
      end->reset(moved);
    }
  }
  return std::pair{std::move(read_end), std::move(write_end)};
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = static_cast<std::uint32_t>(info.si_status);
  } else {
    status.signal = info.si_status;
  }
  return status;
}

class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

void ignore_broken_pipe() {
  // Asio sends on sockets with MSG_NOSIGNAL, but writes to pipes (a child's standard input) do
  // not; one process-wide setting covers every path. Children get the default back.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {
// At process start, before any thread exists that could write to a closed pipe or socket.
[[maybe_unused]] const bool kIgnoredAtStart = (ignore_broken_pipe(), true);
}  // namespace

std::string error_text(const std::error_code& error) { return error.message(); }

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::string>& extensions) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto path = environment_variable("PATH");
  if (!path) {
    return std::nullopt;
  }
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      if (extensions.empty()) {
        auto candidate = std::filesystem::path(entry) / name;
        if (is_executable_file(candidate)) {
          return candidate;
        }
      }
      for (const auto& extension : extensions) {
        auto candidate = std::filesystem::path(entry) / (std::string(name) + extension);
        if (is_executable_file(candidate)) {
          return candidate;
        }
      }
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
}

namespace {

class PosixChild final : public Child::Impl {
 public:
  PosixChild(const boost::asio::any_io_executor& executor, pid_t pid, int pidfd, int in, int out)
      : Impl(boost::asio::writable_pipe(executor, in), boost::asio::readable_pipe(executor, out),
             pid),
        pid_(pid),
        pidfd_(executor, pidfd) {}

  // The reactor's readiness is only a hint: it can hand out readiness read for a descriptor that
  // has since been closed to the one that took its place. The process descriptor itself says
  // whether the child has ended.
  boost::asio::awaitable<void> exited() override {
    while (!has_exited()) {
      co_await pidfd_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                 boost::asio::use_awaitable);
    }
  }

  void wait_exited() override {
    siginfo_t info{};
    wait_for(info, WEXITED | WNOWAIT);
  }

  // Until it is reaped the ended child keeps its id, so the id still names its group.
  void end_group() override { ::kill(-pid_, SIGKILL); }

  ExitStatus reap() override {
    if (!reaped) {
      end_group();
      siginfo_t info{};
      wait_for(info, WEXITED);
      reaped = status_of(info);
    }
    return *reaped;
  }

 private:
  // waitid() on the process descriptor, blocking until the child has ended. Asio puts the
  // descriptor in non-blocking mode once it has been waited on asynchronously, and then waitid()
  // answers EAGAIN for a child that is still ending, so readiness is polled for first.
  void wait_for(siginfo_t& info, int options) {
    const int fd = pidfd_.native_handle();
    while (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, options) != 0) {
      if (errno == EAGAIN) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, -1);
      } else if (errno != EINTR) {
        return;
      }
    }
  }

  // A process descriptor is readable once its process has ended.
  [[nodiscard]] bool has_exited() {
    pollfd ready{pidfd_.native_handle(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
  }

  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
};

}  // namespace

std::expected<std::unique_ptr<Child>, std::error_code> Child::start(
    const boost::asio::any_io_executor& executor, const Command& command) {
  std::filesystem::path program;
  if (command.program.find('/') != std::string::npos) {
    program = command.program;
  } else if (auto found = find_program(command.program)) {
    program = std::move(*found);
  } else {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }

  auto input = make_pipe();
  if (!input) {
    return std::unexpected(input.error());
  }
  auto output = make_pipe();
  if (!output) {
    return std::unexpected(output.error());
  }

  SpawnSettings settings;
  auto* actions = &settings.actions_;
  ::posix_spawn_file_actions_adddup2(actions, input->first.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions, output->second.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (command.working_dir) {
    ::posix_spawn_file_actions_addchdir_np(actions, command.working_dir->c_str());
  }
  sigset_t defaults;
  sigset_t mask;
  ::sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    ::sigaddset(&defaults, sig);
  }
  ::sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&settings.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&settings.attr_, &mask);
  ::posix_spawnattr_setpgroup(&settings.attr_, 0);
  ::posix_spawnattr_setflags(&settings.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                  POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (std::ranges::find(command.unset_env, name) == command.unset_env.end()) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), actions, &settings.attr_, argv.data(),
                                    envp.data());
  if (spawned != 0) {
    return std::unexpected(std::error_code(spawned, std::system_category()));
  }
  input->first.reset();
  output->second.reset();

  // Through the system call: glibc's declaration of the wrapper lacks C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const auto error = last_error();
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return std::unexpected(error);
  }
  auto impl = std::make_unique<PosixChild>(executor, pid, pidfd, input->second.release(),
                                           output->first.release());
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

}  // namespace support::process
