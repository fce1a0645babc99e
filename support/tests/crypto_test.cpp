/*
 * Checks X25519, SHA-256, HMAC-SHA-256, ChaCha20-Poly1305 and the random source, mostly against
 * published vectors. Vectors are hex text that hex() and key32() decode, and to_bytes() brings
 * results into the same form for comparison. One-shot functions are also compared with the
 * reusable objects, X25519Key, Sha256 and ChaChaPoly, which must give the same results when used
 * repeatedly and, for the key and the cipher, after a refusal. Used in steps, the cipher needs
 * start, then update for each piece, then the finish call that matches the direction.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "support/random.hpp"

namespace {

using support::Bytes;
using support::ByteView;
using support::CryptoError;

// Joins digits in pairs: for "4a", high becomes 4 and the next digit gives 4 * 16 + 10 = 74.
// Characters other than 0-9 and a-f are skipped, uppercase letters included, so vectors have to be
// written in lowercase.
Bytes hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  int high = -1;
  for (const char c : text) {
    const int d = digit(c);
    if (d < 0) {
      continue;  // spacing in the vectors
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  // high is set only between the two digits of a pair, so a value left here means that the last
  // digit had no partner and was dropped.
  EXPECT_EQ(high, -1) << "odd digit count in a test vector";
  return out;
}

// A wrong length is reported but does not stop the test, as a fatal assertion needs a function
// returning void. The copy is therefore limited to the bytes present, and a short text leaves
// zeros at the end.
std::array<std::uint8_t, 32> key32(std::string_view text) {
  const Bytes bytes = hex(text);
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(bytes.size(), 32u);
  std::copy_n(bytes.begin(), std::min<std::size_t>(32, bytes.size()), out.begin());
  return out;
}

// Copies the bytes, so that digests, keys and secrets of different types can be compared with the
// output of hex().
Bytes to_bytes(ByteView view) {
  return {view.begin(), view.end()};
}

// --- X25519 ---

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    const auto shared = support::x25519(key32(c.scalar), key32(c.u));
    ASSERT_TRUE(shared) << c.scalar;
    EXPECT_EQ(to_bytes(shared->span()), hex(c.out)) << c.scalar;
  }
}

TEST(X25519, Rfc7748Iterated) {
  // k = u = 9; each round k, u = X25519(k, u), k.
  auto k = key32("0900000000000000000000000000000000000000000000000000000000000000");
  auto u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto next = support::x25519(k, u);
    ASSERT_TRUE(next);
    // The old k has to move to u before the new result overwrites it; in the other order both
    // inputs of the next round would be the new value.
    u = k;
    std::copy_n(next->data(), 32, k.begin());
    // The vectors give results after one round and after 1000. The early check tells a wrong
    // single multiplication from an error that builds up over the rounds.
    if (i == 1) {
      EXPECT_EQ(to_bytes(k),
                hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(to_bytes(k), hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748KeyAgreement) {
  const auto alice = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = support::x25519_public(alice);
  const auto bob_public = support::x25519_public(bob);
  EXPECT_EQ(to_bytes(alice_public),
            hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(to_bytes(bob_public),
            hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared value.
  const auto ab = support::x25519(alice, bob_public);
  const auto ba = support::x25519(bob, alice_public);
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  const Bytes expected = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_bytes(ab->span()), expected);
  EXPECT_EQ(to_bytes(ba->span()), expected);
}

TEST(X25519, ClampingIgnoresTheOverwrittenBits) {
  auto secret = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto expected = support::x25519_public(secret);
  // Clamping clears the low three bits of byte 0 and the top bit of byte 31, and sets bit 6 there.
  // Byte 0 goes from 0x77 to 0x70 here, and both clamp to 0x70; byte 31 goes from 0x2a to 0xea,
  // and both clamp to 0x6a.
  auto flipped = secret;
  flipped[0] ^= 0x07;   // the low three bits
  flipped[31] ^= 0xC0;  // the top bit and bit 6
  EXPECT_EQ(support::x25519_public(flipped), expected);

  // The public key is the agreement with the base point, under either form of the secret.
  const auto base = key32("0900000000000000000000000000000000000000000000000000000000000000");
  const auto with_base = support::x25519(flipped, base);
  ASSERT_TRUE(with_base);
  EXPECT_EQ(to_bytes(with_base->span()), to_bytes(expected));
}

TEST(X25519, LowOrderPointsAreRefused) {
  // A clamped scalar is a multiple of eight, so it sends a point of such small order to the same
  // result whatever the secret is. The agreement would then depend on nothing the secret holder
  // contributes, hence the error.
  const auto secret = key32("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p, i.e. 0
  };
  for (const char* point : points) {
    const auto shared = support::x25519(secret, key32(point));
    ASSERT_FALSE(shared) << point;
    EXPECT_EQ(shared.error(), CryptoError::NonContributory) << point;
  }
}

// A key made ready once agrees as x25519() does with each peer in turn, also after a peer it
// refused, and two ready keys on one thread do not disturb each other.
TEST(X25519, ReadyKeyAgreesWithManyPeers) {
  const auto alice = key32("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto carol = key32("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec");
  support::X25519Key ready(alice);
  EXPECT_EQ(ready.public_key(), support::x25519_public(alice));
  // This key is given its public half, while the one above derives it from the secret; both ways
  // are covered.
  support::X25519Key known(bob, support::x25519_public(bob));
  const auto low_order = key32("0100000000000000000000000000000000000000000000000000000000000000");
  // The loop runs over secrets and derives each peer's public key. The last one, alice, makes the
  // first key agree with its own public half.
  for (const auto& peer : {bob, carol, alice}) {
    const auto peer_public = support::x25519_public(peer);
    const auto expected = support::x25519(alice, peer_public);
    ASSERT_TRUE(expected);
    const auto got = ready.agree(peer_public);
    ASSERT_TRUE(got);
    EXPECT_EQ(to_bytes(got->span()), to_bytes(expected->span()));
    // The refusal sits between two good agreements, so state left behind by it would spoil the
    // next round.
    EXPECT_EQ(ready.agree(low_order).error(), CryptoError::NonContributory);
    const auto other = known.agree(peer_public);
    ASSERT_TRUE(other);
    EXPECT_EQ(to_bytes(other->span()), to_bytes(support::x25519(bob, peer_public)->span()));
  }
  const auto ab = ready.agree(support::x25519_public(bob));
  ASSERT_TRUE(ab);
  EXPECT_EQ(to_bytes(ab->span()),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

// --- SHA-256 ---

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths matter for padding, which adds a 0x80 byte and an 8-byte length. The 56-byte text
  // needs 56 + 1 + 8 = 65 bytes, one more than a block, so the padding spills into a second block.
  // A million bytes is exactly 15625 blocks, so the padding takes a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // A failure prints the input's size, as the longest input has a million characters.
  for (const auto& c : cases) {
    EXPECT_EQ(to_bytes(support::sha256(support::as_bytes(c.input))), hex(c.digest))
        << c.input.size();
  }
}

TEST(Sha256, PartsAndPiecesMatchTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const auto whole = support::sha256(support::as_bytes(text));
  const ByteView bytes = support::as_bytes(text);
  // The parts are 3, 0, 50 and 3 bytes long, 56 together; the empty one must add nothing to the
  // digest.
  EXPECT_EQ(support::sha256({bytes.first(3), {}, bytes.subspan(3, 50), bytes.subspan(53)}), whole);

  support::Sha256 hash;
  // Single bytes make the object collect its input across calls instead of receiving a full block
  // at once.
  for (const std::uint8_t b : bytes) {
    hash.update(ByteView(&b, 1));
  }
  EXPECT_EQ(hash.finish(), whole);
  // finish() leaves the object ready for the next input.
  EXPECT_EQ(hash.update(bytes).finish(), whole);
  // Finishing again with no update between must give the digest of no input, which shows that
  // nothing of the previous text remains.
  EXPECT_EQ(hash.finish(), support::sha256(ByteView{}));
}

// --- HMAC-SHA-256 ---

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const auto text = [](std::string_view s) { return to_bytes(support::as_bytes(s)); };
  // Keys run from 4 to 131 bytes. The two of 131 exceed the 64-byte block of SHA-256, so HMAC
  // replaces them with their digest first.
  const Case cases[] = {
      {Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const auto mac = support::hmac_sha256(c.key, {c.data});
    EXPECT_EQ(to_bytes(mac.span()), hex(c.mac)) << c.mac;
    // Split input gives the same result as the concatenation.
    const ByteView data = c.data;
    // Taking one byte off the front needs data that is not empty, which holds for each case above.
    const auto split = support::hmac_sha256(c.key, {data.first(1), data.subspan(1)});
    EXPECT_EQ(to_bytes(split.span()), hex(c.mac)) << c.mac;
  }
}

TEST(HmacSha256, KeyOfExactlyOneBlockIsUsedAsIs) {
  // A 64-byte key is padded, not hashed; its digest as a key must give another result.
  const Bytes key(64, 0x42);
  const auto hashed_key = support::sha256(key);
  const Bytes data = hex("00010203");
  EXPECT_NE(to_bytes(support::hmac_sha256(key, {data}).span()),
            to_bytes(support::hmac_sha256(hashed_key, {data}).span()));
  // One byte past the block size the rule changes: the key is hashed first, so passing its digest
  // as the key gives the same MAC. Together with the 64-byte key this pins the limit from both
  // sides.
  const Bytes long_key(65, 0x42);
  EXPECT_EQ(to_bytes(support::hmac_sha256(long_key, {data}).span()),
            to_bytes(support::hmac_sha256(support::sha256(long_key), {data}).span()));
}

// --- ChaCha20-Poly1305 ---

class Aead : public ::testing::Test {
 protected:
  // RFC 8439 section 2.8.2.
  const Bytes plaintext = to_bytes(support::as_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it."));
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::array<std::uint8_t, 32> key =
      key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::array<std::uint8_t, 12> nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                              0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  // The layout is the ciphertext followed by the tag: 114 bytes, as long as the plaintext, then 16
  // more. The tests rely on this when they pick bytes to change or cut the tag off.
  const Bytes sealed =
      hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
          "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
          "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
          "3ff4def08e4b7a9de576d26586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(Aead, Rfc8439Vector) {
  // The output has to be exactly as long as the plaintext and the tag together;
  // WrongLengthsAreRefused covers sizes one off either way.
  Bytes out(plaintext.size() + support::kAeadTagSize);
  ASSERT_TRUE(support::aead_seal(key, nonce, aad, plaintext, out));
  EXPECT_EQ(out, sealed);

  Bytes opened(plaintext.size());
  ASSERT_TRUE(support::aead_open(key, nonce, aad, sealed, opened));
  EXPECT_EQ(opened, plaintext);
}

TEST_F(Aead, InPlace) {
  support::ChaChaPoly cipher(key);
  Bytes buffer = plaintext;
  // The resize comes before the view is taken, because it may move the storage and leave an
  // earlier view dangling.
  buffer.resize(plaintext.size() + support::kAeadTagSize);
  const ByteView text = ByteView(buffer).first(plaintext.size());
  ASSERT_TRUE(cipher.seal(nonce, aad, text, buffer));
  EXPECT_EQ(buffer, sealed);

  // Input and output start at the same address. Only the first 114 bytes receive plaintext, so the
  // comparison below leaves out the tag's place at the end.
  ASSERT_TRUE(cipher.open(nonce, aad, buffer, std::span(buffer).first(plaintext.size())));
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + plaintext.size()), plaintext);
}

TEST_F(Aead, ContextServesManyMessagesAndBothDirections) {
  support::ChaChaPoly cipher(key);
  for (std::uint8_t counter = 0; counter < 4; ++counter) {
    auto n = nonce;
    // Each message gets its own nonce, since a nonce must not serve two messages under one key.
    // The values 0 to 3 also differ from the 0x47 that ends the RFC nonce used after the loop.
    n[11] = counter;
    // Sizes around the 64-byte block and 16-byte Poly1305 boundaries, and a record-sized one.
    const std::size_t size = counter == 3 ? 60000 : 63u + counter;
    // Counters 0, 1 and 2 give messages of 63, 64 and 65 bytes, and 3 gives the long one. The fill
    // byte changes too, so output left over from another round would not match.
    Bytes message(size, static_cast<std::uint8_t>(0xA0 + counter));
    const ByteView no_aad;
    Bytes mine(size + support::kAeadTagSize);
    Bytes reference(size + support::kAeadTagSize);
    ASSERT_TRUE(cipher.seal(n, no_aad, message, mine));
    // The one-shot function sets up the key afresh, so it serves as the reference for a context
    // that has already handled other messages.
    ASSERT_TRUE(support::aead_seal(key, n, no_aad, message, reference));
    EXPECT_EQ(mine, reference);
    Bytes back(size);
    ASSERT_TRUE(cipher.open(n, no_aad, mine, back));
    EXPECT_EQ(back, message);
  }
  // Still the RFC result after the other messages.
  Bytes out(sealed.size());
  ASSERT_TRUE(cipher.seal(nonce, aad, plaintext, out));
  EXPECT_EQ(out, sealed);
}

TEST_F(Aead, EmptyPlaintextIsATagAlone) {
  support::ChaChaPoly cipher(key);
  Bytes tag(support::kAeadTagSize);
  ASSERT_TRUE(cipher.seal(nonce, aad, {}, tag));
  // A default span has no storage behind it; open has to accept it as an output of length zero.
  std::span<std::uint8_t> nothing;
  EXPECT_TRUE(cipher.open(nonce, aad, tag, nothing));
  // Even without ciphertext the tag covers the associated data, so one changed bit must be
  // refused.
  tag[0] ^= 1;
  const auto refused = cipher.open(nonce, aad, tag, nothing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CryptoError::AuthenticationFailed);
}

TEST_F(Aead, AnyChangeFailsAuthenticationAndYieldsNoPlaintext) {
  struct Case {
    const char* what;
    std::size_t flip_sealed = SIZE_MAX;  // byte of the sealed message to change
    bool flip_aad = false;
    bool flip_nonce = false;
    bool flip_key = false;
  };
  // With 114 bytes of ciphertext and 16 of tag, the changed positions are 0, 113, 114 and 129, the
  // edges of both parts. The other cases leave the sealed bytes alone, which SIZE_MAX stands for.
  const Case cases[] = {
      {"first ciphertext byte", 0},          {"last ciphertext byte", plaintext.size() - 1},
      {"first tag byte", plaintext.size()},  {"last tag byte", sealed.size() - 1},
      {"associated data", SIZE_MAX, true},   {"nonce", SIZE_MAX, false, true},
      {"key", SIZE_MAX, false, false, true},
  };
  for (const auto& c : cases) {
    Bytes message = sealed;
    Bytes extra = aad;
    auto n = nonce;
    auto k = key;
    if (c.flip_sealed != SIZE_MAX)
      message[c.flip_sealed] ^= 0x01;
    if (c.flip_aad)
      extra[5] ^= 0x80;
    if (c.flip_nonce)
      n[0] ^= 0x01;
    if (c.flip_key)
      k[31] ^= 0x40;
    // Filled with 0xEE so that the check for zeros below proves that a failed open clears the
    // output. With a zeroed buffer, an output that was not touched would pass as well.
    Bytes out(plaintext.size(), 0xEE);
    const auto opened = support::aead_open(k, n, extra, message, out);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), CryptoError::AuthenticationFailed) << c.what;
    EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; })) << c.what;
  }
  // A refused message leaves the context usable.
  support::ChaChaPoly cipher(key);
  Bytes bad = sealed;
  bad[3] ^= 0x10;
  Bytes out(plaintext.size());
  EXPECT_FALSE(cipher.open(nonce, aad, bad, out));
  ASSERT_TRUE(cipher.open(nonce, aad, sealed, out));
  EXPECT_EQ(out, plaintext);
}

TEST_F(Aead, WrongLengthsAreRefused) {
  support::ChaChaPoly cipher(key);
  // The fatal assertion leaves only this lambda, so the remaining lengths are still tried after a
  // failure.
  const auto expect_length_error = [](std::expected<void, CryptoError> result, const char* what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error(), CryptoError::InvalidLength) << what;
  };
  // Sealing 114 bytes needs exactly 130 bytes of output, so 129 and 131 are both refused.
  Bytes short_out(plaintext.size() + support::kAeadTagSize - 1);
  Bytes long_out(plaintext.size() + support::kAeadTagSize + 1);
  expect_length_error(cipher.seal(nonce, aad, plaintext, short_out), "seal, short output");
  expect_length_error(cipher.seal(nonce, aad, plaintext, long_out), "seal, long output");

  Bytes out(plaintext.size());
  expect_length_error(cipher.open(nonce, aad, ByteView(sealed).first(15), out),
                      "open, shorter than a tag");
  // The sealed message holds 114 bytes of text, so outputs of 113 and 115 are refused; a larger
  // buffer is not filled in part.
  Bytes small(plaintext.size() - 1);
  expect_length_error(cipher.open(nonce, aad, sealed, small), "open, short output");
  Bytes large(plaintext.size() + 1);
  expect_length_error(cipher.open(nonce, aad, sealed, large), "open, long output");
}

TEST_F(Aead, PartlyOverlappingBuffersAreRefused) {
  support::ChaChaPoly cipher(key);
  // The spare byte leaves room to shift the output by one while its length stays right: input
  // covers bytes 0 to 113, output 1 to 130. Overlap is then the only reason to refuse, whereas
  // buffers with the same start are accepted, as InPlace shows.
  Bytes buffer(plaintext.size() + support::kAeadTagSize + 1);
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  const auto sealed_shifted = cipher.seal(nonce, aad, ByteView(buffer).first(plaintext.size()),
                                          std::span(buffer).subspan(1));
  ASSERT_FALSE(sealed_shifted);
  EXPECT_EQ(sealed_shifted.error(), CryptoError::OverlappingBuffers);

  Bytes message = sealed;
  message.push_back(0);
  const auto opened_shifted = cipher.open(nonce, aad, ByteView(message).first(sealed.size()),
                                          std::span(message).subspan(1, plaintext.size()));
  ASSERT_FALSE(opened_shifted);
  EXPECT_EQ(opened_shifted.error(), CryptoError::OverlappingBuffers);
}

// The RFC message in pieces of uneven sizes, each with an output of its own (in place or
// elsewhere), seals and opens as the whole; a tag that does not match is refused.
TEST_F(Aead, StepsOverPiecesGiveTheWholeMessage) {
  support::ChaChaPoly cipher(key);
  // The pieces are 1, 16, 47, 1 and 49 bytes long. They end inside a 64-byte block as well as on
  // its edge at 64, so the cipher has to carry a partly used block from one update to the next.
  const std::vector<std::size_t> cuts = {0, 1, 17, 64, 65, plaintext.size()};
  Bytes out(plaintext.size());
  Bytes elsewhere(plaintext.size());
  Bytes in_place = plaintext;
  // The flag picks the direction: true here ends with finish_seal, false below with finish_open.
  cipher.start(true, nonce, aad);
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t from = cuts[i];
    const std::size_t n = cuts[i + 1] - from;
    // Even pieces are sealed in place, odd ones into the other buffer.
    if (i % 2 == 0) {
      const auto piece = std::span(in_place).subspan(from, n);
      ASSERT_TRUE(cipher.update(piece, piece));
      std::copy(piece.begin(), piece.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
    } else {
      ASSERT_TRUE(cipher.update(ByteView(plaintext).subspan(from, n),
                                std::span(elsewhere).subspan(from, n)));
      std::copy_n(elsewhere.begin() + static_cast<std::ptrdiff_t>(from), n,
                  out.begin() + static_cast<std::ptrdiff_t>(from));
    }
  }
  std::array<std::uint8_t, support::kAeadTagSize> tag{};
  // In steps the tag comes out separately, so it is appended by hand to get the layout of the
  // one-shot output.
  cipher.finish_seal(tag);
  out.insert(out.end(), tag.begin(), tag.end());
  EXPECT_EQ(out, sealed);

  Bytes opened(plaintext.size());
  cipher.start(false, nonce, aad);
  // The cuts when opening, 30 and 84 bytes, differ from those used when sealing: piece sizes are
  // no part of the message.
  ASSERT_TRUE(cipher.update(ByteView(sealed).first(30), std::span(opened).first(30)));
  ASSERT_TRUE(cipher.update(ByteView(sealed).subspan(30, plaintext.size() - 30),
                            std::span(opened).subspan(30)));
  // The updates have already written plaintext before the tag is compared, so a caller must not
  // act on that output until this call succeeds.
  ASSERT_TRUE(cipher.finish_open(ByteView(sealed).last<support::kAeadTagSize>()));
  EXPECT_EQ(opened, plaintext);

  tag[0] ^= 1;
  cipher.start(false, nonce, aad);
  ASSERT_TRUE(cipher.update(ByteView(sealed).first(plaintext.size()), opened));
  EXPECT_EQ(cipher.finish_open(tag).error(), CryptoError::AuthenticationFailed);

  Bytes buffer(10);
  cipher.start(true, nonce, aad);
  // Input and output are both 9 bytes, at offsets 0 and 1, so only the overlap is wrong. The next
  // call has the same start but 10 bytes of output for 9 of input, so only the length is wrong.
  EXPECT_EQ(cipher.update(ByteView(buffer).first(9), std::span(buffer).subspan(1)).error(),
            CryptoError::OverlappingBuffers);
  EXPECT_EQ(cipher.update(ByteView(buffer).first(9), std::span(buffer)).error(),
            CryptoError::InvalidLength);
}

TEST(CryptoError, DisplayTexts) {
  EXPECT_EQ(support::message(CryptoError::AuthenticationFailed), "authentication failed");
  EXPECT_EQ(support::message(CryptoError::NonContributory), "non-contributory key agreement");
  EXPECT_EQ(support::message(CryptoError::InvalidLength), "invalid length");
  EXPECT_EQ(support::message(CryptoError::OverlappingBuffers), "overlapping buffers");
}

// --- Operating-system randomness ---

TEST(Random, FillsTheWholeBuffer) {
  // Above the 32 MiB that one getrandom call returns at most, so the call must loop; the
  // tail would stay zero otherwise.
  Bytes big((std::size_t{32} << 20) + 4096, 0);
  ASSERT_TRUE(support::fill_random(big));
  const ByteView tail = ByteView(big).last(4096);
  // Random data would leave 4096 zero bytes with a chance of 2^-32768, so zeros here mean that the
  // tail was not written.
  EXPECT_FALSE(std::ranges::all_of(tail, [](std::uint8_t b) { return b == 0; }));

  Bytes a(32), b(32);
  ASSERT_TRUE(support::fill_random(a));
  ASSERT_TRUE(support::fill_random(b));
  // Two fair draws of 32 bytes are equal with a chance of 2^-256, so equality would point to a
  // source that repeats itself.
  EXPECT_NE(a, b);
  // A request for no bytes counts as success, so callers need no special case for an empty buffer.
  EXPECT_TRUE(support::fill_random({}));
}

}  // namespace
