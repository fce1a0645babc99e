/*
 * Seals and opens records made of a big-endian counter, the ciphertext and a tag. The nonce is a
 * fixed prefix followed by the counter bytes as they stand in the record, so the opener rebuilds
 * it from the record itself. The sealer moves to the next counter after each success; the opener
 * remembers the last one it accepted and takes only higher ones. A record can be opened in one
 * call, or through start_open, decrypt and finish_open in that order.
 */
#include "sarvin_wire/channel.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace sarvin_wire::channel {
namespace {

using Nonce = std::array<std::uint8_t, support::kAeadNonceSize>;

std::uint64_t counter_of(support::ByteView record) {
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < kCounterSize; ++i) {
    // Big-endian, first byte highest: a counter ending in 01 02 after zeros gives 258. Callers
    // have checked the length.
    counter = (counter << 8) | record[i];
  }
  return counter;
}

Nonce make_nonce(const NoncePrefix& prefix, const std::uint8_t* counter_bytes) {
  // Left uninitialised, so the prefix and the counter together must fill it exactly.
  Nonce nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  std::copy_n(counter_bytes, kCounterSize, nonce.begin() + prefix.size());
  return nonce;
}

}  // namespace

Sealer::Sealer(const noise::Key& send_key, const NoncePrefix& prefix)
    : cipher_(send_key.span()), prefix_(prefix) {}

// `next_counter` must not have been used with this key and prefix before, since that would repeat
// a nonce.
Sealer Sealer::starting_at(const noise::Key& send_key, const NoncePrefix& prefix,
                           std::uint64_t next_counter) {
  Sealer sealer(send_key, prefix);
  sealer.next_counter_ = next_counter;
  return sealer;
}

