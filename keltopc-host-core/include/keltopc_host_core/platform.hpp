// The seam between the portable host core and the machine it runs on: eleven abstract
// interfaces (desktop, input, clipboard, app switcher, system actions, keep-awake, host facts,
// user interface, secret store, agent) gathered in one `Platform` bundle, and the records that
// cross them with their JSON forms. Every interface object is shared, callable from any thread
// and safe for concurrent calls; asynchronous operations return awaitables of the host's runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keltopc_host_core/host_error.hpp"
#include "sarvin_wire/caps.hpp"
#include "sarvin_wire/control.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/input.hpp"
#include "support/broadcast.hpp"
#include "support/bytes.hpp"
#include "support/secret.hpp"

namespace keltopc_host_core::platform {

using sarvin_wire::identity::PeerId;

// ---------------------------------------------------------------------------------------------
// Records

// One display as the screen source lists it.
struct DisplayInfo {
  std::uint32_t id = 0;  // 0 is the primary display
  std::string name;
  bool primary = false;
  std::int32_t x = 0;  // virtual-desktop pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;
  bool streaming = false;

  bool operator==(const DisplayInfo&) const = default;
};

// The rectangle that absolute pointer input maps onto. All zero: no display is known.
struct DisplayGeom {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] static DisplayGeom of(const DisplayInfo& display) {
    return {display.x, display.y, display.width, display.height};
  }
  [[nodiscard]] bool is_zero() const { return x == 0 && y == 0 && width == 0 && height == 0; }

  bool operator==(const DisplayGeom&) const = default;
};

// What a session asks of the capture.
struct StreamRequest {
  static constexpr std::uint32_t kDefaultLongSide = 1600;
  static constexpr std::uint8_t kDefaultFps = 30;
  static constexpr std::uint8_t kMaxFps = 60;

  std::uint32_t display = 0;
  std::uint32_t bitrate = 0;  // kbit/s; 0 asks for the capture's default
  std::uint16_t max_width = 0;
  std::uint16_t max_height = 0;
  std::uint8_t fps = 0;

  // The bound on the long side of the encoded picture: the larger limit when both are given.
  [[nodiscard]] std::uint32_t long_side() const {
    if (max_width != 0 && max_height != 0) {
      return max_width > max_height ? max_width : max_height;
    }
    return kDefaultLongSide;
  }
  // The frame rate to capture at: 0 asks for the default, larger rates are capped.
  [[nodiscard]] std::uint8_t frames_per_second() const {
    if (fps == 0) {
      return kDefaultFps;
    }
    return fps > kMaxFps ? kMaxFps : fps;
  }

  bool operator==(const StreamRequest&) const = default;
};

namespace screen_event {

struct Frame {
  support::Bytes data;  // one H.264 access unit, Annex-B
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool keyframe = false;
  bool operator==(const Frame&) const = default;
};

struct DesktopSwitched {
  bool secure = false;  // the new input desktop is the sign-in or lock screen
  bool operator==(const DesktopSwitched&) const = default;
};

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace screen_event

// What a running capture reports to its session.
struct ScreenEvent
    : std::variant<screen_event::Frame, screen_event::DesktopSwitched, screen_event::Error> {
  using Frame = screen_event::Frame;
  using DesktopSwitched = screen_event::DesktopSwitched;
  using Error = screen_event::Error;

  using variant::variant;
  using variant::operator=;

  bool operator==(const ScreenEvent&) const = default;
};

// One top-level window.
struct WindowInfo {
  std::uint32_t id = 0;  // the window handle
  std::string app_id;
  std::string title;
  bool minimized = false;
  bool active = false;  // the foreground window
  std::uint32_t display = 0;

  bool operator==(const WindowInfo&) const = default;
};

// One running app.
struct AppInfo {
  std::string id;
  std::string name;
  std::uint32_t pid = 0;
  bool active = false;  // owns the foreground window
  bool hidden = false;  // every one of its windows is minimised
  std::uint32_t windows = 0;

  bool operator==(const AppInfo&) const = default;
};

enum class PermissionState : std::uint8_t { Granted, Missing, Revoked, Unavailable };

// "granted", "missing", "revoked" or "unavailable".
[[nodiscard]] std::string_view to_text(PermissionState state);

struct PermissionStatus {
  std::string id;
  PermissionState state = PermissionState::Unavailable;
  std::optional<std::string> hint;

