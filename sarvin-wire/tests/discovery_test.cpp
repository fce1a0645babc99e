/*
 * Checks mDNS service discovery from names up to a running advertiser. A host name and properties
 * become a service description, a zone holds the descriptions and answers questions from them, and
 * pack() turns the answers into DNS messages. The zone tests are pure: they pass addresses in and
 * compare records. On Linux, the last part reruns this program inside a private network namespace,
 * where an Advertiser is started and observed through raw sockets and a Python browser. Those
 * inner tests skip themselves outside the namespace.
 */
#include "sarvin_wire/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testing/built_path.hpp"

namespace {

using namespace sarvin_wire::discovery;
namespace dns = sarvin_wire::dns;

// ---- names ----

TEST(HostLabel, MapsNamesToOneDnsLabel) {
  struct Case {
    std::string name;
    std::string label;
  };
  // 100 upper-case letters: longer than a 63-byte DNS label, and they need lowering as well as
  // cutting.
  const std::string letters100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) {
      s += static_cast<char>('A' + i % 26);
    }
    return s;
  }();
  std::string lower63 = letters100.substr(0, 63);
  std::ranges::transform(lower63, lower63.begin(), [](char c) { return c - 'A' + 'a'; });
  // Letters are lowered, digits kept, and each other character becomes one hyphen, counted by
  // character and not by byte. Hyphens at the ends are trimmed, and a name with nothing left takes
  // the fallback label.
  const std::vector<Case> cases = {
      {"Anna's MacBook Pro", "anna-s-macbook-pro"},
      {"", "keltopc-host"},
      {"!!! ...", "keltopc-host"},
      {"---", "keltopc-host"},
      {"\xc3\xbc", "keltopc-host"},       // ü alone
      {"--B\xc3\xbcro PC--", "b-ro-pc"},  // --Büro PC--
      {"a\xe6\x97\xa5\xe6\x9c\xac"
       "b",
       "a--b"},                       // two three-byte characters, two hyphens
      {"a\xf0\x9f\x98\x80z", "a-z"},  // a four-byte character is one hyphen
      {"a\xff"
       "b",
       "a-b"},  // a stray byte is one character too
      {"x_y.z", "x-y-z"},
      {"a  b", "a--b"},  // runs are not merged
      {"Office-PC 2", "office-pc-2"},
      {letters100, lower63},
      // A hyphen left last by the cut is trimmed as well.
      {std::string(62, 'a') + " b", std::string(62, 'a')},
      {std::string(60, 'a') + "!!!!!b", std::string(60, 'a')},
      {std::string(63, 'a') + "b", std::string(63, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_label(c.name), c.label) << "name: " << c.name;
  }
}

// Unlike host_label, this keeps case, spaces and dots. It limits the text to 63 bytes and repairs
// ill-formed UTF-8.
TEST(InstanceLabel, KeepsTheNameAndCutsOnlyBetweenCharacters) {
  EXPECT_EQ(instance_label("Anna's MacBook Pro"), "Anna's MacBook Pro");
  EXPECT_EQ(instance_label("Büro.PC"), "Büro.PC");
  EXPECT_EQ(instance_label(std::string(70, 'x')), std::string(63, 'x'));
  // 62 bytes and a two-byte character: the character would straddle the cut.
  EXPECT_EQ(instance_label(std::string(62, 'x') + "\xc3\xa9"), std::string(62, 'x'));
  // 40 two-byte characters are 80 bytes. Since 63 is odd, the cut falls back to 62 bytes, which is
  // 31 whole characters.
  std::string accents;
  for (int i = 0; i < 40; ++i) {
    accents += "\xc3\xa9";
  }
  EXPECT_EQ(instance_label(accents), accents.substr(0, 62));
  EXPECT_EQ(instance_label("a\xff"), "a\xef\xbf\xbd");  // ill-formed byte becomes U+FFFD
}

TEST(Describe, BuildsOneRegistration) {
  // Both "os" and "v" appear twice, with "e" as an empty value, so the merged list shows order,
  // replacement and the kept "=".
  auto s = describe("Anna's MacBook Pro", "_keltopc._tcp", 4242,
                    {{"os", "win"}, {"v", "0"}, {"os", "mac"}, {"v", "1"}, {"e", ""}});
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->instance, "Anna's MacBook Pro");
  EXPECT_EQ(s->host, "anna-s-macbook-pro");
  EXPECT_EQ(s->port, 4242);
  // Keys keep their first place; a repeated key takes the later value.
  EXPECT_EQ(s->txt, (std::vector<std::string>{"os=mac", "v=1", "e="}));
  EXPECT_EQ(s->fullname(), "Anna's MacBook Pro._keltopc._tcp.local.");
  EXPECT_EQ(s->host_name(), "anna-s-macbook-pro.local.");
}

TEST(Describe, RejectsWhatCannotBeAdvertised) {
  struct Case {
    const char* what;
    std::string name;
    TxtPairs txt;
  };
  // The last row counts one byte of key, the "=" and 254 of value, which makes 256.
  const std::vector<Case> cases = {
      {"empty name", "", {}},
      {"empty key", "pc", {{"", "x"}}},
      {"key with '='", "pc", {{"a=b", "x"}}},
      {"key with a control byte", "pc", {{"a\nb", "x"}}},
      {"key with a non-ASCII byte", "pc", {{"\xc3\xbc", "x"}}},
      {"pair of 256 bytes", "pc", {{"k", std::string(254, 'v')}}},
  };
  for (const auto& c : cases) {
    auto s = describe(c.name, "_keltopc._tcp", 1, c.txt);
    EXPECT_FALSE(s.has_value()) << c.what;
    if (!s) {
      // The reason must not be empty, since callers print it.
      EXPECT_FALSE(s.error().empty()) << c.what;
    }
  }
  // 255 bytes is the most a pair may take.
  EXPECT_TRUE(describe("pc", "_keltopc._tcp", 1, {{"k", std::string(253, 'v')}}).has_value());
}

