// A stand-in for the Claude Code program's "--version": built once to answer and exit with 0,
// once to never end.
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
#ifdef PROBE_sleeps
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
#else
  std::puts("1.0.0 (probe)");
  return 0;
#endif
}
