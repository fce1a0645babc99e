/*
 * Checks the encrypted record channel, in which a sealer turns plaintext into an 8-byte counter,
 * ciphertext and a 16-byte tag, and an opener reverses it. Sealer and opener share a key and a
 * 4-byte nonce prefix; the counter completes the 12-byte nonce. The opener remembers the last
 * counter it accepted and refuses anything not above it, and a record that fails authentication
 * must leave that memory untouched. The last test takes its keys from a full handshake, where the
 * two directions must not open each other's records.
 */
#include "sarvin_wire/channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "secure_testing.hpp"
#include "support/crypto.hpp"
#include "testing/phone.hpp"

namespace {

using sarvin_wire::CryptoError;
using sarvin_wire::channel::NoncePrefix;
using sarvin_wire::channel::Opener;
using sarvin_wire::channel::Sealer;
using sarvin_wire::noise::Key;
using sarvin_wire::secure_testing::counting_key;
using sarvin_wire::secure_testing::kAuthenticationFailed;
using support::Bytes;

constexpr NoncePrefix kPrefix = {0xA1, 0xB2, 0xC3, 0xD4};
// The sealer stops before using this value, so kMax - 1 is the highest counter that can appear in
// a record.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

CryptoError replayed(std::uint64_t counter) {
  return CryptoError{CryptoError::Replayed{counter}};
}

// Sealer and opener start from the same key and prefix, so what one makes the other accepts.
// GoogleTest builds a new fixture for each test, so counters start afresh.
class RecordChannel : public ::testing::Test {
 protected:
  // Seals through a throwaway sealer set to the wanted counter, so sealer_ does not move. A failed
  // seal is recorded as a test failure and yields an empty record, since a helper with a return
  // value cannot use ASSERT.
  Bytes seal_at(std::uint64_t counter, const Bytes& plaintext) {
    auto record = Sealer::starting_at(key_, kPrefix, counter).seal(plaintext);
    EXPECT_TRUE(record);
    return record ? *record : Bytes{};
  }

