// Secure channel speed, each figure set against the primitive it cannot beat, measured in the
// same run: the responder's whole handshake against the X25519 operations it must perform
// (four agreements and its ephemeral public key), and sealing and opening a 60,000-byte record
// (one video chunk) against OpenSSL's raw ChaCha20-Poly1305 on the same buffer. Prints the
// ratios and their limits after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sarvin_wire/channel.hpp"
#include "sarvin_wire/identity.hpp"
#include "sarvin_wire/noise.hpp"
#include "support/crypto.hpp"
#include "testing/phone.hpp"
#include "timing_reporter.hpp"

namespace {

using sarvin_wire::noise::Key;
using sarvin_wire::noise::PublicKey;

constexpr std::size_t kRecordPlaintext = 60000;

Key counting_key(std::uint8_t seed) {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key.data()[i] = static_cast<std::uint8_t>(seed + 3 * i);
  }
  return key;
}

struct Peers {
  sarvin_wire::identity::Identity host{counting_key(0x40)};
  Key phone_static = counting_key(0x11);
  support::Bytes message1 = testing::PhoneHandshake::create(phone_static, host.public_key(), {})
                                .write_message1({})
                                .value();
};

// Everything the host does for one connection between receiving message 1 and holding the
// session keys: read message 1, look at the peer, answer, split.
void BM_ResponderHandshake(benchmark::State& state) {
  const Peers peers;
  for (auto _ : state) {
    auto hs = sarvin_wire::noise::HandshakeIk::responder(peers.host, {});
    auto payload = hs.read_message1(peers.message1);
    auto peer = hs.remote_peer_id();
    auto message2 = hs.write_message2({});
    auto keys = hs.session_keys();
    if (!payload || !peer || !message2 || !keys) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(keys->send_key.data());
  }
}
BENCHMARK(BM_ResponderHandshake);

// The same X25519 work done bare: es, ss, the ephemeral's public key, ee, se.
void BM_ResponderX25519(benchmark::State& state) {
  const Peers peers;
  const Key ephemeral = counting_key(0x77);
  const PublicKey remote_ephemeral = support::x25519_public(counting_key(0x22).span());
  const PublicKey remote_static = support::x25519_public(peers.phone_static.span());
  for (auto _ : state) {
    auto es = support::x25519(peers.host.secret().span(), remote_ephemeral);
    auto ss = support::x25519(peers.host.secret().span(), remote_static);
    const PublicKey e = support::x25519_public(ephemeral.span());
    auto ee = support::x25519(ephemeral.span(), remote_ephemeral);
    auto se = support::x25519(ephemeral.span(), remote_static);
    benchmark::DoNotOptimize(es);
    benchmark::DoNotOptimize(ss);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(ee);
    benchmark::DoNotOptimize(se);
  }
}
BENCHMARK(BM_ResponderX25519);

support::Bytes chunk() {
  support::Bytes data(kRecordPlaintext);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return data;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordPlaintext));
}

void BM_SealRecord(benchmark::State& state) {
  const support::Bytes plaintext = chunk();
  sarvin_wire::channel::Sealer sealer(counting_key(1), {1, 2, 3, 4});
  for (auto _ : state) {
    auto record = sealer.seal(plaintext);
    benchmark::DoNotOptimize(record);
  }
  set_bytes(state);
}
BENCHMARK(BM_SealRecord);

void BM_OpenRecord(benchmark::State& state) {
  const support::Bytes plaintext = chunk();
  // Records with rising counters, opened in turn; a fresh opener starts each pass.
  constexpr std::size_t kRecords = 64;
  std::vector<support::Bytes> records;
  sarvin_wire::channel::Sealer sealer(counting_key(1), {1, 2, 3, 4});
  for (std::size_t i = 0; i < kRecords; ++i) {
    records.push_back(sealer.seal(plaintext).value());
  }
  auto opener = std::make_unique<sarvin_wire::channel::Opener>(
      counting_key(1), sarvin_wire::channel::NoncePrefix{1, 2, 3, 4});
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kRecords) {
      state.PauseTiming();
      opener = std::make_unique<sarvin_wire::channel::Opener>(
          counting_key(1), sarvin_wire::channel::NoncePrefix{1, 2, 3, 4});
      next = 0;
      state.ResumeTiming();
    }
    auto opened = opener->open(records[next++]);
    if (!opened) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(opened);
  }
  set_bytes(state);
}
BENCHMARK(BM_OpenRecord);

