// The capture chain of one monitor: Windows.Graphics.Capture (tier 0), DXGI desktop duplication
// (tier 1) and a GDI copy (tier 2), tried in that order when opening and fallen through, never
// climbed back, whenever the current back end fails. The back ends come in through
// `CaptureTiers`, so the decisions run the same against fakes. A `ChainedCapturer` lives on one
// thread (the stream worker's) from open to drop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "keltopc_host/logic/video.hpp"
#include "keltopc_host_core/host_error.hpp"

namespace keltopc_host::logic::capture {

using keltopc_host_core::HostError;
using video::CapturedFrame;

struct DesktopSwitched {
  bool secure = false;  // the Winlogon desktop now receives input
  bool operator==(const DesktopSwitched&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};

using PollOutcome = std::variant<CapturedFrame, DesktopSwitched, Idle>;

// One back end. A failure is a text: the chain decides what becomes of it.
class Backend {
 public:
  virtual ~Backend() = default;
  [[nodiscard]] virtual std::expected<PollOutcome, std::string> poll(
      std::chrono::nanoseconds limit) = 0;
};

enum class Driver : std::uint8_t { Hardware, Warp };

inline constexpr std::uint8_t kTierWgc = 0;
inline constexpr std::uint8_t kTierDxgi = 1;
inline constexpr std::uint8_t kTierGdi = 2;

// What the chain needs of the system: one Direct3D device for the whole capturer, and the back
// end of each tier built on it for the monitor being captured.
class CaptureTiers {
 public:
  virtual ~CaptureTiers() = default;
  [[nodiscard]] virtual bool create_device(Driver driver) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Backend>, std::string> make_backend(
      std::uint8_t tier) = 0;
};

class ChainedCapturer {
 public:
  [[nodiscard]] static std::expected<ChainedCapturer, HostError> open(
      std::unique_ptr<CaptureTiers> tiers);

  // A frame, a desktop switch or idle; a HostError once no tier is left to fall to, after which
  // the capturer is not polled again.
  [[nodiscard]] std::expected<PollOutcome, HostError> poll(std::chrono::nanoseconds limit);

  [[nodiscard]] std::uint8_t tier() const { return tier_; }

 private:
  ChainedCapturer(std::unique_ptr<CaptureTiers> tiers, std::unique_ptr<Backend> backend,
                  std::uint8_t tier);

  std::unique_ptr<CaptureTiers> tiers_;  // declared first: the device outlives the back ends
  std::unique_ptr<Backend> backend_;
  std::uint8_t tier_;
};

[[nodiscard]] std::string_view tier_name(std::uint8_t tier);

// --- Desktop duplication (tier 1) ------------------------------------------------------------

// The duplication was lost (a desktop switch, a mode change, a full-screen program): it has to
// be duplicated again.
struct AccessLost {
  bool operator==(const AccessLost&) const = default;
};
using Acquired = std::variant<CapturedFrame, Idle, AccessLost>;

// One duplication of the monitor's output, held until it is destroyed. The system allows one
// per output and process: a second is refused while this one lives.
class Duplication {
 public:
  virtual ~Duplication() = default;
  // Waits up to `wait_ms` for the next frame and copies it whole; the failure is the text of
  // the call that failed.
  [[nodiscard]] virtual std::expected<Acquired, std::string> acquire(std::uint32_t wait_ms) = 0;
};

// Why the output could not be duplicated.
struct DuplicateError {
  std::string text;
  // Refused to this process as such (E_ACCESSDENIED, DXGI_ERROR_UNSUPPORTED): the secure
  // desktop of the lock screen or a UAC prompt has the input.
  bool secure_desktop = false;
};

// What the duplication back end needs of the system, for one monitor on the capturer's device.
class DuplicationPort {
 public:
  virtual ~DuplicationPort() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Duplication>, DuplicateError> duplicate() = 0;
  // Whether the desktop that receives input now is the secure (Winlogon) one; false when that
  // cannot be read.
  [[nodiscard]] virtual bool input_desktop_is_winlogon() = 0;
  // Waits a poll's time limit, while there is nothing to acquire from.
  virtual void pause(std::chrono::nanoseconds limit) = 0;
};

// A poll's time limit as AcquireNextFrame takes it: whole milliseconds, at most 2^32 - 1.
[[nodiscard]] std::uint32_t wait_milliseconds(std::chrono::nanoseconds limit);

// The DXGI back end. A lost duplication is released before the output is duplicated again
// (the system refuses a second one while the first is held) and reported as a desktop switch.
// While the secure desktop refuses duplication, the switch to it is reported once and every
// later poll tries again, idle for its time limit, until the output can be duplicated (another
// switch, back) or the stream ends; the chain keeps this tier meanwhile.
class DuplicationBackend final : public Backend {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Backend>, std::string> open(
      std::unique_ptr<DuplicationPort> port);

  [[nodiscard]] std::expected<PollOutcome, std::string> poll(
      std::chrono::nanoseconds limit) override;

 private:
  DuplicationBackend(std::unique_ptr<DuplicationPort> port,
                     std::unique_ptr<Duplication> duplication);
  std::expected<PollOutcome, std::string> duplicate_again(std::chrono::nanoseconds limit);

  std::unique_ptr<DuplicationPort> port_;
  std::unique_ptr<Duplication> duplication_;  // none after a loss that could not be mended
  bool on_secure_desktop_ = false;            // the switch to it has been reported
};

}  // namespace keltopc_host::logic::capture