// ---- the zone ----

dns::Name name(std::string_view dotted) {
  return dns::name_from_text(dotted);
}
// Puts the instance name in front as one label, spaces and apostrophe included.
dns::Name instance_of(std::string_view type) {
  auto n = dns::name_from_text(type);
  n.labels.insert(n.labels.begin(), "Anna's MacBook Pro");
  return n;
}
// Class IN is fixed here. The flush flag marks records that replace what a cache holds, as opposed
// to shared ones that add to it.
dns::Record rec(dns::Name owner, bool flush, std::uint32_t ttl, dns::Rdata data) {
  return dns::Record{std::move(owner), dns::kClassIn, flush, ttl, std::move(data)};
}
std::vector<std::uint16_t> types(const std::vector<dns::Record>& records) {
  std::vector<std::uint16_t> out;
  for (const auto& r : records) {
    out.push_back(r.type());
  }
  return out;
}

const dns::Name kHost = dns::Name{{"anna-s-macbook-pro", "local"}};
const dns::Name kMeta = dns::name_from_text("_services._dns-sd._udp.local");

// A zone holding one host that offers both service types on the same port. The answers come from
// zone and addresses together; the zone does not store the addresses.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto type : kServiceTypes) {
      auto s = describe("Anna's MacBook Pro", type, 4242, {{"os", "win"}, {"v", "1"}});
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(zone.add(*s).has_value());
    }
  }

  // Asks a single question with the unicast flag off. The known records stand for what the asker
  // says it already has.
  Zone::Answer ask(std::string_view owner, std::uint16_t type,
                   std::vector<dns::Record> known = {}) const {
    std::vector<dns::Question> q{dns::Question{name(owner), type, dns::kClassIn, false}};
    return zone.answer(q, known, addresses);
  }

  // SRV and address records live 120 seconds, TXT and PTR records 4500.
  dns::Record srv() const {
    return rec(instance_of("_keltopc._tcp.local"), true, 120, dns::Srv{0, 0, 4242, kHost});
  }
  dns::Record txt() const {
    return rec(instance_of("_keltopc._tcp.local"), true, 4500, dns::Txt{{"os=win", "v=1"}});
  }
  // Addresses come in the order of the addresses member. The NSEC lists A alone, which tells a
  // peer that the host has no other address type, IPv6 included.
  std::vector<dns::Record> host_records() const {
    return {rec(kHost, true, 120, dns::A{{192, 168, 1, 5}}),
            rec(kHost, true, 120, dns::A{{10, 0, 0, 7}}),
            rec(kHost, true, 120, dns::Nsec{kHost, {dns::kTypeA}})};
  }

  Zone zone;
  std::vector<Ipv4> addresses{{192, 168, 1, 5}, {10, 0, 0, 7}};
};

TEST_F(ZoneTest, BrowsingATypeGetsEverythingToResolveTheService) {
  // Only the PTR is the answer. SRV, TXT and host records ride along as additionals, so a browser
  // can connect without asking again.
  auto a = ask("_keltopc._tcp.local.", dns::kTypePtr);
  EXPECT_EQ(a.answers,
            (std::vector<dns::Record>{rec(name("_keltopc._tcp.local"), false, 4500,
                                          dns::Ptr{instance_of("_keltopc._tcp.local")})}));
  // The order matters, because the vectors are compared element by element.
  std::vector<dns::Record> extra{srv(), txt()};
  for (auto& r : host_records()) {
    extra.push_back(r);
  }
  EXPECT_EQ(a.additionals, extra);

  // Case does not matter to DNS.
  EXPECT_EQ(ask("_KELTOPC._Tcp.LOCAL", dns::kTypePtr).answers, a.answers);
}

TEST_F(ZoneTest, ListsBothServiceTypes) {
  auto a = ask("_services._dns-sd._udp.local", dns::kTypePtr);
  EXPECT_EQ(a.answers, (std::vector<dns::Record>{
                           rec(kMeta, false, 4500, dns::Ptr{name("_keltopc._tcp.local")}),
                           rec(kMeta, false, 4500, dns::Ptr{name("_sarvinmac._tcp.local")}),
                       }));
  // The list of types points at names to browse, not at a service, so there is nothing to add.
  EXPECT_TRUE(a.additionals.empty());
}

