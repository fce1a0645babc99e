/*
 * Announces services on the local network over multicast DNS and answers queries about them. A
 * Zone holds the services and builds records from them, pack() splits those records into messages
 * that fit, and a Daemon owns the socket and a thread on which it announces, listens and watches
 * the network interfaces. Once that thread runs, the zone, links, timers and socket are used on it
 * alone, and calls from outside are posted to it. An Advertiser registers one service per service
 * type and withdraws them on destruction, goodbyes first and then the shutdown.
 */
#include "sarvin_wire/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>

#include "discovery_os.hpp"
#include "support/utf8.hpp"

namespace sarvin_wire::discovery {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

constexpr std::string_view kDomain = "local";
constexpr std::string_view kServicesMeta = "_services._dns-sd._udp.local.";
// Room left in a message for the host's address records and its NSEC record next to a
// service's own records; about sixty addresses.
constexpr std::size_t kAddressRoom = 1024;
// With a first gap of one second that doubles each time, the three announcements go out at 0, 1
// and 3 seconds.
constexpr int kAnnouncements = 3;
constexpr std::chrono::seconds kFirstAnnouncementGap{1};
constexpr std::chrono::seconds kInterfacePoll{5};

dns::Name service_type_name(const Service& s) {
  auto n = dns::name_from_text(s.type);
  n.labels.emplace_back(kDomain);
  return n;
}

// The instance goes in as a single label, so a dot inside it stays part of that label instead of
// splitting the name.
dns::Name instance_name(const Service& s) {
  auto n = service_type_name(s);
  n.labels.insert(n.labels.begin(), s.instance);
  return n;
}

dns::Name host_dns_name(const std::string& host) {
  return dns::Name{{host, std::string(kDomain)}};
}

// Pass unique as true only for records that this host alone owns. The PTR records are shared,
// since other hosts may publish the same service type under the same name.
dns::Record record(dns::Name name, std::uint32_t ttl, bool unique, dns::Rdata data) {
  return dns::Record{std::move(name), dns::kClassIn, unique, ttl, std::move(data)};
}

dns::Record meta_ptr(const Service& s) {
  return record(dns::name_from_text(kServicesMeta), kServiceTtl, false,
                dns::Ptr{service_type_name(s)});
}
dns::Record type_ptr(const Service& s) {
  return record(service_type_name(s), kServiceTtl, false, dns::Ptr{instance_name(s)});
}
// Takes the host lifetime, like the address records, because it too depends on the host name.
dns::Record srv(const Service& s) {
  return record(instance_name(s), kHostTtl, true, dns::Srv{0, 0, s.port, host_dns_name(s.host)});
}
dns::Record txt(const Service& s) {
  // A service without properties still has a TXT record: one empty string.
  dns::Txt data{s.txt.empty() ? std::vector<std::string>{""} : s.txt};
  return record(instance_name(s), kServiceTtl, true, std::move(data));
}
std::vector<dns::Record> host_addresses(const std::string& host, std::span<const Ipv4> addresses,
                                        std::uint32_t ttl) {
  std::vector<dns::Record> out;
  for (const auto& a : addresses) {
    out.push_back(record(host_dns_name(host), ttl, true, dns::A{a}));
  }
  return out;
}
// Says that the host name has address records and nothing else (no IPv6), so a resolver
// need not wait for AAAA answers that will never come.
dns::Record host_nsec(const std::string& host) {
  return record(host_dns_name(host), kHostTtl, true, dns::Nsec{host_dns_name(host), {dns::kTypeA}});
}

bool wants(const dns::Question& q, std::uint16_t type) {
  return q.type == type || q.type == dns::kTypeAny;
}

// PTR and SRV data contain names, which are compared as DNS names rather than byte by byte; other
// data must be equal exactly. The index check comes first because std::get throws on a different
// alternative.
bool same_rdata(const dns::Rdata& a, const dns::Rdata& b) {
  if (a.index() != b.index()) {
    return false;
  }
  if (const auto* p = std::get_if<dns::Ptr>(&a)) {
    return dns::same_name(p->target, std::get<dns::Ptr>(b).target);
  }
  if (const auto* s = std::get_if<dns::Srv>(&a)) {
    const auto& t = std::get<dns::Srv>(b);
    return s->priority == t.priority && s->weight == t.weight && s->port == t.port &&
           dns::same_name(s->target, t.target);
  }
  return a == b;
}

// The querier already holds `r` with at least half its lifetime left.
bool known(const dns::Record& r, std::span<const dns::Record> known_answers) {
  return std::ranges::any_of(known_answers, [&](const dns::Record& k) {
    return k.type() == r.type() && k.ttl >= r.ttl / 2 && dns::same_name(k.name, r.name) &&
           same_rdata(k.data, r.data);
  });
}

// Keeps the first copy and the order of insertion. Services of one type share their meta PTR, and
// all services share the host's addresses, so repeats are normal.
void push_unique(std::vector<dns::Record>& out, dns::Record r) {
  if (std::ranges::find(out, r) == out.end()) {
    out.push_back(std::move(r));
  }
}

// The first '=' in a TXT string ends the key, so a key containing one would be read back wrongly.
// Bytes outside ASCII fail the range test whether char is signed or not.
bool valid_txt_key(std::string_view key) {
  return !key.empty() &&
         std::ranges::all_of(key, [](char c) { return c >= 0x20 && c <= 0x7E && c != '='; });
}

}  // namespace

