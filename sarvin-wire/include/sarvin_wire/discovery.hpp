// Advertises the host's LAN listener over multicast DNS service discovery, under two service
// types with one instance name, host name, port and set of TXT properties. An `Advertiser` owns
// a small responder with its own thread; dropping it sends goodbyes for both services and stops
// that thread without waiting on the network. Names are announced without probing, so a name
// that another machine on the link already uses is not renamed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sarvin_wire/dns.hpp"

namespace sarvin_wire::discovery {

// Registered in this order.
inline constexpr std::array<std::string_view, 2> kServiceTypes{"_keltopc._tcp", "_sarvinmac._tcp"};
inline constexpr std::string_view kFallbackHostLabel = "keltopc-host";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::array<std::uint8_t, 4> kMdnsGroup{224, 0, 0, 251};
// The largest message we send or read: 9000 bytes with the IPv4 and UDP headers.
inline constexpr std::size_t kMaxMessage = 9000 - 20 - 8;
// Records naming the host (A, SRV) live 120 s, the others 75 minutes.
inline constexpr std::uint32_t kHostTtl = 120;
inline constexpr std::uint32_t kServiceTtl = 4500;
// Cap on every TTL in a reply to a one-shot (legacy unicast) querier.
inline constexpr std::uint32_t kLegacyUnicastTtl = 10;

using Ipv4 = std::array<std::uint8_t, 4>;
using TxtPairs = std::vector<std::pair<std::string, std::string>>;

// One IPv4 address of one interface that is up.
struct InterfaceAddress {
  std::string interface_name;
  Ipv4 address{};
  Ipv4 netmask{};

  bool operator==(const InterfaceAddress&) const = default;
};

// Where the responder learns the machine's addresses; asked at start and then every few
// seconds, so it follows interfaces that come and go.
using InterfaceSource = std::function<std::expected<std::vector<InterfaceAddress>, std::string>()>;

// Every IPv4 address of every interface that is up, loopback included (the LAN listener
// serves them all).
[[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> machine_interfaces();

// The DNS host label for a device name: ASCII letters lower-cased, digits kept, every other
// character (a non-ASCII character counts as one) a hyphen; hyphens trimmed from both ends, at
// most 63 characters with hyphens trimmed again after the cut; "keltopc-host" when empty.
[[nodiscard]] std::string host_label(std::string_view name);

// The instance label for a device name: the name as given, cut to 63 bytes without splitting
// a UTF-8 character (ill-formed sequences are replaced first).
[[nodiscard]] std::string instance_label(std::string_view name);

// One registration.
struct Service {
  std::string instance;  // one DNS label
  std::string type;      // "_keltopc._tcp"
  std::string host;      // host label, without ".local."
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings

  // "<instance>.<type>.local.", as given to the caller.
  [[nodiscard]] std::string fullname() const;
  // "<host>.local."
  [[nodiscard]] std::string host_name() const;
  bool operator==(const Service&) const = default;
};

// The description of one registration of device `name`. TXT pairs become "key=value" strings
// in the order their keys first appear; a repeated key takes the later value. Fails with a
// text for an empty instance name, a key that is empty or holds '=' or a non-printable
// byte, or a pair longer than 255 bytes.
[[nodiscard]] std::expected<Service, std::string> describe(std::string_view name,
                                                           std::string_view type,
                                                           std::uint16_t port, const TxtPairs& txt);

// The records a responder answers for, and what it answers. Pure; the owner serialises calls.
class Zone {
 public:
  struct Answer {
    std::vector<dns::Record> answers;
    std::vector<dns::Record> additionals;
  };

  // Fails for a full name already registered, a host label different from the registered
  // services', or records too large for one message next to the host's addresses.
  [[nodiscard]] std::expected<void, std::string> add(Service service);
  // Takes the service with this full name out and returns its goodbye records (TTL 0);
  // empty when the name is unknown.
  [[nodiscard]] std::vector<dns::Record> remove(std::string_view fullname);
  // Once the last service is gone: goodbyes for the host's address records on a link where
  // it has `addresses`. Empty while a service remains.
  [[nodiscard]] std::vector<dns::Record> host_goodbye(std::span<const Ipv4> addresses) const;

  [[nodiscard]] const std::vector<Service>& services() const { return services_; }
  // Every record, as announced on a link where the host has `addresses`.
  [[nodiscard]] std::vector<dns::Record> announcement(std::span<const Ipv4> addresses) const;
  // The answers to `questions`, less those in `known` (the querier's known answers with at
  // least half our TTL left), and the additional records they call for.
  [[nodiscard]] Answer answer(std::span<const dns::Question> questions,
                              std::span<const dns::Record> known,
                              std::span<const Ipv4> addresses) const;

 private:
  std::vector<Service> services_;
  std::string host_;
};

// Lays `answer` out in response messages of at most `kMaxMessage` bytes: answers in order,
// starting a new message when one is full, additionals where they still fit. A legacy
// unicast reply (`query` given) repeats the query's id and questions, caps every TTL at 10 s
// and clears the cache-flush bits.
[[nodiscard]] std::vector<support::Bytes> pack(const Zone::Answer& answer,
                                               const dns::Message* query = nullptr);

// The responder: announces each registration three times (one, then two seconds apart),
// answers questions from the subnets of the machine's interfaces with the addresses of the
// interface they came from, by unicast when asked (QU) and to one-shot queriers on their own
// port, and sends goodbyes (TTL 0) on withdrawal. Move-only; not for concurrent use.
class Advertiser {
 public:
  struct Options {
    InterfaceSource interfaces = machine_interfaces;
  };

  // Starts a responder on UDP port 5353 and registers `name` under both service types with
  // `port` and `txt`. The error is a display text. A failure after the first registration
  // withdraws it and stops the responder.
  [[nodiscard]] static std::expected<Advertiser, std::string> start(std::string_view name,
                                                                    std::uint16_t port,
                                                                    const TxtPairs& txt);
  [[nodiscard]] static std::expected<Advertiser, std::string> start(std::string_view name,
                                                                    std::uint16_t port,
                                                                    const TxtPairs& txt,
                                                                    Options options);

  Advertiser(Advertiser&& other) noexcept;
  Advertiser& operator=(Advertiser&& other) noexcept;
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;
  // Withdraws both services and stops the responder.
  ~Advertiser();

  // The full service names registered, in registration order.
  [[nodiscard]] const std::vector<std::string>& fullnames() const { return fullnames_; }

 private:
  class Daemon;

  Advertiser(std::unique_ptr<Daemon> daemon, std::vector<std::string> fullnames);
  void withdraw() noexcept;

  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> fullnames_;
};

}  // namespace sarvin_wire::discovery
