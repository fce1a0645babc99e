// In-memory stand-ins for every platform interface of the host core, for tests. Each fake
// records what it was asked, in order, and can be told to fail its next calls with a chosen
// error. The secret store's protect is reversible and visibly not the identity. All fakes are
// safe for concurrent calls; the recorded lists are returned as copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keltopc_host_core/platform.hpp"
#include "testing/failure_script.hpp"
#include "support/broadcast.hpp"
#include "testing/hold.hpp"

namespace keltopc_host_core::platform {
// Lets test failures show the kind and the message.
void PrintTo(const HostError& error, std::ostream* out);
}  // namespace keltopc_host_core::platform

namespace testing {

namespace platform = keltopc_host_core::platform;
using keltopc_host_core::HostError;

using FailureScript = BasicFailureScript<HostError>;

// --- Screen --------------------------------------------------------------------------------

// What a test sees of one stream that FakeScreenSource started. Shared between the stream
// handle the host holds and the test.
class FakeStreamState {
 public:
  [[nodiscard]] platform::StreamRequest request() const;  // the latest, after updates
  [[nodiscard]] std::vector<platform::StreamRequest> updates() const;
  [[nodiscard]] std::size_t keyframe_requests() const;
  // True once the host dropped its handle.
  [[nodiscard]] bool stopped() const;
  // Calls the stream's sink as the capture thread would; false once the stream has stopped.
  bool emit(platform::ScreenEvent event);
  void fail_updates(const HostError& error, std::size_t times = 1);

 private:
  friend class FakeScreenSource;
  friend class FakeVideoStream;

  mutable std::mutex mutex_;
  platform::StreamRequest request_;
  std::vector<platform::StreamRequest> updates_;
  std::size_t keyframe_requests_ = 0;
  bool stopped_ = false;
  platform::ScreenSink sink_;
  platform::DisplayGeom geometry_;
  std::string encoder_;
  FailureScript update_failures_;
};

class FakeScreenSource final : public platform::ScreenSource {
 public:
  // Starts with one primary display of 1920 x 1080 at the origin.
  FakeScreenSource();

  void set_displays(std::vector<platform::DisplayInfo> displays);
  void set_encoder(std::string name);
  void fail_displays(const HostError& error, std::size_t times = 1);
  void fail_start(const HostError& error, std::size_t times = 1);

  // Every start request, in order, failed ones included.
  [[nodiscard]] std::vector<platform::StreamRequest> start_requests() const;
  // The streams started, oldest first, and the latest one (nullptr when none was).
  [[nodiscard]] std::vector<std::shared_ptr<FakeStreamState>> streams() const;
  [[nodiscard]] std::shared_ptr<FakeStreamState> latest_stream() const;

  // Holds the destruction of the streams started from now on while held, as a capture that
  // takes its time to join its thread.
  Hold disposal;

  platform::Result<std::vector<platform::DisplayInfo>> displays() override;
  platform::Result<std::unique_ptr<platform::VideoStream>> start(
      const platform::StreamRequest& request, platform::ScreenSink sink) override;

 private:
  mutable std::mutex mutex_;
  std::vector<platform::DisplayInfo> displays_;
  std::string encoder_ = "fake";
  FailureScript displays_failures_;
  FailureScript start_failures_;
  std::vector<platform::StreamRequest> start_requests_;
  std::vector<std::shared_ptr<FakeStreamState>> streams_;
};

// --- Input and clipboard -------------------------------------------------------------------

struct InjectedInput {
  std::uint64_t serial = 0;
  sarvin_wire::InputFrame event;
  platform::DisplayGeom geometry;
  bool operator==(const InjectedInput&) const = default;
};

class FakeInputSink final : public platform::InputSink {
 public:
  [[nodiscard]] std::vector<InjectedInput> injected() const;
  [[nodiscard]] std::vector<std::uint64_t> released() const;

  void inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
              const platform::DisplayGeom& geometry) override;
  void release_all(std::uint64_t serial) override;

 private:
  mutable std::mutex mutex_;
  std::vector<InjectedInput> injected_;
  std::vector<std::uint64_t> released_;
};

class FakeClipboard final : public platform::Clipboard {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The computer's user copies `text`: every watcher receives it. Returns how many did.
  std::size_t copy(const std::string& text);
  // Texts the phones put on the clipboard, in order.
  [[nodiscard]] std::vector<std::string> texts_set() const;
  void fail_set_text(const HostError& error, std::size_t times = 1);

  support::BroadcastReceiver<std::string> watch() override;
  platform::Result<void> set_text(std::string_view text) override;

 private:
  mutable std::mutex mutex_;
  support::BroadcastSender<std::string> changes_{kCapacity};
  std::vector<std::string> texts_set_;
  FailureScript set_text_failures_;
};

