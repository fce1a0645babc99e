// Feeds arbitrary bytes to the two decoders of the secure channel that face the network before
// and after the handshake: the record opener and the responder's reading of message 1. The
// first byte picks the mode:
//   0: a sequence of records for one opener, each either taken as it stands or sealed first
//      under the opener's key; outcomes are checked against a model of the counter rule.
//   1: the bytes as message 1 for a fresh responder.
//   2: a genuine message 1 (a standard test vector) with bytes flipped and cut as the input
//      says; an untouched one must be read and answered.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <variant>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/noise.hpp"

namespace {

using sarvin_wire::CryptoError;
using support::Bytes;
using support::ByteView;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "secure_channel_fuzz: %s\n", what);
  __builtin_trap();
}

template <class Kind>
bool is(const CryptoError& e) {
  return std::holds_alternative<Kind>(e.kind);
}

// The responder and the message 1 of the IK vector "Noise_IK_25519_ChaChaPoly_SHA256" with
// payload "test_msg_0" and no prologue.
constexpr std::array<std::uint8_t, 32> kResponderStatic = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};
constexpr std::array<std::uint8_t, 106> kMessage1 = {
    0x35, 0x80, 0x72, 0xd6, 0x36, 0x58, 0x80, 0xd1, 0xae, 0xea, 0x32, 0x9a, 0xdf, 0x91, 0x21, 0x38,
    0x38, 0x51, 0xed, 0x21, 0xa2, 0x8e, 0x3b, 0x75, 0xe9, 0x65, 0xd0, 0xd2, 0xcd, 0x16, 0x62, 0x54,
    0x4f, 0x84, 0x45, 0xe5, 0xdc, 0x24, 0x67, 0xb1, 0xe3, 0x26, 0x53, 0x19, 0x2d, 0x05, 0xde, 0xe8,
    0x5c, 0x47, 0x81, 0xbf, 0x0d, 0xd8, 0xd3, 0x3c, 0xee, 0xbb, 0x59, 0x05, 0xa7, 0xa0, 0x69, 0xf0,
    0x9e, 0x0d, 0x3f, 0x2c, 0xad, 0x1c, 0x84, 0x29, 0x30, 0xa7, 0x62, 0xeb, 0x75, 0xe5, 0x28, 0x27,
    0x03, 0x37, 0x52, 0x7f, 0x95, 0x8f, 0x92, 0x05, 0x0d, 0xee, 0xfa, 0x18, 0x92, 0x48, 0x2d, 0x74,
    0x32, 0x8f, 0xee, 0x90, 0xd0, 0x82, 0x01, 0xbb, 0xa3, 0xcc};
constexpr std::string_view kPayload = "test_msg_0";

const sarvin_wire::identity::Identity& responder_identity() {
  static const auto identity = sarvin_wire::identity::Identity::from_bytes(kResponderStatic);
  return *identity;
}

void records(ByteView in) {
  const sarvin_wire::noise::Key key = *sarvin_wire::noise::Key::from(kResponderStatic);
  const sarvin_wire::channel::NoncePrefix prefix = {9, 8, 7, 6};
  sarvin_wire::channel::Opener opener(key, prefix);
  std::optional<std::uint64_t> last;
  while (!in.empty()) {
    const std::uint8_t head = in[0];
    in = in.subspan(1);
    const std::size_t size = std::min<std::size_t>(head & 0x7F, in.size());
    const ByteView body = in.first(size);
    in = in.subspan(size);
    if ((head & 0x80) == 0 || body.size() < 8) {
      auto opened = opener.open(body);
      if (opened) {
        fail("a record nobody sealed opened");
      }
      const CryptoError& e = opened.error();
      if (body.size() < 24
              ? !is<CryptoError::MalformedRecord>(e)
              : !(is<CryptoError::Replayed>(e) || is<CryptoError::AuthenticationFailed>(e))) {
        fail("unexpected error for a raw record");
      }
      continue;
    }
    // The first eight bytes pick the counter, the rest is the plaintext.
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      counter = (counter << 8) | body[i];
    }
    const ByteView plaintext = body.subspan(8);
    auto sealer = sarvin_wire::channel::Sealer::starting_at(key, prefix, counter);
    auto record = sealer.seal(plaintext);
    if (counter == UINT64_MAX) {
      if (record || !is<CryptoError::NonceExhausted>(record.error())) {
        fail("the last counter was used");
      }
      continue;
    }
    if (!record || record->size() != plaintext.size() + 24) {
      fail("sealing failed");
    }
    auto opened = opener.open(*record);
    const bool fresh = !last || counter > *last;
    if (fresh) {
      if (!opened ||
          !std::equal(opened->begin(), opened->end(), plaintext.begin(), plaintext.end())) {
        fail("a fresh record did not open to its plaintext");
      }
      last = counter;
    } else if (opened || opened.error() != CryptoError{CryptoError::Replayed{counter}}) {
      fail("a stale counter was not refused as replayed");
    }
  }
}

void check_refusal(const CryptoError& e) {
  if (e.message().empty()) {
    fail("error without a text");
  }
  if (is<CryptoError::Replayed>(e) || is<CryptoError::NonceExhausted>(e) ||
      is<CryptoError::MalformedRecord>(e) || is<CryptoError::PairingMismatch>(e)) {
    fail("record-layer error from the handshake");
  }
}

void read_message1(ByteView message, bool genuine) {
  auto hs = sarvin_wire::noise::HandshakeIk::responder(responder_identity(), {});
  auto payload = hs.read_message1(message);
  if (!payload) {
    if (genuine) {
      fail("a genuine message 1 was refused");
    }
    check_refusal(payload.error());
    if (hs.remote_peer_id() || hs.write_message2({}) || hs.session_keys()) {
      fail("a refused handshake went on");
    }
    return;
  }
  if (genuine && support::as_text(*payload) != kPayload) {
    fail("wrong payload");
  }
  if (!hs.remote_peer_id() || hs.session_keys()) {
    fail("keys before message 2");
  }
  auto message2 = hs.write_message2({});
  if (!message2 || message2->size() != 48 || !hs.session_keys()) {
    fail("an accepted handshake could not finish");
  }
}

void mutated_message1(ByteView in) {
  Bytes message(kMessage1.begin(), kMessage1.end());
  bool touched = false;
  // Pairs of (position, mask); a final odd byte cuts the message to that length.
  while (in.size() >= 2) {
    const std::size_t at = in[0] % message.size();
    if (in[1] != 0) {
      message[at] ^= in[1];
      touched = true;
    }
    in = in.subspan(2);
  }
  if (in.size() == 1 && in[0] < message.size()) {
    message.resize(in[0]);
    touched = true;
  }
  read_message1(message, !touched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      records(in);
      break;
    case 1:
      read_message1(in, false);
      break;
    default:
      mutated_message1(in);
      break;
  }
  return 0;
}