  // Must stay declared before sealer_ and opener_: members are initialised in declaration order,
  // and both are built from this key.
  Key key_ = counting_key(0x40);
  Sealer sealer_{key_, kPrefix};
  Opener opener_{key_, kPrefix};
  const Bytes text_ = {'f', 'r', 'a', 'm', 'e'};
};

TEST_F(RecordChannel, RecordLayoutIsCounterCiphertextTag) {
  // Uses up counter 0, so the record examined below carries 1 and its byte order can be seen.
  ASSERT_TRUE(sealer_.seal(text_));
  auto record = sealer_.seal(text_);
  ASSERT_TRUE(record);
  // 8 counter bytes in front and 16 tag bytes behind make the 24 bytes of overhead.
  ASSERT_EQ(record->size(), text_.size() + 24);
  // Counter 1, big-endian.
  EXPECT_EQ(Bytes(record->begin(), record->begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  // The nonce is the prefix and the counter bytes as they stand; no associated data.
  const std::array<std::uint8_t, 12> nonce = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1};
  // Opens the record with the bare AEAD call instead of Opener, which pins the nonce layout
  // independently of the channel code.
  Bytes plain(text_.size());
  ASSERT_TRUE(
      support::aead_open(key_.span(), nonce, {}, support::ByteView(*record).subspan(8), plain));
  EXPECT_EQ(plain, text_);
  EXPECT_EQ(sealer_.next_counter(), 2u);
}

TEST_F(RecordChannel, CounterBytesAreBigEndianAcrossTheirWholeWidth) {
  // Eight different byte values, so a swapped or dropped counter byte would show.
  const Bytes record = seal_at(0x0102030405060708, text_);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  auto opened = opener_.open(record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, text_);
}

TEST_F(RecordChannel, EmptyPlaintextMakesTheSmallestRecord) {
  auto record = sealer_.seal({});
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 24u);
  auto opened = opener_.open(*record);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(RecordChannel, RecordsShorterThanTheOverheadAreMalformed) {
  // 23 is one byte short of the smallest record, an empty plaintext with its counter and tag.
  // These sizes are refused for their shape, before any question of authentication.
  for (const std::size_t size : {0, 1, 8, 16, 23}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(opener_.open(Bytes(size, 0)).error(), CryptoError{CryptoError::MalformedRecord{}});
  }
}

TEST_F(RecordChannel, CountersMustRiseStrictlyButMaySkip) {
  const Bytes first = seal_at(0, text_);
  ASSERT_TRUE(opener_.open(first));
  // The same record a second time: its counter equals the last accepted one, which already counts
  // as a replay.
  EXPECT_EQ(opener_.open(first).error(), replayed(0));

  // A new opener, because opener_ has already accepted counter 0.
  Opener later(key_, kPrefix);
  // The first record may carry any counter.
  ASSERT_TRUE(later.open(seal_at(5, text_)));
  ASSERT_TRUE(later.open(seal_at(9, text_)));
  // 7 was skipped and not seen before, yet it is refused: only the highest accepted counter is
  // kept, with no window for late records.
  EXPECT_EQ(later.open(seal_at(7, text_)).error(), replayed(7));
  EXPECT_EQ(later.open(seal_at(9, text_)).error(), replayed(9));
  EXPECT_EQ(later.open(seal_at(0, text_)).error(), replayed(0));
  EXPECT_TRUE(later.open(seal_at(10, text_)));
}

TEST_F(RecordChannel, TamperedRecordsFailAndChangeNothing) {
  const Bytes good = seal_at(3, text_);
  struct Case {
    const char* name;
    std::size_t byte;
    std::uint8_t mask;
  };
  // With five bytes of text, the counter fills bytes 0 to 7, the ciphertext 8 to 12 and the tag 13
  // to 28. Flipping 0x08 in byte 7 turns counter 3 into 11. Both counter cases raise the value, so
  // the replay check cannot be what stops them.
  const std::vector<Case> cases = {
      {"ciphertext bit", 8, 0x01},
      {"last ciphertext bit", 8 + text_.size() - 1, 0x80},
      {"tag bit", good.size() - 1, 0x01},
      {"first tag byte", 8 + text_.size(), 0x10},
      // Raised without resealing: the nonce no longer matches the tag.
      {"counter raised", 7, 0x08},
      {"counter high byte", 0, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters a fresh copy, so the changes do not pile up.
    Bytes bad = good;
    bad[c.byte] ^= c.mask;
    EXPECT_EQ(opener_.open(bad).error(), kAuthenticationFailed);
  }
  // No tampered record moved the last accepted counter: the untouched one still opens.
  auto opened = opener_.open(good);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, text_);
}

// A plaintext in three buffers seals to the record `seal` makes of it joined, and a record opens
// with its end placed in a buffer of its own as it opens in one piece; at every split point.
TEST_F(RecordChannel, SplitPlaintextsMakeAndOpenTheSameRecords) {
  // 13 is odd, so the bytes repeat only after 256 positions, and a piece put in the wrong place
  // would not match.
  Bytes text(300);
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  // 0 leaves the head without text and 300 leaves the body empty; both ends must work like the
  // splits between.
  for (const std::size_t split :
       {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{299}, std::size_t{300}}) {
    SCOPED_TRACE(split);
    const Bytes whole = seal_at(5, text);
    const Bytes tail(text.begin() + static_cast<std::ptrdiff_t>(split), text.end());

    // The record in three buffers: the head with the counter's room, the body, the tag.
    Bytes head(8 + split);
    // The first 8 bytes stay free, because the sealer writes the counter there.
    std::copy_n(text.begin(), split, head.begin() + 8);
    Bytes body = tail;
    std::array<std::uint8_t, 16> tag{};
    ASSERT_TRUE(Sealer::starting_at(key_, kPrefix, 5).seal_in_pieces(head, body, tag));
    Bytes joined = head;
    joined.insert(joined.end(), body.begin(), body.end());
    joined.insert(joined.end(), tag.begin(), tag.end());
    EXPECT_EQ(joined, whole);

    Opener opener(key_, kPrefix);
    // Opening in place overwrites its input, so it works on a copy and leaves whole intact for the
    // comparison and the replay below.
    Bytes record = whole;
    Bytes placed;
    auto opened =
        opener.open_in_place_split(record, split, [&](support::ByteView head, std::size_t rest) {
          EXPECT_EQ(Bytes(head.begin(), head.end()),
                    Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(split)));
          EXPECT_EQ(rest, text.size() - split);
          placed.resize(rest / 2);  // half placed, the rest decrypted in place
          return std::span<std::uint8_t>(placed);
        });
    ASSERT_TRUE(opened);
    // Where decryption in place resumes. At split 64 the remainder is 236 bytes, 118 of them go to
    // placed, and the record's own buffer takes over at 182. At split 299 the remainder is 1, so
    // placed is empty.
    const std::size_t in_place_from = split + placed.size();
    EXPECT_EQ(Bytes(opened->begin(), opened->begin() + static_cast<std::ptrdiff_t>(split)),
              Bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(split)));
    EXPECT_EQ(placed, Bytes(text.begin() + static_cast<std::ptrdiff_t>(split),
                            text.begin() + static_cast<std::ptrdiff_t>(in_place_from)));
    // The stretch of opened between split and in_place_from is left unchecked, since that text was
    // delivered to placed instead.
    EXPECT_EQ(Bytes(opened->begin() + static_cast<std::ptrdiff_t>(in_place_from), opened->end()),
              Bytes(text.begin() + static_cast<std::ptrdiff_t>(in_place_from), text.end()));
    // The split path must advance the last accepted counter just as open() does.
    EXPECT_EQ(opener.open(whole).error(), replayed(5));
  }
  // One byte too small for the counter.
  Bytes short_head(7);
  std::array<std::uint8_t, 16> tag{};
  EXPECT_EQ(sealer_.seal_in_pieces(short_head, text, tag).error(),
            CryptoError{CryptoError::MalformedRecord{}});
  EXPECT_EQ(sealer_.next_counter(), 0U);  // a refused record uses no counter
}

