// The Windows generator chain, kept free of Windows so that it is tested everywhere:
// BCryptGenRandom with the system-preferred generator, and RtlGenRandom for whatever that left
// unfilled. support/src/win/random.cpp supplies the two calls through RandomPorts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace support::detail {

class RandomPorts {
 public:
  virtual ~RandomPorts() = default;

  // The most bytes one call of either generator takes.
  [[nodiscard]] virtual std::size_t max_chunk() const = 0;
  // BCryptGenRandom over `out`: its NTSTATUS, negative on failure.
  [[nodiscard]] virtual std::int32_t preferred(std::span<std::uint8_t> out) = 0;
  // Whether RtlGenRandom is there to call.
  [[nodiscard]] virtual bool has_fallback() = 0;
  // RtlGenRandom over `out`; false on failure.
  [[nodiscard]] virtual bool fallback(std::span<std::uint8_t> out) = 0;
};

// Fills `out` in pieces of at most max_chunk() bytes from the preferred generator; from the
// first piece it refuses on, the fallback fills the rest. The error names the preferred
// generator's status and what became of the fallback.
[[nodiscard]] std::expected<void, std::string> fill_random_chain(std::span<std::uint8_t> out,
                                                                 RandomPorts& ports);

}  // namespace support::detail
