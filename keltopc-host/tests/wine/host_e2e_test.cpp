// The whole desktop chain as a new user meets it: the Windows executable under Wine, on a
// virtual screen of 1920 x 1080, in network and process namespaces of its own with its own Wine
// server (Wine's sockets live in the Wine server's namespace), reached by a phone that this
// program plays with testing::PhoneSession.
//
// The phone's owner opens "Pair New Device..." from the tray icon's menu with the mouse and
// keyboard (xdotool), the phone reads the window's QR code from a screenshot (zbarimg), finds
// the host on the link with an independent mDNS browser (python-zeroconf) and pairs. Connected
// again, it watches the test window's pattern as H.264 (decoded by Debian's OpenH264), clicks
// and types into it, moves clipboard text both ways (xclip on the X side) and holds a key down
// while the user quits from the menu: the host must exit with 0, and the test window's keyboard
// hook must see the key come up, wherever the menu left the focus. A second host then pairs a
// second phone through a local relay, streams to it and quits in the same way. Last, a host
// starts with a notes vault whose folder's name has characters no ANSI code page holds, and the
// first phone sends it every read and change of the agent's data: each is answered, and the
// host is still there afterwards.
//
// The cases build on each other and run in order, in one program run inside the namespace; the
// outer case makes the namespace and runs them there. Run by test.sh after the Windows stage,
// which builds the executable and the test window (label "wine").
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "h264_pictures.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/input.hpp"
#include "sarvin_wire/relay.hpp"
#include "support/child_process.hpp"
#include "testing/built_path.hpp"
#include "testing/host_harness.hpp"
#include "testing/local_relay.hpp"
#include "testing/pairing_link.hpp"
#include "testing/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace in = sarvin_wire::input;
namespace control = sarvin_wire::control;
namespace test_h264 = keltopc_host::test_h264;
using namespace std::chrono_literals;
using sarvin_wire::ControlFrame;
using sarvin_wire::Frame;
using testing::PhoneKeys;
using testing::PhoneSession;

constexpr const char* kInsideVar = "KELTO_E2E_NETNS";
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;
// The picture the host sends of that screen by default.
constexpr int kVideoWidth = 1600;
constexpr int kVideoHeight = 900;
// The clipboard capability of a device's Hello.
constexpr std::uint32_t kClipboardCaps = 1U << 8;
// Deadlines, so that a broken chain fails instead of hanging; a healthy run meets each within a
// few seconds. Nothing asserts on how long anything took.
constexpr auto kWait = 30s;

// Single quotes for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::pair<int, std::string> capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "popen failed"};
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  const int rc = pclose(pipe);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Runs `command` with its output appended to `log`: Wine's daemons, which may outlive it, must
// not hold a pipe open.
int run_logged(const std::string& command, const fs::path& log) {
  const int rc = std::system((command + " </dev/null >>" + quoted(log.string()) + " 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `commands` in bash with the X helpers of scripts/lib/desktop.sh.
std::pair<int, std::string> on_desktop(const std::string& commands) {
  const fs::path helpers = testing::built_path(KELTO_DESKTOP_HELPERS);
  return capture("bash -c " + quoted(". " + quoted(helpers.string()) + " && " + commands));
}

// A program started for the test, its standard output (and error) kept line by line. Ending the
// object ends the program and whatever it started in its process group.
class Program {
 public:
  static std::unique_ptr<Program> start(testing::Runtime& runtime, std::vector<std::string> argv) {
    support::process::Command command;
    // Standard error joins standard output: the child process module gives a child none.
    command.program = "/bin/sh";
    command.args = {"-c", "exec \"$0\" \"$@\" 2>&1"};
    command.args.insert(command.args.end(), argv.begin(), argv.end());
    auto child = support::process::Child::start(runtime.executor(), command);
    if (!child) {
      ADD_FAILURE() << "cannot start " << argv.front() << ": " << child.error().message();
      return nullptr;
    }
    std::unique_ptr<Program> program(new Program(std::move(*child)));
    program->watch(runtime);
    return program;
  }

  ~Program() {
    if (!ended()) {
      ::kill(-static_cast<pid_t>(child_->id()), SIGKILL);
    }
    std::unique_lock lock(state_->mutex);
    // The waiter uses the child: it must be done. The reader owns what it uses, and a process
    // outside the group may still hold the pipe.
    state_->changed.wait(lock, [&] { return state_->status.has_value(); });
    state_->changed.wait_for(lock, 2s, [&] { return state_->eof; });
  }

  // The first line (from `from` on) that `match` accepts, waiting up to `limit` for it.
  std::optional<std::string> line_where(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds limit = kWait,
                                        std::size_t from = 0) {
    std::unique_lock lock(state_->mutex);
    std::optional<std::string> found;
    state_->changed.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < state_->lines.size(); ++i) {
        if (match(state_->lines[i])) {
          found = state_->lines[i];
          return true;
        }
      }
      return state_->eof;
    });
    if (!found) {
      for (std::size_t i = from; i < state_->lines.size(); ++i) {
        if (match(state_->lines[i])) {
          found = state_->lines[i];
        }
      }
    }
    return found;
  }
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds limit = kWait,
                                           std::size_t from = 0) {
    return line_where([&](const std::string& line) { return line.starts_with(prefix); }, limit,
                      from);
  }
  std::size_t line_count() {
    std::lock_guard lock(state_->mutex);
    return state_->lines.size();
  }
  std::string transcript() {
    std::lock_guard lock(state_->mutex);
    std::string all;
    for (const auto& line : state_->lines) {
      all += "    " + line + "\n";
    }
    return all;
  }

  // How the program ended, once it has within `limit`.
  std::optional<support::process::ExitStatus> exit_status(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return state_->status.has_value(); });
    return state_->status;
  }
  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->status.has_value();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool eof = false;
    std::optional<support::process::ExitStatus> status;
  };

  explicit Program(std::unique_ptr<support::process::Child> child)
      : child_(std::move(child)), state_(std::make_shared<State>()) {}

  void watch(testing::Runtime& runtime) {
    auto out = std::make_shared<asio::readable_pipe>(std::move(child_->stdout_pipe()));
    asio::co_spawn(
        runtime.executor(),
        [](std::shared_ptr<asio::readable_pipe> out,
           std::shared_ptr<State> state) -> asio::awaitable<void> {
          std::string pending;
          char buffer[4096];
          for (;;) {
            boost::system::error_code error;
            const std::size_t n = co_await out->async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
            pending.append(buffer, n);
            std::lock_guard lock(state->mutex);
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
              std::string line = pending.substr(0, end);
              if (!line.empty() && line.back() == '\r') {
                line.pop_back();
              }
              state->lines.push_back(std::move(line));
              pending.erase(0, end + 1);
            }
            if (error) {
              if (!pending.empty()) {
                state->lines.push_back(pending);
              }
              state->eof = true;
              state->changed.notify_all();
              co_return;
            }
            state->changed.notify_all();
          }
        }(out, state_),
        asio::detached);
    asio::co_spawn(
        runtime.executor(),
        [](support::process::Child& child, std::shared_ptr<State> state) -> asio::awaitable<void> {
          auto status = co_await child.wait();
          std::lock_guard lock(state->mutex);
          state->status = status;
          state->changed.notify_all();
        }(*child_, state_),
        asio::detached);
  }

  std::unique_ptr<support::process::Child> child_;
  std::shared_ptr<State> state_;
};

