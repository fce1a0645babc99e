// The record channel of a session: each direction is a stream of records, one plaintext each,
// sealed with ChaCha20-Poly1305 under that direction's key. A record is the counter (8 bytes,
// big-endian), the ciphertext and the 16-byte tag; the nonce is the direction's 4-byte prefix
// followed by the counter bytes. The Opener accepts only strictly rising counters, and a refused
// record changes nothing. Each half belongs to one task; the key schedule is set up once.
#pragma once

#include <algorithm>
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
  // As seal_in_place, for a record that lies in three buffers of the caller's: `head` holds
  // the counter's room and the start of the plaintext, `body` the rest of the plaintext, and
  // the tag is written to `tag`. Both parts of the plaintext are encrypted where they stand,
  // so head, body and tag joined are the record `seal` would give, and nothing is copied.
  // MalformedRecord when `head` is shorter than kCounterSize. The three must not overlap.
  [[nodiscard]] std::expected<void, CryptoError> seal_in_pieces(
      std::span<std::uint8_t> head, std::span<std::uint8_t> body,
      std::span<std::uint8_t, kTagSize> tag);

  [[nodiscard]] std::uint64_t next_counter() const { return next_counter_; }

 private:
  [[nodiscard]] bool exhausted() const;
  // The next counter, big-endian, into the record's first kCounterSize bytes.
  void write_counter(std::span<std::uint8_t> record) const;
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
  // As open_in_place, for a plaintext whose end is wanted in a buffer of its own: the first
  // `head` bytes (fewer when the plaintext is shorter) are decrypted in place, then
  // `place(head_plaintext, rest_size)` names where the next bytes go, a span of at most
  // `rest_size` bytes outside the record, and whatever follows them is decrypted in place.
  // Returns the plaintext inside the record, as open_in_place does (the placed bytes' room in
  // it keeps their ciphertext); a record that fails
  // authentication has both its ciphertext and the placed bytes zeroed. The Opener's state
  // changes as with `open`.
  template <class Place>
  [[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> open_in_place_split(
      std::span<std::uint8_t> record, std::size_t head, Place&& place) {
    auto body = start_open(record);
    if (!body) {
      return body;
    }
    head = std::min(head, body->size());
    decrypt(body->first(head), body->first(head));
    const std::span<std::uint8_t> rest = body->subspan(head);
    const std::span<std::uint8_t> out =
        place(std::span<const std::uint8_t>(body->first(head)), rest.size());
    if (out.size() > rest.size() || !decrypt(rest.first(out.size()), out)) {
      support::secure_zero(*body);
      support::secure_zero(out);
      return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
    }
    decrypt(rest.subspan(out.size()), rest.subspan(out.size()));
    return finish_open(record, out);
  }

 private:
  // Checks `record`'s size and counter and starts the cipher on it: the ciphertext, without
  // the counter and the tag.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> start_open(
      std::span<std::uint8_t> record);
  // False when `out` overlaps `in` without starting at the same byte.
  bool decrypt(support::ByteView in, std::span<std::uint8_t> out);
  // Checks the tag; on success the counter is taken as the last accepted, on failure the
  // ciphertext and `placed` are zeroed.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, CryptoError> finish_open(
      std::span<std::uint8_t> record, std::span<std::uint8_t> placed);

  support::ChaChaPoly cipher_;
  bool accepted_any_ = false;
  std::uint64_t last_counter_ = 0;
  NoncePrefix prefix_;
};

}  // namespace sarvin_wire::channel
