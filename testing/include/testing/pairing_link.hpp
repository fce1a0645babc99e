// The phone's reading of a pairing link, as tests scan the host's QR code: the offer the link
// carries and the prologue of a phone that typed the code shown beside it. Unknown parameters
// are skipped; a missing `pv` means 1. Errors name the fault, never the link.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sarvin_wire/pairing.hpp"

namespace testing {

class PairingOffer {
 public:
  [[nodiscard]] static std::expected<PairingOffer, std::string> read(std::string_view url);

  [[nodiscard]] const std::string& host_name() const { return payload_.host_name(); }
  [[nodiscard]] support::ByteView rendezvous_token() const { return payload_.rendezvous_token(); }
  [[nodiscard]] const std::string& sas() const { return payload_.sas(); }
  [[nodiscard]] const sarvin_wire::identity::PublicKey& host_public_key() const {
    return payload_.host_public_key();
  }
  [[nodiscard]] std::uint8_t v() const { return payload_.v(); }
  [[nodiscard]] std::uint8_t pv() const { return pv_; }
  // What the phone feeds its handshake: the host's own prologue for this token and code.
  [[nodiscard]] support::SecretBytes pairing_prologue() const {
    return payload_.pairing_prologue();
  }

 private:
  PairingOffer(sarvin_wire::pairing::PairingPayload payload, std::uint8_t pv)
      : payload_(std::move(payload)), pv_(pv) {}

  sarvin_wire::pairing::PairingPayload payload_;
  std::uint8_t pv_;
};

}  // namespace testing