// ---- names and descriptions ----

std::string host_label(std::string_view name) {
  // Replacing malformed input first is what lets the loop step by lead byte without running past
  // the end. As an example, "Café PC" becomes "caf--pc": one hyphen for the two-byte letter and
  // one for the space.
  const std::string text = support::utf8::replace_invalid(name);
  std::string label;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') {
        label += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        label += static_cast<char>(c);
      } else {
        label += '-';
      }
      ++i;
      continue;
    }
    // One hyphen for the whole character; the text is well-formed, so the lead byte tells
    // its length.
    label += '-';
    i += c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  }
  // For "--a-b-" the first other character is at 2 and the last at 4, which leaves the three
  // characters "a-b". A string of hyphens alone becomes empty and leads to the fallback label.
  auto trim = [](std::string& s) {
    const auto first = s.find_first_not_of('-');
    if (first == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(first, s.find_last_not_of('-') - first + 1);
  };
  trim(label);
  if (label.empty()) {
    return std::string(kFallbackHostLabel);
  }
  // The label is pure ASCII by now, so cutting at a byte cannot split a character. It also starts
  // with something other than a hyphen, so the second trim cannot empty it.
  if (label.size() > dns::kMaxLabel) {
    label.resize(dns::kMaxLabel);
    // A label may not end with a hyphen, and the cut can leave one there.
    trim(label);
  }
  return label;
}

// Unlike the host label, this keeps case, spaces and non-ASCII characters, since an instance name
// is meant to be read by people.
std::string instance_label(std::string_view name) {
  const std::string text = support::utf8::replace_invalid(name);
  return std::string(support::utf8::cut(text, dns::kMaxLabel));
}

// Zone::remove() finds a service by comparing this exact text, so both sides must build it the
// same way.
std::string Service::fullname() const {
  return fmt::format("{}.{}.{}.", instance, type, kDomain);
}

std::string Service::host_name() const {
  return fmt::format("{}.{}.", host, kDomain);
}

