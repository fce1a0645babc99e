/*
 * Checks the pairing link from both ends: the host's payload writes a URL, and the test phone's
 * reader parses it back or refuses it with an exact error. Fixed keys, tokens and codes make the
 * links predictable, so single parameters can be compared or replaced in the text. The same code
 * and token also form the pairing prologue, which must come out equal on both sides. The last
 * tests replace the random source to pin how codes and tokens are drawn and what happens when it
 * fails.
 */
#include "sarvin_wire/pairing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "testing/pairing_link.hpp"

namespace {

using sarvin_wire::identity::PublicKey;
using sarvin_wire::pairing::PairingPayload;
using sarvin_wire::pairing::RandomSource;
using support::Bytes;

// The bytes fall by 3 from 0xF0 to 0x93, so all 32 differ and a shifted or reversed key cannot
// pass for the right one.
PublicKey sample_key() {
  PublicKey key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0xF0 - i * 3);
  }
  return key;
}

support::SecretBytes counting_token() {
  support::SecretBytes token(16);
  for (std::size_t i = 0; i < 16; ++i) {
    token.data()[i] = static_cast<std::uint8_t>(i + 1);
  }
  return token;
}

// The defaults are chosen to be awkward: the name has spaces and a `#`, which would end the query
// if left bare, and the code starts with zeros that are lost if it is ever treated as a number.
PairingPayload sample(std::string name = "Lab PC #2", std::string sas = "004271") {
  return PairingPayload::create(sample_key(), std::move(name), counting_token(), std::move(sas));
}

// The value of query parameter `key` in `url`, or "<absent>".
std::string param(const std::string& url, const std::string& key) {
  // Returns the value as it stands in the link, still percent-encoded. Without a `?`, `npos + 1`
  // wraps to 0 and the whole text is searched.
  const std::string query = url.substr(url.find('?') + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    // The last parameter has no `&` after it, so `npos` is clamped to the end of the query; `at`
    // then moves one past the end and the loop stops.
    const std::size_t end = std::min(query.find('&', at), query.size());
    const std::string item = query.substr(at, end - at);
    // The `=` is part of the match so that a name which merely begins another one, such as `s` and
    // `sas`, does not match.
    if (item.starts_with(key + "=")) {
      return item.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return "<absent>";
}

// The returned source holds its own copy of the bytes and starts from the first one on every call.
// It must hold at least as many as are asked for: 4 for a code, 16 for a token.
RandomSource fixed(Bytes bytes) {
  return [bytes](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    std::copy_n(bytes.begin(), out.size(), out.begin());
    return {};
  };
}

TEST(PairingLink, CarriesEveryFieldInOrder) {
  const auto payload = sample();
  EXPECT_EQ(payload.v(), 1);
  EXPECT_EQ(payload.pv(), 2);
  const std::string url = payload.to_url();
  EXPECT_TRUE(url.starts_with("sarvinmac://pair?v=1&pk=")) << url;
  EXPECT_EQ(param(url, "n"), "Lab%20PC%20%232");
  EXPECT_EQ(param(url, "sas"), "004271");
  EXPECT_TRUE(url.ends_with("&pv=2")) << url;
  const std::string pk = param(url, "pk");
  // Base64url without padding carries 6 bits a character, so 32 bytes take 43 characters and the
  // 16-byte token below takes 22.
  ASSERT_EQ(pk.size(), 43u);
  const auto key = support::base64url_decode(pk);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::ranges::equal(*key, sample_key()));
  const std::string rt = param(url, "rt");
  EXPECT_EQ(rt.size(), 22u);
  EXPECT_EQ(rt, "AQIDBAUGBwgJCgsMDQ4PEA");
  // The parameters stand in the fixed order.
  const std::string order[] = {"?v=", "&pk=", "&n=", "&rt=", "&sas=", "&pv="};
  // Zero works as the start because the scheme stands before `?v=`. The separators in the search
  // texts keep `v=` from being found inside `pv=`.
  std::size_t last = 0;
  for (const auto& key_text : order) {
    const std::size_t at = url.find(key_text);
    ASSERT_NE(at, std::string::npos) << key_text;
    EXPECT_GT(at, last) << key_text;
    last = at;
  }
}

TEST(PairingLink, PercentEncodingEscapesExactlyItsSet) {
  // Control characters and every byte of a multi-byte UTF-8 character are escaped, so one accented
  // letter becomes `%C3%A9`. The second case needs its explicit length because it begins with a
  // zero byte, and the fourth lists characters that must pass unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \"#%&<=>[\\]^`{|}", "%20%22%23%25%26%3C%3D%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\x00\x01\x1F\x7F", 4), "%00%01%1F%7F"},
      {"Caf\xC3\xA9 \xE2\x98\x95", "Caf%C3%A9%20%E2%98%95"},
      {"az-AZ_09.~+/:?@!$'()*,;", "az-AZ_09.~+/:?@!$'()*,;"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(sarvin_wire::pairing::percent_encode(text), encoded);
  }
  EXPECT_EQ(param(sample("Caf\xC3\xA9").to_url(), "n"), "Caf%C3%A9");
}

// The phone's side: a link from a host that writes no `pv` speaks version 1.
TEST(PairingLink, ALinkWithoutPvIsVersionOne) {
  const std::string url = sample().to_url();
  // `pv` is the last parameter, so cutting there removes nothing else. If it were absent, `substr`
  // would return the whole link, which the next assertion catches.
  const std::string v1 = url.substr(0, url.find("&pv="));
  ASSERT_NE(v1, url);
  auto parsed = testing::PairingOffer::read(v1);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->pv(), 1);
  EXPECT_EQ(parsed->sas(), "004271");
}