// --- App switcher and system actions -------------------------------------------------------

struct ThumbnailCall {
  sarvin_wire::ThumbnailKind kind = sarvin_wire::ThumbnailKind::AppIcon;
  std::string id;
  std::size_t max_bytes = 0;
  bool operator==(const ThumbnailCall&) const = default;
};

class FakeAppSwitcher final : public platform::AppSwitcher {
 public:
  // What the operations answer from now on (by default: empty lists and an empty picture).
  void set_apps(platform::Result<std::vector<platform::AppInfo>> apps);
  void set_windows(platform::Result<std::vector<platform::WindowInfo>> windows);
  void set_thumbnail(platform::Result<support::Bytes> picture);

  [[nodiscard]] std::size_t apps_calls() const;
  [[nodiscard]] std::vector<std::string> windows_calls() const;
  [[nodiscard]] std::vector<ThumbnailCall> thumbnail_calls() const;

  // Holds apps, windows and thumbnail calls (after they are recorded) while held.
  Hold hold;

  boost::asio::awaitable<platform::Result<std::vector<platform::AppInfo>>> apps() override;
  boost::asio::awaitable<platform::Result<std::vector<platform::WindowInfo>>> windows(
      std::string app_id) override;
  boost::asio::awaitable<platform::Result<support::Bytes>> thumbnail(
      sarvin_wire::ThumbnailKind kind, std::string id, std::size_t max_bytes) override;

 private:
  mutable std::mutex mutex_;
  platform::Result<std::vector<platform::AppInfo>> apps_;
  platform::Result<std::vector<platform::WindowInfo>> windows_;
  platform::Result<support::Bytes> thumbnail_;
  std::size_t apps_calls_ = 0;
  std::vector<std::string> windows_calls_;
  std::vector<ThumbnailCall> thumbnail_calls_;
};

class FakeSystemActions final : public platform::SystemActions {
 public:
  [[nodiscard]] std::vector<sarvin_wire::TileAction> executed() const;
  void fail_execute(const HostError& error, std::size_t times = 1);

  // Holds execute() calls (after they are recorded) while held.
  Hold hold;

  boost::asio::awaitable<platform::Result<void>> execute(sarvin_wire::TileAction action) override;

 private:
  mutable std::mutex mutex_;
  std::vector<sarvin_wire::TileAction> executed_;
  FailureScript failures_;
};

// --- Keep-awake, host facts, user interface ------------------------------------------------

class FakePowerAssertion final : public platform::PowerAssertion {
 public:
  // Every call, in order.
  [[nodiscard]] std::vector<std::optional<std::string>> calls() const;
  // The reason of the latest call; nothing before the first or after a release.
  [[nodiscard]] std::optional<std::string> current() const;

  void set(std::optional<std::string_view> reason) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> calls_;
};

class FakeHostInfo final : public platform::HostInfo {
 public:
  // Starts as "fake-host", "FakeOS 1.0", no permissions, "tester" signed in and unlocked.
  FakeHostInfo();

  void set_host_name(std::string name);
  void set_os_version(std::string version);
  void set_permissions(std::vector<platform::PermissionStatus> permissions);
  void set_console(platform::ConsoleSession console);
  void set_secure_desktop(bool secure);
  [[nodiscard]] std::size_t secure_desktop_calls() const;

  std::string host_name() override;
  std::string os_version() override;
  std::vector<platform::PermissionStatus> permissions() override;
  platform::ConsoleSession console() override;
  bool secure_desktop() override;

 private:
  mutable std::mutex mutex_;
  std::string host_name_;
  std::string os_version_;
  std::vector<platform::PermissionStatus> permissions_;
  platform::ConsoleSession console_;
  bool secure_desktop_ = false;
  std::size_t secure_desktop_calls_ = 0;
};

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

class FakeHostUi final : public platform::HostUi {
 public:
  [[nodiscard]] std::vector<std::optional<platform::PairingView>> pairing_changes() const;
  [[nodiscard]] std::vector<Notification> notifications() const;
  [[nodiscard]] std::vector<platform::HostState> states() const;
  // The latest state; nothing before the first.
  [[nodiscard]] std::optional<platform::HostState> last_state() const;

  void pairing_changed(std::optional<platform::PairingView> view) override;
  void notify(std::string title, std::string body) override;
  void state_changed(platform::HostState state) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<platform::PairingView>> pairing_changes_;
  std::vector<Notification> notifications_;
  std::vector<platform::HostState> states_;
};

// --- Secrets -------------------------------------------------------------------------------

// Secrets in a map. protect() puts a fixed marker in front of the data and scrambles it, so a
// test can see that a file was protected and that unprotect() reverses exactly that; data
// without the marker does not unprotect.
class MemorySecretStore final : public platform::SecretStore {
 public:
  static constexpr std::string_view kMarker = "fake-protected:";

