#include "support/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>
#include <string>

#include "support/fatal.hpp"

namespace support {
namespace {

constexpr std::size_t kSha256BlockSize = 64;
// libcrypto takes lengths as int; longer inputs are fed in pieces of this size.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// libcrypto failing where only memory exhaustion can make it fail.
[[noreturn]] void backend_failure(const char* what) {
  std::string text = std::string("libcrypto: ") + what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  fatal(text);
}

void check(int ok, const char* what) {
  if (ok <= 0) {
    backend_failure(what);
  }
}

// Algorithms are fetched once per process: an implicit fetch on every use costs more than
// hashing a handshake message.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) {
    backend_failure("SHA256 unavailable");
  }
  return md;
}

const EVP_CIPHER* chacha_poly_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) {
    backend_failure("ChaCha20-Poly1305 unavailable");
  }
  return cipher;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()),
                                           bytes.size());
}

// The context every X25519 key is imported through. Creating one looks the algorithm up by
// name, which costs as much again as the import itself; the context keeps no key material
// between calls.
EVP_PKEY_CTX* x25519_import_context() {
  thread_local const PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx) {
    backend_failure("X25519 unavailable");
  }
  check(EVP_PKEY_fromdata_init(ctx.get()), "X25519 import");
  return ctx.get();
}

// An X25519 key from its raw private half, with its public half derived, or from its two raw
// halves, without any arithmetic.
Pkey x25519_key(X25519SecretView private_key, std::optional<X25519PublicView> public_key) {
  EVP_PKEY_CTX* ctx = x25519_import_context();
  OSSL_PARAM params[] = {
      octets(OSSL_PKEY_PARAM_PRIV_KEY, private_key),
      public_key ? octets(OSSL_PKEY_PARAM_PUB_KEY, *public_key) : OSSL_PARAM_construct_end(),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), "X25519 import");
  return Pkey(key);
}

bool overlaps_partially(ByteView in, std::span<const std::uint8_t> out) {
  if (in.empty() || out.empty() || in.data() == out.data()) {
    return false;
  }
  const std::less<const std::uint8_t*> before;
  return before(in.data(), out.data() + out.size()) && before(out.data(), in.data() + in.size());
}

}  // namespace

std::string_view message(CryptoError error) {
  switch (error) {
    case CryptoError::AuthenticationFailed:
      return "authentication failed";
    case CryptoError::NonContributory:
      return "non-contributory key agreement";
    case CryptoError::InvalidLength:
      return "invalid length";
    case CryptoError::OverlappingBuffers:
      return "overlapping buffers";
  }
  return "unknown crypto error";
}

// --- X25519 ---

X25519PublicKey x25519_public(X25519SecretView secret) {
  // Through the shared import context: a raw-key constructor would look the algorithm up again.
  const Pkey key = x25519_key(secret, std::nullopt);
  X25519PublicKey out;
  std::size_t len = out.size();
  check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len), "X25519 public key");
  return out;
}

std::expected<SecretKey<kX25519KeySize>, CryptoError> x25519(X25519SecretView secret,
                                                             X25519PublicView peer_public) {
  // Importing a bare private key makes libcrypto derive its public half: a second scalar
  // multiplication that would double the cost of every agreement. The agreement reads only
  // the private half of its own key and the public half of the peer's, so one key holding
  // our secret and the peer's public value serves as both. It never leaves this call.
  const Pkey key = x25519_key(secret, peer_public);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) {
    backend_failure("X25519 context");
  }
  check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive");
  check(EVP_PKEY_derive_set_peer_ex(ctx.get(), key.get(), 0), "X25519 peer");
  SecretKey<kX25519KeySize> shared;
  std::size_t len = shared.size();
  // libcrypto refuses exactly one input: a peer key that gives the all-zero result.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) <= 0 || len != shared.size()) {
    ERR_clear_error();
    return std::unexpected(CryptoError::NonContributory);
  }
  return shared;
}

void X25519Key::Free::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

void X25519Key::Free::operator()(evp_pkey_ctx_st* ctx) const {
  EVP_PKEY_CTX_free(ctx);
}

X25519Key::X25519Key(X25519SecretView secret) : key_(x25519_key(secret, std::nullopt).release()) {
  std::size_t len = public_.size();
  check(EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len), "X25519 public key");
}

