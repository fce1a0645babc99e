// The record channel of a session: each direction is a stream of records, one plaintext each,
// sealed with ChaCha20-Poly1305 under that direction's key. A record is the counter (8 bytes,
// big-endian), the ciphertext and the 16-byte tag; the nonce is the direction's 4-byte prefix
// followed by the counter bytes. The Opener accepts only strictly rising counters, and a refused
// record changes nothing. Each half belongs to one task; the key schedule is set up once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "sarvin_wire/noise.hpp"
#include "support/bytes.hpp"
#include "support/crypto.hpp"

namespace sarvin_wire::channel {

inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecordOverhead = kCounterSize + kTagSize;

using noise::NoncePrefix;

class Sealer {
 public:
  // The key is taken into the cipher's own schedule; the caller's copy stays the caller's.
  Sealer(const noise::Key& send_key, const NoncePrefix& prefix);
  // A sealer whose first record carries `next_counter`.
  [[nodiscard]] static Sealer starting_at(const noise::Key& send_key, const NoncePrefix& prefix,
                                          std::uint64_t next_counter);

  // The record of `plaintext`: 24 bytes longer than it. NonceExhausted once the counter has
  // reached 2^64 - 1; the counter then stays where it is.
  [[nodiscard]] std::expected<support::Bytes, CryptoError> seal(support::ByteView plaintext);
  // Seals a record whose plaintext the caller has already put in place: `record` is
  // kCounterSize bytes of room, the plaintext, then kTagSize bytes of room. The counter and the
  // tag are written into the room and the plaintext is encrypted where it stands, so a frame
  // can be encoded straight into the buffer that goes to the transport. The same record as
  // `seal` would give, with the same failures; MalformedRecord when `record` is shorter than
  // kRecordOverhead.
  [[nodiscard]] std::expected<void, CryptoError> seal_in_place(std::span<std::uint8_t> record);

  [[nodiscard]] std::uint64_t next_counter() const { return next_counter_; }

 private:
  [[nodiscard]] bool exhausted() const;
  // Writes the counter, encrypts in place and appends the tag; false when the cipher refused.
  [[nodiscard]] bool seal_record(std::span<std::uint8_t> record);

  support::ChaChaPoly cipher_;
  std::uint64_t next_counter_ = 0;
  NoncePrefix prefix_;
};

class Opener {
 public:
  Opener(const noise::Key& receive_key, const NoncePrefix& prefix);

  // The plaintext of `record`, or MalformedRecord (shorter than 24 bytes), Replayed (counter
  // not above the last accepted one) or AuthenticationFailed.
  [[nodiscard]] std::expected<support::Bytes, CryptoError> open(support::ByteView record);
  // As `open`, but decrypts inside `record` and returns the plaintext as the part of it between
  // the counter and the tag. A record that fails authentication has its ciphertext zeroed; on
  // the other failures it is left as it was. The Opener's state changes as with `open`.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> open_in_place(
      std::span<std::uint8_t> record);

 private:
  support::ChaChaPoly cipher_;
  bool accepted_any_ = false;
  std::uint64_t last_counter_ = 0;
  NoncePrefix prefix_;
};

}  // namespace sarvin_wire::channel
