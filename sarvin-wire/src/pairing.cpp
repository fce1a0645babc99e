#include "sarvin_wire/pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "support/encoding.hpp"
#include "support/fatal.hpp"
#include "support/random.hpp"
#include "support/utf8.hpp"

namespace sarvin_wire::pairing {
namespace {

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

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFF) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

bool is_sas(std::string_view text) {
  return text.size() == kSasDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parameters a link must or may carry, in the order the link writes them.
enum Param { kV, kPk, kN, kRt, kSas, kPv, kParamCount };
constexpr std::array<std::string_view, kParamCount> kParamNames = {"v",  "pk",  "n",
                                                                   "rt", "sas", "pv"};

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
  wipe(sas_);
}

std::string PairingPayload::to_url() const {
  std::string url =
      fmt::format("{}://pair?v={}&pk={}&n={}&rt={}&sas={}", kScheme, v_,
                  support::base64url_encode(host_public_key_), percent_encode(host_name_),
                  support::base64url_encode(token_.span()), percent_encode(sas_));
  if (pv_ != 1) {
    url += fmt::format("&pv={}", pv_);
  }
  return url;
}

support::SecretBytes PairingPayload::pairing_prologue() const {
  support::SecretBytes prologue(kPrologueLabel.size() + 1 + sas_.size() + token_.size());
  std::uint8_t* at = prologue.data();
  at = std::copy(kPrologueLabel.begin(), kPrologueLabel.end(), at);
  *at++ = 0;
  at = std::copy(sas_.begin(), sas_.end(), at);
  std::copy(token_.span().begin(), token_.span().end(), at);
  return prologue;
}

std::expected<PairingPayload, std::string> PairingPayload::from_url(std::string_view url) {
  const std::string prefix = fmt::format("{}://pair?", kScheme);
  if (!url.starts_with(prefix)) {
    return std::unexpected("not a pairing link");
  }
  std::array<std::optional<std::string_view>, kParamCount> values;
  std::string_view query = url.substr(prefix.size());
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view item = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("malformed parameter");
    }
    const std::string_view key = item.substr(0, eq);
    const auto known = std::find(kParamNames.begin(), kParamNames.end(), key);
    if (known == kParamNames.end()) {
      continue;
    }
    auto& slot = values[static_cast<std::size_t>(known - kParamNames.begin())];
    if (slot) {
      return std::unexpected(fmt::format("duplicate parameter {}", key));
    }
    slot = item.substr(eq + 1);
  }
  for (std::size_t i = 0; i < kPv; ++i) {
    if (!values[i]) {
      return std::unexpected(fmt::format("missing parameter {}", kParamNames[i]));
    }
  }
  auto invalid = [](Param p) {
    return std::unexpected(fmt::format("invalid parameter {}", kParamNames[p]));
  };

  PairingPayload payload;
  const auto v = parse_u8(*values[kV]);
  if (!v) {
    return invalid(kV);
  }
  if (*v != kPayloadVersion) {
    return std::unexpected(fmt::format("unsupported payload version {}", *v));
  }
  payload.v_ = *v;

  const auto pk = support::base64url_decode(*values[kPk]);
  if (!pk || pk->size() != payload.host_public_key_.size()) {
    return invalid(kPk);
  }
  std::copy(pk->begin(), pk->end(), payload.host_public_key_.begin());

  auto name = support::percent_decode(*values[kN]);
  if (!name || !support::utf8::is_valid(*name)) {
    return invalid(kN);
  }
  payload.host_name_ = std::move(*name);

  auto token = support::base64url_decode(*values[kRt]);
  if (!token || token->size() != kTokenSize) {
    return invalid(kRt);
  }
  payload.token_ = support::SecretBytes(*token);
  support::secure_zero(*token);

  auto sas = support::percent_decode(*values[kSas]);
  if (!sas || !is_sas(*sas)) {
    if (sas) {
      wipe(*sas);
    }
    return invalid(kSas);
  }
  payload.sas_ = *sas;
  wipe(*sas);

  payload.pv_ = 1;
  if (values[kPv]) {
    const auto pv = parse_u8(*values[kPv]);
    if (!pv) {
      return invalid(kPv);
    }
    payload.pv_ = *pv;
  }
  return payload;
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
    value = (value << 8) | b;
  }
  return fmt::format("{:06}", value % kSasModulus);
}

std::string percent_encode(std::string_view text) {
  return support::percent_encode(text, kLinkEscapes);
}

}  // namespace sarvin_wire::pairing
