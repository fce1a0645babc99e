#include "keltopc_host/win/input.hpp"

#include <windows.h>

#include <cstdio>

#include "agent_backend_desktop/win/system.hpp"
#include "keltopc_host/win/thread_name.hpp"
#include "support/fatal.hpp"

namespace keltopc_host::win::input {

namespace {

namespace li = keltopc_host::logic::input;

class SendInputPort final : public li::InputPort {
 public:
  void send(const li::Record& record) override {
    // The outcome is not looked at: the phone gets no report of a refused record.
    (void)agent_backend_desktop::win::send_record(record);
  }

  li::VirtualScreen virtual_screen() override {
    return agent_backend_desktop::win::virtual_screen();
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() override {
    return agent_backend_desktop::win::cursor_position();
  }

  std::uint16_t virtual_key(std::uint16_t prefixed_scan) override {
    return agent_backend_desktop::win::virtual_key(prefixed_scan);
  }

  void log(std::string_view line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
};

li::QueuedInput start(bool keep_windows_keys) {
  auto started = li::start_injector(std::make_unique<SendInputPort>(), keep_windows_keys,
                                       [] { name_this_thread(L"keltopc-input"); });
  if (!started) {
    support::fatal("spawn the input injector thread: " + started.error());
  }
  return std::move(*started);
}

}  // namespace

WinInput::WinInput(bool keep_windows_keys) : queue_(start(keep_windows_keys)) {}

void WinInput::inject(std::uint64_t serial, const sarvin_wire::InputFrame& event,
                      const keltopc_host_core::platform::DisplayGeom& geometry) {
  queue_.inject(serial, event, geometry);
}

void WinInput::release_all(std::uint64_t serial) {
  queue_.release_all(serial);
}

std::unique_ptr<li::InputPort> system_port() {
  return std::make_unique<SendInputPort>();
}

}  // namespace keltopc_host::win::input
