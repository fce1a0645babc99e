#include "sarvin_wire/channel.hpp"

#include <algorithm>
#include <limits>
#include <memory>

namespace sarvin_wire::channel {
namespace {

using Nonce = std::array<std::uint8_t, support::kAeadNonceSize>;

Nonce make_nonce(const NoncePrefix& prefix, const std::uint8_t* counter_bytes) {
  Nonce nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  std::copy_n(counter_bytes, kCounterSize, nonce.begin() + prefix.size());
  return nonce;
}

}  // namespace

Sealer::Sealer(const noise::Key& send_key, const NoncePrefix& prefix)
    : cipher_(send_key.span()), prefix_(prefix) {}

Sealer Sealer::starting_at(const noise::Key& send_key, const NoncePrefix& prefix,
                           std::uint64_t next_counter) {
  Sealer sealer(send_key, prefix);
  sealer.next_counter_ = next_counter;
  return sealer;
}

std::expected<support::Bytes, CryptoError> Sealer::seal(support::ByteView plaintext) {
  // The last value stays unused, so that a counter never wraps back to one already sent.
  if (next_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CryptoError{CryptoError::NonceExhausted{}});
  }
  // The ciphertext is written straight behind the counter: one buffer, no further copy.
  const std::size_t size = plaintext.size() + kRecordOverhead;
  support::Bytes record;
  record.reserve(size);
  for (std::size_t i = 0; i < kCounterSize; ++i) {
    record.push_back(static_cast<std::uint8_t>(next_counter_ >> (8 * (kCounterSize - 1 - i))));
  }
  record.resize(size);
  const Nonce nonce = make_nonce(prefix_, record.data());
  if (!cipher_.seal(nonce, {}, plaintext, std::span(record).subspan(kCounterSize))) {
    // Only a buffer that partly overlaps the plaintext can fail, and this one is fresh.
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  ++next_counter_;
  return record;
}

Opener::Opener(const noise::Key& receive_key, const NoncePrefix& prefix)
    : cipher_(receive_key.span()), prefix_(prefix) {}

std::expected<support::Bytes, CryptoError> Opener::open(support::ByteView record) {
  if (record.size() < kRecordOverhead) {
    return std::unexpected(CryptoError{CryptoError::MalformedRecord{}});
  }
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < kCounterSize; ++i) {
    counter = (counter << 8) | record[i];
  }
  if (accepted_any_ && counter <= last_counter_) {
    return std::unexpected(CryptoError{CryptoError::Replayed{counter}});
  }
  const Nonce nonce = make_nonce(prefix_, record.data());
  support::Bytes plaintext(record.size() - kRecordOverhead);
  if (!cipher_.open(nonce, {}, record.subspan(kCounterSize), plaintext)) {
    return std::unexpected(CryptoError{CryptoError::AuthenticationFailed{}});
  }
  accepted_any_ = true;
  last_counter_ = counter;
  return plaintext;
}

}  // namespace sarvin_wire::channel
