// Two record transports joined back to back in memory, standing in for a LAN or relay
// connection in tests: what one side's sink sends, the other side's stream receives, whole and
// in order. Closing or dropping a sink ends the peer's stream after the records already sent;
// dropping a stream makes the peer's later sends fail with Closed, like a reset connection.
// Records above the transport limit are refused with TooLarge, as the real transports do.
#pragma once

#include <cstddef>

#include "sarvin_wire/transport.hpp"

namespace testing {

struct MemoryConnection {
  sarvin_wire::transport::Halves host;
  sarvin_wire::transport::Halves phone;
};

// `capacity` records may wait in each direction before a send waits for the reader.
[[nodiscard]] MemoryConnection memory_connection(std::size_t capacity = 16);

}  // namespace testing
