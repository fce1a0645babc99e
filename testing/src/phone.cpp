/*
 * Plays the initiator's side of a Noise IK handshake against a host whose static key is known
 * beforehand. A PhoneHandshake goes through create, write_message1, read_message2 and session_keys
 * in that order, with stage_ refusing steps out of turn, and both messages feed one running
 * symmetric state. phone_handshake drives those steps over a record sink and stream and turns a
 * failure of either layer into a SessionError.
 */
#include "testing/phone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/random.hpp"

namespace testing {
namespace {

using sarvin_wire::CryptoError;
using sarvin_wire::noise::Key;
using sarvin_wire::noise::kKeySize;
using sarvin_wire::noise::PublicKey;

std::unexpected<CryptoError> handshake_error(std::string text) {
  return std::unexpected(CryptoError{CryptoError::Handshake{std::move(text)}});
}

}  // namespace

PhoneHandshake PhoneHandshake::create(const Key& phone_static, const PublicKey& host_public,
                                      support::ByteView prologue, std::optional<Key> ephemeral) {
  PhoneHandshake hs;
  hs.static_secret_ = phone_static.clone();
  hs.static_public_ = support::x25519_public(phone_static.span());
  hs.host_public_ = host_public;
  // Prologue first, then host key: the host must mix the same bytes in the same order, or its hash
  // differs and decryption fails.
  hs.symmetric_.mix_hash(prologue);
  // The responder's static key is the pre-message the initiator already knows.
  hs.symmetric_.mix_hash(host_public);
  // A supplied ephemeral makes message 1 repeatable; otherwise write_message1 draws a fresh one.
  hs.ephemeral_ = std::move(ephemeral);
  return hs;
}

std::expected<support::Bytes, CryptoError> PhoneHandshake::write_message1(
    support::ByteView payload) {
  if (stage_ != Stage::Start) {
    return handshake_error("message 1 already written");
  }
  // Failed is set before any work, so an early return leaves the handshake unusable instead of
  // letting a retry run on half-mixed state.
  stage_ = Stage::Failed;
  if (!ephemeral_) {
    Key fresh;
    if (auto drawn = support::fill_random(fresh.span()); !drawn) {
      return handshake_error(fmt::format("rng: {}", drawn.error()));
    }
    ephemeral_.emplace(std::move(fresh));
  }
  const PublicKey e = support::x25519_public(ephemeral_->span());
  support::Bytes message(e.begin(), e.end());
  symmetric_.mix_hash(e);
  // From here the order is es, s, ss: the static key is encrypted under the es secret, and the
  // payload under both secrets.
  auto es = sarvin_wire::noise::dh(ephemeral_->span(), host_public_);
  if (!es) {
    return std::unexpected(es.error());
  }
  symmetric_.mix_key(*es);
  auto s = symmetric_.encrypt_and_hash(static_public_);
  if (!s) {
    return std::unexpected(s.error());
  }
  message.insert(message.end(), s->begin(), s->end());
  auto ss = sarvin_wire::noise::dh(static_secret_.span(), host_public_);
  if (!ss) {
    return std::unexpected(ss.error());
  }
  symmetric_.mix_key(*ss);
  // With 32-byte keys and 16-byte tags, an empty payload makes the message 32 + 48 + 16 = 96
  // bytes.
  auto sealed = symmetric_.encrypt_and_hash(payload);
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  message.insert(message.end(), sealed->begin(), sealed->end());
  stage_ = Stage::Message1Written;
  return message;
}

std::expected<support::Bytes, CryptoError> PhoneHandshake::read_message2(
    support::ByteView message) {
  if (stage_ != Stage::Message1Written) {
    return handshake_error("message 2 out of order");
  }
  stage_ = Stage::Failed;
  // Without this check the copy and the subspan below would run past a short message.
  if (message.size() < kKeySize) {
    return std::unexpected(CryptoError::from(
        sarvin_wire::CodecError{sarvin_wire::CodecError::Truncated{kKeySize, message.size()}}));
  }
  PublicKey re;
  std::copy_n(message.begin(), kKeySize, re.begin());
  symmetric_.mix_hash(re);
  auto ee = sarvin_wire::noise::dh(ephemeral_->span(), re);
  if (!ee) {
    return std::unexpected(ee.error());
  }
  symmetric_.mix_key(*ee);
  auto se = sarvin_wire::noise::dh(static_secret_.span(), re);
  if (!se) {
    return std::unexpected(se.error());
  }
  symmetric_.mix_key(*se);
  // ee was the last use of the ephemeral key, so it is dropped even if decryption then fails.
  ephemeral_.reset();
  auto payload = symmetric_.decrypt_and_hash(message.subspan(kKeySize));
  if (!payload) {
    return std::unexpected(payload.error());
  }
  stage_ = Stage::Finished;
  return payload;
}

std::expected<sarvin_wire::noise::SessionKeys, CryptoError> PhoneHandshake::session_keys() const {
  // Finished is reached only after message 2 has decrypted, so keys never come from an unconfirmed
  // exchange.
  if (stage_ != Stage::Finished) {
    return handshake_error("handshake not finished");
  }
  return sarvin_wire::noise::split(symmetric_, sarvin_wire::noise::Role::Initiator, host_public_);
}

boost::asio::awaitable<std::expected<sarvin_wire::noise::SessionKeys, sarvin_wire::SessionError>>
phone_handshake(sarvin_wire::transport::RecordSink& sink,
                sarvin_wire::transport::RecordStream& stream, const Key& phone_static,
                const PublicKey& host_public, support::ByteView prologue) {
  using sarvin_wire::SessionError;
  auto hs = PhoneHandshake::create(phone_static, host_public, prologue);
  auto message1 = hs.write_message1({});
  if (!message1) {
    co_return std::unexpected(SessionError{std::move(message1.error())});
  }
  auto sent = co_await sink.send(std::move(*message1));
  if (!sent) {
    co_return std::unexpected(SessionError{std::move(sent.error())});
  }
  auto message2 = co_await stream.recv();
  if (!message2) {
    co_return std::unexpected(SessionError{std::move(message2.error())});
  }
  // The payload of message 2 is dropped, but it must still decrypt.
  if (auto payload = hs.read_message2(*message2); !payload) {
    co_return std::unexpected(SessionError{std::move(payload.error())});
  }
  auto keys = hs.session_keys();
  if (!keys) {
    co_return std::unexpected(SessionError{std::move(keys.error())});
  }
  co_return std::move(*keys);
}

}  // namespace testing
