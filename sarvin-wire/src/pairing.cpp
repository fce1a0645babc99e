/*
 * Makes the secrets for one pairing, keeps them in a payload with the host's key and name, and
 * turns that payload into a link or into prologue bytes. The token and the six-digit code are
 * drawn from a random source, either support::fill_random or one the caller passes in, and a
 * source that reports failure stops the process. to_url and pairing_prologue both read the stored
 * code and token, so the two outputs of one payload agree on them.
 */
#include "sarvin_wire/pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "support/encoding.hpp"
#include "support/fatal.hpp"
#include "support/random.hpp"

namespace sarvin_wire::pairing {
namespace {

// '&', '#' and '%' must stay in this set: a host name holding one of them would otherwise end its
// parameter, cut the link short or read as an escape.
constexpr support::PercentSet kLinkEscapes =
    support::PercentSet::controls().with(" \"#%&<=>[\\]^`{|}");
constexpr std::uint32_t kSasModulus = 1'000'000;

void fill_or_stop(const RandomSource& random, std::span<std::uint8_t> out) {
  if (!random(out)) {
    // Without randomness a pairing window would be guessable: never go on.
    support::fatal("OS RNG");
  }
}

// Wipes a text's whole storage, short-string buffer included, before it is released.
void wipe(std::string& text) {
  support::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()});
}

}  // namespace

PairingPayload PairingPayload::create(const identity::PublicKey& host_public_key,
                                      std::string host_name, support::SecretBytes token,
                                      std::string sas) {
  PairingPayload payload;
  payload.host_public_key_ = host_public_key;
  payload.host_name_ = std::move(host_name);
  payload.token_ = std::move(token);
  payload.sas_ = std::move(sas);
  return payload;
}

PairingPayload::~PairingPayload() {
  // A std::string frees its storage without clearing it, so the code is overwritten first.
  wipe(sas_);
}

std::string PairingPayload::to_url() const {
  std::string url =
      fmt::format("{}://pair?v={}&pk={}&n={}&rt={}&sas={}", kScheme, v_,
                  support::base64url_encode(host_public_key_), percent_encode(host_name_),
                  support::base64url_encode(token_.span()), percent_encode(sas_));
  // A link without pv stands for 1; other values are spelled out.
  if (pv_ != 1) {
    url += fmt::format("&pv={}", pv_);
  }
  return url;
}

support::SecretBytes PairingPayload::pairing_prologue() const {
  // The size is exactly label, one zero byte, code and token. A part added to the copies below
  // must be added to this sum too, or they run past the end.
  support::SecretBytes prologue(kPrologueLabel.size() + 1 + sas_.size() + token_.size());
  std::uint8_t* at = prologue.data();
  at = std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), at);
  *at++ = 0;
  at = std::copy(sas_.begin(), sas_.end(), at);
  std::copy(token_.span().begin(), token_.span().end(), at);
  return prologue;
}

support::SecretBytes make_rendezvous_token() {
  return make_rendezvous_token(support::fill_random);
}

std::string make_sas() {
  return make_sas(support::fill_random);
}

support::SecretBytes make_rendezvous_token(const RandomSource& random) {
  support::SecretBytes token(kTokenSize);
  fill_or_stop(random, token.span());
  return token;
}

std::string make_sas(const RandomSource& random) {
  support::SecretKey<4> bytes;
  fill_or_stop(random, bytes.span());
  std::uint32_t value = 0;
  for (const std::uint8_t b : bytes.span()) {
    // The first byte ends up highest: 00 0F 42 41 gives 1000001, which the modulus turns into 1
    // and the padding into "000001".
    value = (value << 8) | b;
  }
  return fmt::format("{:06}", value % kSasModulus);
}

std::string percent_encode(std::string_view text) {
  return support::percent_encode(text, kLinkEscapes);
}

}  // namespace sarvin_wire::pairing
