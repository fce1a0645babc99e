/*
 * Turns host records into JSON objects and permission states into words, and picks which frame of
 * an agent push a given session gets. The JSON builders fill ordered_json, so members come out in
 * the order they are assigned here, and reordering the lines changes the text. An empty optional,
 * such as a permission's hint or the agent's reason, leaves its key out instead of writing null.
 */
#include "keltopc_host_core/platform.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>

namespace keltopc_host_core::platform {

namespace {

// A float widened to double prints with the noise of its binary value ("1.100000023841858").
// Going through the float's shortest decimal form gives the double that prints as the float
// was meant ("1.1").
double shortest_double(float value) {
  std::array<char, 64> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  // Starting from the plain widening means a failed conversion still returns a usable, if noisy,
  // number.
  double widened = value;
  if (written.ec == std::errc{}) {
    std::from_chars(buffer.data(), written.ptr, widened);
  }
  return widened;
}

}  // namespace

std::string_view to_text(PermissionState state) {
  switch (state) {
    case PermissionState::Granted:
      return "granted";
    case PermissionState::Missing:
      return "missing";
    case PermissionState::Revoked:
      return "revoked";
    case PermissionState::Unavailable:
      // Leaves the switch for the return below, so a value outside the enumerators also reads as
      // "unavailable".
      break;
  }
  return "unavailable";
}

// Gives null when the session is not a target, or when it lacks the needed capability and there is
// no fallback. The result points into this push, so it must not be used after the push is
// destroyed or changed.
const sarvin_wire::ControlFrame* AgentPush::frame_for(
    const PeerId& peer, std::uint64_t serial, sarvin_wire::caps::Capabilities announced) const {
  const bool targeted = std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, All>) {
          return true;
        } else if constexpr (std::is_same_v<T, Peer>) {
          return t.peer == peer;
        } else {
          // Only the serial counts here; the peer is not compared.
          return t.serial == serial;
        }
      },
      target);
  if (!targeted) {
    return nullptr;
  }
  // A push without a capability requirement goes to its targets whatever they announced.
  if (!caps || announced.has(*caps)) {
    return &frame;
  }
  return fallback ? &*fallback : nullptr;
}

nlohmann::ordered_json to_json(const DisplayInfo& display) {
  nlohmann::ordered_json out;
  out["id"] = display.id;
  out["name"] = display.name;
  out["primary"] = display.primary;
  out["x"] = display.x;
  out["y"] = display.y;
  out["width"] = display.width;
  out["height"] = display.height;
  // JSON has no NaN or infinity; null keeps the key present for readers.
  if (std::isfinite(display.scale)) {
    out["scale"] = shortest_double(display.scale);
  } else {
    out["scale"] = nullptr;
  }
  out["streaming"] = display.streaming;
  return out;
}

nlohmann::ordered_json to_json(const WindowInfo& window) {
  nlohmann::ordered_json out;
  out["id"] = window.id;
  out["appId"] = window.app_id;
  out["title"] = window.title;
  out["minimized"] = window.minimized;
  out["active"] = window.active;
  out["display"] = window.display;
  return out;
}

nlohmann::ordered_json to_json(const AppInfo& app) {
  nlohmann::ordered_json out;
  out["id"] = app.id;
  out["name"] = app.name;
  out["pid"] = app.pid;
  out["active"] = app.active;
  out["hidden"] = app.hidden;
  out["windows"] = app.windows;
  return out;
}

nlohmann::ordered_json to_json(const PermissionStatus& permission) {
  nlohmann::ordered_json out;
  out["id"] = permission.id;
  out["state"] = to_text(permission.state);
  if (permission.hint) {
    out["hint"] = *permission.hint;
  }
  return out;
}

nlohmann::ordered_json to_json(const ConsoleSession& console) {
  nlohmann::ordered_json out;
  out["signedIn"] = console.signed_in;
  out["locked"] = console.locked;
  out["user"] = console.user;
  return out;
}

nlohmann::ordered_json to_json(const AgentStatus& status) {
  nlohmann::ordered_json out;
  out["available"] = status.available;
  out["running"] = status.running;
  out["queued"] = status.queued;
  out["paused"] = status.paused;
  out["provider"] = status.provider;
  if (status.reason) {
    out["reason"] = *status.reason;
  }
  return out;
}

}  // namespace keltopc_host_core::platform
