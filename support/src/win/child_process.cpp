/*
 * Starts a child program with its input and output on pipes and its error output discarded, then
 * waits for it, ends it and collects its exit code. Child::start finds the program, builds the
 * command line (through cmd.exe for batch files), opens the pipes and creates the process
 * suspended, so that it joins a job object before it runs. WindowsChild then holds the process and
 * the job, through which whatever the child started ends too. reap belongs after exited or
 * wait_exited, because it terminates the job.
 */
#include "support/child_process.hpp"

#include <windows.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/system/system_error.hpp>
#include <cwctype>
#include <string>

#include "../child_impl.hpp"
#include "support/environment.hpp"
#include "support/utf8.hpp"
#include "support/win/handle.hpp"
#include "support/win/system_text.hpp"

namespace support::process {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// Reads the calling thread's last error, so it must come before any other Windows call that could
// replace it. In a return statement it runs before the local handles are closed.
std::error_code last_error() {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::wstring wide(std::string_view text) {
  auto converted = utf8::to_utf16(text);
  if (!converted) {
    return {};
  }
  return {converted->begin(), converted->end()};
}

std::wstring wide_path(const std::filesystem::path& path) { return path.wstring(); }

// One pipe: our end overlapped (for Asio), the child's end plain and inheritable.
struct PipePair {
  win::UniqueHandle ours;
  win::UniqueHandle theirs;
};

// child_reads true makes the pipe outbound for us and opens the child's end for reading. The pipe
// is named because anonymous pipes cannot do overlapped I/O. Process id, counter and tick count
// keep names apart, and FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name exists
// already.
std::expected<PipePair, std::error_code> make_pipe(bool child_reads) {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\kelto-child-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(::GetTickCount64());
  const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
  win::UniqueHandle ours(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer,
      kPipeBuffer, 0, nullptr));
  if (!ours) {
    return std::unexpected(last_error());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opening the child's end connects the pipe's single instance at once, so no ConnectNamedPipe
  // call is needed.
  win::UniqueHandle theirs(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE,
                                         0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!theirs) {
    return std::unexpected(last_error());
  }
  return PipePair{std::move(ours), std::move(theirs)};
}

// Quoting that the C runtime's argument parser undoes exactly.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument needs quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// cmd.exe reads its command line with rules of its own: an argument passes through it unchanged
// only when it holds none of the characters it treats specially.
bool safe_for_cmd(const std::string& arg) {
  // Taken as unsigned: in a signed char the bytes of non-ASCII UTF-8 are negative and would count
  // as control characters.
  for (unsigned char c : arg) {
    if (c < 0x20 || std::string_view("\"%!^&|<>()").find(static_cast<char>(c)) !=
                        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_batch(const std::filesystem::path& program) {
  auto extension = program.extension().wstring();
  for (auto& c : extension) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return extension == L".cmd" || extension == L".bat";
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Copies this process's environment without the variables named in unset, in the form
// CreateProcessW takes: each entry ends with a null and one more null ends the block. With A=1 and
// B=2 set and b listed in unset, the result is A=1, null, null.
std::wstring environment_block(const std::vector<std::string>& unset) {
  std::vector<std::wstring> names;
  for (const auto& name : unset) {
    names.push_back(wide(name));
  }
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0';) {
    const std::wstring_view variable(entry);
    // Entries such as "=C:=C:\\folder" start with '='; their name runs to the second one.
    const auto equals = variable.find(L'=', 1);
    const auto name = variable.substr(0, equals);
    bool keep = true;
    for (const auto& unwanted : names) {
      keep = keep && !same_name(name, unwanted);
    }
    if (keep) {
      block.append(variable);
      block += L'\0';
    }
    entry += variable.size() + 1;
  }
  if (strings != nullptr) {
    ::FreeEnvironmentStringsW(strings);
  }
  // With no entry kept there is no null yet, and an empty block still has to end in two.
  if (block.empty()) {
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Accepts C:\tools, C:/tools and \\server\share. An empty entry, a dot or C:tools depends on the
// current folder, so find_program passes over it.
bool is_absolute_entry(std::string_view entry) {
  return (entry.size() >= 3 && entry[1] == ':' && (entry[2] == '\\' || entry[2] == '/')) ||
         entry.starts_with("\\\\");
}

}  // namespace

// Windows reports a closed pipe or connection as an error code; there is no signal to ignore.
void ignore_broken_pipe() {}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    if (auto text = win::system_message(static_cast<std::uint32_t>(error.value()))) {
      return *text;
    }
  }
  return error.message();
}

// Walks PATH in order and tries every suffix in one folder before the next, so an earlier folder
// wins over an earlier suffix. A name with a slash, backslash or colon is refused, as it could
// lead out of the folder it is joined to.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::string>& extensions) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto path = environment_variable("PATH");
  if (!path) {
    return std::nullopt;
  }
  std::vector<std::string> suffixes = extensions;
  if (suffixes.empty()) {
    suffixes.emplace_back();
  }
  std::string_view rest = *path;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view entry = rest.substr(0, semicolon);
    if (is_absolute_entry(entry)) {
      for (const auto& suffix : suffixes) {
        const std::string file = std::string(name) + suffix;
        std::filesystem::path candidate =
            std::filesystem::path(std::u8string(entry.begin(), entry.end())) /
            std::filesystem::path(std::u8string(file.begin(), file.end()));
        std::error_code ignored;
        if (std::filesystem::is_regular_file(candidate, ignored)) {
          return candidate;
        }
      }
    }
    if (semicolon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(semicolon + 1);
  }
}

namespace {

class WindowsChild final : public Child::Impl {
 public:
  WindowsChild(const boost::asio::any_io_executor& executor, HANDLE process, HANDLE job, DWORD pid,
               HANDLE in, HANDLE out)
      : Impl(boost::asio::writable_pipe(executor, in), boost::asio::readable_pipe(executor, out),
             pid),
        job_(job),
        process_(executor, process) {}

  // The wait on a process handle ignores per-operation cancellation; a cancellation that
  // reaches this coroutine cancels it by hand, so that time limits hold.
  boost::asio::awaitable<void> exited() override {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
      // Cancelling makes the pending async_wait finish with an error, which is thrown below as
      // system_error.
      slot.assign([this](boost::asio::cancellation_type) {
        boost::system::error_code ignored;
        process_.cancel(ignored);
      });
    }
    auto [error] = co_await process_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The handler captures this and must not stay in the slot once the wait is over.
    if (slot.is_connected()) {
      slot.clear();
    }
    if (error) {
      throw boost::system::system_error(error);
    }
  }

  void wait_exited() override { ::WaitForSingleObject(process_.native_handle(), INFINITE); }

  void end_group() override {
    ::TerminateJobObject(job_.get(), 1);
    // A process outside the job (assigning it failed) still ends.
    ::TerminateProcess(process_.native_handle(), 1);
  }

  // Call it once the child has exited: terminating the job would end a running child too. The
  // first call stores the status, and later ones return it without touching the job again.
  ExitStatus reap() override {
    if (!reaped) {
      // Whatever the child left running goes with it.
      ::TerminateJobObject(job_.get(), 1);
      DWORD code = 0;
      ::GetExitCodeProcess(process_.native_handle(), &code);
      reaped = ExitStatus{static_cast<std::uint32_t>(code), std::nullopt};
    }
    return *reaped;
  }

 private:
  win::UniqueHandle job_;
  boost::asio::windows::object_handle process_;
};

}  // namespace

std::expected<std::unique_ptr<Child>, std::error_code> Child::start(
    const boost::asio::any_io_executor& executor, const Command& command) {
  std::filesystem::path program;
  if (command.program.find_first_of("/\\") != std::string::npos) {
    program = std::filesystem::path(std::u8string(command.program.begin(), command.program.end()));
  } else {
    // Any dot counts as an extension: tool is looked up as tool.exe, tool.cmd exactly as written.
    // A bare name therefore finds a batch file only when it includes the extension.
    const bool has_extension = command.program.find('.') != std::string::npos;
    auto found = find_program(command.program, has_extension ? std::vector<std::string>{}
                                                             : std::vector<std::string>{".exe"});
    if (!found) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    program = std::move(*found);
  }

  std::wstring application = wide_path(program);
  std::wstring line;
  // A batch file runs through cmd.exe, which does not follow the quoting rules of append_quoted.
  // An argument it could read specially is refused with invalid_argument before anything is
  // created.
  if (is_batch(program)) {
    for (const auto& arg : command.args) {
      if (!safe_for_cmd(arg)) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
      }
    }
    wchar_t system[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      return std::unexpected(last_error());
    }
    const std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
    // /s strips the outer quotes and keeps the rest of the line as it stands.
    line = L"\"" + cmd + L"\" /d /s /c \"\"" + application + L"\"";
    for (const auto& arg : command.args) {
      line += L' ';
      if (arg.empty() || arg.find(' ') != std::string::npos || arg.find('\t') != std::string::npos) {
        line += L"\"" + wide(arg) + L"\"";
      } else {
        line += wide(arg);
      }
    }
    // Closes the outer quote opened after /c. For C:\t\run.cmd with the arguments a and b c, the
    // part after /c reads ""C:\t\run.cmd" a "b c"", and stripping the outer pair leaves each inner
    // quote matched.
    line += L'"';
    application = cmd;
  } else {
    append_quoted(line, wide_path(program));
    for (const auto& arg : command.args) {
      line += L' ';
      append_quoted(line, wide(arg));
    }
  }

  auto input = make_pipe(true);
  if (!input) {
    return std::unexpected(input.error());
  }
  auto output = make_pipe(false);
  if (!output) {
    return std::unexpected(output.error());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                              OPEN_EXISTING, 0, nullptr));
  if (!null_device) {
    return std::unexpected(last_error());
  }

