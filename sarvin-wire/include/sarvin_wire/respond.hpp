// The host's side of the opening handshake on an accepted connection: read the phone's first
// message, find the acceptance candidate (prologue and authorizer) it was made for, let that
// candidate admit or refuse the phone, answer, and hand back the session keys. Reads exactly one
// record and writes at most one; never closes the transport. Candidates and their authorizers
// are shared between connections and must be safe to call from several tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/noise.hpp"
#include "sarvin_wire/session_error.hpp"
#include "sarvin_wire/transport.hpp"
#include "support/bytes.hpp"
#include "support/secret.hpp"

namespace sarvin_wire::respond {

// Decides whether the peer with this PeerId and static public key may come in.
using Authorizer =
    std::function<bool(const identity::PeerId& peer, const identity::PublicKey& remote_static)>;

class Candidate {
 public:
  // `prologue` is empty for paired devices and a pairing window's prologue for pairing.
  Candidate(support::SecretBytes prologue, Authorizer authorizer);

  Candidate(Candidate&&) noexcept = default;
  Candidate& operator=(Candidate&&) noexcept = default;
  // A second candidate with the same prologue, sharing this one's authorizer.
  [[nodiscard]] Candidate clone() const;

  [[nodiscard]] support::ByteView prologue() const { return prologue_.span(); }
  [[nodiscard]] bool authorize(const identity::PeerId& peer,
                               const identity::PublicKey& remote_static) const {
    return (*authorizer_)(peer, remote_static);
  }

 private:
  Candidate(support::SecretBytes prologue, std::shared_ptr<const Authorizer> authorizer);

  support::SecretBytes prologue_;
  std::shared_ptr<const Authorizer> authorizer_;
};

// An accepted handshake.
struct Incoming {
  identity::PublicKey remote_static;
  // Their remote static hash is the peer's PeerId.
  noise::SessionKeys keys;
  // Position in the candidate list of the candidate that admitted the peer.
  std::size_t candidate;
};

// Runs the responder's handshake over a borrowed connection. Every argument must outlive the
// returned operation. No time limit of its own: the caller bounds it and closes the connection.
[[nodiscard]] boost::asio::awaitable<std::expected<Incoming, SessionError>> respond(
    transport::RecordSink& sink, transport::RecordStream& stream,
    const identity::Identity& identity, std::span<const Candidate> candidates);

}  // namespace sarvin_wire::respond