  bool operator==(const PermissionStatus&) const = default;
};

// Who is at the physical console.
struct ConsoleSession {
  std::string user;  // empty when nobody is signed in
  std::string sid;   // the account this host runs under; never sent to a phone
  bool signed_in = false;
  bool locked = false;

  bool operator==(const ConsoleSession&) const = default;
};

struct AgentStatus {
  bool available = false;
  bool running = false;
  std::uint64_t queued = 0;
  bool paused = false;
  std::string provider;
  std::optional<std::string> reason;  // why the agent is unavailable

  bool operator==(const AgentStatus&) const = default;
};

// A snapshot of the host for the tray.
struct HostState {
  std::vector<std::string> connected;  // one display name per live session
  std::size_t paired_count = 0;        // paired devices that are not revoked
  bool pairing_open = false;
  std::optional<std::string> relay_url;
  std::optional<std::uint16_t> lan_port;
  std::optional<std::string> last_error;
  bool agent_running = false;
  bool agent_paused = false;

  bool operator==(const HostState&) const = default;
};

// The open pairing window as the tray shows it.
struct PairingView {
  std::string link;
  std::string code;  // the six-digit short authentication string
  std::string host_name;
  std::uint64_t seconds_left = 0;

  bool operator==(const PairingView&) const = default;
};

// Who sent an agent request.
struct PeerCtx {
  std::string name;  // from the peer's Hello; empty before it
  PeerId peer;
  std::uint64_t serial = 0;
  std::uint32_t caps = 0;  // from the peer's Hello; 0 before it

  bool operator==(const PeerCtx&) const = default;
};

// A control frame that the agent host broadcasts to sessions.
struct AgentPush {
  struct All {
    bool operator==(const All&) const = default;
  };
  struct Peer {
    PeerId peer;
    bool operator==(const Peer&) const = default;
  };
  struct Session {
    std::uint64_t serial = 0;
    bool operator==(const Session&) const = default;
  };
  using Target = std::variant<All, Peer, Session>;

  // Capability bit (0-31) that a session's peer must have announced to get `frame`.
  std::optional<std::uint8_t> caps;
  Target target = All{};
  sarvin_wire::ControlFrame frame;
  // Sent instead of `frame` to targeted sessions whose peer lacks the bit.
  std::optional<sarvin_wire::ControlFrame> fallback;

  // The frame that the session with this peer, serial and announced capabilities sends for
  // this push, or nullptr when it sends nothing.
  [[nodiscard]] const sarvin_wire::ControlFrame* frame_for(
      const PeerId& peer, std::uint64_t serial, sarvin_wire::caps::Capabilities announced) const;

  bool operator==(const AgentPush&) const = default;
};

// JSON forms, keys in their fixed order. A non-finite display scale is written as null;
// a missing hint or reason leaves its key out; the console's SID is never written.
[[nodiscard]] nlohmann::ordered_json to_json(const DisplayInfo& display);
[[nodiscard]] nlohmann::ordered_json to_json(const WindowInfo& window);
[[nodiscard]] nlohmann::ordered_json to_json(const AppInfo& app);
[[nodiscard]] nlohmann::ordered_json to_json(const PermissionStatus& permission);
[[nodiscard]] nlohmann::ordered_json to_json(const ConsoleSession& console);
[[nodiscard]] nlohmann::ordered_json to_json(const AgentStatus& status);

// ---------------------------------------------------------------------------------------------
// Interfaces

template <typename T>
using Result = std::expected<T, HostError>;

// One running capture. Destroying it stops the capture.
class VideoStream {
 public:
  virtual ~VideoStream() = default;

  // The next encoded frame is a key frame. Never blocks on the encoder.
  virtual void request_keyframe() = 0;
  // Another display, size, frame rate or bit rate for the running capture; fails once the
  // capture has ended.
  [[nodiscard]] virtual Result<void> update(const StreamRequest& request) = 0;
  [[nodiscard]] virtual DisplayGeom geometry() const = 0;
  // The name of the encoder in use.
  [[nodiscard]] virtual std::string encoder() const = 0;
};

// Called on the capture's own thread for every event until the stream ends; it must only queue
// the event.
using ScreenSink = std::function<void(ScreenEvent)>;

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;