X25519Key::X25519Key(X25519SecretView secret, X25519PublicView public_key)
    : key_(x25519_key(secret, public_key).release()) {
  std::copy(public_key.begin(), public_key.end(), public_.begin());
}

X25519Key::~X25519Key() = default;
X25519Key::X25519Key(X25519Key&&) noexcept = default;
X25519Key& X25519Key::operator=(X25519Key&&) noexcept = default;

std::expected<SecretKey<kX25519KeySize>, CryptoError> X25519Key::agree(
    X25519PublicView peer_public) {
  if (!key_) {
    fatal("X25519Key used after move");
  }
  // One peer key per thread, its public half replaced for each agreement: setting it is a copy,
  // where making a key object costs the library a walk over its algorithm names.
  thread_local const Pkey peer = [] {
    const X25519PublicKey placeholder{9};  // the base point; replaced before any use
    EVP_PKEY_CTX* ctx = x25519_import_context();
    OSSL_PARAM params[] = {octets(OSSL_PKEY_PARAM_PUB_KEY, placeholder),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), "X25519 import");
    return Pkey(key);
  }();
  check(EVP_PKEY_set1_encoded_public_key(peer.get(), peer_public.data(), peer_public.size()),
        "X25519 peer");
  if (!derive_) {
    derive_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    if (!derive_) {
      backend_failure("X25519 context");
    }
    check(EVP_PKEY_derive_init(derive_.get()), "X25519 derive");
  }
  check(EVP_PKEY_derive_set_peer_ex(derive_.get(), peer.get(), 0), "X25519 peer");
  SecretKey<kX25519KeySize> shared;
  std::size_t len = shared.size();
  // libcrypto refuses exactly one input: a peer key that gives the all-zero result.
  if (EVP_PKEY_derive(derive_.get(), shared.data(), &len) <= 0 || len != shared.size()) {
    ERR_clear_error();
    return std::unexpected(CryptoError::NonContributory);
  }
  return shared;
}

// --- SHA-256 ---

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) {
    backend_failure("digest context");
  }
  check(EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr), "SHA256 init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  if (!ctx_) {
    fatal("Sha256 used after move");
  }
  if (!data.empty()) {
    check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()), "SHA256 update");
  }
  return *this;
}

Sha256Digest Sha256::finish() {
  if (!ctx_) {
    fatal("Sha256 used after move");
  }
  Sha256Digest out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len), "SHA256 final");
  check(EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr), "SHA256 init");
  return out;
}

Sha256Digest sha256(ByteView data) {
  return Sha256().update(data).finish();
}

Sha256Digest sha256(std::span<const ByteView> parts) {
  Sha256 hash;
  for (const ByteView part : parts) {
    hash.update(part);
  }
  return hash.finish();
}

// --- HMAC-SHA-256 ---

// Built on the digest directly: libcrypto's own HMAC entry points fetch the algorithm on each
// call, which costs several times the two compressions a short message needs.
SecretKey<kSha256Size> hmac_sha256(ByteView key, std::span<const ByteView> parts) {
  SecretKey<kSha256BlockSize> pad;
  if (key.size() > kSha256BlockSize) {
    Sha256Digest short_key = sha256(key);
    std::copy(short_key.begin(), short_key.end(), pad.data());
    secure_zero(short_key);
  } else {
    std::copy(key.begin(), key.end(), pad.data());
  }
  for (std::uint8_t& b : pad.span()) {
    b ^= 0x36;
  }
  Sha256 hash;
  hash.update(pad.span());
  for (const ByteView part : parts) {
    hash.update(part);
  }
  Sha256Digest inner = hash.finish();
  for (std::uint8_t& b : pad.span()) {
    b ^= 0x36 ^ 0x5c;
  }
  hash.update(pad.span()).update(inner);
  Sha256Digest outer = hash.finish();
  SecretKey<kSha256Size> result(outer);
  secure_zero(inner);
  secure_zero(outer);
  return result;
}

// --- ChaCha20-Poly1305 ---

void ChaChaPoly::Free::operator()(evp_cipher_ctx_st* ctx) const {
  EVP_CIPHER_CTX_free(ctx);
}

ChaChaPoly::ChaChaPoly(AeadKeyView key) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) {
    backend_failure("cipher context");
  }
  // The key schedule is set here once; each message then only sets its nonce.
  check(EVP_CipherInit_ex2(ctx_.get(), chacha_poly_cipher(), key.data(), nullptr, 1, nullptr),
        "ChaCha20-Poly1305 key");
}

ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