// A record that fails authentication hands out nothing, wherever its plaintext was to go, and
// leaves the opener as it was.
TEST_F(RecordChannel, TamperedSplitRecordsLeaveNoPlaintextAnywhere) {
  const Bytes text(100, 0x5a);
  const Bytes good = seal_at(2, text);
  Bytes bad = good;
  // Damages the tag alone, so the ciphertext would still decrypt to the real text if it were
  // released.
  bad.back() ^= 0x01;
  Bytes placed;
  auto opened = opener_.open_in_place_split(bad, 10, [&](support::ByteView, std::size_t rest) {
    placed.resize(rest);
    return std::span<std::uint8_t>(placed);
  });
  EXPECT_EQ(opened.error(), kAuthenticationFailed);
  // 100 bytes less the 10 of the head. resize() filled the buffer with zeros, and after the
  // failure it must hold nothing else.
  EXPECT_EQ(placed, Bytes(90, 0));
  // The text's own place in the record, between counter and tag, must read as zeros too.
  EXPECT_EQ(Bytes(bad.begin() + 8, bad.end() - 16), Bytes(100, 0));
  // Counter 2 is still acceptable, so the failed attempt did not record it.
  auto reopened = opener_.open(good);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, text);
}

TEST_F(RecordChannel, WrongPrefixOrKeyFails) {
  const Bytes record = seal_at(0, text_);
  // Differs from kPrefix in the lowest bit of its last byte.
  Opener other_prefix(key_, NoncePrefix{0xA1, 0xB2, 0xC3, 0xD5});
  EXPECT_EQ(other_prefix.open(record).error(), kAuthenticationFailed);
  Opener other_key(counting_key(0x41), kPrefix);
  EXPECT_EQ(other_key.open(record).error(), kAuthenticationFailed);
}