// OpenSSL's ChaCha20-Poly1305 with a key schedule set once, in place on one buffer.
class RawAead {
 public:
  explicit RawAead(bool seal) : ctx_(EVP_CIPHER_CTX_new()), seal_(seal) {
    const Key key = counting_key(1);
    EVP_CipherInit_ex2(ctx_, EVP_chacha20_poly1305(), key.data(), nullptr, seal ? 1 : 0, nullptr);
  }
  ~RawAead() { EVP_CIPHER_CTX_free(ctx_); }

  bool run(const std::uint8_t* nonce, std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
    int len = 0;
    EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce, seal_ ? 1 : 0, nullptr);
    if (!seal_) {
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    }
    EVP_CipherUpdate(ctx_, data, &len, data, static_cast<int>(size));
    const bool ok = EVP_CipherFinal_ex(ctx_, data + len, &len) > 0;
    if (seal_) {
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    }
    return ok;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  bool seal_;
};

void BM_RawSeal(benchmark::State& state) {
  support::Bytes buffer = chunk();
  std::uint8_t nonce[12] = {1, 2, 3, 4};
  std::uint8_t tag[16];
  RawAead aead(true);
  for (auto _ : state) {
    aead.run(nonce, buffer.data(), buffer.size(), tag);
    benchmark::DoNotOptimize(tag);
    ++nonce[11];
  }
  set_bytes(state);
}
BENCHMARK(BM_RawSeal);

void BM_RawOpen(benchmark::State& state) {
  support::Bytes buffer = chunk();
  std::uint8_t nonce[12] = {1, 2, 3, 4};
  std::uint8_t tag[16];
  RawAead(true).run(nonce, buffer.data(), buffer.size(), tag);
  RawAead aead(false);
  // Decrypting in place turns the buffer back and forth; the tag is checked every time and
  // fails every other pass, which costs the same as a match.
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead.run(nonce, buffer.data(), buffer.size(), tag));
  }
  set_bytes(state);
}
BENCHMARK(BM_RawOpen);

// time(name) / time(baseline) and whether it stays within `limit`.
void print_cost(const bench::TimingReporter& reporter, const std::string& name,
                const std::string& baseline, double limit) {
  const auto a = reporter.time_of(name);
  const auto b = reporter.time_of(baseline);
  if (!a || !b || *b <= 0) {
    return;
  }
  const double ratio = *a / *b;
  std::printf("%s / %s = %.3f (limit %.2f: %s)\n", name.c_str(), baseline.c_str(), ratio, limit,
              ratio <= limit ? "ok" : "OVER");
}

// throughput(name) / throughput(baseline), which must be at least `floor`.
void print_speed(const bench::TimingReporter& reporter, const std::string& name,
                 const std::string& baseline, double floor) {
  const auto a = reporter.time_of(name);
  const auto b = reporter.time_of(baseline);
  if (!a || !b || *a <= 0) {
    return;
  }
  const double ratio = *b / *a;
  std::printf("throughput %s / %s = %.3f (floor %.2f: %s)\n", name.c_str(), baseline.c_str(), ratio,
              floor, ratio >= floor ? "ok" : "UNDER");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::TimingReporter reporter(bench::TimingReporter::Clock::Cpu,
                                 bench::TimingReporter::Key::Function);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_cost(reporter, "BM_ResponderHandshake", "BM_ResponderX25519", 1.5);
  print_speed(reporter, "BM_SealRecord", "BM_RawSeal", 0.85);
  print_speed(reporter, "BM_OpenRecord", "BM_RawOpen", 0.85);
  benchmark::Shutdown();
  return 0;
}
