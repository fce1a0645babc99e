// The computer backend of the local desktop: the model sees the primary monitor scaled down to
// fit 1024 x 768 (never enlarged), as a JPEG, and its coordinates are mapped back to screen
// pixels with the screen size read anew for every action. Holds no mutable state: any thread of
// the run may call it. capture and execute do their blocking work (pauses included) on
// support's blocking pool, never on a runtime thread; each execute opens and closes its own
// input connection, so nothing stays held down after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_backend_desktop/desktop.hpp"
#include "agent_core/backend.hpp"
#include "agent_core/types.hpp"

namespace agent_backend_desktop {

using agent_core::types::AgentError;

// The side the model's picture fits into.
inline constexpr std::uint32_t kModelWidth = 1024;
inline constexpr std::uint32_t kModelHeight = 768;
inline constexpr int kJpegQuality = 50;
// How long the desktop is given to react after an action that changes what it shows.
inline constexpr std::chrono::milliseconds kSettlePause{220};
// Caps of a model's Wait and HoldKey, in seconds.
inline constexpr double kWaitCap = 3.0;
inline constexpr double kHoldCap = 5.0;
// Wheel notches one scroll may ask for.
inline constexpr std::int32_t kMaxScrollNotches = 100;

// Sleeps the calling thread; tests record instead.
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// The model's image size for a monitor of `width` x `height` pixels.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> model_size_for(std::uint32_t width,
                                                                     std::uint32_t height);

// A value rounded to the nearest integer (halves away from zero) within the signed 32-bit
// range; not a number gives 0.
[[nodiscard]] std::int32_t round_saturated(double value);

// One coordinate taken from a space `from` units wide to one `to` units wide.
[[nodiscard]] std::int32_t map_axis(std::int64_t value, double to, double from);

// A key combination such as "ctrl+shift+t": the modifiers in order (repeats kept), the main key
// if any, and the first part that names no key.
struct Combo {
  std::vector<NamedKey> modifiers;
  std::optional<Key> main;
  std::optional<std::string> unknown;
  bool operator==(const Combo&) const = default;
};

[[nodiscard]] Combo parse_combo(std::string_view text);

// Presses the keys in order and stops at the first failure.
[[nodiscard]] std::expected<void, std::string> press_mods(InputConnection& connection,
                                                          const std::vector<NamedKey>& modifiers);
// Releases them in reverse order; failures are passed over.
void release_mods(InputConnection& connection, const std::vector<NamedKey>& modifiers);

// Moves to the screen point, holds the modifiers of `modifier_text`, clicks `count` times and
// lets go of the modifiers (also after a failed click). The first failure, if any.
[[nodiscard]] std::expected<void, std::string> click(InputConnection& connection,
                                                     std::pair<std::int32_t, std::int32_t> point,
                                                     Button button, int count,
                                                     const std::optional<std::string>& modifier_text);

// The primary monitor: the first whose flags are exactly MONITORINFOF_PRIMARY (unreadable
// monitors passed over), else the first monitor.
[[nodiscard]] std::expected<Monitor, std::string> primary(Screen& screen);

class DesktopBackend final : public agent_core::backend::ComputerBackend {
 public:
  // The backend of this computer's desktop.
  [[nodiscard]] static std::expected<DesktopBackend, AgentError> new_();
  // Over a given desktop and sleeper; takes one picture of the primary monitor to fix the
  // model size.
  [[nodiscard]] static std::expected<DesktopBackend, AgentError> over(Desktop desktop,
                                                                      Sleeper sleep);

  boost::asio::awaitable<std::expected<agent_core::types::Screenshot, AgentError>> capture()
      override;
  boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> execute(
      const agent_core::types::Action& action) override;
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> model_size() const override;
  [[nodiscard]] std::optional<agent_core::policy::AppIdentity> app_at(
      std::optional<agent_core::backend::ModelPoint> point) const override;

  // The same work on the calling thread, which it blocks.
  [[nodiscard]] std::expected<agent_core::types::Screenshot, AgentError> capture_blocking() const;
  [[nodiscard]] std::expected<std::optional<std::string>, AgentError> execute_blocking(
      const agent_core::types::Action& action) const;

  struct State;

 private:
  explicit DesktopBackend(std::shared_ptr<const State> state);

  std::shared_ptr<const State> state_;
};

}  // namespace agent_backend_desktop