// What the cases share: the screen, the Wine prefix, the relay, the host and the phones.
struct World {
  testing::Runtime runtime;
  fs::path logs;
  std::unique_ptr<Program> xvfb;
  std::unique_ptr<testing::LocalRelay> relay;
  std::unique_ptr<Program> host;
  std::unique_ptr<Program> target;
  std::string setup_error;

  // The first phone, paired over the LAN, and where it found the host.
  std::optional<PhoneKeys> phone;
  std::optional<sarvin_wire::identity::PublicKey> host_public;
  std::optional<asio::ip::address> lan_address;
  std::uint16_t lan_port = 0;
  std::optional<PhoneSession> session;

  ~World() {
    session.reset();
    target.reset();
    host.reset();
    (void)std::system("wineserver -k </dev/null >/dev/null 2>&1");
    relay.reset();
    xvfb.reset();
    if (!logs.empty()) {
      std::error_code ignored;
      fs::remove_all(logs, ignored);
    }
  }
};

World* world = nullptr;

// The host's data folder in the prefix, created by its first start.
void forget_the_host(const fs::path& prefix) {
  std::error_code error;
  const fs::path users = prefix / "drive_c" / "users";
  if (!fs::exists(users, error)) {
    return;
  }
  for (const auto& user : fs::directory_iterator(users, error)) {
    fs::remove_all(user.path() / "AppData" / "Roaming" / "SarvinMac", error);
  }
}

std::string prepare_world(World& w) {
  char folder[] = "/tmp/keltopc-e2e.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    return "mkdtemp failed";
  }
  w.logs = folder;

  // -displayfd 1: the server writes its display number once it accepts clients.
  w.xvfb = Program::start(w.runtime, {"Xvfb", "-displayfd", "1", "-screen", "0",
                                      std::to_string(kScreenWidth) + "x" +
                                          std::to_string(kScreenHeight) + "x24",
                                      "-nolisten", "tcp"});
  if (!w.xvfb) {
    return "Xvfb did not start";
  }
  const auto number = w.xvfb->line_where([](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  });
  if (!number) {
    return "Xvfb did not start:\n" + w.xvfb->transcript();
  }
  ::setenv("DISPLAY", (":" + *number).c_str(), 1);

  const fs::path prefix = testing::built_path(KELTO_E2E_PREFIX);
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winedbg.exe=d", 1);
  // The prefix is kept from run to run once it is complete. The script starts this namespace's
  // own Wine server, so that the services it starts stay out of the host's process group.
  const fs::path log = w.logs / "prefix.log";
  if (run_logged(quoted(testing::built_path(KELTO_WINE_PREFIX_SCRIPT).string()), log) != 0) {
    return "the Wine prefix could not be made:\n" + contents(log);
  }
  // Wine's desktop first: the host must not be the program that starts it, which on a loaded
  // machine can happen too late for the host ever to make a window. A program holds it from the
  // check on: Wine closes a desktop a second after its last program has gone.
  const fs::path desktop_log = w.logs / "desktop.log";
  if (run_logged(
          "KELTO_DESKTOP_HOLD=" + quoted(testing::built_path(KELTO_DESKTOP_HOLD_EXE).string()) +
              " " + quoted(testing::built_path(KELTO_WINE_DESKTOP_SCRIPT).string()) + " " +
              quoted(testing::built_path(KELTO_DESKTOP_CHECK_EXE).string()),
          desktop_log) != 0) {
    return "Wine's desktop does not serve windows:\n" + contents(desktop_log);
  }
  forget_the_host(prefix);

  if (testing::LocalRelay::python_runs()) {
    w.relay = testing::LocalRelay::start(testing::built_path(KELTO_RELAY_SCRIPT));
  }
  if (!w.relay || !w.relay->running()) {
    return "the local relay did not start";
  }
  return {};
}

// A relay on a closed loopback port keeps the host off the built-in endpoints.
constexpr const char* kNoRelay = "ws://127.0.0.1:9/ws";

void start_host(World& w, const std::string& relay) {
  w.host = Program::start(w.runtime, {"wine", testing::built_path(KELTO_HOST_EXE).string(), "--relay", relay});
  ASSERT_TRUE(w.host);
  // The first start of a session also starts Wine's explorer, which draws the tray.
  auto [rc, out] = on_desktop(
      "poll 600 has_window '^KeltoPCHostAppWindow$' || fail 'no message window' || exit 1\n"
      "poll 300 has_window '^Wine System Tray$' || fail 'no tray icon'");
  ASSERT_EQ(rc, 0) << out << w.host->transcript();
}