TEST(PairingLink, ReadsBackWhatItWrote) {
  // The second name contains `&`, `=` and `%`, each of which would break the query or the decoding
  // if written bare; the empty name must still be written as a parameter and read back.
  for (const std::string name : {"Lab PC #2", "Caf\xC3\xA9 & co = 100%", ""}) {
    const auto payload = sample(name, "999999");
    auto parsed = testing::PairingOffer::read(payload.to_url());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->host_name(), name);
    EXPECT_EQ(parsed->sas(), "999999");
    EXPECT_TRUE(std::ranges::equal(parsed->rendezvous_token(), payload.rendezvous_token()));
    EXPECT_EQ(parsed->host_public_key(), sample_key());
    EXPECT_EQ(parsed->v(), 1);
    EXPECT_EQ(parsed->pv(), 2);
    // Both sides feed this prologue into their handshake, where a single differing byte makes
    // authentication fail.
    EXPECT_TRUE(
        std::ranges::equal(parsed->pairing_prologue().span(), payload.pairing_prologue().span()));
  }
}

TEST(PairingLink, MalformedLinksAreRefusedWithoutEchoingThem) {
  const std::string good = sample().to_url();
  // Changes the first occurrence only, so `v=1` hits the payload version at the front of the
  // query. `from` must occur in the link: otherwise `std::string::replace` throws and the test
  // fails instead of passing on an unchanged link.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string url = good;
    url.replace(url.find(from), from.size(), to);
    return url;
  };
  const std::string pk = param(good, "pk");
  // The length cases sit next to the valid sizes: 42 characters of `pk` decode to 31 bytes, 44 to
  // 33, and 20 characters of `rt` to 15. In the name, `%2P` is not a hex escape, while `%FF` is
  // one but gives invalid UTF-8. 256 is the first `pv` that no longer fits in 8 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a pairing link"},
      {"https://pair?v=1", "not a pairing link"},
      {replace("://pair?", "://pairing?"), "not a pairing link"},
      {replace("sarvinmac", "SARVINMAC"), "not a pairing link"},
      {replace("&sas=004271", ""), "missing parameter sas"},
      {replace("v=1&", ""), "missing parameter v"},
      {replace("&rt=", "&rt"), "malformed parameter"},
      {good + "&sas=123456", "duplicate parameter sas"},
      {replace("v=1", "v=2"), "unsupported payload version 2"},
      {replace("v=1", "v=x"), "invalid parameter v"},
      {replace("v=1", "v="), "invalid parameter v"},
      {replace(pk, pk.substr(0, 42)), "invalid parameter pk"},
      {replace(pk, pk + "A"), "invalid parameter pk"},
      {replace(pk, pk.substr(0, 40) + "=="), "invalid parameter pk"},
      {replace("AQIDBAUGBwgJCgsMDQ4PEA", "AQIDBAUGBwgJCgsMDQ4P"), "invalid parameter rt"},
      {replace("AQIDBAUGBwgJCgsMDQ4PEA", "AQIDBAUGBwgJCgsMDQ4P+A"), "invalid parameter rt"},
      {replace("sas=004271", "sas=04271"), "invalid parameter sas"},
      {replace("sas=004271", "sas=00427a"), "invalid parameter sas"},
      {replace("sas=004271", "sas=0042711"), "invalid parameter sas"},
      {replace("Lab%20", "Lab%2"), "invalid parameter n"},
      {replace("Lab%20", "Lab%FF"), "invalid parameter n"},
      {replace("pv=2", "pv=256"), "invalid parameter pv"},
      {replace("pv=2", "pv=-1"), "invalid parameter pv"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    auto parsed = testing::PairingOffer::read(url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
  // Unknown parameters are skipped, so later versions can add some.
  EXPECT_TRUE(testing::PairingOffer::read(good + "&future=1"));
  // The code may arrive percent-encoded.
  auto encoded = testing::PairingOffer::read(replace("sas=004271", "sas=%30%304271"));
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->sas(), "004271");
}