TEST_F(ZoneTest, AnswersInstanceAndHostQuestionsByType) {
  using dns::kTypeA, dns::kTypeSrv, dns::kTypeTxt, dns::kTypeNsec;
  // The table compares record types alone, in order; the contents are checked once after the loop.
  struct Case {
    std::string owner;
    std::uint16_t type;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
  };
  // Lower case on purpose, while the zone holds the name in mixed case.
  const std::string inst = "anna's macbook pro._keltopc._tcp.local";
  // An SRV answer brings the host's records along, because its target is useless without an
  // address. A TXT answer brings none. Names must match whole: a further label after "local" gets
  // no answer.
  const std::vector<Case> cases = {
      {inst, kTypeSrv, {kTypeSrv}, {kTypeA, kTypeA, kTypeNsec}},
      {inst, kTypeTxt, {kTypeTxt}, {}},
      {inst, dns::kTypeAny, {kTypeSrv, kTypeTxt}, {kTypeA, kTypeA, kTypeNsec}},
      {inst, kTypeA, {}, {}},
      {"anna-s-macbook-pro.local", kTypeA, {kTypeA, kTypeA}, {kTypeNsec}},
      {"ANNA-S-MACBOOK-PRO.local", dns::kTypeAny, {kTypeA, kTypeA}, {kTypeNsec}},
      // No IPv6: say so rather than stay silent.
      {"anna-s-macbook-pro.local", dns::kTypeAaaa, {}, {kTypeNsec}},
      {"_other._tcp.local", dns::kTypePtr, {}, {}},
      {"other.local", kTypeA, {}, {}},
      {"anna-s-macbook-pro.local.x", kTypeA, {}, {}},
  };
  for (const auto& c : cases) {
    auto a = ask(c.owner, c.type);
    EXPECT_EQ(types(a.answers), c.answers) << c.owner << " type " << c.type;
    EXPECT_EQ(types(a.additionals), c.additionals) << c.owner << " type " << c.type;
  }
  auto srv_answer = ask(inst, kTypeSrv);
  ASSERT_EQ(srv_answer.answers.size(), 1u);
  EXPECT_EQ(srv_answer.answers[0], srv());
  // Both addresses and the NSEC, in the order that host_records() gives.
  EXPECT_EQ(srv_answer.additionals, host_records());

  // Another class is not ours to answer.
  std::vector<dns::Question> chaos{dns::Question{kHost, kTypeA, 3, false}};
  auto none = zone.answer(chaos, {}, addresses);
  EXPECT_TRUE(none.answers.empty());
  EXPECT_TRUE(none.additionals.empty());
}

TEST_F(ZoneTest, KnownAnswersWithHalfTheirLifeLeftAreNotRepeated) {
  auto ptr =
      rec(name("_keltopc._tcp.local"), false, 4500, dns::Ptr{instance_of("_keltopc._tcp.local")});
  auto fresh = ptr;
  // Exactly half of 4500, which still suppresses the answer; one second less, below, does not.
  // With the answer gone, its additionals go as well.
  fresh.ttl = 2250;
  auto a = ask("_keltopc._tcp.local", dns::kTypePtr, {fresh});
  EXPECT_TRUE(a.answers.empty());
  EXPECT_TRUE(a.additionals.empty());

  auto stale = ptr;
  stale.ttl = 2249;
  EXPECT_EQ(ask("_keltopc._tcp.local", dns::kTypePtr, {stale}).answers.size(), 1u);

  // The target's case does not make it a different answer.
  auto shouting = fresh;
  shouting.data = dns::Ptr{name("ANNA'S MACBOOK PRO._keltopc._tcp.local")};
  EXPECT_TRUE(ask("_keltopc._tcp.local", dns::kTypePtr, {shouting}).answers.empty());

  // A known answer with other data suppresses nothing.
  auto other = fresh;
  other.data = dns::Ptr{name("Other._keltopc._tcp.local")};
  EXPECT_EQ(ask("_keltopc._tcp.local", dns::kTypePtr, {other}).answers.size(), 1u);

  // Known addresses leave the others in.
  auto a1 =
      ask("anna-s-macbook-pro.local", dns::kTypeA, {rec(kHost, true, 120, dns::A{{10, 0, 0, 7}})});
  // Suppression works record by record: one address was known, so only the other is sent.
  EXPECT_EQ(a1.answers,
            (std::vector<dns::Record>{rec(kHost, true, 120, dns::A{{192, 168, 1, 5}})}));
}

TEST_F(ZoneTest, AnnouncesEveryRecord) {
  auto all = zone.announcement(addresses);
  using dns::kTypeA, dns::kTypePtr, dns::kTypeSrv, dns::kTypeTxt;
  // For each service the type list entry and the type's own PTR, then SRV and TXT; the shared
  // host's addresses follow once at the end, without an NSEC.
  EXPECT_EQ(types(all),
            (std::vector<std::uint16_t>{kTypePtr, kTypePtr, kTypeSrv, kTypeTxt, kTypePtr, kTypePtr,
                                        kTypeSrv, kTypeTxt, kTypeA, kTypeA}));
  EXPECT_EQ(all[2], srv());
  EXPECT_EQ(all[3], txt());
  // A TTL of 0 means withdrawal in mDNS, so an announcement must not carry one.
  EXPECT_TRUE(std::ranges::all_of(all, [](const dns::Record& r) { return r.ttl > 0; }));
}

