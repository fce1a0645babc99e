// Runs a helper program of a test as a second process and waits for it: the stores' tests use
// one to write the same files alongside the test.
#pragma once

#include <string>
#include <vector>

namespace testing {

// The program's exit code; -1 when it could not be started or ended by a signal.
[[nodiscard]] int run_program(const std::string& program, std::vector<std::string> args);

}  // namespace testing