std::expected<Service, std::string> describe(std::string_view name, std::string_view type,
                                             std::uint16_t port, const TxtPairs& txt) {
  Service s;
  s.instance = instance_label(name);
  if (s.instance.empty()) {
    return std::unexpected("the service instance name is empty");
  }
  s.type = type;
  s.host = host_label(name);
  s.port = port;
  // A repeated key keeps its first position but takes the last value: a=1, b=2, a=3 gives a=3,
  // b=2.
  std::vector<std::pair<std::string, std::string>> merged;
  for (const auto& [key, value] : txt) {
    if (!valid_txt_key(key)) {
      return std::unexpected(fmt::format(
          "TXT key \"{}\" is not one or more printable ASCII characters without '='", key));
    }
    auto same_key = std::ranges::find(merged, key, &std::pair<std::string, std::string>::first);
    if (same_key != merged.end()) {
      same_key->second = value;
    } else {
      merged.emplace_back(key, value);
    }
  }
  // Lengths are checked after merging, so an overlong value that a later one replaced does no
  // harm. The limit covers the key, the '=' and the value together.
  for (const auto& [key, value] : merged) {
    std::string entry = key + "=" + value;
    if (entry.size() > dns::kMaxTxtString) {
      return std::unexpected(
          fmt::format("TXT property \"{}\" is longer than {} bytes", key, dns::kMaxTxtString));
    }
    s.txt.push_back(std::move(entry));
  }
  return s;
}

// ---- zone ----

std::expected<void, std::string> Zone::add(Service service) {
  // Address records are built from the first service's host alone, so every service in the zone
  // must share it.
  if (!services_.empty() && services_.front().host != service.host) {
    return std::unexpected(fmt::format("host name {} differs from the registered {}",
                                       service.host_name(), services_.front().host_name()));
  }
  const auto name = instance_name(service);
  for (const auto& s : services_) {
    if (dns::same_name(instance_name(s), name)) {
      return std::unexpected(fmt::format("service {} is already registered", service.fullname()));
    }
  }
  // A trial encoding of the service's own four records. Keeping kAddressRoom free here is what
  // lets pack() count on these records fitting in a message.
  dns::Message own;
  own.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  own.answers = {meta_ptr(service), type_ptr(service), srv(service), txt(service)};
  auto wire = dns::encode(own);
  if (!wire) {
    return std::unexpected(
        fmt::format("service {}: {}", service.fullname(), dns::message(wire.error())));
  }
  if (wire->size() > kMaxMessage - kAddressRoom) {
    return std::unexpected(fmt::format("service {} does not fit in one mDNS message ({} bytes)",
                                       service.fullname(), wire->size()));
  }
  // The zone changes only after every check has passed, so a refused service leaves no trace.
  // host_ outlives the services, because host_goodbye() needs the name after the last one is gone.
  host_ = service.host;
  services_.push_back(std::move(service));
  return {};
}

// Returns the goodbye records for the caller to send, or nothing when the name is not registered.
std::vector<dns::Record> Zone::remove(std::string_view fullname) {
  auto it =
      std::ranges::find_if(services_, [&](const Service& s) { return s.fullname() == fullname; });
  if (it == services_.end()) {
    return {};
  }
  // Moved out before the erase, since the goodbye records are built from it afterwards.
  const Service gone = std::move(*it);
  services_.erase(it);
  std::vector<dns::Record> out{type_ptr(gone), srv(gone), txt(gone)};
  // The meta PTR speaks for the whole type, so it is withdrawn only when no other service of that
  // type is left.
  const bool type_remains = std::ranges::any_of(services_, [&](const Service& s) {
    return dns::same_name(service_type_name(s), service_type_name(gone));
  });
  if (!type_remains) {
    out.push_back(meta_ptr(gone));
  }
  // A lifetime of zero tells listeners to drop the record from their caches.
  for (auto& r : out) {
    r.ttl = 0;
  }
  return out;
}

// Gives address goodbyes only once the last service is gone, so remove() has to run first. While
// any service remains, its SRV record still points at this host.
std::vector<dns::Record> Zone::host_goodbye(std::span<const Ipv4> addresses) const {
  if (!services_.empty() || host_.empty()) {
    return {};
  }
  return host_addresses(host_, addresses, 0);
}

// An empty zone gives no records, and pack() then makes no packets, so announcing after the last
// removal sends nothing.
std::vector<dns::Record> Zone::announcement(std::span<const Ipv4> addresses) const {
  std::vector<dns::Record> out;
  for (const auto& s : services_) {
    push_unique(out, meta_ptr(s));
    push_unique(out, type_ptr(s));
    push_unique(out, srv(s));
    push_unique(out, txt(s));
  }
  if (!services_.empty()) {
    for (auto& a : host_addresses(services_.front().host, addresses, kHostTtl)) {
      push_unique(out, std::move(a));
    }
  }
  return out;
}

