// How the agent sees and works the computer: a screenshot in the model's image space, one
// computer action at a time, the size of that space and the app under a point. The step loop
// offers the model a `computer` tool built from the backend's model size.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agent_core/policy.hpp"
#include "agent_core/types.hpp"

namespace agent_core::backend {

// A point in the model's image space.
struct ModelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ModelPoint&, const ModelPoint&) = default;
};

// Held as a shared object; any thread of the run's runtime may call it.
class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;

  [[nodiscard]] virtual boost::asio::awaitable<std::expected<types::Screenshot, types::AgentError>>
  capture() = 0;

  // A text for the model (such as the pointer position), or nothing: the caller then takes a
  // screenshot as the action's result.
  [[nodiscard]] virtual boost::asio::awaitable<
      std::expected<std::optional<std::string>, types::AgentError>>
  execute(const types::Action& action) = 0;

  // (width, height) of the model's image space.
  [[nodiscard]] virtual std::pair<std::uint32_t, std::uint32_t> model_size() const = 0;

  // The app an action at `point` lands in, as far as the backend can tell; keyboard actions pass
  // no point.
  [[nodiscard]] virtual std::optional<policy::AppIdentity> app_at(
      std::optional<ModelPoint> point) const = 0;
};

// The computer tool's definition for a model image space of `width` x `height`; its members are
// written sorted by name.
[[nodiscard]] nlohmann::json computer_tool_schema(std::uint32_t width, std::uint32_t height,
                                                  bool enable_zoom);

}  // namespace agent_core::backend