void start_target(World& w) {
  w.target = Program::start(w.runtime, {"wine", testing::built_path(KELTO_TEST_WINDOW_EXE).string()});
  ASSERT_TRUE(w.target);
  if (!w.target->line_starting("ready ")) {
    const auto status = w.target->exit_status(0ms);
    FAIL() << "the test window did not come up ("
           << (status ? status->text() : std::string("still running")) << "):\n"
           << w.target->transcript();
  }
}

// Right-clicks the tray icon and types `keys` into its menu.
void choose_from_menu(const std::string& keys) {
  auto [rc, out] = on_desktop("MENU_BUTTON=3 choose_from_menu " + keys);
  ASSERT_EQ(rc, 0) << out;
}

// "Quit" (the last item) from the menu: the host exits with 0.
void quit_from_menu(World& w) {
  choose_from_menu("Up Return");
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto status = w.host->exit_status(kWait);
  ASSERT_TRUE(status) << "the host is still running " << kWait.count() << " s after Quit";
  EXPECT_EQ(status->code, 0U) << status->text();
  std::printf("  the host exited %lld ms after Quit\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
}

// "Pair New Device..." from the menu; the link that the window's code holds.
std::string open_pairing(World& w) {
  // The item below the status line.
  choose_from_menu("Down Down Return");
  if (::testing::Test::HasFatalFailure()) {
    return {};
  }
  const fs::path link = w.logs / "pairing.link";
  auto [rc, out] = on_desktop(
      "poll 300 has_window '^Pair New Device$' || fail 'no pairing window' || exit 1\n"
      "read_window_code \"$(window_named '^Pair New Device$')\" " +
      quoted(link.string()) + " || fail 'no QR code could be read from the pairing window'");
  EXPECT_EQ(rc, 0) << out;
  std::ifstream file(link);
  std::string text;
  std::getline(file, text);
  fs::remove(link);
  return text;
}

bool pairing_window_closes() {
  auto [rc, out] = on_desktop("gone() { ! has_window '^Pair New Device$'; }; poll 300 gone");
  return rc == 0;
}

// Where the independent browser finds the host's service.
struct Found {
  std::string name;
  asio::ip::address address;
  std::uint16_t port = 0;
};

std::optional<Found> browse(World& w) {
  auto browser = Program::start(w.runtime, {"/usr/bin/python3", testing::built_path(KELTO_MDNS_BROWSER).string(), "60"});
  if (!browser) {
    return std::nullopt;
  }
  const auto line = browser->line_where([](const std::string& line) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    return event.is_object() && event.value("event", "") == "resolved" &&
           event.value("type", "") == "_keltopc._tcp.local.";
  });
  if (!line) {
    ADD_FAILURE() << "the browser did not find the host\n" << browser->transcript();
    return std::nullopt;
  }
  const auto event = nlohmann::json::parse(*line);
  const auto& addresses = event["addresses"];
  if (!addresses.is_array() || addresses.empty()) {
    ADD_FAILURE() << "the host's service has no address: " << *line;
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto address = asio::ip::make_address(addresses[0].get<std::string>(), error);
  if (error) {
    ADD_FAILURE() << "not an address: " << *line;
    return std::nullopt;
  }
  return Found{event.value("name", ""), address, static_cast<std::uint16_t>(event.value("port", 0))};
}

// The device list as the host sends it.
nlohmann::json device_list(World& w, PhoneSession& session) {
  if (!session.send(Frame(ControlFrame(control::GetPeers{})))) {
    ADD_FAILURE() << "the session has ended";
    return nlohmann::json::array();
  }
  // Other control frames (a clipboard text, say) may come first.
  for (;;) {
    auto reply = w.runtime.run(session.next_control(kWait));
    if (!reply) {
      ADD_FAILURE() << "no device list";
      return nlohmann::json::array();
    }
    if (const auto* peers = std::get_if<control::Peers>(&*reply)) {
      return nlohmann::json::parse(peers->json, nullptr, false);
    }
  }
}

const nlohmann::json* entry_of(const nlohmann::json& list, const PhoneKeys& phone) {
  if (!list.is_array()) {
    return nullptr;
  }
  for (const auto& device : list) {
    if (device.value("fingerprint", "") == phone.id.fingerprint()) {
      return &device;
    }
  }
  return nullptr;
}

// Starts video on `session` and decodes it until a picture shows the test window's pattern.
void expect_the_pattern(World& w, PhoneSession& session) {
  ASSERT_TRUE(session.send(Frame(ControlFrame(control::StartVideo{}))));
  test_h264::Decoder decoder;
  ASSERT_TRUE(decoder.ready());
  std::map<std::uint32_t, std::vector<sarvin_wire::VideoChunk>> parts;
  std::optional<test_h264::Picture> last;
  std::vector<std::string> faults{"no picture"};
  int pictures = 0;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!faults.empty() && std::chrono::steady_clock::now() < until) {
    // Each wait lasts until the case's deadline: on a busy machine the host under Wine can take
    // seconds to send its first picture.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    auto received = w.runtime.run(session.recv(std::max(left, 1ms)));
    if (!received) {
      continue;
    }
    ASSERT_TRUE(*received) << "the stream ended after " << pictures << " pictures";
    const auto* chunk = std::get_if<sarvin_wire::VideoChunk>(&**received);
    if (chunk == nullptr) {
      continue;
    }
    EXPECT_EQ(chunk->width, kVideoWidth);
    EXPECT_EQ(chunk->height, kVideoHeight);
    auto& frame = parts[chunk->frame_id];
    frame.push_back(*chunk);
    if (frame.size() < chunk->count) {
      continue;
    }
    std::ranges::sort(frame, {}, &sarvin_wire::VideoChunk::index);
    support::Bytes unit;
    for (const auto& part : frame) {
      unit.insert(unit.end(), part.data.begin(), part.data.end());
    }
    parts.erase(chunk->frame_id);
    auto decoded = decoder.decode(unit);
    EXPECT_EQ(decoded.state, dsErrorFree) << "picture " << pictures;
    if (!decoded.picture) {
      continue;
    }
    ++pictures;
    ASSERT_EQ(decoded.picture->width, kVideoWidth);
    ASSERT_EQ(decoded.picture->height, kVideoHeight);
    faults = test_h264::pattern_mismatches(*decoded.picture);
  }
  for (const auto& fault : faults) {
    ADD_FAILURE() << fault;
  }
  ASSERT_TRUE(session.send(Frame(ControlFrame(control::StopVideo{}))));
}

