// Input injection without the operating system: the arithmetic of pointer positions, wheels and
// modifiers, the per-session record of held keys and buttons, and the queue that feeds one
// injector thread. The system is reached only through `InputPort`, which sends one input
// record; the Windows port calls SendInput, tests record. The pure functions are safe from any
// thread; an `Injector` belongs to the one thread that drains the queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_backend_desktop/records.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/input.hpp"

namespace keltopc_host::logic::input {

using keltopc_host_core::platform::DisplayGeom;
using sarvin_wire::InputFrame;
using sarvin_wire::MouseButton;

// The records, their flags and the key and pointer arithmetic shared with the agent's desktop
// connection.
namespace records = agent_backend_desktop::records;
using records::kKeyExtended;
using records::kKeyScancode;
using records::kKeyUnicode;
using records::kKeyUp;
using records::kMouseAbsolute;
using records::kMouseHWheel;
using records::kMouseLeftDown;
using records::kMouseLeftUp;
using records::kMouseMiddleDown;
using records::kMouseMiddleUp;
using records::kMouseMove;
using records::kMouseMoveAbsolute;
using records::kMouseRightDown;
using records::kMouseRightUp;
using records::kMouseVirtualDesk;
using records::kMouseWheel;
using records::extended_virtual_key;
using records::KeyRecord;
using records::MouseRecord;
using records::Record;
using records::VirtualScreen;

// HID usages of the modifier keys.
inline constexpr std::uint16_t kLeftControl = 0xE0;
inline constexpr std::uint16_t kLeftShift = 0xE1;
inline constexpr std::uint16_t kLeftAlt = 0xE2;
inline constexpr std::uint16_t kLeftGui = 0xE3;
inline constexpr std::uint16_t kRightControl = 0xE4;
inline constexpr std::uint16_t kRightGui = 0xE7;

// What the injector needs of the system. Called only from the injector's thread.
class InputPort {
 public:
  virtual ~InputPort() = default;

  // Injects one record; the outcome is not looked at.
  virtual void send(const Record& record) = 0;
  // Read anew for every pointer event, so that display changes apply at once.
  [[nodiscard]] virtual VirtualScreen virtual_screen() = 0;
  // The cursor position, or nothing when the system cannot say.
  [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor() = 0;
  // The virtual key of a set-1 scan code, the extended ones prefixed with 0xE0 (0xE05B).
  [[nodiscard]] virtual std::uint16_t virtual_key(std::uint16_t prefixed_scan) = 0;
  // One diagnostic line for standard error.
  virtual void log(std::string_view line) = 0;
};

// --- Pure arithmetic -------------------------------------------------------------------------

struct Wheel {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  bool operator==(const Wheel&) const = default;
};

// Three wheel units per step; the horizontal axis runs the other way. Each within ±32767.
[[nodiscard]] Wheel wheel_data(std::int16_t dx, std::int16_t dy);

// Each coordinate within the desktop's first and last pixel.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> clamp_to_desktop(std::int64_t x,
                                                                     std::int64_t y,
                                                                     const DisplayGeom& desktop);

// The centre of a pixel in 1/65536 steps of the desktop, as absolute mouse records take it;
// pixels outside the desktop count as its nearest edge.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> pixel_to_virtual_norm(
    std::int64_t x, std::int64_t y, const DisplayGeom& desktop);

// The pixel that a position of 0..65535 across `display` names.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> absolute_pixel(std::uint16_t x,
                                                                   std::uint16_t y,
                                                                   const DisplayGeom& display);

// A position of 0..65535 across `display` as an absolute coordinate over `desktop`.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> map_absolute(std::uint16_t x,
                                                                   std::uint16_t y,
                                                                   const DisplayGeom& display,
                                                                   const DisplayGeom& desktop);

// The desktop rectangle of the system's figures; a side below 2 pixels counts as 1.
[[nodiscard]] DisplayGeom desktop_of(const VirtualScreen& screen);

// The usage of one modifier bit before the Command mapping: 0x01 Shift, 0x02 Control, 0x04 Alt,
// 0x08 Left GUI; nothing for any other value.
[[nodiscard]] std::optional<std::uint16_t> canonical_modifier_hid(std::uint8_t bit);

// Without `keep_windows_keys` the GUI keys become the Control keys of their side.
[[nodiscard]] std::uint16_t map_command(std::uint16_t usage, bool keep_windows_keys);

// The usages of the bits of `mask` (bits 0 to 3, in that order), mapped.
[[nodiscard]] std::vector<std::uint16_t> modifier_hids(std::uint8_t mask, bool keep_windows_keys);

