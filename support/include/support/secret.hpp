// Storage for secret material: keys, seeds and other bytes that must not outlive their use.
// Both types are move-only and overwrite their bytes with zeros when destroyed, moved from or
// assigned over, so no stale copy stays behind in freed memory. Copies are made only through
// an explicit clone(). Not thread-safe; share by reference, never by copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "support/bytes.hpp"

namespace support {

// Overwrites `bytes` with zeros in a way the compiler cannot drop as a dead store.
void secure_zero(std::span<std::uint8_t> bytes);

// A heap buffer of secret bytes with a size fixed at construction.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to be filled in place.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; the caller wipes its own copy.
  explicit SecretBytes(ByteView bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  [[nodiscard]] SecretBytes clone() const { return SecretBytes(span()); }

  [[nodiscard]] std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  [[nodiscard]] ByteView span() const { return {data_.get(), size_}; }
  [[nodiscard]] std::uint8_t* data() { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  void wipe_and_release();

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A secret of exactly N bytes held inline (a key, a scalar, a chaining value).
template <std::size_t N>
class SecretKey {
 public:
  static constexpr std::size_t kSize = N;

  // All zeros, to be filled in place.
  SecretKey() = default;
  // A copy of `bytes`; the caller wipes its own copy.
  explicit SecretKey(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  // A copy of `bytes` when it holds exactly N bytes, else nothing.
  [[nodiscard]] static std::optional<SecretKey> from(ByteView bytes) {
    if (bytes.size() != N) {
      return std::nullopt;
    }
    return SecretKey(bytes.first<N>());
  }
  ~SecretKey() { secure_zero(bytes_); }

  // An inline array cannot hand its storage over, so a move copies and then wipes the source.
  SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { secure_zero(other.bytes_); }
  SecretKey& operator=(SecretKey&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_zero(other.bytes_);
    }
    return *this;
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  [[nodiscard]] SecretKey clone() const { return SecretKey(span()); }

  [[nodiscard]] std::span<std::uint8_t, N> span() { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const { return bytes_; }
  [[nodiscard]] std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace support
