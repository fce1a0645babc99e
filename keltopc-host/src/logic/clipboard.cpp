#include "keltopc_host/logic/clipboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "support/utf8.hpp"

namespace keltopc_host::logic::clipboard {

namespace {

// The text as CF_UNICODETEXT holds it: UTF-16 units and one 0 unit, as bytes.
support::Bytes unicode_text_bytes(std::string_view text) {
  const auto units = support::utf8::to_utf16(support::utf8::replace_invalid(text));
  std::u16string wide = units ? *units : std::u16string();
  wide.push_back(u'\0');
  support::Bytes bytes(wide.size() * sizeof(char16_t));
  for (std::size_t i = 0; i < wide.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(wide[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
  }
  return bytes;
}

std::array<std::uint8_t, 4> little_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Empties the open clipboard; on failure closes it and says why.
std::expected<void, std::string> empty_open(ClipboardPort& port) {
  if (port.empty()) {
    return {};
  }
  std::string error = fmt::format("clipboard: empty failed: {}", port.last_error());
  port.close();
  return std::unexpected(std::move(error));
}

}  // namespace

std::string read_units(std::u16string_view units) {
  const auto end = std::find(units.begin(), units.end(), u'\0');
  return support::utf8::from_utf16_lossy(units.substr(0, static_cast<std::size_t>(end - units.begin())));
}

std::expected<void, std::string> open_retrying(ClipboardPort& port, Window owner) {
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (port.open(owner)) {
      return {};
    }
    if (attempt < kOpenAttempts) {
      port.pause(kOpenPause);
    }
  }
  return std::unexpected(std::string("clipboard: could not open it (another app is holding it)"));
}

std::expected<std::uint32_t, std::string> write_text(ClipboardPort& port, Window owner,
                                                    std::string_view text,
                                                    std::span<const ExtraFormat> extra) {
  const support::Bytes bytes = unicode_text_bytes(text);
  if (auto opened = open_retrying(port, owner); !opened) {
    return std::unexpected(opened.error());
  }
  if (auto emptied = empty_open(port); !emptied) {
    return std::unexpected(emptied.error());
  }
  if (auto set = port.set_bytes(kUnicodeText, bytes); !set) {
    port.close();
    return std::unexpected(set.error());
  }
  for (const ExtraFormat& format : extra) {
    std::expected<void, std::string> put;
    if (const std::uint32_t id = port.register_format(format.name); id == 0) {
      put = std::unexpected(fmt::format("clipboard: could not register {}", format.name));
    } else {
      put = port.set_bytes(id, little_endian(format.value));
    }
    if (!put) {
      // Never leave the text behind without the formats that keep it private.
      (void)port.empty();
      port.close();
      return std::unexpected(put.error());
    }
  }
  port.close();
  return port.sequence_number();
}

std::expected<std::uint32_t, std::string> copy_private_text(ClipboardPort& port, Window owner,
                                                            std::string_view text) {
  return write_text(port, owner, text, kPrivateFormats);
}

std::expected<void, std::string> empty(ClipboardPort& port, Window owner) {
  if (auto opened = open_retrying(port, owner); !opened) {
    return opened;
  }
  if (auto emptied = empty_open(port); !emptied) {
    return emptied;
  }
  port.close();
  return {};
}

std::optional<std::uint32_t> sequence_number(ClipboardPort& port) {
  const std::uint32_t number = port.sequence_number();
  if (number == 0) {
    return std::nullopt;
  }
  return number;
}

Bridge::Bridge() : sender_(kBroadcastCapacity) {}

support::BroadcastReceiver<std::string> Bridge::watch() {
  return sender_.subscribe();
}

std::optional<std::string> Bridge::changed(ClipboardPort& port,
                                           std::optional<std::uint32_t> exclude_format) {
  if (!open_retrying(port, 0)) {
    return std::nullopt;
  }
  if (exclude_format && port.has_format(*exclude_format)) {
    port.close();
    return std::nullopt;
  }
  // Every unit is at least one byte of UTF-8, so the first kMaxTextBytes units hold the whole
  // cut; one unit more tells whether anything follows them.
  const auto units = port.text(kMaxTextBytes + 1);
  port.close();
  if (!units) {
    return std::nullopt;
  }
  std::u16string_view head(*units);
  bool cut_short = false;
  if (head.size() > kMaxTextBytes) {
    head = head.substr(0, kMaxTextBytes);
    // A lead surrogate whose pair was not read is not a character of the text.
    if (head.back() >= 0xD800 && head.back() <= 0xDBFF) {
      head.remove_suffix(1);
    }
    cut_short = true;
  }
  std::string text = read_units(head);
  if (text.size() > kMaxTextBytes) {
    text.resize(support::utf8::cut(text, kMaxTextBytes).size());
    cut_short = true;
  }
  // The text last written for a phone fits whole, so a cut text is never its echo.
  if (!cut_short) {
    std::lock_guard lock(mutex_);
    if (last_written_ == text) {
      return std::nullopt;
    }
  }
  sender_.send(text);
  return text;
}

std::expected<void, keltopc_host_core::HostError> Bridge::set_text(ClipboardPort& port,
                                                                   std::optional<Window> listener,
                                                                   std::string_view text) {
  if (!listener) {
    return std::unexpected(
        keltopc_host_core::HostError::failed("clipboard: the listener window is not running"));
  }
  {
    std::lock_guard lock(mutex_);
    last_written_ = std::string(text);
  }
  if (auto written = write_text(port, *listener, text); !written) {
    return std::unexpected(keltopc_host_core::HostError::failed(written.error()));
  }
  return {};
}

}  // namespace keltopc_host::logic::clipboard