TEST(PairingPrologue, IsLabelZeroCodeToken) {
  const auto prologue = sample("Host", "123456").pairing_prologue();
  // 53 bytes are the 30-byte label, one zero byte, 6 code digits and 16 token bytes.
  ASSERT_EQ(prologue.size(), 53u);
  Bytes expected(support::as_bytes("com.brackwel.sarvinmac/pair/v2").begin(),
                 support::as_bytes("com.brackwel.sarvinmac/pair/v2").end());
  expected.push_back(0);
  // The code enters as its ASCII digits, not as a number, so leading zeros count.
  for (const char c : std::string("123456")) {
    expected.push_back(static_cast<std::uint8_t>(c));
  }
  for (std::uint8_t i = 1; i <= 16; ++i) {
    expected.push_back(i);
  }
  EXPECT_TRUE(std::ranges::equal(prologue.span(), expected));
}

// 0x000F423F is 999999 and stays as it is, while one more is exactly a million and wraps to
// 000000. 0xFFFFFFFF is 4294967295, which leaves 967295. The value 7 shows both the byte order and
// the padding to six digits.
TEST(PairingCodes, SasIsTheBigEndianValueModuloAMillion) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x00, 0x0F, 0x42, 0x3F}, "999999"}, {{0x00, 0x0F, 0x42, 0x40}, "000000"},
      {{0x00, 0x00, 0x00, 0x00}, "000000"}, {{0x00, 0x00, 0x00, 0x07}, "000007"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"}, {{0x01, 0x00, 0x00, 0x00}, "777216"},
  };
  for (const auto& [bytes, sas] : cases) {
    EXPECT_EQ(sarvin_wire::pairing::make_sas(fixed(bytes)), sas);
  }
}

TEST(PairingCodes, TokenIsSixteenBytesFromTheSource) {
  Bytes drawn(16);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    drawn[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  const auto token = sarvin_wire::pairing::make_rendezvous_token(fixed(drawn));
  EXPECT_TRUE(std::ranges::equal(token.span(), drawn));
  // The operating system's generator gives sixteen bytes and codes of six digits.
  EXPECT_EQ(sarvin_wire::pairing::make_rendezvous_token().size(), 16u);
  // The value is random, so only its form can be checked: small values must still be padded to six
  // digits.
  const std::string sas = sarvin_wire::pairing::make_sas();
  EXPECT_EQ(sas.size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(sas, [](char c) { return c >= '0' && c <= '9'; }));
}

// Both functions return plain values with no room for an error, so a failing source has to end the
// process; otherwise a predictable code or token could be used. Each death check runs in a child
// process and looks for the text in its error output.
TEST(PairingCodesDeathTest, RandomSourceFailureStops) {
  const RandomSource broken = [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected("no entropy");
  };
  EXPECT_DEATH((void)sarvin_wire::pairing::make_sas(broken), "OS RNG");
  EXPECT_DEATH((void)sarvin_wire::pairing::make_rendezvous_token(broken), "OS RNG");
}

}  // namespace
