#include "../broken_pipe.hpp"

namespace sarvin_wire::detail {

// Windows reports a closed connection as an error code; there is no signal to ignore.
void ignore_broken_pipe() {}

}  // namespace sarvin_wire::detail