// Works in three steps: collect the records that match the questions, drop those the querier
// already holds, then add the records it is likely to need next. An AAAA question for the host may
// yield additionals with no answers at all.
Zone::Answer Zone::answer(std::span<const dns::Question> questions,
                          std::span<const dns::Record> known_answers,
                          std::span<const Ipv4> addresses) const {
  Answer out;
  if (services_.empty()) {
    return out;
  }
  const std::string& host = services_.front().host;
  const auto meta = dns::name_from_text(kServicesMeta);
  const auto host_name = host_dns_name(host);
  bool deny_ipv6 = false;

  std::vector<dns::Record> answers;
  for (const auto& q : questions) {
    if (q.class_ != dns::kClassIn && q.class_ != dns::kClassAny) {
      continue;
    }
    for (const auto& s : services_) {
      if (wants(q, dns::kTypePtr) && dns::same_name(q.name, meta)) {
        push_unique(answers, meta_ptr(s));
      }
      if (wants(q, dns::kTypePtr) && dns::same_name(q.name, service_type_name(s))) {
        push_unique(answers, type_ptr(s));
      }
      if (dns::same_name(q.name, instance_name(s))) {
        if (wants(q, dns::kTypeSrv)) {
          push_unique(answers, srv(s));
        }
        if (wants(q, dns::kTypeTxt)) {
          push_unique(answers, txt(s));
        }
      }
    }
    if (dns::same_name(q.name, host_name)) {
      if (wants(q, dns::kTypeA)) {
        for (auto& a : host_addresses(host, addresses, kHostTtl)) {
          push_unique(answers, std::move(a));
        }
      }
      // There is no AAAA record to give, so the reply is the NSEC record, added to the additionals
      // below.
      if (q.type == dns::kTypeAaaa) {
        deny_ipv6 = true;
      }
    }
  }
  for (auto& r : answers) {
    if (!known(r, known_answers)) {
      out.answers.push_back(std::move(r));
    }
  }

  // What a querier will ask for next, so that one reply resolves a service.
  std::vector<dns::Record> extra;
  auto add_host = [&] {
    for (auto& a : host_addresses(host, addresses, kHostTtl)) {
      push_unique(extra, std::move(a));
    }
    deny_ipv6 = true;
  };
  // Only what is really being sent pulls in extras. A type PTR targets an instance and brings its
  // SRV, TXT and addresses; a meta PTR targets a service type, matches no instance and brings
  // nothing.
  for (const auto& r : out.answers) {
    if (const auto* ptr = std::get_if<dns::Ptr>(&r.data)) {
      for (const auto& s : services_) {
        if (dns::same_name(ptr->target, instance_name(s))) {
          push_unique(extra, srv(s));
          push_unique(extra, txt(s));
          add_host();
        }
      }
    } else if (r.type() == dns::kTypeSrv) {
      add_host();
    } else if (r.type() == dns::kTypeA) {
      deny_ipv6 = true;
    }
  }
  if (deny_ipv6) {
    push_unique(extra, host_nsec(host));
  }
  // A record already among the answers is not repeated, and the known-answer rule applies to
  // extras too.
  for (auto& r : extra) {
    if (std::ranges::find(out.answers, r) == out.answers.end() && !known(r, known_answers)) {
      out.additionals.push_back(std::move(r));
    }
  }
  return out;
}

