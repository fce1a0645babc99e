// The session's input path: pointer pacing through the input gate, injection against the
// streamed or primary display, and system actions.
#include <chrono>
#include <utility>

#include "inner.hpp"
#include "keltopc_host_core/session.hpp"

namespace keltopc_host_core::session {

void SessionCtx::handle_input(const sarvin_wire::InputFrame& event) {
  auto gate = input_gate.lock();
  gate->push(event, std::chrono::steady_clock::now(),
             [this](const sarvin_wire::InputFrame& e) { inject(e); });
}

void SessionCtx::inject_due_input() {
  auto gate = input_gate.lock();
  gate->poll(std::chrono::steady_clock::now(),
             [this](const sarvin_wire::InputFrame& e) { inject(e); });
}

void SessionCtx::inject_held_input() {
  auto gate = input_gate.lock();
  gate->flush(std::chrono::steady_clock::now(),
              [this](const sarvin_wire::InputFrame& e) { inject(e); });
}

void SessionCtx::inject(const sarvin_wire::InputFrame& event) {
  inner->platform.input->inject(serial, event, geometry());
}

platform::DisplayGeom SessionCtx::geometry() {
  {
    auto state = video.lock();
    if (*state) {
      return (*state)->stream->geometry();
    }
  }
  auto displays = inner->platform.screen->displays();
  if (displays) {
    for (const auto& display : *displays) {
      if (display.primary) {
        return platform::DisplayGeom::of(display);
      }
    }
  }
  return {};
}

std::optional<InputGate::Instant> SessionCtx::input_deadline() {
  return input_gate.lock()->deadline();
}

boost::asio::awaitable<void> SessionCtx::handle_action(support::Uuid /*id*/,
                                                       sarvin_wire::TileAction action) {
  // The action goes to the platform as the one value the device sent: a launch target is never
  // a command line.
  const auto actions = inner->platform.actions;
  auto result = co_await actions->execute(std::move(action));
  if (result) {
    send(sarvin_wire::control::ActionResult{0});
  } else {
    send(error_frame(result.error()));
  }
}

}  // namespace keltopc_host_core::session