  // Only these three handles reach the child.
  HANDLE inherited[] = {input->theirs.get(), output->theirs.get(), null_device.get()};
  // The first call only asks for the size and fails by design, so its result is not checked.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return std::unexpected(last_error());
  }
  // Declared after storage, so the list is deleted before its memory is freed. The list keeps a
  // pointer to inherited, which must also last until CreateProcessW has returned.
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attribute_guard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    return std::unexpected(last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->theirs.get();
  startup.StartupInfo.hStdOutput = output->theirs.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = attributes;

  win::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    return std::unexpected(last_error());
  }
  // Should the host itself die, closing its last handle to the job ends the children too.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring environment = environment_block(command.unset_env);
  std::wstring folder = command.working_dir ? wide_path(*command.working_dir) : std::wstring();
  PROCESS_INFORMATION info{};
  // Handle inheritance must be TRUE for the handle list to work. The command line goes in as a
  // writable buffer because CreateProcessW may change it.
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                            CREATE_SUSPENDED | CREATE_NO_WINDOW,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(),
                        &startup.StartupInfo, &info)) {
    return std::unexpected(last_error());
  }
  win::UniqueHandle thread(info.hThread);
  win::UniqueHandle process(info.hProcess);
  // In the job before it runs a single instruction, so nothing it starts can escape.
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    // Saved first, as the calls below can replace the last error. The process is still suspended
    // and outside the job, so it would linger if it were not ended here.
    const auto error = last_error();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(error);
  }
  ::ResumeThread(thread.get());
  // Our copies of the child's ends must go: while this process holds the write end of the output
  // pipe, a reader would not see the end of the output after the child exits.
  input->theirs.reset();
  output->theirs.reset();

  auto impl = std::make_unique<WindowsChild>(executor, process.release(), job.release(),
                                             info.dwProcessId, input->ours.release(),
                                             output->ours.release());
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

}  // namespace support::process
