// The machine that the runs started through the C functions work with. It is production unless
// a test program that links the library statically replaces it; the shared library never
// exposes this.
#pragma once

#include "sarvinmac_agent/lib.hpp"

namespace sarvinmac_agent {

// Replaces the environment of every run that the C functions start from now on; safe from any
// thread. Runs in progress keep the one they began with.
void set_c_run_environment(RunEnvironment environment);

}  // namespace sarvinmac_agent