TEST_F(RecordChannel, TheLastCounterValueIsNeverUsed) {
  // Starts one step before the limit: the first seal uses kMax - 1, and the second finds only kMax
  // left and is refused.
  auto sealer = Sealer::starting_at(key_, kPrefix, kMax - 1);
  auto last = sealer.seal(text_);
  ASSERT_TRUE(last);
  EXPECT_EQ(Bytes(last->begin(), last->begin() + 8),
            (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(sealer.seal(text_).error(), CryptoError{CryptoError::NonceExhausted{}});
  // A refused seal leaves the counter where it was.
  EXPECT_EQ(sealer.next_counter(), kMax);
  EXPECT_EQ(sealer.seal({}).error(), CryptoError{CryptoError::NonceExhausted{}});
  EXPECT_TRUE(opener_.open(*last));
}

TEST_F(RecordChannel, LargestRecordRoundTrips) {
  // 65512 bytes of text plus the 24 of overhead make exactly 65536.
  Bytes big(65536 - 24);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<std::uint8_t>(i * 7);
  }
  auto record = sealer_.seal(big);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 65536u);
  auto opened = opener_.open(*record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, big);
}

TEST(RecordChannelKeys, EachDirectionOpensOnlyWithItsOwnKeyAndPrefix) {
  using sarvin_wire::noise::HandshakeIk;
  using sarvin_wire::noise::Role;
  // Two fixed private keys. The phone must know the host's public key before it starts, while the
  // host is given no peer key at creation.
  const Key phone_static = counting_key(0x01);
  const Key host_static = counting_key(0x80);
  auto phone =
      testing::PhoneHandshake::create(phone_static, support::x25519_public(host_static.span()), {});
  auto host = HandshakeIk::create(Role::Responder, host_static, std::nullopt, {});
  // The message order is fixed: the phone writes the first, the host reads it and answers with the
  // second, and session keys are asked for after that.
  ASSERT_TRUE(host.read_message1(*phone.write_message1({})));
  ASSERT_TRUE(phone.read_message2(*host.write_message2({})));
  const auto phone_keys = phone.session_keys();
  const auto host_keys = host.session_keys();
  ASSERT_TRUE(phone_keys && host_keys);

  // Each side seals with its own send key and prefix, and the peer opens with the receive pair
  // that must equal them.
  Sealer phone_sealer(phone_keys->send_key, phone_keys->send_nonce_prefix);
  Sealer host_sealer(host_keys->send_key, host_keys->send_nonce_prefix);
  const Bytes up = *phone_sealer.seal(Bytes{'u', 'p'});
  const Bytes down = *host_sealer.seal(Bytes{'d', 'o', 'w', 'n'});

  Opener host_opener(host_keys->receive_key, host_keys->receive_nonce_prefix);
  Opener phone_opener(phone_keys->receive_key, phone_keys->receive_nonce_prefix);
  EXPECT_EQ(host_opener.open(up), (Bytes{'u', 'p'}));
  EXPECT_EQ(phone_opener.open(down), (Bytes{'d', 'o', 'w', 'n'}));

  // The right key under the other direction's prefix, and the other direction's key.
  Opener wrong_prefix(host_keys->receive_key, host_keys->send_nonce_prefix);
  EXPECT_EQ(wrong_prefix.open(up).error(), kAuthenticationFailed);
  Opener wrong_key(host_keys->send_key, host_keys->receive_nonce_prefix);
  EXPECT_EQ(wrong_key.open(up).error(), kAuthenticationFailed);
  // A record reflected back to its sender does not open either.
  Opener reflected(phone_keys->receive_key, phone_keys->receive_nonce_prefix);
  EXPECT_EQ(reflected.open(up).error(), kAuthenticationFailed);
}

}  // namespace
