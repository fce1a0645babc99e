// The LAN record transport: records over one TCP connection, each behind a 4-byte big-endian
// length (0 to 65536). The connection is split into a write half (the sink) and a read half
// (the stream) that two tasks may use at once. A receive that is cancelled keeps the bytes it
// already read, so the next receive continues the same record. Every way a connection can be
// gone (end of stream, also mid-record; reset; abort; broken pipe) is TransportError::Closed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>

#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"

namespace sarvin_wire::lan {

inline constexpr std::size_t kPrefixSize = 4;

// The length prefix followed by the record; TooLarge above 65536 bytes.
[[nodiscard]] std::expected<support::Bytes, TransportError> frame_record(support::ByteView record);

// Takes over a connected socket: switches no-delay on (a failure is ignored) and hands out its
// halves with `relayed` false and a new strand of the socket's executor as the connection's. Dropping the sink without close() shuts the sending direction
// down; the socket closes when both halves are gone.
[[nodiscard]] transport::Halves from_tcp(boost::asio::ip::tcp::socket socket);

// Reset, abort, broken pipe and end of stream become Closed; anything else Io with its text.
[[nodiscard]] TransportError io(const boost::system::error_code& error);

}  // namespace sarvin_wire::lan
