// Files that the build made or the checkout holds, found from the running test program. The
// build gives their paths relative to the program's folder (kelto_test_paths in
// cmake/KeltoLibrary.cmake), so a test compiles to the same object in every checkout and the
// compiler cache can share it between them.
#pragma once

#include <filesystem>

#include "support/environment.hpp"
#include "support/fatal.hpp"

namespace testing {

// `relative` (a path the build gave relative to the test program's folder), made absolute.
inline std::filesystem::path built_path(const char* relative) {
  static const std::filesystem::path folder = [] {
    auto program = support::running_program();
    if (!program) {
      support::fatal("test paths: the running program's file is unknown");
    }
    return program->parent_path();
  }();
  return (folder / relative).lexically_normal();
}

}  // namespace testing
