// The Windows clipboard bridge: a listener thread "keltopc-clipboard" owns a message-only
// window registered as a clipboard format listener and broadcasts each new text (16 kept for
// slow subscribers); set_text writes a phone's text without it coming back. The free functions
// serve the tray (a private copy of the pairing link, emptying, the sequence number). Safe from
// any thread; a write waits at most about 135 ms for a clipboard another program holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keltopc_host/logic/clipboard.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::clipboard {

using logic::clipboard::ExtraFormat;
using logic::clipboard::Window;

class WinClipboard final : public keltopc_host_core::platform::Clipboard {
 public:
  // Starts the listener and waits up to 2 s for its window; never fails (without the window
  // set_text fails and no change is broadcast).
  WinClipboard();

  support::BroadcastReceiver<std::string> watch() override;
  keltopc_host_core::platform::Result<void> set_text(std::string_view text) override;

  // The listener window, when it reported itself during start-up.
  [[nodiscard]] std::optional<Window> listener_window() const { return window_; }

 private:
  std::shared_ptr<logic::clipboard::Bridge> bridge_;
  std::optional<Window> window_;
};

// Empties the clipboard and puts the text and the extra formats on it, all or nothing; the
// clipboard's sequence number afterwards.
[[nodiscard]] std::expected<std::uint32_t, std::string> write_text(
    Window owner, std::string_view text, std::span<const ExtraFormat> extra = {});
// The text kept out of clipboard history, the cloud clipboard and clipboard monitors.
[[nodiscard]] std::expected<std::uint32_t, std::string> copy_private_text(Window owner,
                                                                         std::string_view text);
[[nodiscard]] std::expected<void, std::string> empty(Window owner);
[[nodiscard]] std::optional<std::uint32_t> sequence_number();
[[nodiscard]] std::optional<std::uint32_t> registered_format(std::string_view name);
// The system clipboard as the clipboard logic reaches it. Stateless; safe from any thread.
[[nodiscard]] logic::clipboard::ClipboardPort& system_port();

}  // namespace keltopc_host::win::clipboard