struct ModifierDiff {
  std::vector<std::uint16_t> press;
  std::vector<std::uint16_t> release;
  bool operator==(const ModifierDiff&) const = default;
};

// What to press and release to go from the sticky modifiers `previous` to `wanted`.
[[nodiscard]] ModifierDiff sticky_modifier_diff(std::uint8_t previous, std::uint8_t wanted,
                                                bool keep_windows_keys);

// The modifiers of `wanted` that `held` lacks, to press around one key.
[[nodiscard]] std::vector<std::uint16_t> missing_modifier_hids(std::uint8_t wanted,
                                                               std::uint8_t held,
                                                               bool keep_windows_keys);

// --- Per-session state -----------------------------------------------------------------------

// What one session holds down through the injector.
struct SessionState {
  std::set<std::uint16_t> held_keys;  // HID usages, after the Command mapping
  std::set<MouseButton> held_buttons;
  std::uint8_t sticky_modifiers = 0;
  bool operator==(const SessionState&) const = default;
};

// Applies events to the system through a port and keeps each session's held input. Buttons go
// where the injector last put the pointer, whichever session moved it (there is one pointer),
// and where the pointer is until then. Not thread-safe: owned by the injector thread.
class Injector {
 public:
  Injector(InputPort& port, bool keep_windows_keys);

  // Injects one event of the session `serial`; `display` is where absolute positions point.
  void apply(std::uint64_t serial, const InputFrame& event, const DisplayGeom& display);
  // Releases everything the session holds and forgets it.
  void release(std::uint64_t serial);

  // The session's record, or nullptr when it has none.
  [[nodiscard]] const SessionState* state(std::uint64_t serial) const;
  [[nodiscard]] std::size_t sessions() const { return sessions_.size(); }

 private:
  struct Applier;

  void send_key(std::uint16_t usage, bool press);
  void key_event(SessionState& state, std::uint16_t usage, bool press, std::uint8_t mask);
  void set_sticky(SessionState& state, std::uint8_t mask);
  void move_to(std::uint64_t serial, std::int64_t x, std::int64_t y, const DisplayGeom& desktop);
  void button(MouseButton button, bool press);

  // The pixel of the last move and the session that made it. There is one pointer, so every
  // session's buttons go there; once that session has ended, its aim is stale and buttons go
  // where the system has the pointer.
  struct Aim {
    std::uint64_t serial;
    std::int64_t x;
    std::int64_t y;
  };

  InputPort& port_;
  bool keep_windows_keys_;
  std::map<std::uint64_t, SessionState> sessions_;
  std::optional<Aim> aim_;
};

// --- The job queue ---------------------------------------------------------------------------

namespace detail {
class JobQueue;
}

// The sending end of the injector's queue, which is the host's input sink. Copies share the
// queue; the injector thread ends once every copy is gone. Safe from any thread.
class QueuedInput final : public keltopc_host_core::platform::InputSink {
 public:
  // How long release_all waits for the injector before it returns anyway.
  static constexpr auto kReleaseWait = std::chrono::seconds(2);

  QueuedInput(const QueuedInput& other);
  QueuedInput& operator=(const QueuedInput& other);
  QueuedInput(QueuedInput&& other) noexcept;
  QueuedInput& operator=(QueuedInput&& other) noexcept;
  ~QueuedInput() override;

  // Queues the event; dropped silently when the injector thread is gone.
  void inject(std::uint64_t serial, const InputFrame& event, const DisplayGeom& geometry) override;
  // Queues a release and waits until the injector has reached it, which means every job queued
  // before it was injected; returns at once when the thread is gone and after kReleaseWait at
  // most when it is stuck (the release still runs when the thread gets to it).
  void release_all(std::uint64_t serial) override;
  // Ends the injector: jobs sent from now on are dropped, those queued are still injected,
  // and its thread is joined when it ends within `limit` (else let go, to end on its own).
  // True when it has ended. Any copy may call it; it ends the queue for all of them.
  bool stop(std::chrono::milliseconds limit);

 private:
  friend std::expected<QueuedInput, std::string> start_injector(
      std::unique_ptr<InputPort>, bool, std::function<void()>);
  explicit QueuedInput(std::shared_ptr<detail::JobQueue> queue);

  std::shared_ptr<detail::JobQueue> queue_;
};

// Starts the injector thread with its own port and returns the sending end. `on_start` runs
// first on the new thread (to name it). The thread ends when stopped or when every sending end
// is gone, dropping the records still held; only stop() joins it. Fails with the system's text
// when no thread can be started.
[[nodiscard]] std::expected<QueuedInput, std::string> start_injector(
    std::unique_ptr<InputPort> port, bool keep_windows_keys, std::function<void()> on_start = {});

}  // namespace keltopc_host::logic::input