  [[nodiscard]] virtual Result<std::vector<DisplayInfo>> displays() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<VideoStream>> start(const StreamRequest& request,
                                                                   ScreenSink sink) = 0;
};

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Injects one event for the session with this serial; absolute positions map onto
  // `geometry`. Key and button state is kept per serial.
  virtual void inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
                      const DisplayGeom& geometry) = 0;
  // Releases every key and button still held for this serial.
  virtual void release_all(std::uint64_t serial) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // A new receiver of the clipboard's text changes, each the whole new text.
  [[nodiscard]] virtual support::BroadcastReceiver<std::string> watch() = 0;
  [[nodiscard]] virtual Result<void> set_text(std::string_view text) = 0;
};

// Arguments are taken by value: the awaitable may outlive the caller's temporaries.
class AppSwitcher {
 public:
  virtual ~AppSwitcher() = default;

  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<AppInfo>>> apps() = 0;
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<WindowInfo>>> windows(
      std::string app_id) = 0;
  // A JPEG meant to fit in `max_bytes`; the caller checks again.
  [[nodiscard]] virtual boost::asio::awaitable<Result<support::Bytes>> thumbnail(
      sarvin_wire::ThumbnailKind kind, std::string id, std::size_t max_bytes) = 0;
};

class SystemActions {
 public:
  virtual ~SystemActions() = default;

  [[nodiscard]] virtual boost::asio::awaitable<Result<void>> execute(
      sarvin_wire::TileAction action) = 0;
};

class PowerAssertion {
 public:
  virtual ~PowerAssertion() = default;

  // With a reason, keep the machine and the display awake until the next call; without, stop.
  virtual void set(std::optional<std::string_view> reason) = 0;
};

class HostInfo {
 public:
  virtual ~HostInfo() = default;

  [[nodiscard]] virtual std::string host_name() = 0;
  [[nodiscard]] virtual std::string os_version() = 0;
  [[nodiscard]] virtual std::vector<PermissionStatus> permissions() = 0;
  [[nodiscard]] virtual ConsoleSession console() = 0;
  // Whether this host can stream the secure desktop.
  [[nodiscard]] virtual bool secure_desktop() = 0;
};

// Called on runtime threads; an implementation only hands the event over and never blocks.
class HostUi {
 public:
  virtual ~HostUi() = default;

  // A pairing window opened (with its view) or closed (without).
  virtual void pairing_changed(std::optional<PairingView> view) = 0;
  virtual void notify(std::string title, std::string body) = 0;
  virtual void state_changed(HostState state) = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Nothing when no secret has that name.
  [[nodiscard]] virtual Result<std::optional<support::SecretBytes>> get(std::string_view name) = 0;
  [[nodiscard]] virtual Result<void> put(std::string_view name, support::ByteView value) = 0;
  [[nodiscard]] virtual Result<void> delete_(std::string_view name) = 0;
  // Encrypts so that only the store's own scope (this user on this computer) can recover it.
  [[nodiscard]] virtual Result<support::Bytes> protect(support::ByteView data) = 0;
  [[nodiscard]] virtual Result<support::SecretBytes> unprotect(support::ByteView data) = 0;
};

class AgentHost {
 public:
  virtual ~AgentHost() = default;

  // The replies to send, in order; possibly none.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<sarvin_wire::ControlFrame>> handle(
      PeerCtx peer, sarvin_wire::ControlFrame frame) = 0;
  // A new receiver of the pushes sent from now on.
  [[nodiscard]] virtual support::BroadcastReceiver<AgentPush> subscribe() = 0;
  // Completes once the agent has dropped what that device asked for.
  [[nodiscard]] virtual boost::asio::awaitable<void> peer_revoked(PeerId peer) = 0;
  [[nodiscard]] virtual AgentStatus status() = 0;
  virtual void set_paused(bool paused) = 0;
  // Completes once the agent's background work has stopped.
  [[nodiscard]] virtual boost::asio::awaitable<void> shutdown() = 0;
};

// The bundle the executable builds once and hands to the host core. Every member is set
// except `apps` and `clipboard`, which are null on a platform without them.
struct Platform {
  std::shared_ptr<HostInfo> host_info;
  std::shared_ptr<ScreenSource> screen;
  std::shared_ptr<InputSink> input;
  std::shared_ptr<SystemActions> actions;
  std::shared_ptr<AppSwitcher> apps;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<HostUi> ui;
  std::shared_ptr<PowerAssertion> power;
  std::shared_ptr<AgentHost> agent;
};

}  // namespace keltopc_host_core::platform