TEST_F(ZoneTest, RemovingSendsGoodbyesAndTheLastTakesTheHostAlong) {
  auto first = zone.remove("Anna's MacBook Pro._sarvinmac._tcp.local.");
  const auto inst = instance_of("_sarvinmac._tcp.local");
  // Goodbyes are the announced records again with TTL 0. The type list entry is withdrawn too, as
  // no service of that type remains.
  EXPECT_EQ(first, (std::vector<dns::Record>{
                       rec(name("_sarvinmac._tcp.local"), false, 0, dns::Ptr{inst}),
                       rec(inst, true, 0, dns::Srv{0, 0, 4242, kHost}),
                       rec(inst, true, 0, dns::Txt{{"os=win", "v=1"}}),
                       rec(kMeta, false, 0, dns::Ptr{name("_sarvinmac._tcp.local")}),
                   }));
  // The other service still points at the host, so its addresses must not be withdrawn yet.
  EXPECT_TRUE(zone.host_goodbye(addresses).empty());
  EXPECT_TRUE(ask("_sarvinmac._tcp.local", dns::kTypePtr).answers.empty());
  // Removing a name that is no longer held yields no records.
  EXPECT_TRUE(zone.remove("Anna's MacBook Pro._sarvinmac._tcp.local.").empty());

  EXPECT_EQ(zone.remove("Anna's MacBook Pro._keltopc._tcp.local.").size(), 4u);
  EXPECT_EQ(zone.host_goodbye(addresses),
            (std::vector<dns::Record>{rec(kHost, true, 0, dns::A{{192, 168, 1, 5}}),
                                      rec(kHost, true, 0, dns::A{{10, 0, 0, 7}})}));
  EXPECT_TRUE(ask("anna-s-macbook-pro.local", dns::kTypeA).answers.empty());
}

TEST_F(ZoneTest, RefusesDuplicatesAndASecondHost) {
  // DNS names ignore case, so this is the instance already held. Setting the host to the zone's
  // own leaves the duplicate name as the reason for refusal.
  auto again = describe("ANNA'S MACBOOK PRO", "_keltopc._tcp", 1, {});
  ASSERT_TRUE(again.has_value());
  again->host = "anna-s-macbook-pro";
  EXPECT_FALSE(zone.add(*again).has_value());

  // describe() derives the host "other" from the name, which differs from the one this zone
  // already serves.
  auto other_host = describe("Other", "_other._tcp", 1, {});
  ASSERT_TRUE(other_host.has_value());
  EXPECT_FALSE(zone.add(*other_host).has_value());

  Service bad_label = *describe("pc", "_third._tcp", 1, {});
  bad_label.host = "anna-s-macbook-pro";
  // 64 bytes, one over the limit for a DNS label. The host is made to match first, so that the
  // label decides the outcome.
  bad_label.type = std::string(64, 't') + "._tcp";
  EXPECT_FALSE(zone.add(bad_label).has_value());
}

// Properties large enough that the longer of the two types no longer fits: the first
// registration succeeds and the second fails, at any size where they straddle the limit.
TxtPairs properties_straddling_the_limit() {
  // Grows the last value one byte at a time until the shorter type fits and the longer one does
  // not. The search avoids writing the exact size into the test. An empty result means that no
  // size was found, which the callers check for.
  for (std::size_t last = 0; last < 240; ++last) {
    TxtPairs txt;
    for (int i = 0; i < 31; ++i) {
      // "k30=" and 240 bytes make 244, inside the 255 allowed for one pair, so describe() accepts
      // them and the total size is what the zone judges.
      txt.emplace_back("k" + std::to_string(i), std::string(240, 'v'));
    }
    txt.emplace_back("z", std::string(last, 'w'));
    // Separate zones, so the second result does not depend on the first service having been added.
    Zone first, second;
    auto a = describe("pc", kServiceTypes[0], 1, txt);
    auto b = describe("pc", kServiceTypes[1], 1, txt);
    if (a && b && first.add(*a) && !second.add(*b)) {
      return txt;
    }
  }
  return {};
}

TEST(ZoneLimits, AServiceMustFitOneMessageBesideTheAddresses) {
  TxtPairs txt = properties_straddling_the_limit();
  ASSERT_FALSE(txt.empty()) << "no size found where only the longer type is refused";
  Zone zone;
  auto big = describe("pc", kServiceTypes[1], 1, txt);
  ASSERT_TRUE(big.has_value());
  auto refused = zone.add(*big);
  ASSERT_FALSE(refused.has_value());
  // The message names the refused service in full, so a caller that registers several can tell
  // which one failed.
  EXPECT_NE(refused.error().find("pc._sarvinmac._tcp.local."), std::string::npos)
      << refused.error();
}

// ---- packing replies ----

TEST(Pack, MulticastRepliesCarryNoQuestionAndKeepTtls) {
  // Without a query, pack() builds the multicast form. Reading the packet back with the parser
  // compares contents without fixing the exact bytes.
  Zone::Answer a{{rec(kHost, true, 120, dns::A{{10, 0, 0, 1}})},
                 {rec(kHost, true, 120, dns::Nsec{kHost, {dns::kTypeA}})}};
  auto packets = pack(a);
  ASSERT_EQ(packets.size(), 1u);
  auto m = dns::parse(packets[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0);
  EXPECT_EQ(m->flags, dns::kFlagResponse | dns::kFlagAuthoritative);
  EXPECT_TRUE(m->questions.empty());
  EXPECT_EQ(m->answers, a.answers);
  EXPECT_EQ(m->additionals, a.additionals);
}

TEST(Pack, LegacyUnicastRepliesEchoTheQueryAndShortenTtls) {
  dns::Message query;
  query.id = 0xBEEF;
  query.questions.push_back(dns::Question{kHost, dns::kTypeA, dns::kClassIn, false});
  // 120 is cut to 10, while 4 is already below that and stays. The flush flag is cleared on both
  // records, since a plain DNS client does not know it.
  Zone::Answer a{{rec(kHost, true, 120, dns::A{{10, 0, 0, 1}})},
                 {rec(kHost, true, 4, dns::Nsec{kHost, {dns::kTypeA}})}};
  // Passing the query selects the direct form: the reply carries its id and repeats its question.
  auto packets = pack(a, &query);
  ASSERT_EQ(packets.size(), 1u);
  auto m = dns::parse(packets[0]);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0xBEEF);
  EXPECT_EQ(m->questions, query.questions);
  EXPECT_EQ(m->answers, (std::vector<dns::Record>{rec(kHost, false, 10, dns::A{{10, 0, 0, 1}})}));
  EXPECT_EQ(m->additionals,
            (std::vector<dns::Record>{rec(kHost, false, 4, dns::Nsec{kHost, {dns::kTypeA}})}));
}