std::expected<void, CryptoError> ChaChaPoly::seal(AeadNonceView nonce, ByteView aad,
                                                  ByteView plaintext, std::span<std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  return run(true, nonce, aad, plaintext, out);
}

std::expected<void, CryptoError> ChaChaPoly::open(AeadNonceView nonce, ByteView aad,
                                                  ByteView sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  return run(false, nonce, aad, sealed, out);
}

std::expected<void, CryptoError> ChaChaPoly::run(bool seal, AeadNonceView nonce, ByteView aad,
                                                 ByteView input, std::span<std::uint8_t> out) {
  // On opening, `input` still carries the tag behind the ciphertext.
  const ByteView body = seal ? input : input.first(out.size());
  if (overlaps_partially(input, out)) {
    return std::unexpected(CryptoError::OverlappingBuffers);
  }
  start(seal, nonce, aad);
  if (auto done = update(body, out.first(body.size())); !done) {
    return done;
  }
  if (seal) {
    finish_seal(out.subspan(body.size()).first<kAeadTagSize>());
    return {};
  }
  // The tag sits behind the ciphertext, outside `out`, so decrypting in place leaves it intact.
  auto opened = finish_open(input.subspan(body.size()).first<kAeadTagSize>());
  if (!opened) {
    secure_zero(out);
  }
  return opened;
}

void ChaChaPoly::start(bool seal, AeadNonceView nonce, ByteView aad) {
  if (!ctx_) {
    fatal("ChaChaPoly used after move");
  }
  EVP_CIPHER_CTX* ctx = ctx_.get();
  check(EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr),
        "ChaCha20-Poly1305 nonce");
  int len = 0;
  for (std::size_t at = 0; at < aad.size(); at += kMaxChunk) {
    const std::size_t n = std::min(kMaxChunk, aad.size() - at);
    check(EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + at, static_cast<int>(n)),
          "ChaCha20-Poly1305 aad");
  }
}

std::expected<void, CryptoError> ChaChaPoly::update(ByteView input, std::span<std::uint8_t> out) {
  if (out.size() != input.size()) {
    return std::unexpected(CryptoError::InvalidLength);
  }
  if (overlaps_partially(input, out)) {
    return std::unexpected(CryptoError::OverlappingBuffers);
  }
  int len = 0;
  for (std::size_t at = 0; at < input.size(); at += kMaxChunk) {
    const std::size_t n = std::min(kMaxChunk, input.size() - at);
    check(
        EVP_CipherUpdate(ctx_.get(), out.data() + at, &len, input.data() + at, static_cast<int>(n)),
        "ChaCha20-Poly1305 update");
  }
  return {};
}

void ChaChaPoly::finish_seal(std::span<std::uint8_t, kAeadTagSize> tag) {
  // A stream cipher writes nothing at the end; the buffer only satisfies the interface.
  std::uint8_t final_block[kAeadTagSize];
  int len = 0;
  check(EVP_CipherFinal_ex(ctx_.get(), final_block, &len), "ChaCha20-Poly1305 final");
  check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                            tag.data()),
        "ChaCha20-Poly1305 tag");
}

std::expected<void, CryptoError> ChaChaPoly::finish_open(
    std::span<const std::uint8_t, kAeadTagSize> tag) {
  check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize),
                            const_cast<std::uint8_t*>(tag.data())),
        "ChaCha20-Poly1305 tag");
  std::uint8_t final_block[kAeadTagSize];
  int len = 0;
  if (EVP_CipherFinal_ex(ctx_.get(), final_block, &len) <= 0) {
    ERR_clear_error();
    return std::unexpected(CryptoError::AuthenticationFailed);
  }
  return {};
}

std::expected<void, CryptoError> aead_seal(AeadKeyView key, AeadNonceView nonce, ByteView aad,
                                           ByteView plaintext, std::span<std::uint8_t> out) {
  return ChaChaPoly(key).seal(nonce, aad, plaintext, out);
}

std::expected<void, CryptoError> aead_open(AeadKeyView key, AeadNonceView nonce, ByteView aad,
                                           ByteView sealed, std::span<std::uint8_t> out) {
  return ChaChaPoly(key).open(nonce, aad, sealed, out);
}

}  // namespace support
