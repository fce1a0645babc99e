// Writing to a connection the peer has closed must fail with an error, never end the process.
#pragma once

namespace sarvin_wire::detail {

// Makes the process ignore SIGPIPE where the platform has it; idempotent and thread-safe. It
// already runs while the process starts; the transports call it too, which keeps it linked.
void ignore_broken_pipe();

}  // namespace sarvin_wire::detail