TEST(Pack, SplitsAnswersOverMessagesOfAtMost9000Bytes) {
  Zone::Answer a;
  // 120 records with 200 bytes of text each are over 24000 bytes, so one message of at most 9000
  // cannot hold them.
  for (int i = 0; i < 120; ++i) {
    a.answers.push_back(rec(dns::Name{{"s" + std::to_string(i), "local"}}, true, 4500,
                            dns::Txt{{std::string(200, 'x')}}));
  }
  a.additionals.push_back(rec(kHost, true, 120, dns::A{{10, 0, 0, 1}}));
  auto packets = pack(a);
  ASSERT_GT(packets.size(), 1u);
  std::vector<dns::Record> answers;
  std::vector<dns::Record> additionals;
  for (const auto& p : packets) {
    EXPECT_LE(p.size(), kMaxMessage);
    auto m = dns::parse(p);
    ASSERT_TRUE(m.has_value());
    answers.insert(answers.end(), m->answers.begin(), m->answers.end());
    additionals.insert(additionals.end(), m->additionals.begin(), m->additionals.end());
  }
  // The answers joined over the packets equal the input, so nothing was lost, doubled or reordered
  // at a boundary.
  EXPECT_EQ(answers, a.answers);
  EXPECT_EQ(additionals, a.additionals);
}

}  // namespace

// ---- on a link, against real peers ----
//
// Multicast never leaves a network namespace that the test creates: the outer test makes one
// with only a loopback interface and runs this program again inside it, where the inner
// tests start advertisers, talk to them with raw sockets and browse them with python-zeroconf.

#ifdef __linux__

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Set by the outer test in the environment of the inner run; its presence tells the fixture that
// it is inside the namespace.
constexpr const char* kInsideVar = "KELTO_MDNS_NETNS";
// Deadlines so that a broken responder fails the test instead of hanging it; a healthy run
// meets each within a few seconds. Nothing asserts on how long anything took.
constexpr auto kPacketDeadline = 15s;
// Text rather than a number, because it goes straight onto the script's command line.
constexpr const char* kBrowserDeadlineSeconds = "60";

// system() returns a wait status, not an exit code. A command killed by a signal, or one that
// could not be started, gives -1.
int run_shell(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Returns the exit code with the command's standard output; callers that want the error stream
// redirect it themselves. The pipe is read to its end before pclose() waits for the command.
std::pair<int, std::string> capture(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "popen failed"};
  }
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  const int rc = pclose(pipe);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Root makes the namespace directly; anyone else makes it inside a user namespace of their
// own, where they count as root. test.sh fails the run when this test skips.
TEST(AdvertiserOnLink, RunsInsideAPrivateNetworkNamespace) {
  if (run_shell("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "mDNS link tests need unshare (util-linux) and ip (iproute2) to create a "
                    "network namespace";
  }
  const std::string unshare =
      geteuid() == 0 ? "unshare --net" : "unshare --user --map-root-user --net";
  // Having the tool is not enough, because the system may forbid new namespaces; a trial run of
  // "true" finds out before the real one.
  if (run_shell(unshare + " true 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot create a network namespace (" << unshare << " failed)";
  }

  // The path of the running program, so the inner run uses this same binary wherever it was built.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // A new namespace starts with its loopback down and no routes, so the interface is raised,
  // allowed to multicast and given the multicast route before the tests start. The single quotes
  // keep the path and the filter whole inside the double-quoted sh command.
  const std::string inside =
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
      "exec env " +
      std::string(kInsideVar) + "=1 '" + self.string() +
      "' --gtest_filter='AdvertiserInNamespace.*'";
  // The error stream is merged in, so a failing setup command shows up in the message.
  auto [rc, out] = capture(unshare + " sh -c \"" + inside + "\" 2>&1");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
  // Skipped tests still exit with 0, so the output is searched as well; otherwise a lost variable
  // would look like success.
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

// Skipping in SetUp keeps the test body from running, so a plain run of this program starts no
// advertiser on the real network.
class AdvertiserInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInsideVar) == nullptr) {
      GTEST_SKIP() << "runs only inside the network namespace that "
                      "AdvertiserOnLink.RunsInsideAPrivateNetworkNamespace creates";
    }
  }
};

const auto kLoopback = asio::ip::address_v4::loopback();
const udp::endpoint kGroup(asio::ip::address_v4(kMdnsGroup), kMdnsPort);
const TxtPairs kTxt{{"os", "linux"}, {"v", "1"}};