// A non-null query selects the conventional DNS form: the reply repeats the query's id and
// questions, caps lifetimes and clears the cache-flush flag, which plain DNS resolvers do not
// understand.
std::vector<support::Bytes> pack(const Zone::Answer& answer, const dns::Message* query) {
  dns::Message base;
  base.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  if (query != nullptr) {
    base.id = query->id;
    base.questions = query->questions;
  }
  auto adapt = [&](dns::Record r) {
    if (query != nullptr) {
      r.ttl = std::min(r.ttl, kLegacyUnicastTtl);
      r.cache_flush = false;
    }
    return r;
  };
  // Encodes the whole message on each call, so the size is the real one. A message that cannot be
  // encoded counts as not fitting.
  auto fits = [](const dns::Message& m) {
    auto wire = dns::encode(m);
    return wire && wire->size() <= kMaxMessage;
  };

  std::vector<dns::Message> messages;
  dns::Message current = base;
  // Fills each message until the next answer no longer fits. If a and b fit together but c does
  // not, the result is one message with a and b and another that starts with c.
  for (const auto& r : answer.answers) {
    current.answers.push_back(adapt(r));
    if (fits(current)) {
      continue;
    }
    current.answers.pop_back();
    if (current.answers.empty()) {
      continue;  // cannot be sent at all; Zone::add keeps this from happening
    }
    messages.push_back(std::move(current));
    current = base;
    current.answers.push_back(adapt(r));
    if (!fits(current)) {
      current.answers.clear();
    }
  }
  // Additionals are only a convenience, so they go into the last message alone and are dropped
  // when there is no room. A smaller one may still fit after a larger one was dropped.
  for (const auto& r : answer.additionals) {
    current.additionals.push_back(adapt(r));
    if (!fits(current)) {
      current.additionals.pop_back();
    }
  }
  if (!current.answers.empty() || !current.additionals.empty()) {
    messages.push_back(std::move(current));
  }
  std::vector<support::Bytes> out;
  for (const auto& m : messages) {
    if (auto wire = dns::encode(m)) {
      out.push_back(std::move(*wire));
    }
  }
  return out;
}

// ---- the responder ----

