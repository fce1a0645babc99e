/*
 * Parses a pairing URL into a PairingOffer, or returns a text saying which check failed. read()
 * first splits the query into views of the URL, one slot per known parameter, then checks that the
 * required ones are there, and only then decodes the values in turn. The views stay tied to the
 * caller's url, so nothing may outlive it without being decoded or copied.
 */
#include "testing/pairing_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace testing {
namespace {

namespace pairing = sarvin_wire::pairing;

// The three-digit cap keeps the sum at 999 or below, so it cannot overflow; "007" gives 7, while
// "256" passes the digit test and fails the range check.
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
  return text.size() == pairing::kSasDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Wipes a text's whole storage, short-string buffer included, before it is released.
void wipe(std::string& text) {
  support::secure_zero({reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()});
}

// The parameters a link must or may carry, in the order the link writes them.
enum Param { kV, kPk, kN, kRt, kSas, kPv, kParamCount };
// Index i here must name Param i, since read() turns a position in this table into a slot.
constexpr std::array<std::string_view, kParamCount> kParamNames = {"v",  "pk",  "n",
                                                                   "rt", "sas", "pv"};

}  // namespace

std::expected<PairingOffer, std::string> PairingOffer::read(std::string_view url) {
  const std::string prefix = fmt::format("{}://pair?", pairing::kScheme);
  if (!url.starts_with(prefix)) {
    return std::unexpected("not a pairing link");
  }
  std::array<std::optional<std::string_view>, kParamCount> values;
  std::string_view query = url.substr(prefix.size());
  while (!query.empty()) {
    // Without another '&', find gives npos and min takes the rest. For "v=1&pk=x" end is 3, so 4
    // characters go and "pk=x" remains; the second min stops at the end of the text.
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
      // Unknown parameters are skipped, but only after passing the '=' check above.
      continue;
    }
    auto& slot = values[static_cast<std::size_t>(known - kParamNames.begin())];
    if (slot) {
      return std::unexpected(fmt::format("duplicate parameter {}", key));
    }
    slot = item.substr(eq + 1);
  }
  // kPv comes last and is the one optional parameter, so stopping before it covers the required
  // five.
  for (std::size_t i = 0; i < kPv; ++i) {
    if (!values[i]) {
      return std::unexpected(fmt::format("missing parameter {}", kParamNames[i]));
    }
  }
  auto invalid = [](Param p) {
    return std::unexpected(fmt::format("invalid parameter {}", kParamNames[p]));
  };

  const auto v = parse_u8(*values[kV]);
  if (!v) {
    return invalid(kV);
  }
  if (*v != pairing::kPayloadVersion) {
    return std::unexpected(fmt::format("unsupported payload version {}", *v));
  }

  sarvin_wire::identity::PublicKey host_public_key{};
  const auto pk = support::base64url_decode(*values[kPk]);
  if (!pk || pk->size() != host_public_key.size()) {
    return invalid(kPk);
  }
  std::copy(pk->begin(), pk->end(), host_public_key.begin());

  auto name = support::percent_decode(*values[kN]);
  // Percent-decoding can yield arbitrary bytes, hence the separate UTF-8 check.
  if (!name || !support::utf8::is_valid(*name)) {
    return invalid(kN);
  }

  auto token = support::base64url_decode(*values[kRt]);
  if (!token || token->size() != pairing::kTokenSize) {
    return invalid(kRt);
  }
  support::SecretBytes secret_token(*token);
  support::secure_zero(*token);

  auto sas = support::percent_decode(*values[kSas]);
  if (!sas || !is_sas(*sas)) {
    if (sas) {
      // Rejected digits are wiped too, since a near miss may hold most of the real code.
      wipe(*sas);
    }
    return invalid(kSas);
  }

  std::uint8_t pv = 1;
  if (values[kPv]) {
    const auto parsed = parse_u8(*values[kPv]);
    if (!parsed) {
      wipe(*sas);
      return invalid(kPv);
    }
    pv = *parsed;
  }
  auto payload = pairing::PairingPayload::create(host_public_key, std::move(*name),
                                                 std::move(secret_token), *sas);
  wipe(*sas);
  return PairingOffer(std::move(payload), pv);
}

}  // namespace testing
