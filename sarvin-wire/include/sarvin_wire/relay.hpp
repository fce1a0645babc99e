// The relay record transport: the host's side of a WebSocket room on a relay server. The
// first message names the room; after it every binary message carries one record. "wss://"
// addresses use TLS with a built-in list of web-PKI roots, the server's host name checked and
// sent as SNI. The WebSocket opening and closing handshakes each have a time limit; connecting
// as a whole has none (the caller sets one). A relay read is never cancelled: a reader task
// owns it and hands records to the stream, so a cancelled recv loses nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"
#include "support/tls_client.hpp"

namespace sarvin_wire::relay {

// Incoming messages and frames above this are refused (a record and room for overhead).
inline constexpr std::size_t kMaxMessage = transport::kMaxRecord + 1024;
inline constexpr std::size_t kSocketBufferSize = 131072;
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kCloseLimit{5};

// Time limits of one relay connection.
struct Limits {
  // The WebSocket opening handshake (and the TLS one before it): the server's answer to the
  // upgrade request.
  std::chrono::milliseconds open = kHandshakeLimit;
  // The WebSocket closing handshake; past it the connection is dropped.
  std::chrono::milliseconds close = kCloseLimit;
};

// The TLS client configuration shared with every other TLS client of the process.
using TlsConfig = support::tls::ClientConfig;

// Lower-case hexadecimal of the room's raw bytes, two digits per byte.
[[nodiscard]] std::string hello_text(support::ByteView room);

// Built once and shared; the TLS library's error text if it cannot be built.
[[nodiscard]] std::expected<std::shared_ptr<TlsConfig>, std::string> tls_config();

// The number of roots the configuration trusts out of the box.
[[nodiscard]] std::size_t builtin_root_count();

// Opens the room `room` (the raw token bytes) on the relay at `url` ("ws://" or "wss://", the
// scheme in any case). Failures are Io with the WebSocket client's error text. The room's
// name is secret: it is held in memory that is wiped on every path.
[[nodiscard]] boost::asio::awaitable<std::expected<transport::Halves, TransportError>> connect(
    std::string url, support::ByteView room, Limits limits = {});

// Tests only: relay connections use, for the rest of the process, a configuration that also
// trusts the PEM root certificate, so a test relay with its own authority can be reached over
// TLS. Other TLS clients keep the shared configuration.
[[nodiscard]] std::expected<void, std::string> trust_root_for_testing(std::string_view pem);

}  // namespace sarvin_wire::relay