// A UDP socket for talking to the responder the way other mDNS peers do.
class Probe {
 public:
  // `join`: also receive what is multicast to the mDNS group on the loopback.
  Probe(const udp::endpoint& local, bool join) : socket_(io_) {
    socket_.open(udp::v4());
    // Both reuse options must be set before bind(), because the advertiser and other probes hold
    // the same mDNS port at the same time.
    socket_.set_option(udp::socket::reuse_address(true));
    const int one = 1;
    // Set through the native handle, as Asio has no option class for it.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket_.bind(local);
    // Sends over the loopback whatever the routing table says, and with the hop limit of 255 that
    // mDNS uses.
    socket_.set_option(asio::ip::multicast::outbound_interface(kLoopback));
    socket_.set_option(asio::ip::multicast::hops(255));
    if (join) {
      socket_.set_option(asio::ip::multicast::join_group(kGroup.address().to_v4(), kLoopback));
    }
  }

  // The ASSERT leaves only this function; the calling test goes on and fails later when no reply
  // comes.
  void send(const dns::Message& m) {
    auto wire = dns::encode(m);
    ASSERT_TRUE(wire.has_value());
    send_raw(*wire);
  }
  // Takes bytes as they are, so tests can send packets that the encoder would not produce.
  void send_raw(const support::Bytes& packet) { socket_.send_to(asio::buffer(packet), kGroup); }

  // The first message received that `match` accepts, or nothing by the deadline.
  std::optional<dns::Message> wait_for(const std::function<bool(const dns::Message&)>& match) {
    // One deadline for the whole wait: each receive gets what is left, so a stream of unrelated
    // packets cannot extend it.
    const auto until = std::chrono::steady_clock::now() + kPacketDeadline;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      auto packet = receive(until - now);
      if (!packet) {
        return std::nullopt;
      }
      auto m = dns::parse(*packet);
      // Packets that do not parse or do not match are dropped and the wait goes on. The matcher
      // sees each parsed message, which lets a test gather records across several.
      if (m && match(*m)) {
        return std::move(*m);
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<support::Bytes> receive(std::chrono::steady_clock::duration within) {
    // Large enough for the biggest mDNS message, so a valid packet is not cut off.
    support::Bytes buffer(kMaxMessage);
    std::optional<support::Bytes> got;
    socket_.async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
      if (!ec) {
        buffer.resize(n);
        got = buffer;
      }
    });
    // A context whose work has run out counts as stopped, and without restart() the next run would
    // return at once.
    io_.restart();
    io_.run_for(within);
    if (!got) {
      // After a timeout the receive is still pending and refers to the local buffer. It is
      // cancelled and run to completion here, so the handler cannot fire after this function has
      // returned.
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return got;
  }

  asio::io_context io_;
  udp::socket socket_;
};

// For types written without a domain, as in kServiceTypes; it adds the "local" label that
// instance_of() expects to be there already.
dns::Name instance_named(std::string_view instance, std::string_view type) {
  auto n = dns::name_from_text(type);
  n.labels.insert(n.labels.begin(), std::string(instance));
  n.labels.emplace_back("local");
  return n;
}

// Compares whole records, so a differing TTL or flush flag counts as not found.
bool has(const std::vector<dns::Record>& records, const dns::Record& r) {
  return std::ranges::find(records, r) != records.end();
}

TEST_F(AdvertiserInNamespace, ZeroconfBrowsesResolvesAndSeesBothServicesWithdrawn) {
  const auto script = testing::built_path(KELTO_TEST_DIR) / "mdns_browse.py";
  FILE* browser =
      popen(("/usr/bin/python3 '" + script.string() + "' " + kBrowserDeadlineSeconds).c_str(), "r");
  ASSERT_NE(browser, nullptr);
  // Closes the pipe if an ASSERT leaves the test early; the end of the test releases it to look at
  // the exit code itself.
  std::unique_ptr<FILE, int (*)(FILE*)> close_browser(browser, &pclose);
  std::string transcript;
  // Reads one JSON object per line and keeps the raw text for failure messages. End of output
  // becomes an "end" event and anything that is not an object "garbled", so callers do not meet a
  // parse exception.
  auto next_event = [&]() -> nlohmann::json {
    char line[65536];
    if (std::fgets(line, sizeof line, browser) == nullptr) {
      return nlohmann::json{{"event", "end"}};
    }
    transcript += line;
    auto event = nlohmann::json::parse(line, nullptr, false);
    return event.is_object() ? event : nlohmann::json{{"event", "garbled"}};
  };
  // Skips events of other kinds. It also stops at "end" and "timeout", so a browser that gives up
  // ends the wait, and callers check which event they got.
  auto read_until = [&](std::string_view wanted) {
    for (auto e = next_event();; e = next_event()) {
      const auto kind = e.value("event", "");
      if (kind == wanted || kind == "end" || kind == "timeout") {
        return e;
      }
    }
  };

  // Waits until the browser reports ready, so it is already listening when the first announcement
  // goes out.
  ASSERT_EQ(read_until("ready").value("event", ""), "ready") << transcript;
  // Held in an optional so that the test can destroy the advertiser midway and watch the goodbyes.
  std::optional<Advertiser> advertiser;
  {
    auto started = Advertiser::start("Anna's MacBook Pro", 4242, kTxt);
    ASSERT_TRUE(started.has_value()) << started.error();
    advertiser.emplace(std::move(*started));
  }
  const std::vector<std::string> expected_names{"Anna's MacBook Pro._keltopc._tcp.local.",
                                                "Anna's MacBook Pro._sarvinmac._tcp.local."};
  EXPECT_EQ(advertiser->fullnames(), expected_names);

  std::vector<std::string> resolved;
  for (int i = 0; i < 2; ++i) {
    auto e = read_until("resolved");
    ASSERT_EQ(e.value("event", ""), "resolved") << transcript;
    resolved.push_back(e.value("name", ""));
    EXPECT_EQ(e.value("port", 0), 4242) << transcript;
    EXPECT_EQ(e.value("server", ""), "anna-s-macbook-pro.local.") << transcript;
    EXPECT_EQ(e["properties"], (nlohmann::json{{"os", "linux"}, {"v", "1"}})) << transcript;
    EXPECT_EQ(e["addresses"], nlohmann::json::array({"127.0.0.1"})) << transcript;
  }
  // The services may resolve in either order, so the names are sorted before they are compared.
  std::ranges::sort(resolved);
  EXPECT_EQ(resolved, expected_names);

  auto types = read_until("types");
  ASSERT_EQ(types.value("event", ""), "types") << transcript;
  EXPECT_EQ(types["types"],
            nlohmann::json::array({"_keltopc._tcp.local.", "_sarvinmac._tcp.local."}))
      << transcript;

  // Only goodbyes can make the browser forget a service this soon: the records would
  // otherwise live for 75 minutes.
  advertiser.reset();
  std::vector<std::string> removed;
  for (int i = 0; i < 2; ++i) {
    auto e = read_until("removed");
    ASSERT_EQ(e.value("event", ""), "removed") << transcript;
    removed.push_back(e.value("name", ""));
  }
  std::ranges::sort(removed);
  EXPECT_EQ(removed, expected_names);
  // release() hands the pipe over, so it is closed once here and the script's exit status becomes
  // part of the result.
  EXPECT_EQ(pclose(close_browser.release()), 0) << transcript;
}

TEST_F(AdvertiserInNamespace, AnswersUnicastOrMulticastAsTheQuestionAsks) {
  // Joins the group on the shared port before the advertiser starts, which makes it an ordinary
  // multicast peer.
  Probe listener(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), true);
  auto advertiser = Advertiser::start("Anna's MacBook Pro", 4242, kTxt);
  ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