// ---- the agent's data ------------------------------------------------------------------------

// The host's data folder in the prefix, which its first start made.
std::optional<fs::path> data_folder(const fs::path& prefix) {
  std::error_code error;
  for (const auto& user : fs::directory_iterator(prefix / "drive_c" / "users", error)) {
    fs::path folder = user.path() / "AppData" / "Roaming" / "SarvinMac";
    if (fs::is_directory(folder, error)) {
      return folder;
    }
  }
  return std::nullopt;
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The control frames that the host sent on `session` in answer to `request`: those before the
// pong of a ping sent right after it, as the host answers a session's frames in turn. None when
// the pong did not come.
std::optional<std::vector<ControlFrame>> answers_to(World& w, PhoneSession& session,
                                                    ControlFrame request) {
  static std::uint32_t pings = 100;
  const std::uint32_t ping = ++pings;
  if (!session.send(Frame(std::move(request))) ||
      !session.send(Frame(ControlFrame(control::Ping{ping})))) {
    return std::nullopt;
  }
  std::vector<ControlFrame> frames;
  const auto until = std::chrono::steady_clock::now() + kWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return std::nullopt;
    }
    auto frame = w.runtime.run(session.next_control(left));
    if (!frame) {
      return std::nullopt;
    }
    if (const auto* pong = std::get_if<control::Pong>(&*frame); pong && pong->value == ping) {
      return frames;
    }
    frames.push_back(std::move(*frame));
  }
}

// The JSON of every frame of kind `Kind` among `frames`.
template <typename Kind>
std::vector<nlohmann::json> documents(const std::vector<ControlFrame>& frames) {
  std::vector<nlohmann::json> out;
  for (const auto& frame : frames) {
    if (const auto* kind = std::get_if<Kind>(&frame)) {
      out.push_back(nlohmann::json::parse(kind->json, nullptr, false));
    }
  }
  return out;
}

// The object of `list` whose member `key` is `value`, or null.
const nlohmann::json* member_with(const nlohmann::json& list, const char* key,
                                  const std::string& value) {
  if (!list.is_array()) {
    return nullptr;
  }
  for (const auto& item : list) {
    if (item.is_object() && item.value(key, "") == value) {
      return &item;
    }
  }
  return nullptr;
}

std::string shown(const std::vector<ControlFrame>& frames) {
  std::string all;
  for (const auto& frame : frames) {
    all += "    opcode " + std::to_string(static_cast<int>(frame.opcode()));
    std::visit(
        [&](const auto& kind) {
          if constexpr (requires { kind.json; }) {
            all += ": " + kind.json;
          }
        },
        static_cast<const control::Kinds&>(frame));
    all += "\n";
  }
  return all;
}

// ---- the outer case -------------------------------------------------------------------------

// Shell commands that give the namespace a /tmp of its own and bind back into it the folders of
// the old /tmp that hold `needed` (a checkout or build folder there would be hidden otherwise).
// The old /tmp stays reachable through a descriptor opened before the new one covers it; mount
// must not resolve that descriptor's path, which names the new /tmp by then.
std::string private_tmp(const std::vector<fs::path>& needed) {
  std::set<std::string> tops;
  for (const auto& path : needed) {
    const auto relative = path.lexically_normal().lexically_relative("/tmp");
    if (!relative.empty() && *relative.begin() != ".." && *relative.begin() != ".") {
      tops.insert(relative.begin()->string());
    }
  }
  std::string commands = "exec 3</tmp && mount -t tmpfs -o mode=1777 tmpfs /tmp";
  for (const auto& top : tops) {
    commands += " && mkdir " + quoted("/tmp/" + top) + " && mount --no-canonicalize --rbind " +
                quoted("/proc/self/fd/3/" + top) + " " + quoted("/tmp/" + top);
  }
  return commands + " && exec 3<&-";
}

