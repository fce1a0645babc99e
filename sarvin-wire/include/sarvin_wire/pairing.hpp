// Pairing a new phone: the payload a pairing window shows (host name, rendezvous token, short
// authentication string, host key), its link form, the handshake prologue a pairing phone must
// use, and the generators of tokens and codes. The token and the code are the window's secret:
// the payload keeps them in zeroing storage, and neither they nor the link are ever logged.
// Pure functions apart from the generators, whose randomness source can be injected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sarvin_wire/identity.hpp"
#include "support/bytes.hpp"
#include "support/secret.hpp"

namespace sarvin_wire::pairing {

inline constexpr std::string_view kScheme = "sarvinmac";
inline constexpr std::string_view kPrologueLabel = "com.brackwel.sarvinmac/pair/v2";
inline constexpr std::size_t kTokenSize = 16;
inline constexpr std::size_t kSasDigits = 6;
inline constexpr std::uint8_t kPayloadVersion = 1;
inline constexpr std::uint8_t kProtocolVersion = 2;

// Fills its buffer with random bytes or returns the source's error text.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

class PairingPayload {
 public:
  // `v` 1 and `pv` 2.
  [[nodiscard]] static PairingPayload create(const identity::PublicKey& host_public_key,
                                             std::string host_name, support::SecretBytes token,
                                             std::string sas);

  ~PairingPayload();
  PairingPayload(PairingPayload&&) noexcept = default;
  PairingPayload& operator=(PairingPayload&&) noexcept = default;

  // "sarvinmac://pair?v=..&pk=..&n=..&rt=..&sas=.." and "&pv=.." unless `pv` is 1.
  [[nodiscard]] std::string to_url() const;
  // The label, a zero byte, the code's bytes and the token's bytes.
  [[nodiscard]] support::SecretBytes pairing_prologue() const;

  [[nodiscard]] const std::string& host_name() const { return host_name_; }
  [[nodiscard]] support::ByteView rendezvous_token() const { return token_.span(); }
  [[nodiscard]] const std::string& sas() const { return sas_; }
  [[nodiscard]] const identity::PublicKey& host_public_key() const { return host_public_key_; }
  [[nodiscard]] std::uint8_t v() const { return v_; }
  [[nodiscard]] std::uint8_t pv() const { return pv_; }

 private:
  PairingPayload() = default;

  std::string host_name_;
  support::SecretBytes token_;
  std::string sas_;
  identity::PublicKey host_public_key_{};
  std::uint8_t v_ = kPayloadVersion;
  std::uint8_t pv_ = kProtocolVersion;
};

// The operating system's generator; a failure of it stops the process with "OS RNG".
[[nodiscard]] support::SecretBytes make_rendezvous_token();
[[nodiscard]] std::string make_sas();

// The same from another source, with the same fatal stop on its failure.
[[nodiscard]] support::SecretBytes make_rendezvous_token(const RandomSource& random);
// A big-endian u32 of four random bytes, modulo 1,000,000, as six digits.
[[nodiscard]] std::string make_sas(const RandomSource& random);

// Percent-encoding of link parameters: controls, bytes from 0x80 up, and space " # % & < = >
// [ \ ] ^ ` { | } become "%XY"; every other byte passes.
[[nodiscard]] std::string percent_encode(std::string_view text);

}  // namespace sarvin_wire::pairing