  // Bound to its own address, this socket hears only what is sent to it directly.
  Probe querier(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), kMdnsPort), false);
  const auto instance = instance_named("Anna's MacBook Pro", "_keltopc._tcp");
  const dns::Name host{{"anna-s-macbook-pro", "local"}};
  dns::Message query;
  // The last field asks for a unicast reply; the second question below turns it off.
  query.questions.push_back(dns::Question{instance, dns::kTypeSrv, dns::kClassIn, true});
  querier.send(query);
  auto unicast = querier.wait_for([](const dns::Message& m) { return m.is_response(); });
  ASSERT_TRUE(unicast.has_value()) << "no unicast reply to a question with the QU bit";
  // Answered from the mDNS port to the mDNS port, so the record keeps its flush flag and full TTL,
  // unlike the one-shot reply tested below.
  EXPECT_EQ(unicast->answers,
            (std::vector<dns::Record>{
                dns::Record{instance, dns::kClassIn, true, kHostTtl, dns::Srv{0, 0, 4242, host}}}));
  EXPECT_TRUE(has(unicast->additionals,
                  dns::Record{host, dns::kClassIn, true, kHostTtl, dns::A{{127, 0, 0, 1}}}));

  query.questions[0] = dns::Question{instance, dns::kTypeTxt, dns::kClassIn, false};
  querier.send(query);
  // Announcements reach this socket too, but they carry more records; asking for a lone TXT answer
  // picks out the reply.
  auto multicast = listener.wait_for([](const dns::Message& m) {
    return m.is_response() && m.answers.size() == 1 && m.answers[0].type() == dns::kTypeTxt;
  });
  ASSERT_TRUE(multicast.has_value()) << "no multicast reply to a plain question";
  EXPECT_EQ(std::get<dns::Txt>(multicast->answers[0].data).strings,
            (std::vector<std::string>{"os=linux", "v=1"}));
}

TEST_F(AdvertiserInNamespace, OneShotQueriersGetADirectReplyAndJunkIsIgnored) {
  auto advertiser = Advertiser::start("Anna's MacBook Pro", 4242, kTxt);
  ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
  // Port 0 takes any free port. A query that does not come from the mDNS port marks a simple
  // resolver, which gets a plain DNS reply sent back to it.
  Probe querier(udp::endpoint(kLoopback, 0), false);

  // Four broken packets: an empty one, a name that points at itself, record counts with no data
  // behind them, and a full-size block of pointer bytes. The valid query that follows shows that
  // the responder still works.
  querier.send_raw({});
  querier.send_raw({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1});  // pointer loop
  querier.send_raw({0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0});  // counts past the end
  querier.send_raw(support::Bytes(kMaxMessage, 0xc0));

  // Spelled in other case than the advertised name. The echoed question must keep this spelling,
  // while the answer uses the zone's own.
  const dns::Name host{{"Anna-S-MacBook-Pro", "local"}};
  dns::Message query;
  query.id = 0x5151;
  query.questions.push_back(dns::Question{host, dns::kTypeA, dns::kClassIn, false});
  querier.send(query);
  auto reply = querier.wait_for([](const dns::Message& m) { return m.is_response(); });
  ASSERT_TRUE(reply.has_value()) << "no reply to a one-shot query";
  EXPECT_EQ(reply->id, 0x5151);
  EXPECT_EQ(reply->questions, query.questions);
  EXPECT_EQ(reply->answers, (std::vector<dns::Record>{dns::Record{
                                dns::Name{{"anna-s-macbook-pro", "local"}}, dns::kClassIn, false,
                                kLegacyUnicastTtl, dns::A{{127, 0, 0, 1}}}}));
}