// Root makes the namespace directly; anyone else makes it inside a user namespace of their own,
// where they count as root.
TEST(HostEndToEnd, RunsInsideAPrivateNetworkNamespace) {
  for (const fs::path& built :
       {testing::built_path(KELTO_HOST_EXE), testing::built_path(KELTO_TEST_WINDOW_EXE),
        testing::built_path(KELTO_DESKTOP_CHECK_EXE),
        testing::built_path(KELTO_DESKTOP_HOLD_EXE)}) {
    if (!fs::exists(built)) {
      GTEST_SKIP() << "the Windows stage has not built " << built;
    }
  }
  for (const char* tool : {"unshare", "setpriv", "ip", "wine", "wineserver", "Xvfb", "xdotool",
                           "xwd", "xwdtopnm", "zbarimg", "xclip"}) {
    if (capture(std::string("command -v ") + tool).first != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  if (capture("/usr/bin/python3 -c 'import zeroconf, websockets'").first != 0) {
    GTEST_SKIP() << "python3-zeroconf or python3-websockets is not installed";
  }
  // A process namespace too, whose first process is the shell below: when it ends, for whatever
  // reason, the kernel ends every process left in it (the Wine server and its services, the X
  // server, the relay), and none of them can hold the prefix when the next run starts. The shell
  // also reaps whatever is orphaned in there. Should this program be killed, unshare is killed
  // with it, and the shell with unshare. And a /tmp of its own: the X server's lock file there
  // names a process of this namespace, which X servers outside cannot see (and the other way
  // round), so they would each take the other's display number for a free one.
  const std::string unshare =
      std::string(geteuid() == 0 ? "unshare" : "unshare --user --map-root-user") +
      " --net --pid --fork --kill-child --mount-proc";
  if (capture(unshare + " mount -t tmpfs tmpfs /tmp").first != 0) {
    GTEST_SKIP() << "cannot create network, process and mount namespaces (" << unshare
                 << " failed)";
  }

  const auto self = fs::read_symlink("/proc/self/exe");
  const std::string inside =
      private_tmp({self, testing::built_path(KELTO_HOST_EXE), testing::built_path(KELTO_E2E_PREFIX),
                   testing::built_path(KELTO_DESKTOP_HELPERS),
                   testing::built_path(KELTO_WINE_PREFIX_SCRIPT),
                   testing::built_path(KELTO_WINE_DESKTOP_SCRIPT),
                   testing::built_path(KELTO_DESKTOP_CHECK_EXE),
                   testing::built_path(KELTO_DESKTOP_HOLD_EXE),
                   testing::built_path(KELTO_RELAY_SCRIPT),
                   testing::built_path(KELTO_MDNS_BROWSER)}) +
      " && "
      "ip link set lo up && ip link set lo multicast on && "
      "ip route add 224.0.0.0/4 dev lo && "
      "env TMPDIR=/tmp " +
      std::string(kInsideVar) + "=1 " + quoted(self.string()) +
      " --gtest_filter='HostInNamespace.*'; exit $?";
  FILE* pipe = popen(
      ("exec setpriv --pdeathsig KILL " + unshare + " sh -c " + quoted(inside) + " 2>&1").c_str(),
      "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
    std::fputs(buffer, stdout);  // the inner cases, as they run
    std::fflush(stdout);
  }
  const int rc = pclose(pipe);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "the inner cases failed";
  EXPECT_NE(out.find("[==========] 7 tests from 1 test suite ran."), std::string::npos)
      << "not every inner case ran";
  EXPECT_EQ(out.find("runs only inside the network namespace"), std::string::npos)
      << "the inner cases did not see their namespace";
}

// ---- the inner cases, in order --------------------------------------------------------------

class HostInNamespace : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv(kInsideVar) == nullptr) {
      return;
    }
    world = new World();
    world->setup_error = prepare_world(*world);
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (world == nullptr) {
      GTEST_SKIP() << "runs only inside the network namespace that "
                      "HostEndToEnd.RunsInsideAPrivateNetworkNamespace creates";
    }
    ASSERT_EQ(world->setup_error, "");
  }
  void TearDown() override {
    if (HasFailure() && world->host) {
      std::printf("  the host's output:\n%s", world->host->transcript().c_str());
      if (world->target) {
        std::printf("  the test window's output:\n%s", world->target->transcript().c_str());
      }
    }
  }

  World& w() { return *world; }

  // The phone's session, connected anew over the LAN where the browser found the host.
  void reconnect() {
    ASSERT_TRUE(w().phone && w().lan_address) << "the phone did not pair";
    w().session.reset();
    auto session = w().runtime.run(
        PhoneSession::connect(*w().lan_address, w().lan_port, *w().phone, *w().host_public));
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_TRUE(w().runtime.run(session->greet("Test phone", kClipboardCaps, 6)));
    w().session.emplace(std::move(*session));
  }
};

TEST_F(HostInNamespace, PairsOverTheLanFromTheCodeInThePairingWindow) {
  start_host(w(), kNoRelay);
  if (HasFatalFailure()) {
    return;
  }
  const std::string link = open_pairing(w());
  auto offer = testing::PairingOffer::read(link);
  ASSERT_TRUE(offer) << offer.error();

  const auto found = browse(w());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, offer->host_name() + "._keltopc._tcp.local.");
  const PhoneKeys& phone = w().phone.emplace(PhoneKeys::generate());
  auto session = w().runtime.run(PhoneSession::connect(
      found->address, found->port, phone, offer->host_public_key(), offer->pairing_prologue().span()));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(w().runtime.run(session->greet("Test phone", kClipboardCaps, 6)));
  w().host_public = offer->host_public_key();
  w().lan_address = found->address;
  w().lan_port = found->port;

  EXPECT_TRUE(pairing_window_closes()) << "the pairing window stayed open";
  const auto list = device_list(w(), *session);
  const auto* entry = entry_of(list, phone);
  ASSERT_NE(entry, nullptr) << list.dump();
  EXPECT_EQ(entry->value("role", ""), "owner");
  EXPECT_EQ(entry->value("name", ""), "Test phone");
  EXPECT_EQ(list.size(), 1U) << list.dump();
  w().session.emplace(std::move(*session));
}

TEST_F(HostInNamespace, ConnectedAgainItWatchesTheTestWindowAt1600x900) {
  start_target(w());
  if (HasFatalFailure()) {
    return;
  }
  reconnect();
  if (HasFatalFailure()) {
    return;
  }
  expect_the_pattern(w(), *w().session);
}