class Advertiser::Daemon {
 public:
  static std::expected<std::unique_ptr<Daemon>, std::string> start(InterfaceSource source) {
    // open() runs before the thread exists, so it can use the socket and the links directly. If it
    // fails, the destructor finds no thread to join.
    auto d = std::unique_ptr<Daemon>(new Daemon(std::move(source)));
    if (auto ok = d->open(); !ok) {
      return std::unexpected(ok.error());
    }
    try {
      d->thread_ = std::thread([raw = d.get()] { raw->run(); });
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("mDNS responder thread: {}", e.what()));
    }
    return d;
  }

  // The join comes before any member is destroyed, which keeps the raw pointer held by the thread
  // valid for as long as it runs. A second shutdown() after an earlier one does no harm.
  ~Daemon() {
    shutdown();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Waits for the responder thread, which only ever runs short steps.
  std::expected<void, std::string> register_service(Service service) {
    std::promise<std::expected<void, std::string>> done;
    auto result = done.get_future();
    // Capturing done by reference works because this function does not return until the value is
    // set. It must therefore be called from another thread than the responder's, and before
    // shutdown().
    asio::post(io_, [this, &done, service = std::move(service)]() mutable {
      auto ok = zone_.add(std::move(service));
      if (ok) {
        restart_announcements();
      }
      done.set_value(std::move(ok));
    });
    return result.get();
  }

  // Neither of these waits: the goodbyes go out on the responder thread, which the
  // destructor joins once they are sent.
  void unregister(std::string fullname) {
    asio::post(io_, [this, fullname = std::move(fullname)] {
      auto goodbye = zone_.remove(fullname);
      if (goodbye.empty()) {
        return;
      }
      // Each link gets its own message, since the address goodbyes must name the addresses
      // announced on that link.
      for (const auto& link : links_) {
        Zone::Answer message{goodbye, {}};
        for (auto& a : zone_.host_goodbye(link.addresses)) {
          message.answers.push_back(std::move(a));
        }
        multicast(link, message);
      }
    });
  }

  void shutdown() {
    // Posted rather than done directly, because the timers and the socket are not meant for use
    // from two threads at once. It also queues behind earlier posts, so goodbyes requested before
    // it are sent first.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      announce_timer_.cancel();
      poll_timer_.cancel();
      socket_.close(ignored);
      work_.reset();
      io_.stop();
    });
  }

 private:
  // The addresses of one interface, in the order the system lists them.
  struct Link {
    std::string name;
    // Runs parallel to netmasks: entry i of one belongs to entry i of the other. A link is created
    // together with its first address, so front() is valid.
    std::vector<Ipv4> addresses;
    std::vector<Ipv4> netmasks;
    // Compares the name and both lists including their order, and refresh_links() treats any
    // difference as a changed link.
    bool operator==(const Link&) const = default;
  };

  explicit Daemon(InterfaceSource source)
      : source_(std::move(source)),
        socket_(io_),
        announce_timer_(io_),
        poll_timer_(io_),
        work_(asio::make_work_guard(io_)) {}

  std::expected<void, std::string> open() {
    boost::system::error_code ec;
    auto fail = [&](std::string_view what) {
      return std::unexpected(fmt::format("mDNS socket: {}: {}", what, ec.message()));
    };
    if (socket_.open(udp::v4(), ec); ec) {
      return fail("open");
    }
    // Both sharing options have to be set before the bind, because other mDNS responders on this
    // machine may hold the same port.
    if (socket_.set_option(udp::socket::reuse_address(true), ec); ec) {
      return fail("SO_REUSEADDR");
    }
    if (os::share_port(socket_, ec); ec) {
      return fail("port sharing");
    }
    if (socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec); ec) {
      return fail(fmt::format("bind UDP port {}", kMdnsPort));
    }
    // Peers drop mDNS packets that arrive with a hop limit below 255 (they may be spoofed).
    if (socket_.set_option(asio::ip::multicast::hops(255), ec); ec) {
      return fail("multicast hop limit");
    }
    if (socket_.set_option(asio::ip::unicast::hops(255), ec); ec) {
      return fail("unicast hop limit");
    }
    // Browsers on this machine hear our multicast only through the loopback.
    if (socket_.set_option(asio::ip::multicast::enable_loopback(true), ec); ec) {
      return fail("multicast loopback");
    }
    if (socket_.non_blocking(true, ec); ec) {
      return fail("non-blocking mode");
    }
    // Joins the multicast groups before listening starts. The result can be ignored, as no service
    // is registered yet and there is nothing to announce.
    refresh_links();
    receive();
    schedule_poll();
    return {};
  }

  // An exception escaping the thread would end the process, so it is logged and the loop
  // re-entered. A normal return from io_.run() means the context was stopped.
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "mdns: %s\n", e.what());
      }
    }
  }

  static asio::ip::address_v4 v4(const Ipv4& a) { return asio::ip::address_v4(a); }

  // Reads the interfaces again; true when the links changed.
  bool refresh_links() {
    // If the interfaces cannot be listed, the old links stay in use until a later poll succeeds.
    auto listed = source_();
    if (!listed) {
      return false;
    }
    std::vector<Link> links;
    for (const auto& entry : *listed) {
      auto it = std::ranges::find(links, entry.interface_name, &Link::name);
      if (it == links.end()) {
        links.push_back(Link{entry.interface_name, {}, {}});
        it = links.end() - 1;
      }
      it->addresses.push_back(entry.address);
      it->netmasks.push_back(entry.netmask);
    }
    if (links == links_) {
      return false;
    }
    const auto group = v4(kMdnsGroup);
    boost::system::error_code ignored;
    // Leaving comes before joining. An interface that gained an address counts as one old link
    // gone and one new link added, often with the same first address; the other order would end
    // with the group left.
    for (const auto& old : links_) {
      if (std::ranges::find(links, old) == links.end()) {
        socket_.set_option(asio::ip::multicast::leave_group(group, v4(old.addresses.front())),
                           ignored);
      }
    }
    for (const auto& link : links) {
      if (std::ranges::find(links_, link) == links_.end()) {
        // Fails harmlessly when the interface is already a member or has no multicast.
        socket_.set_option(asio::ip::multicast::join_group(group, v4(link.addresses.front())),
                           ignored);
      }
    }
    links_ = std::move(links);
    return true;
  }

  void schedule_poll() {
    poll_timer_.expires_after(kInterfacePoll);
    // Cancelling the timer arrives here as an error and ends the chain of polls. A changed link
    // restarts the announcements, so that a newly joined network hears of the services.
    poll_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      if (refresh_links()) {
        restart_announcements();
      }
      schedule_poll();
    });
  }

  // May be called while a sequence is still running: setting the timer's new expiry cancels the
  // pending wait, so the old sequence stops and the full count begins again.
  void restart_announcements() {
    announcements_left_ = kAnnouncements;
    announce_gap_ = kFirstAnnouncementGap;
    announce();
  }

  // Records are built afresh each time, so later rounds reflect services added or removed in
  // between.
  void announce() {
    for (const auto& link : links_) {
      multicast(link, Zone::Answer{zone_.announcement(link.addresses), {}});
    }
    if (--announcements_left_ <= 0) {
      return;
    }
    announce_timer_.expires_after(announce_gap_);
    announce_gap_ *= 2;
    announce_timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) {
        announce();
      }
    });
  }

  void multicast(const Link& link, const Zone::Answer& answer) {
    boost::system::error_code ec;
    // One socket serves all links, so the outgoing interface is chosen before every send. If that
    // fails, sending anyway would use the interface chosen for an earlier link.
    socket_.set_option(asio::ip::multicast::outbound_interface(v4(link.addresses.front())), ec);
    if (ec) {
      return;
    }
    send(udp::endpoint(v4(kMdnsGroup), kMdnsPort), pack(answer));
  }

  void send(const udp::endpoint& to, const std::vector<support::Bytes>& packets) {
    for (const auto& p : packets) {
      boost::system::error_code ignored;
      // Non-blocking: a full send buffer drops the packet rather than stalling the thread.
      socket_.send_to(asio::buffer(p), to, 0, ignored);
    }
  }

  // One receive is pending at a time, and it is renewed only after handle() returns, because the
  // next one overwrites buffer_ and sender_. Errors other than closing do not end the listening.
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec == asio::error::operation_aborted || !socket_.is_open()) {
                                   return;
                                 }
                                 if (!ec) {
                                   handle(support::ByteView(buffer_.data(), n));
                                 }
                                 receive();
                               });
  }

  // The link a querier is on: the one whose subnet holds its address. Queries from elsewhere
  // are not answered, since mDNS is for the local link only.
  const Link* link_of(const asio::ip::address& from) const {
    if (!from.is_v4()) {
      return nullptr;
    }
    // Compares byte by byte under the netmask. With a mask byte of 240, the values 20 and 30 both
    // give 16 and match, while 40 gives 32 and does not. The first matching link wins.
    const auto a = from.to_v4().to_bytes();
    for (const auto& link : links_) {
      for (std::size_t i = 0; i < link.addresses.size(); ++i) {
        bool same = true;
        for (std::size_t b = 0; b < 4; ++b) {
          same =
              same && (a[b] & link.netmasks[i][b]) == (link.addresses[i][b] & link.netmasks[i][b]);
        }
        if (same) {
          return &link;
        }
      }
    }
    return nullptr;
  }

  void handle(support::ByteView packet) {
    auto query = dns::parse(packet);
    // Skipping responses also discards our own multicasts, which come back through the loopback.
    if (!query || query->is_response() || (query->flags & dns::kOpcodeMask) != 0 ||
        query->questions.empty()) {
      return;
    }
    // The pointer leads into links_ and is good only until the next refresh_links(), so it must
    // not be kept beyond this handler.
    const Link* link = link_of(sender_.address());
    if (link == nullptr) {
      return;
    }
    if (sender_.port() != kMdnsPort) {
      // A one-shot querier that is not a full mDNS participant: it gets a conventional
      // unicast DNS reply on the port it asked from.
      auto answer = zone_.answer(query->questions, query->answers, link->addresses);
      // Needs a real answer, unlike the mDNS paths below, which also reply with additionals alone.
      if (!answer.answers.empty()) {
        send(sender_, pack(answer, &*query));
      }
      return;
    }
    // Each question says whether it wants a direct reply, so one query can produce both a unicast
    // and a multicast response. The known answers apply to both.
    std::vector<dns::Question> unicast;
    std::vector<dns::Question> multicast_questions;
    for (auto& q : query->questions) {
      (q.unicast_response ? unicast : multicast_questions).push_back(std::move(q));
    }
    if (!unicast.empty()) {
      auto answer = zone_.answer(unicast, query->answers, link->addresses);
      if (!answer.answers.empty() || !answer.additionals.empty()) {
        send(sender_, pack(answer));
      }
    }
    if (!multicast_questions.empty()) {
      auto answer = zone_.answer(multicast_questions, query->answers, link->addresses);
      if (!answer.answers.empty() || !answer.additionals.empty()) {
        multicast(*link, answer);
      }
    }
  }

  InterfaceSource source_;
  // Declared before the socket and the timers, which are built on it and have to be destroyed
  // before it.
  asio::io_context io_;
  udp::socket socket_;
  asio::steady_timer announce_timer_;
  asio::steady_timer poll_timer_;
  // Keeps io_.run() from returning when no handler is pending; shutdown() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  Zone zone_;
  std::vector<Link> links_;
  int announcements_left_ = 0;
  std::chrono::seconds announce_gap_ = kFirstAnnouncementGap;
  std::array<std::uint8_t, kMaxMessage> buffer_{};
  udp::endpoint sender_;
};

