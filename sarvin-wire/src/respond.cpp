/*
 * Answers the first message of an IK handshake. respond waits for one record, accept tries it
 * against the candidates in span order, and only when one of them opens it and authorizes the peer
 * is message 2 sent. The caller then gets the session keys, the peer's static key and the index of
 * the candidate that matched. A failure at any step ends the attempt with a SessionError.
 */
#include "sarvin_wire/respond.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

namespace sarvin_wire::respond {
namespace {

SessionError crypto(CryptoError error) {
  return SessionError{std::move(error)};
}

SessionError handshake(std::string text) {
  return crypto(CryptoError{CryptoError::Handshake{std::move(text)}});
}

// A message 1 that opened, with what the answer needs.
struct Accepted {
  support::Bytes message2;
  noise::SessionKeys keys;
  identity::PublicKey remote_static;
  std::size_t candidate;
};

// Everything up to the answer, without waiting on anything: the handshake's secrets live only
// inside this call and are wiped before the answer is sent.
std::expected<Accepted, SessionError> accept(support::ByteView message1,
                                             const identity::Identity& identity,
                                             std::span<const Candidate> candidates) {
  // Each candidate gets a fresh responder, because the prologue is fixed when the handshake state
  // is made. The first one that opens the message decides: if 0 fails authentication and 1 opens
  // it, the result carries index 1.
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const Candidate& candidate = candidates[index];
    auto hs = noise::HandshakeIk::responder(identity, candidate.prologue());
    // The payload of message 1 carries nothing the host uses.
    if (auto payload = hs.read_message1(message1); !payload) {
      // Only a failed authentication moves on to the next candidate; any other error ends the
      // whole attempt.
      if (std::holds_alternative<CryptoError::AuthenticationFailed>(payload.error().kind)) {
        continue;  // made for another prologue
      }
      return std::unexpected(crypto(std::move(payload.error())));
    }
    const std::optional<identity::PeerId> peer = hs.remote_peer_id();
    if (!peer || !hs.remote_static()) {
      return std::unexpected(handshake("no remote static"));
    }
    const identity::PublicKey remote_static = *hs.remote_static();
    // A refusal is final: later candidates are not tried and no message 2 is written.
    if (!candidate.authorize(*peer, remote_static)) {
      return std::unexpected(handshake("peer not authorized"));
    }
    auto message2 = hs.write_message2({});
    if (!message2) {
      return std::unexpected(crypto(std::move(message2.error())));
    }
    // IK is complete only once its second message is written, so the keys are taken after it.
    auto keys = hs.session_keys();
    if (!keys) {
      return std::unexpected(crypto(std::move(keys.error())));
    }
    return Accepted{std::move(*message2), std::move(*keys), remote_static, index};
  }
  // Reached when no candidate opened the message. One non-empty prologue is enough to report
  // PairingMismatch; an empty span gives AuthenticationFailed.
  const bool pairing_offered =
      std::any_of(candidates.begin(), candidates.end(),
                  [](const Candidate& c) { return !c.prologue().empty(); });
  if (pairing_offered) {
    return std::unexpected(crypto(CryptoError{CryptoError::PairingMismatch{}}));
  }
  return std::unexpected(crypto(CryptoError{CryptoError::AuthenticationFailed{}}));
}

}  // namespace

Candidate::Candidate(support::SecretBytes prologue, Authorizer authorizer)
    : Candidate(std::move(prologue), std::make_shared<const Authorizer>(std::move(authorizer))) {}

Candidate::Candidate(support::SecretBytes prologue, std::shared_ptr<const Authorizer> authorizer)
    : prologue_(std::move(prologue)), authorizer_(std::move(authorizer)) {}

// The prologue is duplicated, while the authorizer is shared between the copies.
Candidate Candidate::clone() const {
  return Candidate(prologue_.clone(), authorizer_);
}

boost::asio::awaitable<std::expected<Incoming, SessionError>> respond(
    transport::RecordSink& sink, transport::RecordStream& stream,
    const identity::Identity& identity, std::span<const Candidate> candidates) {
  auto message1 = co_await stream.recv();
  if (!message1) {
    co_return std::unexpected(SessionError{std::move(message1.error())});
  }
  auto accepted = accept(*message1, identity, candidates);
  if (!accepted) {
    co_return std::unexpected(std::move(accepted.error()));
  }
  auto sent = co_await sink.send(std::move(accepted->message2));
  if (!sent) {
    co_return std::unexpected(SessionError{std::move(sent.error())});
  }
  // The keys are handed out only after the send has succeeded.
  co_return Incoming{accepted->remote_static, std::move(accepted->keys), accepted->candidate};
}

}  // namespace sarvin_wire::respond
