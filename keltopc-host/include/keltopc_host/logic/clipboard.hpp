// The clipboard bridge's decisions without the operating system: opening with retries, writing
// a text with extra formats all or nothing, what the listener does with a change, and the echo
// suppression between a phone's write and the change it causes. The system clipboard is reached
// through `ClipboardPort`; each function keeps the clipboard open only between its own open
// and close. `Bridge` is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keltopc_host_core/host_error.hpp"
#include "support/broadcast.hpp"
#include "support/bytes.hpp"

namespace keltopc_host::logic::clipboard {

// A window handle as a number; 0 is no window.
using Window = std::uintptr_t;

inline constexpr std::uint32_t kUnicodeText = 13;  // CF_UNICODETEXT
inline constexpr int kOpenAttempts = 10;
inline constexpr auto kOpenPause = std::chrono::milliseconds(15);
inline constexpr std::size_t kBroadcastCapacity = 16;
// The longest clipboard text a session sends to a phone, in UTF-8 bytes. A local copy longer
// than this is read only as far as this needs and broadcast cut to it.
inline constexpr std::size_t kMaxTextBytes = 60000;

inline constexpr std::string_view kExcludeFormat = "ExcludeClipboardContentFromMonitorProcessing";

// A registered format put beside a text, as a 4-byte little-endian value.
struct ExtraFormat {
  std::string_view name;
  std::uint32_t value = 0;
};

// Keeps a text out of clipboard history, the cloud clipboard and clipboard monitors.
inline constexpr ExtraFormat kPrivateFormats[] = {
    {kExcludeFormat, 1},
    {"CanIncludeInClipboardHistory", 0},
    {"CanUploadToCloudClipboard", 0},
};

// What the bridge needs of the system clipboard. The text calls expect it open.
class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;

  [[nodiscard]] virtual bool open(Window owner) = 0;
  virtual void close() = 0;
  [[nodiscard]] virtual bool empty() = 0;
  // Puts one format on the open clipboard; the error is the whole message.
  [[nodiscard]] virtual std::expected<void, std::string> set_bytes(std::uint32_t format,
                                                                   support::ByteView bytes) = 0;
  [[nodiscard]] virtual bool has_format(std::uint32_t format) = 0;
  // The UTF-16 units of the text on the open clipboard, up to its first 0 unit and at most
  // `max_units` of them; nothing when there is no text or it cannot be read.
  [[nodiscard]] virtual std::optional<std::u16string> text(std::size_t max_units) = 0;
  // 0 when registration fails.
  [[nodiscard]] virtual std::uint32_t register_format(std::string_view name) = 0;
  [[nodiscard]] virtual std::uint32_t sequence_number() = 0;
  // The text of the thread's last system error.
  [[nodiscard]] virtual std::string last_error() = 0;
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// UTF-16 units to UTF-8, up to the first 0 unit, with U+FFFD for every unpaired surrogate.
[[nodiscard]] std::string read_units(std::u16string_view units);

// Up to kOpenAttempts opens, pausing kOpenPause after each failure but the last.
[[nodiscard]] std::expected<void, std::string> open_retrying(ClipboardPort& port, Window owner);

// Empties the clipboard and puts `text` (UTF-16 with its 0 unit) and every extra format on it;
// a failure on the way leaves the clipboard empty. The clipboard's sequence number after it.
[[nodiscard]] std::expected<std::uint32_t, std::string> write_text(
    ClipboardPort& port, Window owner, std::string_view text,
    std::span<const ExtraFormat> extra = {});

// write_text with kPrivateFormats.
[[nodiscard]] std::expected<std::uint32_t, std::string> copy_private_text(ClipboardPort& port,
                                                                         Window owner,
                                                                         std::string_view text);

[[nodiscard]] std::expected<void, std::string> empty(ClipboardPort& port, Window owner);

// Nothing when the system gives 0.
[[nodiscard]] std::optional<std::uint32_t> sequence_number(ClipboardPort& port);

// The state a listener and the writers of phones' texts share: the subscribers and the text
// last written for a phone.
class Bridge {
 public:
  Bridge();

  [[nodiscard]] support::BroadcastReceiver<std::string> watch();

  // A clipboard change as the listener sees it: the text is read and broadcast unless it is
  // marked with `exclude_format`, holds no text, or is the text last written for a phone. A
  // text longer than kMaxTextBytes is broadcast as its longest prefix of at most that many
  // bytes that ends at a character boundary; reading stops one unit past the limit. Returns
  // what was broadcast.
  std::optional<std::string> changed(ClipboardPort& port,
                                     std::optional<std::uint32_t> exclude_format);

  // Writes a phone's text with the listener window as owner, remembered first so that the
  // listener does not send it back.
  [[nodiscard]] std::expected<void, keltopc_host_core::HostError> set_text(
      ClipboardPort& port, std::optional<Window> listener, std::string_view text);

 private:
  support::BroadcastSender<std::string> sender_;
  std::mutex mutex_;
  std::optional<std::string> last_written_;
};

}  // namespace keltopc_host::logic::clipboard
