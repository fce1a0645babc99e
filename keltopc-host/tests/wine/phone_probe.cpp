// A phone for the scripts' tests, run under Wine beside the host:
//
//   phone_probe pair <port> <link file> <keys file>
//     pairs as a new phone over the host's LAN port with the pairing link in `link file`, and
//     keeps the phone's secret key and the host's public key in `keys file` (two hex lines);
//   phone_probe connect <port> <keys file>
//     connects as that paired phone, without a pairing link.
//
// Exit 0 when the host admitted the phone and answered its Hello; otherwise 1 with the reason
// on standard error (2 for wrong arguments or an unreadable file). Every wait is bounded: a
// host that does not answer within its limit fails the run.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "support/encoding.hpp"
#include "testing/host_harness.hpp"
#include "testing/pairing_link.hpp"
#include "testing/runtime.hpp"

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::uint32_t kNoCaps = 0;
constexpr std::uint8_t kAndroid = 6;

int usage() {
  std::fputs(
      "usage: phone_probe pair <port> <link file> <keys file>\n"
      "       phone_probe connect <port> <keys file>\n",
      stderr);
  return 2;
}

std::optional<std::uint16_t> read_port(const std::string& text) {
  try {
    std::size_t used = 0;
    const unsigned long port = std::stoul(text, &used);
    if (used == text.size() && port > 0 && port <= 0xFFFF) {
      return static_cast<std::uint16_t>(port);
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The handshake (with `prologue`, empty for a paired phone), then the phone's Hello and the
// host's answer.
int admitted(std::uint16_t port, const testing::PhoneKeys& phone,
             const sarvin_wire::identity::PublicKey& host_public, support::ByteView prologue) {
  testing::Runtime runtime(2);
  auto session =
      runtime.run(testing::PhoneSession::connect(port, phone, host_public, prologue), kLimit);
  if (!session) {
    std::fprintf(stderr, "phone_probe: the handshake on port %u failed: %s\n", port,
                 session.error().message().c_str());
    return 1;
  }
  auto hello = runtime.run(session->greet("Probe phone", kNoCaps, kAndroid), kLimit);
  session->close();
  if (!hello) {
    std::fprintf(stderr, "phone_probe: the host on port %u did not answer the phone's Hello\n",
                 port);
    return 1;
  }
  std::printf("phone_probe: admitted by %s on port %u\n", hello->name.c_str(), port);
  return 0;
}

int pair(std::uint16_t port, const std::string& link_file, const std::string& keys_file) {
  const auto link = read_file(link_file);
  if (!link) {
    std::fprintf(stderr, "phone_probe: cannot read %s\n", link_file.c_str());
    return 2;
  }
  auto offer = testing::PairingOffer::read(link->substr(0, link->find_first_of("\r\n")));
  if (!offer) {
    std::fprintf(stderr, "phone_probe: %s holds no pairing link: %s\n", link_file.c_str(),
                 offer.error().c_str());
    return 1;
  }
  const auto phone = testing::PhoneKeys::generate();
  const int result =
      admitted(port, phone, offer->host_public_key(), offer->pairing_prologue().span());
  if (result != 0) {
    return result;
  }
  std::ofstream out(keys_file, std::ios::binary | std::ios::trunc);
  out << support::hex_encode(phone.identity.secret().span()) << '\n'
      << support::hex_encode(offer->host_public_key()) << '\n';
  if (!out.flush()) {
    std::fprintf(stderr, "phone_probe: cannot write %s\n", keys_file.c_str());
    return 2;
  }
  return 0;
}

int connect(std::uint16_t port, const std::string& keys_file) {
  const auto text = read_file(keys_file);
  if (!text) {
    std::fprintf(stderr, "phone_probe: cannot read %s\n", keys_file.c_str());
    return 2;
  }
  std::istringstream lines(*text);
  std::string secret_hex;
  std::string host_hex;
  std::getline(lines, secret_hex);
  std::getline(lines, host_hex);
  const auto secret = support::hex_decode(secret_hex);
  const auto host = support::hex_decode(host_hex);
  std::optional<sarvin_wire::identity::Identity> identity;
  if (secret) {
    identity = sarvin_wire::identity::Identity::from_bytes(*secret);
  }
  sarvin_wire::identity::PublicKey host_public{};
  if (!identity || !host || host->size() != host_public.size()) {
    std::fprintf(stderr, "phone_probe: %s holds no phone keys\n", keys_file.c_str());
    return 2;
  }
  std::copy(host->begin(), host->end(), host_public.begin());
  const auto id = sarvin_wire::identity::PeerId::of(identity->public_key());
  return admitted(port, testing::PhoneKeys{std::move(*identity), id}, host_public, {});
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const auto port = argc > 2 ? read_port(argv[2]) : std::nullopt;
  if (verb == "pair" && argc == 5 && port) {
    return pair(*port, argv[3], argv[4]);
  }
  if (verb == "connect" && argc == 4 && port) {
    return connect(*port, argv[3]);
  }
  return usage();
}
