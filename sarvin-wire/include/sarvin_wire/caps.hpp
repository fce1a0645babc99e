// The 32-bit capability set each side announces in its Hello: bit n stands for capability
// number n. A plain value type; safe to copy and share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace sarvin_wire::caps {

class Capabilities {
 public:
  constexpr Capabilities() = default;
  constexpr explicit Capabilities(std::uint32_t bits) : bits_(bits) {}

  // The set with bit (n mod 32) on for every number n of `numbers`.
  [[nodiscard]] static constexpr Capabilities with(std::span<const std::uint32_t> numbers) {
    std::uint32_t bits = 0;
    for (const std::uint32_t n : numbers) {
      bits |= bit(n);
    }
    return Capabilities(bits);
  }
  [[nodiscard]] static constexpr Capabilities with(std::initializer_list<std::uint32_t> numbers) {
    return with(std::span<const std::uint32_t>(numbers.begin(), numbers.size()));
  }

  // Whether capability `n` is in the set; numbers wrap at 32 exactly as in with().
  [[nodiscard]] constexpr bool has(std::uint32_t n) const { return (bits_ & bit(n)) != 0; }
  [[nodiscard]] constexpr std::uint32_t bits() const { return bits_; }

  friend constexpr bool operator==(Capabilities, Capabilities) = default;

 private:
  static constexpr std::uint32_t bit(std::uint32_t n) { return std::uint32_t{1} << (n % 32); }

  std::uint32_t bits_ = 0;
};

}  // namespace sarvin_wire::caps