TEST_F(HostInNamespace, ClicksAndTextReachTheTestWindowAtTheMappedPixel) {
  ASSERT_TRUE(w().session && w().target);
  const std::size_t from = w().target->line_count();
  // Three quarters across, a third down: on 1920 x 1080, 49151 / 65535 of the width is
  // 1439.99, which is pixel 1439, and 21845 / 65535 is exactly a third of the height.
  constexpr std::uint16_t kX = 49151;
  constexpr std::uint16_t kY = 21845;
  static_assert(kScreenWidth == 1920 && kScreenHeight == 1080);
  ASSERT_TRUE(w().session->send(Frame(sarvin_wire::InputFrame(in::PointerAt{kX, kY}))));
  ASSERT_TRUE(w().session->send(Frame(sarvin_wire::InputFrame(in::Click{}))));
  ASSERT_TRUE(w().session->send(Frame(sarvin_wire::InputFrame(in::Text{"Hi!"}))));
  const std::string at = " 1439 360";
  EXPECT_TRUE(w().target->line_starting("down left" + at, kWait, from)) << w().target->transcript();
  EXPECT_TRUE(w().target->line_starting("up left" + at, kWait, from)) << w().target->transcript();
  for (const char* typed : {"char U+0048", "char U+0069", "char U+0021"}) {
    EXPECT_TRUE(w().target->line_starting(typed, kWait, from)) << w().target->transcript();
  }
}

TEST_F(HostInNamespace, ClipboardTextCrossesBothWays) {
  ASSERT_TRUE(w().session);
  const std::string to_desktop = "from the phone \xE2\x9C\x93";
  ASSERT_TRUE(w().session->send(Frame(ControlFrame(control::ClipboardData{
      sarvin_wire::ClipboardKind::Text, 1, support::Bytes(to_desktop.begin(), to_desktop.end())}))));
  auto [rc, out] = on_desktop(
      "pasted() { [ \"$(xclip -o -selection clipboard 2>/dev/null)\" = " + quoted(to_desktop) +
      " ]; }; poll 300 pasted || fail \"the X clipboard holds: $(xclip -o -selection clipboard)\"");
  EXPECT_EQ(rc, 0) << out;

  // xclip serves the X selection until the test ends it.
  const std::string to_phone = "from the desktop \xC3\xA9";
  auto xclip = Program::start(
      w().runtime,
      {"/bin/sh", "-c", "printf %s \"$0\" | xclip -quiet -selection clipboard -i", to_phone});
  ASSERT_TRUE(xclip);
  std::optional<std::string> got;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (got != to_phone && std::chrono::steady_clock::now() < until) {
    auto frame = w().runtime.run(w().session->next_control(5s));
    if (frame && std::holds_alternative<control::ClipboardData>(*frame)) {
      const auto& data = std::get<control::ClipboardData>(*frame).data;
      got = std::string(data.begin(), data.end());
    }
  }
  EXPECT_EQ(got, to_phone);
  xclip.reset();

  // A copy longer than a phone takes arrives as its first 60,000 bytes.
  std::string long_copy(70000, '\0');
  for (std::size_t i = 0; i < long_copy.size(); ++i) {
    long_copy[i] = static_cast<char>('a' + i % 26);
  }
  const std::string_view long_cut = std::string_view(long_copy).substr(0, 60000);
  auto long_xclip = Program::start(
      w().runtime,
      {"/bin/sh", "-c", "printf %s \"$0\" | xclip -quiet -selection clipboard -i", long_copy});
  ASSERT_TRUE(long_xclip);
  got.reset();
  const auto long_until = std::chrono::steady_clock::now() + kWait;
  while (got != long_cut && std::chrono::steady_clock::now() < long_until) {
    auto frame = w().runtime.run(w().session->next_control(5s));
    if (frame && std::holds_alternative<control::ClipboardData>(*frame)) {
      const auto& data = std::get<control::ClipboardData>(*frame).data;
      got = std::string(data.begin(), data.end());
    }
  }
  ASSERT_TRUE(got) << "no clipboard text reached the phone";
  EXPECT_EQ(got->size(), 60000U);
  EXPECT_TRUE(*got == long_cut) << "the phone got another text, starting " << got->substr(0, 40);
}

TEST_F(HostInNamespace, AKeyHeldWhenQuitFromTheMenuIsReleasedAndTheHostExitsWithZero) {
  ASSERT_TRUE(w().session && w().target && w().host);
  const std::size_t from = w().target->line_count();
  ASSERT_TRUE(w().session->send(Frame(sarvin_wire::InputFrame(in::HidKeyDown{0x04, 0}))));  // A
  ASSERT_TRUE(w().target->line_starting("key down 65 ", kWait, from)) << w().target->transcript();

  // "Quit" is the last item.
  quit_from_menu(w());
  if (HasFatalFailure()) {
    return;
  }
  // The host brings its own window to the front to show the menu, as a tray menu must, so the
  // release it injects while quitting goes to the window that has the focus then: the test
  // window's keyboard hook sees it wherever it goes.
  EXPECT_TRUE(w().target->line_starting("any key up 65 1", kWait, from))
      << w().target->transcript();
  w().session.reset();
  w().target.reset();
}