// ---- the advertiser ----

Advertiser::Advertiser(std::unique_ptr<Daemon> daemon, std::vector<std::string> fullnames)
    : daemon_(std::move(daemon)), fullnames_(std::move(fullnames)) {}

// Leaves the source without a daemon, so its destructor withdraws nothing.
Advertiser::Advertiser(Advertiser&& other) noexcept = default;

// Services already held are withdrawn before the new ones are taken over. Without the self check,
// assigning an object to itself would withdraw its own services.
Advertiser& Advertiser::operator=(Advertiser&& other) noexcept {
  if (this != &other) {
    withdraw();
    daemon_ = std::move(other.daemon_);
    fullnames_ = std::move(other.fullnames_);
  }
  return *this;
}

Advertiser::~Advertiser() {
  withdraw();
}

// Safe to repeat, as a null daemon_ returns at once. Resetting the daemon waits for its thread, so
// the goodbyes have been handed to the socket before this returns; if posting fails, the daemon's
// destructor still shuts it down.
void Advertiser::withdraw() noexcept {
  if (!daemon_) {
    return;
  }
  try {
    for (const auto& f : fullnames_) {
      daemon_->unregister(f);
    }
    daemon_->shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mdns: withdrawing: %s\n", e.what());
  }
  daemon_.reset();
  fullnames_.clear();
}

std::expected<Advertiser, std::string> Advertiser::start(std::string_view name, std::uint16_t port,
                                                         const TxtPairs& txt) {
  return start(name, port, txt, Options{});
}

std::expected<Advertiser, std::string> Advertiser::start(std::string_view name, std::uint16_t port,
                                                         const TxtPairs& txt, Options options) {
  auto daemon = Daemon::start(std::move(options.interfaces));
  if (!daemon) {
    return std::unexpected(daemon.error());
  }
  // Created before any service is registered, so that an early return from the loop destroys it
  // and takes the daemon down with it.
  Advertiser advertiser(std::move(*daemon), {});
  for (const auto type : kServiceTypes) {
    auto service = describe(name, type, port, txt);
    if (!service) {
      return std::unexpected(service.error());  // withdraws what is registered so far
    }
    // Taken before the service is moved away, and stored only after registration succeeds, so
    // fullnames_ lists just what has to be withdrawn.
    auto fullname = service->fullname();
    if (auto ok = advertiser.daemon_->register_service(std::move(*service)); !ok) {
      return std::unexpected(ok.error());
    }
    advertiser.fullnames_.push_back(std::move(fullname));
  }
  return advertiser;
}

}  // namespace sarvin_wire::discovery