  // The raw stored value of `name`, bypassing failures and records.
  [[nodiscard]] std::optional<support::Bytes> stored(std::string_view name) const;
  void set_stored(std::string_view name, support::ByteView value);
  [[nodiscard]] std::size_t put_calls() const;
  [[nodiscard]] std::size_t protect_calls() const;

  void fail_get(const HostError& error, std::size_t times = 1);
  void fail_put(const HostError& error, std::size_t times = 1);
  void fail_delete(const HostError& error, std::size_t times = 1);
  void fail_protect(const HostError& error, std::size_t times = 1);
  void fail_unprotect(const HostError& error, std::size_t times = 1);

  platform::Result<std::optional<support::SecretBytes>> get(std::string_view name) override;
  platform::Result<void> put(std::string_view name, support::ByteView value) override;
  platform::Result<void> delete_(std::string_view name) override;
  platform::Result<support::Bytes> protect(support::ByteView data) override;
  platform::Result<support::SecretBytes> unprotect(support::ByteView data) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, support::Bytes, std::less<>> secrets_;
  std::size_t put_calls_ = 0;
  std::size_t protect_calls_ = 0;
  FailureScript get_failures_;
  FailureScript put_failures_;
  FailureScript delete_failures_;
  FailureScript protect_failures_;
  FailureScript unprotect_failures_;
};

// --- Agent ---------------------------------------------------------------------------------

struct HandledFrame {
  platform::PeerCtx peer;
  sarvin_wire::ControlFrame frame;
  bool operator==(const HandledFrame&) const = default;
};

class FakeAgentHost final : public platform::AgentHost {
 public:
  static constexpr std::size_t kCapacity = 64;
  using Handler = std::function<std::vector<sarvin_wire::ControlFrame>(
      const platform::PeerCtx&, const sarvin_wire::ControlFrame&)>;

  // How handle() answers from now on; by default it answers nothing.
  void set_handler(Handler handler);
  void set_status(platform::AgentStatus status);
  // Broadcasts `push` to every subscriber; returns how many there are.
  std::size_t push(const platform::AgentPush& push);

  [[nodiscard]] std::vector<HandledFrame> handled() const;
  [[nodiscard]] std::vector<platform::PeerId> revoked() const;
  // Every set_paused call, in order.
  [[nodiscard]] std::vector<bool> paused_calls() const;
  [[nodiscard]] std::size_t shutdown_calls() const;

  // Holds handle() calls (after they are recorded) while held.
  Hold hold;
  // Holds shutdown() calls (after they are counted) while held.
  Hold shutdown_hold;

  boost::asio::awaitable<std::vector<sarvin_wire::ControlFrame>> handle(
      platform::PeerCtx peer, sarvin_wire::ControlFrame frame) override;
  support::BroadcastReceiver<platform::AgentPush> subscribe() override;
  boost::asio::awaitable<void> peer_revoked(platform::PeerId peer) override;
  platform::AgentStatus status() override;
  void set_paused(bool paused) override;
  boost::asio::awaitable<void> shutdown() override;

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  platform::AgentStatus status_;
  support::BroadcastSender<platform::AgentPush> pushes_{kCapacity};
  std::vector<HandledFrame> handled_;
  std::vector<platform::PeerId> revoked_;
  std::vector<bool> paused_calls_;
  std::size_t shutdown_calls_ = 0;
};

// --- The bundle ----------------------------------------------------------------------------

struct FakePlatformOptions {
  bool app_switcher = true;
  bool clipboard = true;
};

// One fake of each kind, kept by the test to script and inspect, and the bundle the host gets.
struct FakePlatform {
  std::shared_ptr<FakeHostInfo> host_info = std::make_shared<FakeHostInfo>();
  std::shared_ptr<FakeScreenSource> screen = std::make_shared<FakeScreenSource>();
  std::shared_ptr<FakeInputSink> input = std::make_shared<FakeInputSink>();
  std::shared_ptr<FakeSystemActions> actions = std::make_shared<FakeSystemActions>();
  std::shared_ptr<FakeAppSwitcher> apps = std::make_shared<FakeAppSwitcher>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
  std::shared_ptr<FakeHostUi> ui = std::make_shared<FakeHostUi>();
  std::shared_ptr<FakePowerAssertion> power = std::make_shared<FakePowerAssertion>();
  std::shared_ptr<FakeAgentHost> agent = std::make_shared<FakeAgentHost>();

  // The bundle, sharing these fakes; the switcher and clipboard only when the options say so.
  [[nodiscard]] platform::Platform bundle(FakePlatformOptions options = {}) const;
};

}  // namespace testing