TEST_F(HostInNamespace, ASecondPhonePairsAndWatchesThroughTheLocalRelay) {
  ASSERT_TRUE(w().phone) << "the first phone did not pair";
  // Whatever the case before left running.
  w().session.reset();
  w().target.reset();
  w().host.reset();
  auto [rc, out] = on_desktop("gone() { ! has_window '^KeltoPCHostAppWindow$'; }; poll 300 gone");
  ASSERT_EQ(rc, 0) << "the first host's window is still there";
  start_host(w(), w().relay->ws_url());
  if (HasFatalFailure()) {
    return;
  }
  const std::string link = open_pairing(w());
  auto offer = testing::PairingOffer::read(link);
  ASSERT_TRUE(offer) << offer.error();
  const PhoneKeys phone = PhoneKeys::generate();
  const auto through_relay = [&](support::ByteView prologue) -> std::optional<PhoneSession> {
    auto halves = w().runtime.run(
        sarvin_wire::relay::connect(w().relay->ws_url(), offer->rendezvous_token()));
    if (!halves) {
      ADD_FAILURE() << "relay connect: " << halves.error().message();
      return std::nullopt;
    }
    auto session = w().runtime.run(
        PhoneSession::over(std::move(*halves), phone, offer->host_public_key(), prologue));
    if (!session) {
      ADD_FAILURE() << "handshake through the relay: " << session.error().message();
      return std::nullopt;
    }
    if (!w().runtime.run(session->greet("Relay phone", kClipboardCaps, 6))) {
      ADD_FAILURE() << "no greeting through the relay";
      return std::nullopt;
    }
    return std::move(*session);
  };
  auto pairing = through_relay(offer->pairing_prologue().span());
  ASSERT_TRUE(pairing);
  EXPECT_TRUE(pairing_window_closes()) << "the pairing window stayed open";
  const auto list = device_list(w(), *pairing);
  const auto* entry = entry_of(list, phone);
  ASSERT_NE(entry, nullptr) << list.dump();
  EXPECT_EQ(entry->value("role", ""), "member");
  const auto* owner = entry_of(list, *w().phone);
  ASSERT_NE(owner, nullptr) << list.dump();
  EXPECT_EQ(owner->value("role", ""), "owner");
  pairing.reset();

  // Back through its own room once the pairing session is over.
  start_target(w());
  if (HasFatalFailure()) {
    return;
  }
  // The relay holds the phone in the room until the device's responder joins it.
  auto session = through_relay({});
  ASSERT_TRUE(session);
  expect_the_pattern(w(), *session);
  session.reset();

  quit_from_menu(w());
}