std::expected<support::Bytes, CryptoError> Sealer::seal(support::ByteView plaintext) {
  if (exhausted()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  // The plaintext is copied once into its place in the record and encrypted there: the buffer
  // is never filled with zeros first.
  support::Bytes record;
  // Reserves room for counter, text and tag, so that the steps below do not reallocate.
  record.reserve(plaintext.size() + kRecordOverhead);
  record.resize(kCounterSize);
  record.insert(record.end(), plaintext.begin(), plaintext.end());
  record.resize(record.size() + kTagSize);
  if (!seal_record(record)) {
    // Only buffers that partly overlap can fail, and this one is the input itself.
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  return record;
}

// The caller lays out the record beforehand: room for the counter, the plaintext, then room for
// the tag. A record of exactly kRecordOverhead bytes seals an empty plaintext.
std::expected<void, CryptoError> Sealer::seal_in_place(std::span<std::uint8_t> record) {
  if (record.size() < kRecordOverhead) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  if (exhausted()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  if (!seal_record(record)) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  return {};
}

// Seals one record whose parts lie in separate buffers: `head` is counter room plus the first
// plaintext bytes, `body` the rest. Joined as head, body and tag, they form the same layout that
// seal() produces.
std::expected<void, CryptoError> Sealer::seal_in_pieces(std::span<std::uint8_t> head,
                                                        std::span<std::uint8_t> body,
                                                        std::span<std::uint8_t, kTagSize> tag) {
  if (head.size() < kCounterSize) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  if (exhausted()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  // The counter goes in first because the nonce is read back from these bytes.
  write_counter(head);
  const Nonce nonce = make_nonce(prefix_, head.data());
  const auto text = head.subspan(kCounterSize);
  cipher_.start(true, nonce, {});
  // Both parts run through one cipher stream, so they must be fed in the order in which they are
  // joined.
  if (!cipher_.update(text, text) || !cipher_.update(body, body)) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  cipher_.finish_seal(tag);
  ++next_counter_;
  return {};
}

void Sealer::write_counter(std::span<std::uint8_t> record) const {
  for (std::size_t i = 0; i < kCounterSize; ++i) {
    record[i] = static_cast<std::uint8_t>(next_counter_ >> (8 * (kCounterSize - 1 - i)));
  }
}

bool Sealer::exhausted() const {
  // The last value stays unused, so that a counter never wraps back to one already sent.
  return next_counter_ == std::numeric_limits<std::uint64_t>::max();
}

// Callers have checked that the record holds at least kRecordOverhead bytes and that a counter is
// left; a shorter one would make the subtraction below wrap.
bool Sealer::seal_record(std::span<std::uint8_t> record) {
  write_counter(record);
  const Nonce nonce = make_nonce(prefix_, record.data());
  // Input and output start at the same byte: the cipher works in place.
  const auto body = record.subspan(kCounterSize);
  if (!cipher_.seal(nonce, {}, body.first(body.size() - kTagSize), body)) {
    return false;
  }
  ++next_counter_;
  return true;
}

Opener::Opener(const noise::Key& receive_key, const NoncePrefix& prefix)
    : cipher_(receive_key.span()), prefix_(prefix) {}

std::expected<support::Bytes, CryptoError> Opener::open(support::ByteView record) {
  if (record.size() < kRecordOverhead) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  const std::uint64_t counter = counter_of(record);
  // The flag lets a first record with counter 0 in. After 5 is accepted, 5 and 4 are refused but 9
  // passes, and then 6 to 8 are refused too: gaps are allowed, going back is not.
  if (accepted_any_ && counter <= last_counter_) {
    return std::unexpected(CryptoError{CryptoError::Replayed{counter}});
  }
  const Nonce nonce = make_nonce(prefix_, record.data());
  support::Bytes plaintext(record.size() - kRecordOverhead);
  if (!cipher_.open(nonce, {}, record.subspan(kCounterSize), plaintext)) {
    return std::unexpected(CryptoError{CryptoError::AuthenticationFailed{}});
  }
  // Recorded only once the tag has matched; otherwise a damaged record with a huge counter would
  // make the genuine ones after it look replayed.
  accepted_any_ = true;
  last_counter_ = counter;
  return plaintext;
}

// Like open(), but the plaintext replaces the ciphertext and the returned span points into
// `record`, which must outlive its use.
std::expected<std::span<std::uint8_t>, CryptoError> Opener::open_in_place(
    std::span<std::uint8_t> record) {
  if (record.size() < kRecordOverhead) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  const std::uint64_t counter = counter_of(record);
  if (accepted_any_ && counter <= last_counter_) {
    return std::unexpected(CryptoError{CryptoError::Replayed{counter}});
  }
  const Nonce nonce = make_nonce(prefix_, record.data());
  const auto sealed = record.subspan(kCounterSize);
  const auto plaintext = sealed.first(sealed.size() - kTagSize);
  // Output and input start at the same byte; the tag behind the ciphertext stays readable.
  if (!cipher_.open(nonce, {}, sealed, plaintext)) {
    return std::unexpected(CryptoError{CryptoError::AuthenticationFailed{}});
  }
  accepted_any_ = true;
  last_counter_ = counter;
  return plaintext;
}

std::expected<std::span<std::uint8_t>, CryptoError> Opener::start_open(
    std::span<std::uint8_t> record) {
  if (record.size() < kRecordOverhead) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  const std::uint64_t counter = counter_of(record);
  if (accepted_any_ && counter <= last_counter_) {
    return std::unexpected(CryptoError{CryptoError::Replayed{counter}});
  }
  // The cipher keeps this record's state between calls, so finish it before starting another. The
  // counter is not marked as accepted yet.
  cipher_.start(false, make_nonce(prefix_, record.data()), {});
  return record.subspan(kCounterSize, record.size() - kRecordOverhead);
}

// The output is not authenticated until finish_open succeeds, so nothing may act on it before
// then. Pieces must come in record order.
bool Opener::decrypt(support::ByteView in, std::span<std::uint8_t> out) {
  return cipher_.update(in, out).has_value();
}

// `placed` is plaintext that decrypt wrote outside the record. The returned span covers the
// record's own text area, which holds plaintext only where decrypt wrote in place.
std::expected<std::span<std::uint8_t>, CryptoError> Opener::finish_open(
    std::span<std::uint8_t> record, std::span<std::uint8_t> placed) {
  const auto plaintext = record.subspan(kCounterSize, record.size() - kRecordOverhead);
  if (!cipher_.finish_open(record.last<kTagSize>())) {
    // The plaintext was written before the tag could be checked, so a mismatch wipes both places
    // it may lie in.
    support::secure_zero(plaintext);
    support::secure_zero(placed);
    return std::unexpected(CryptoError{CryptoError::AuthenticationFailed{}});
  }
  accepted_any_ = true;
  // Read again from the record, so its counter bytes must be unchanged since start_open.
  last_counter_ = counter_of(record);
  return plaintext;
}

}  // namespace sarvin_wire::channel