TEST_F(AdvertiserInNamespace, DroppingSaysGoodbyeForBothServicesAndTheHost) {
  Probe listener(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), true);
  const dns::Name host{{"anna-s-macbook-pro", "local"}};
  {
    auto advertiser = Advertiser::start("Anna's MacBook Pro", 4242, kTxt);
    ASSERT_TRUE(advertiser.has_value()) << advertiser.error();
    const dns::Record address{host, dns::kClassIn, true, kHostTtl, dns::A{{127, 0, 0, 1}}};
    // Both services (two PTRs, SRV and TXT each) and the address.
    auto announced = listener.wait_for([&](const dns::Message& m) {
      // Two services with four records each and one address make 9, so this accepts the
      // announcement that carries everything in one message.
      return m.is_response() && m.answers.size() == 9 && has(m.answers, address);
    });
    ASSERT_TRUE(announced.has_value()) << "no announcement of both services";
  }

  // Collected across packets, because the goodbyes may arrive in several messages. The advertiser
  // was destroyed at the end of the block above.
  std::vector<dns::Record> goodbyes;
  std::vector<dns::Record> expected;
  for (auto type : kServiceTypes) {
    const auto instance = instance_named("Anna's MacBook Pro", type);
    auto type_name = dns::name_from_text(type);
    type_name.labels.emplace_back("local");
    expected.push_back(dns::Record{type_name, dns::kClassIn, false, 0, dns::Ptr{instance}});
    expected.push_back(dns::Record{instance, dns::kClassIn, true, 0, dns::Srv{0, 0, 4242, host}});
    expected.push_back(
        dns::Record{instance, dns::kClassIn, true, 0, dns::Txt{{"os=linux", "v=1"}}});
    expected.push_back(dns::Record{dns::name_from_text("_services._dns-sd._udp.local"),
                                   dns::kClassIn, false, 0, dns::Ptr{type_name}});
  }
  expected.push_back(dns::Record{host, dns::kClassIn, true, 0, dns::A{{127, 0, 0, 1}}});
  // The matcher stores withdrawn records as a side effect and returns true once each expected one
  // has been seen, in whatever order or packet.
  auto all_seen = listener.wait_for([&](const dns::Message& m) {
    for (const auto& r : m.answers) {
      if (r.ttl == 0) {
        goodbyes.push_back(r);
      }
    }
    return std::ranges::all_of(expected, [&](const dns::Record& r) { return has(goodbyes, r); });
  });
  EXPECT_TRUE(all_seen.has_value()) << "goodbyes seen: " << goodbyes.size();
}

TEST_F(AdvertiserInNamespace, FollowsAddressesThatAppearLater) {
  Probe listener(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), true);
  // Atomic because the advertiser may call the function from a thread of its own, and shared so
  // that the flag lives as long as the copy held by that function.
  auto second_address = std::make_shared<std::atomic<bool>>(false);
  Advertiser::Options options;
  options.interfaces =
      [second_address]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    std::vector<InterfaceAddress> list{{"lo", {127, 0, 0, 1}, {255, 0, 0, 0}}};
    if (*second_address) {
      list.push_back({"lo", {127, 0, 0, 9}, {255, 0, 0, 0}});
    }
    return list;
  };
  auto advertiser = Advertiser::start("Anna's MacBook Pro", 4242, kTxt, std::move(options));
  ASSERT_TRUE(advertiser.has_value()) << advertiser.error();

  *second_address = true;
  const dns::Name host{{"anna-s-macbook-pro", "local"}};
  const dns::Record added{host, dns::kClassIn, true, kHostTtl, dns::A{{127, 0, 0, 9}}};
  // The advertiser has to notice the change by asking for the list again, as nothing notifies it
  // here.
  auto announced = listener.wait_for(
      [&](const dns::Message& m) { return m.is_response() && has(m.answers, added); });
  ASSERT_TRUE(announced.has_value()) << "the new address was not announced";
  // The announcement repeats the older address too. These records carry the flush flag, so naming
  // the new one alone could make peers drop the other.
  EXPECT_TRUE(has(announced->answers,
                  dns::Record{host, dns::kClassIn, true, kHostTtl, dns::A{{127, 0, 0, 1}}}));
}

TEST_F(AdvertiserInNamespace, ASecondRegistrationThatFailsWithdrawsTheFirst) {
  Probe listener(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), true);
  // Sized so that the first type is accepted and the second refused, which makes start() fail
  // halfway.
  const TxtPairs txt = properties_straddling_the_limit();
  ASSERT_FALSE(txt.empty());
  auto advertiser = Advertiser::start("pc", 4242, txt);
  ASSERT_FALSE(advertiser.has_value());
  EXPECT_NE(advertiser.error().find("pc._sarvinmac._tcp.local."), std::string::npos)
      << advertiser.error();

  const auto instance = instance_named("pc", "_keltopc._tcp");
  // TTL 0 marks a withdrawal. Seeing it proves that the failed start did not leave the first
  // service in the caches of peers.
  const dns::Record goodbye{dns::name_from_text("_keltopc._tcp.local"), dns::kClassIn, false, 0,
                            dns::Ptr{instance}};
  auto withdrawn =
      listener.wait_for([&](const dns::Message& m) { return has(m.answers, goodbye); });
  EXPECT_TRUE(withdrawn.has_value()) << "the first service was not withdrawn";
}

}  // namespace

#endif  // __linux__