// A user with a notes vault, whose folder's name the ANSI code page cannot hold, starts the host
// (the schedule runner then asks the system for the UTC offset at once, to seed the briefings)
// and the owner's phone sends every read and change of the agent's data.
TEST_F(HostInNamespace, WithANotesVaultEveryAgentRequestIsAnsweredAndTheHostStaysUp) {
  ASSERT_TRUE(w().phone && w().host_public) << "the first phone did not pair";
  w().session.reset();
  w().target.reset();
  w().host.reset();
  auto [rc, out] = on_desktop("gone() { ! has_window '^KeltoPCHostAppWindow$'; }; poll 300 gone");
  ASSERT_EQ(rc, 0) << "the last host's window is still there";

  const fs::path prefix = testing::built_path(KELTO_E2E_PREFIX);
  const auto data = data_folder(prefix);
  ASSERT_TRUE(data) << "no data folder in " << prefix;
  const std::string vault_name =
      "Notizb\xC3\xBC"
      "cher \xE2\x9C\x93 \xE6\x97\xA5\xE8\xA8\x98";
  const fs::path vault = prefix / "drive_c" / vault_name;
  fs::remove_all(vault);
  put(*data / "vault.json", nlohmann::json{{"root", "C:\\" + vault_name}}.dump());
  put(vault / "briefings" / "2026-03-29-morning.md", "Guten Morgen \xE2\x98\x80");
  put(*data / "tasks" / "t1.json",
      R"({"id":"t1","prompt":"Rechnungen sortieren","status":"done"})");
  put(*data / "workspaces.json", R"({"workspaces":[{"slug":"garten"}]})");

  start_host(w(), kNoRelay);
  if (HasFatalFailure()) {
    return;
  }
  // The port may differ from the last start's.
  const auto found = browse(w());
  ASSERT_TRUE(found) << w().host->transcript();
  auto session = w().runtime.run(
      PhoneSession::connect(found->address, found->port, *w().phone, *w().host_public));
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(w().runtime.run(session->greet("Test phone", kClipboardCaps, 6)));
  w().session.emplace(std::move(*session));
  PhoneSession& phone = *w().session;

  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  constexpr std::uint64_t kOnceAt = 4102444800;  // 2100-01-01
  using Frames = std::vector<ControlFrame>;
  const auto entry = [](const nlohmann::json& list, const char* id) {
    return member_with(list, "id", id);
  };
  const auto any_of = [](const std::vector<nlohmann::json>& lists, auto&& test) {
    return std::any_of(lists.begin(), lists.end(), test);
  };
  const auto schedules = [&](auto&& test) {
    return [&, test](const Frames& frames) {
      return any_of(documents<control::Schedules>(frames), test);
    };
  };
  const auto memory = [&](auto&& test) {
    return [&, test](const Frames& frames) {
      return any_of(documents<control::Memory>(frames), test);
    };
  };
  const auto followups = [&](auto&& test) {
    return [&, test](const Frames& frames) {
      return any_of(documents<control::Followups>(frames), test);
    };
  };
  const auto policy_paused = [&](bool paused) {
    return [&, paused](const Frames& frames) {
      return any_of(documents<control::Policy>(frames), [&](const nlohmann::json& policy) {
        return policy.is_object() && policy.contains("settings") &&
               policy["settings"].value("paused", !paused) == paused;
      });
    };
  };
  const std::string cafe = "Caf\xC3\xA9 M\xC3\xBCller \xE2\x98\x95";
  const std::string milk = "Milch kaufen \xE2\x9C\x93";
  std::string followup_id;

  struct Step {
    const char* name;
    std::function<ControlFrame()> request;
    std::function<bool(const Frames&)> answered;
  };
  const Step steps[] = {
      {"schedules, with the seeded briefings", [] { return control::GetSchedules{}; },
       schedules([&](const nlohmann::json& list) {
         return entry(list, "briefing-morning") && entry(list, "briefing-evening");
       })},
      {"remember",
       [&] {
         return control::Remember{"Lieblingscaf\xC3\xA9", cafe};
       },
       memory([&](const nlohmann::json& list) {
         const auto* fact = member_with(list, "key", "Lieblingscaf\xC3\xA9");
         return fact && fact->value("value", "") == cafe;
       })},
      {"memory", [] { return control::GetMemory{}; }, memory([&](const nlohmann::json& list) {
         return member_with(list, "key", "Lieblingscaf\xC3\xA9") != nullptr;
       })},
      {"forget", [] { return control::Forget{"Lieblingscaf\xC3\xA9"}; },
       memory([&](const nlohmann::json& list) {
         return list.is_array() && !member_with(list, "key", "Lieblingscaf\xC3\xA9");
       })},
      {"history", [] { return control::GetHistory{}; },
       [&](const Frames& frames) {
         return any_of(documents<control::History>(frames), [](const nlohmann::json& list) {
           return list.dump().find("Rechnungen sortieren") != std::string::npos;
         });
       }},
      {"upsert a daily schedule",
       [] {
         return control::UpsertSchedule{
             R"({"id":"e2e-daily","prompt":"Pflanzen gie\u00dfen","enabled":true,)"
             R"("cadence":{"kind":"daily","hour":7,"minute":30},"next_run_unix":0})"};
       },
       schedules([&](const nlohmann::json& list) {
         const auto* daily = entry(list, "e2e-daily");
         return daily && daily->value("next_run_unix", std::uint64_t{0}) > now;
       })},
      {"upsert a once schedule",
       [] {
         return control::UpsertSchedule{
             R"({"id":"e2e-once","prompt":"Zahnarzt","enabled":true,)"
             R"("cadence":{"kind":"once","at_unix":4102444800},"next_run_unix":0})"};
       },
       schedules([&](const nlohmann::json& list) {
         const auto* once = entry(list, "e2e-once");
         return once && once->value("next_run_unix", std::uint64_t{0}) == kOnceAt &&
                entry(list, "e2e-daily");
       })},
      {"disable a schedule",
       [] { return control::UpsertSchedule{R"({"id":"e2e-daily","enabled":false})"}; },
       schedules([&](const nlohmann::json& list) {
         const auto* daily = entry(list, "e2e-daily");
         return daily && !daily->value("enabled", true) &&
                daily->value("prompt", "") ==
                    "Pflanzen gie\xC3\x9F"
                    "en";
       })},
      {"re-enable it",
       [] { return control::UpsertSchedule{R"({"id":"e2e-daily","enabled":true})"}; },
       schedules([&](const nlohmann::json& list) {
         const auto* daily = entry(list, "e2e-daily");
         return daily && daily->value("enabled", false);
       })},
      {"remove a schedule", [] { return control::RemoveSchedule{"e2e-once"}; },
       schedules([&](const nlohmann::json& list) {
         return entry(list, "e2e-daily") && !entry(list, "e2e-once");
       })},
      {"policy", [] { return control::GetPolicy{}; }, policy_paused(false)},
      {"update the policy", [] { return control::UpdatePolicy{R"({"op":"pause"})"}; },
       policy_paused(true)},
      {"workspaces", [] { return control::GetWorkspaces{}; },
       [&](const Frames& frames) {
         return any_of(documents<control::Workspaces>(frames), [](const nlohmann::json& list) {
           return list == nlohmann::json::parse(R"({"workspaces":[{"slug":"garten"}]})");
         });
       }},
      {"briefings", [] { return control::GetBriefings{}; },
       [&](const Frames& frames) {
         return any_of(documents<control::Briefings>(frames), [](const nlohmann::json& list) {
           const auto* morning = member_with(list, "date", "2026-03-29");
           return morning && morning->value("body", "") == "Guten Morgen \xE2\x98\x80";
         });
       }},
      {"snapshot", [] { return control::GetSnapshot{}; },
       [&](const Frames& frames) {
         return any_of(documents<control::Snapshot>(frames),
                       [](const nlohmann::json& snapshot) { return snapshot.is_object(); });
       }},
      {"upsert a follow-up",
       [&] {
         return control::UpsertFollowup{"", milk, false};
       },
       followups([&](const nlohmann::json& list) {
         const auto* item = member_with(list, "text", milk);
         if (item == nullptr || item->value("id", "").empty()) {
           return false;
         }
         followup_id = item->value("id", "");
         return true;
       })},
      {"follow-ups", [] { return control::GetFollowups{}; },
       followups([&](const nlohmann::json& list) {
         return member_with(list, "id", followup_id) != nullptr;
       })},
      {"remove the follow-up", [&] { return control::RemoveFollowup{followup_id}; },
       followups([&](const nlohmann::json& list) {
         return list.is_array() && !member_with(list, "text", milk);
       })},
      {"providers", [] { return control::GetProviders{}; },
       [&](const Frames& frames) {
         return std::any_of(frames.begin(), frames.end(), [](const ControlFrame& frame) {
           const auto* providers = std::get_if<control::Providers>(&frame);
           return providers && member_with(nlohmann::json::parse(providers->json, nullptr, false),
                                           "id", "claude") != nullptr;
         });
       }},
      {"set the provider",
       [] {
         return control::SetProvider{"grok", "grok-4"};
       },
       [&](const Frames& frames) {
         return std::any_of(frames.begin(), frames.end(), [](const ControlFrame& frame) {
           const auto* providers = std::get_if<control::Providers>(&frame);
           return providers && providers->active == "grok";
         });
       }},
  };
  for (const auto& step : steps) {
    const auto frames = answers_to(w(), phone, step.request());
    ASSERT_TRUE(frames) << step.name << ": no answer; the host "
                        << (w().host->ended() ? "has ended" : "is still running");
    EXPECT_TRUE(step.answered(*frames)) << step.name << ":\n" << shown(*frames);
  }
  // The follow-up went into the vault's folder and out again.
  EXPECT_TRUE(fs::exists(vault / "followups.md"));
  EXPECT_EQ(contents(vault / "followups.md").find("Milch kaufen"), std::string::npos);

  EXPECT_FALSE(w().host->ended());
  ASSERT_TRUE(answers_to(w(), phone, control::Ping{1})) << "no pong after the agent's requests";
  w().session.reset();
  quit_from_menu(w());
}

}  // namespace
