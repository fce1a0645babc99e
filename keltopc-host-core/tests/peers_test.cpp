/*
 * Exercises the list of paired devices from its JSON text up to the store that keeps it. The text
 * tests fix the exact output and how strictly it is read back. The store tests then put that text
 * through a fake secret store and a file in a temporary folder, usually changing a store,
 * comparing memory with the file, and loading again to see what a restart would find. A recurring
 * point is what happens when a save fails or is still running: a pairing is taken back or not yet
 * visible, while a revocation or a greeting holds in memory at once. The last tests cover parsing
 * of single fields and the time format.
 */
#include "keltopc_host_core/peers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "keltopc_host_core/platform.hpp"
#include "support/encoding.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "testing/fake_platform.hpp"
#include "testing/temp_folder.hpp"

namespace {

using namespace keltopc_host_core::peers;
using keltopc_host_core::HostError;
using namespace std::chrono;
using namespace std::chrono_literals;

// --- Fixture data ----------------------------------------------------------------------------

PeerId peer_of(std::uint8_t fill) {
  // One repeated byte makes ids easy to tell apart and their hex predictable: 0xA1 becomes "a1" 32
  // times.
  PeerId::Bytes bytes{};
  bytes.fill(fill);
  return PeerId(bytes);
}

support::X25519PublicKey key_of(std::uint8_t fill) {
  // A key filled with 0x11 encodes to the "ERER...ERE=" text in the fixtures, which is how the
  // pairing tests can compare stored text with raw keys.
  support::X25519PublicKey key{};
  key.fill(fill);
  return key;
}

support::Bytes token_of(std::uint8_t fill) {
  // Sixteen bytes of 0x22 encode to "IiIiIiIiIiIiIiIiIiIiIg==", the token text used in the
  // fixtures.
  return support::Bytes(16, fill);
}

std::string hex_of(std::uint8_t fill) {
  return peer_of(fill).to_hex();
}

std::vector<PeerRecord> fixture_records() {
  return {
      PeerRecord{
          .peer_id = hex_of(0xA1),
          .public_key = "ERERERERERERERERERERERERERERERERERERERERERE=",
          .display_name = "Alice's phone",
          .paired_at = "2026-12-14T08:45:09.1234567Z",
          .is_revoked = false,
          .rendezvous_token = "IiIiIiIiIiIiIiIiIiIiIg==",
          .role = Role::Owner,
          .os = "iOS",
          .owner_sid = "S-1-5-21-1004336348-1177238915-682003330-1001",
      },
      PeerRecord{
          .peer_id = hex_of(0xB2),
          .public_key = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",
          .display_name = "New device",
          .paired_at = "2026-12-15T10:00:00Z",
          .is_revoked = true,
          .rendezvous_token = std::nullopt,
          .role = Role::Member,
          .os = std::nullopt,
          .owner_sid = std::nullopt,
      },
  };
}

// The exact file text of fixture_records().
constexpr std::string_view kFixtureText = R"([
  {
    "peerId": "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1",
    "publicKey": "ERERERERERERERERERERERERERERERERERERERERERE=",
    "displayName": "Alice's phone",
    "pairedAt": "2026-12-14T08:45:09.1234567Z",
    "isRevoked": false,
    "rendezvousToken": "IiIiIiIiIiIiIiIiIiIiIg==",
    "role": "owner",
    "os": "iOS",
    "ownerSid": "S-1-5-21-1004336348-1177238915-682003330-1001"
  },
  {
    "peerId": "b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2",
    "publicKey": "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=",
    "displayName": "New device",
    "pairedAt": "2026-12-15T10:00:00Z",
    "isRevoked": true,
    "rendezvousToken": null,
    "role": "member",
    "os": null,
    "ownerSid": null
  }
])";

std::string text_of(const support::SecretBytes& bytes) {
  // Copies the secret bytes into an ordinary string so that they can be compared and printed on
  // failure.
  return std::string(support::as_text(bytes.span()));
}

// The same records through the project's general JSON writer.
std::string general_writer_text(const std::vector<PeerRecord>& records) {
  // An absent value is written as null and its key is kept, so each record has the same nine keys.
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    // The ordered type keeps keys in the order they are added. The default JSON object sorts them
    // by name, and the text would no longer match.
    nlohmann::ordered_json o;
    o["peerId"] = r.peer_id;
    o["publicKey"] = r.public_key;
    o["displayName"] = r.display_name;
    o["pairedAt"] = r.paired_at;
    o["isRevoked"] = r.is_revoked;
    o["rendezvousToken"] = optional(r.rendezvous_token);
    o["role"] = r.role == Role::Owner ? "owner" : "member";
    o["os"] = optional(r.os);
    o["ownerSid"] = optional(r.owner_sid);
    array.push_back(std::move(o));
  }
  return support::to_pretty(array);
}

// --- File text -------------------------------------------------------------------------------

TEST(PeersFileText, IsExactlyThePrettyArray) {
  EXPECT_EQ(text_of(to_file_text(fixture_records())), kFixtureText);
  // An empty list has no line break between the brackets.
  EXPECT_EQ(text_of(to_file_text({})), "[]");
}

TEST(PeersFileText, MatchesTheGeneralWriterForAwkwardTexts) {
  auto records = fixture_records();
  // Mixes characters JSON must escape (quote, backslash, control characters) with ones it need not
  // (slash, 0x7f). The expected spelling comes from the general writer, so the two writers have to
  // agree on each of them.
  records[0].display_name = "quote \" backslash \\ slash / tab \t newline \n bell \x07 del \x7f";
  records[1].display_name = "Zoë's \xE2\x80\x9Cphone\xE2\x80\x9D \xF0\x9F\x93\xB1";
  // 0x1f is the highest control character that JSON requires to be escaped.
  records[1].os = "\x1f";
  EXPECT_EQ(text_of(to_file_text(records)), general_writer_text(records));
  // A lone record also checks the text when no comma follows the first element.
  EXPECT_EQ(text_of(to_file_text({records[1]})), general_writer_text({records[1]}));
}

TEST(PeersFileText, ReadsBackToTheSameRecordsAndText) {
  auto records = fixture_records();
  records[0].display_name = "tab\there \"quoted\" \xE2\x82\xAC";
  const std::string text = text_of(to_file_text(records));
  const auto parsed = parse_file_text(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, records);
  // Writing the parsed records again must give identical bytes, so loading and saving without a
  // change does not alter the text.
  EXPECT_EQ(text_of(to_file_text(*parsed)), text);
}

// --- Strict reading --------------------------------------------------------------------------

using Members = std::vector<std::pair<std::string, std::string>>;

Members required_members() {
  // The second part of each pair is raw JSON, so a string carries its own quotes. That lets a test
  // put a number, null or an array in the place of a string.
  return {{"peerId", "\"" + hex_of(0xA1) + "\""},
          {"publicKey", "\"ERERERERERERERERERERERERERERERERERERERERERE=\""},
          {"displayName", "\"Phone\""},
          {"pairedAt", "\"2026-12-14T08:45:09Z\""}};
}

Members with(Members members, const std::string& key, const std::string& value) {
  // Replaces the value in place when the key exists and appends it otherwise, so it never creates
  // a duplicate key. The list is taken by value, which leaves the caller's base unchanged and lets
  // calls be nested.
  for (auto& [k, v] : members) {
    if (k == key) {
      v = value;
      return members;
    }
  }
  members.emplace_back(key, value);
  return members;
}

Members without(Members members, const std::string& key) {
  // A key that is not there is no error; the list comes back unchanged.
  std::erase_if(members, [&](const auto& m) { return m.first == key; });
  return members;
}

std::string array_of(const Members& members) {
  // Joins the pairs into one compact object inside an array, such as [{"os":null}]. Nothing is
  // escaped or checked, so invalid values reach the reader as written.
  std::string text = "[{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += (i == 0 ? "\"" : ",\"") + members[i].first + "\":" + members[i].second;
  }
  return text + "}]";
}

TEST(PeersFileText, ReadsWhatMayBeLeftOut) {
  const auto base = required_members();
  struct Case {
    std::string name;
    std::string text;
    bool revoked;
    Role role;
    bool token, os, sid;
  };
  // The last five values of each case are what the reader must report: revoked, role, and whether
  // token, system and owner id are present. Leaving out isRevoked means false and leaving out role
  // means member.
  const Case cases[] = {
      {"only required keys", array_of(base), false, Role::Member, false, false, false},
      {"nulls are absent",
       array_of(
           with(with(with(base, "rendezvousToken", "null"), "os", "null"), "ownerSid", "null")),
       false, Role::Member, false, false, false},
      {"everything given",
       array_of(with(with(with(with(with(base, "isRevoked", "true"), "role", "\"owner\""),
                               "rendezvousToken", "\"IiIiIiIiIiIiIiIiIiIiIg==\""),
                          "os", "\"android\""),
                     "ownerSid", "\"S-1-5-18\"")),
       true, Role::Owner, true, true, true},
      {"role member", array_of(with(base, "role", "\"member\"")), false, Role::Member, false, false,
       false},
      {"unknown keys ignored",
       array_of(with(with(base, "colour", "[1,{\"x\":null}]"), "isRevoked", "false")), false,
       Role::Member, false, false, false},
      {"white space around", " \n\t" + array_of(base) + "\r\n ", false, Role::Member, false, false,
       false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_file_text(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    // Has to stop the test on a mismatch, because front() on an empty vector is undefined.
    ASSERT_EQ(parsed->size(), 1U) << c.name;
    const PeerRecord& r = parsed->front();
    EXPECT_EQ(r.peer_id, hex_of(0xA1)) << c.name;
    EXPECT_EQ(r.display_name, "Phone") << c.name;
    EXPECT_EQ(r.is_revoked, c.revoked) << c.name;
    EXPECT_EQ(r.role, c.role) << c.name;
    EXPECT_EQ(r.rendezvous_token.has_value(), c.token) << c.name;
    EXPECT_EQ(r.os.has_value(), c.os) << c.name;
    EXPECT_EQ(r.owner_sid.has_value(), c.sid) << c.name;
  }
  // An array without records is a valid file, unlike an empty text, which is rejected below.
  const auto empty = parse_file_text("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PeersFileText, RejectsEverythingElse) {
  const auto base = required_members();
  const std::string valid = array_of(base);
  struct Case {
    std::string name;
    std::string text;
  };
  // Each text breaks one rule. "truncated" cuts the last three characters, the closing quote,
  // brace and bracket, so it ends inside a string. The duplicate optional key is made by putting
  // an os member in front of a record that already has one; substr(2) drops the "[{" already
  // written. In "not UTF-8", 0xC3 announces a two-byte character and 0x28 cannot continue it. The
  // last case strips the outer brackets and adds an empty object: one bad record rejects the whole
  // array.
  const Case cases[] = {
      {"empty text", ""},
      {"white space only", "  \n"},
      {"an object", "{}"},
      {"a string", "\"[]\""},
      {"a number", "0"},
      {"null", "null"},
      {"an element that is not an object", "[1]"},
      {"an element that is an array", "[[]]"},
      {"two arrays", "[] []"},
      {"trailing comma", valid + ","},
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"comment", "[] // none"},
      {"byte order mark", "\xEF\xBB\xBF" + valid},
      {"missing peerId", array_of(without(base, "peerId"))},
      {"missing publicKey", array_of(without(base, "publicKey"))},
      {"missing displayName", array_of(without(base, "displayName"))},
      {"missing pairedAt", array_of(without(base, "pairedAt"))},
      {"peerId a number", array_of(with(base, "peerId", "5"))},
      {"publicKey null", array_of(with(base, "publicKey", "null"))},
      {"displayName a bool", array_of(with(base, "displayName", "false"))},
      {"pairedAt an array", array_of(with(base, "pairedAt", "[]"))},
      {"isRevoked a string", array_of(with(base, "isRevoked", "\"false\""))},
      {"isRevoked a number", array_of(with(base, "isRevoked", "0"))},
      {"isRevoked null", array_of(with(base, "isRevoked", "null"))},
      {"role unknown", array_of(with(base, "role", "\"admin\""))},
      {"role in another case", array_of(with(base, "role", "\"Owner\""))},
      {"role null", array_of(with(base, "role", "null"))},
      {"role a number", array_of(with(base, "role", "1"))},
      {"rendezvousToken a number", array_of(with(base, "rendezvousToken", "5"))},
      {"os a bool", array_of(with(base, "os", "true"))},
      {"ownerSid an object", array_of(with(base, "ownerSid", "{}"))},
      {"duplicate key",
       "[{\"peerId\":\"a\",\"peerId\":\"b\",\"publicKey\":\"k\","
       "\"displayName\":\"d\",\"pairedAt\":\"t\"}]"},
      {"duplicate optional key",
       "[{\"os\":\"linux\"," + array_of(with(base, "os", "null")).substr(2)},
      {"not UTF-8", array_of(with(base, "displayName", "\"\xC3\x28\""))},
      {"one good record and one bad", "[" + valid.substr(1, valid.size() - 2) + ",{}]"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_file_text(c.text);
    // Only the rejection is checked here; the wording of errors is covered by the store tests.
    EXPECT_FALSE(parsed.has_value()) << c.name;
  }
}

// --- The store -------------------------------------------------------------------------------

support::NanoTime fixed_now() {
  // Nine fraction digits on purpose: stored times keep seven, so records made at this instant
  // carry "2026-12-14T08:45:09.1234567Z".
  return sys_days{2026y / December / 14} + 8h + 45min + 9s + 123456789ns;
}

class PeerStoreTest : public ::testing::Test {
 protected:
  // Loads a new store from the file, as a restart would. A test may call it while another store is
  // still alive to see what was really saved.
  PeerStore load() {
    auto store = PeerStore::load(path_, secrets_, &fixed_now);
    if (!store) {
      ADD_FAILURE() << store.error().message;
      // The function must return a store and there is none to return. ASSERT macros do not help,
      // as they need a function returning void.
      std::abort();
    }
    return std::move(*store);
  }

  void write_file(std::string_view bytes) {
    // Creates the data folder first, since the tests start without it and an output stream does
    // not create folders.
    std::filesystem::create_directories(path_.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next step reads it. Binary mode keeps line ends as given.
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  void write_protected(std::string_view text) {
    // Sealed by the same secret store that load() uses, so the text gets past unprotect and
    // reaches the JSON reader.
    const auto sealed = secrets_.protect(support::as_bytes(text));
    ASSERT_TRUE(sealed.has_value());
    write_file(support::as_text(*sealed));
  }

  std::string file_bytes() const {
    const auto bytes = support::read_file(path_);
    // A file that cannot be read gives a marker text instead of a failure, so before and after can
    // still be compared.
    return bytes ? std::string(support::as_text(*bytes)) : std::string("<missing>");
  }

  // The plain text of the file, through the store's unprotect.
  std::string file_text() {
    const auto bytes = support::read_file(path_);
    if (!bytes) {
      return "<missing>";
    }
    const auto plain = secrets_.unprotect(*bytes);
    // Separate markers for a missing file and for one that does not unprotect show in the failure
    // message which step went wrong.
    return plain ? text_of(*plain) : "<not protected>";
  }

  std::string path_text() const { return path_.string(); }

  // Declared before path_, which is built from it.
  const ::testing::TempFolder dir_{"keltopc-peers-"};
  const std::filesystem::path path_ = dir_ / "SarvinMac" / "peers.dat";
  // Stands in for the system's protection. It counts protect calls, which tests use to count
  // saves, and can be told to fail the next protect or unprotect; later calls work again.
  testing::MemorySecretStore secrets_;
};

TEST_F(PeerStoreTest, MissingFileIsAnEmptyStoreAndIsNotCreated) {
  const PeerStore store = load();
  EXPECT_TRUE(store.all().empty());
  EXPECT_EQ(store.path(), path_);
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Loading must not create the folder either; that is left to the first save.
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path()));
}

TEST_F(PeerStoreTest, LoadsAProtectedFileInFileOrder) {
  write_protected(kFixtureText);
  const PeerStore store = load();
  EXPECT_EQ(store.all(), fixture_records());
  // The second fixture record is revoked, so it is listed by all() but not by active().
  EXPECT_EQ(store.active(), std::vector<PeerRecord>{fixture_records()[0]});
}

TEST_F(PeerStoreTest, UnloadableFileStopsWithItsPathAndIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    HostError::Kind kind;
    std::string starts;  // the message up to the system's or reader's own text
  };
  const Case cases[] = {
      {"unreadable", [&] { std::filesystem::create_directories(path_); }, HostError::Failed,
       "peers.dat: "},
      {"not protected by this store", [&] { write_file(kFixtureText); }, HostError::Failed,
       "unprotect: the data was not protected here"},
      {"the store's own error, kind kept",
       [&] {
         write_protected(kFixtureText);
         secrets_.fail_unprotect(HostError::not_found("CryptUnprotectData: bad key"));
       },
       HostError::NotFound, "CryptUnprotectData: bad key"},
      {"not a record array", [&] { write_protected("{\"peerId\":1}"); }, HostError::Failed,
       "peers.dat is unreadable: expected array, found object"},
      {"a duplicate key", [&] { write_protected("[\n  {\"os\": null, \"os\": null}\n]"); },
       HostError::Failed, "peers.dat is unreadable: line 2, column 16: duplicate key \"os\""},
  };
  const std::string suffix = " (" + path_text() + ")";
  for (const auto& c : cases) {
    // Removes what the case before left behind; the folder made by the first case would otherwise
    // block writing a file of that name.
    std::filesystem::remove_all(path_);
    c.prepare();
    const std::string before = file_bytes();
    // Calls load directly, because the fixture's helper aborts when loading fails.
    const auto store = PeerStore::load(path_, secrets_, &fixed_now);
    ASSERT_FALSE(store.has_value()) << c.name;
    const HostError& error = store.error();
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_TRUE(error.message.starts_with(c.starts)) << c.name << ": " << error.message;
    EXPECT_TRUE(error.message.ends_with(suffix)) << c.name << ": " << error.message;
    // The unreadable case has system text between start and suffix, so its whole message cannot be
    // fixed; the others must match exactly.
    if (c.name != "unreadable") {
      EXPECT_EQ(error.message, c.starts + suffix) << c.name;
    }
    // A file that cannot be loaded is neither rewritten nor emptied, so its data can still be
    // recovered.
    EXPECT_EQ(file_bytes(), before) << c.name;
  }
}

TEST_F(PeerStoreTest, RecordTellsWhichFieldMadeItUnreadable) {
  write_protected(array_of(without(required_members(), "pairedAt")));
  const auto store = PeerStore::load(path_, secrets_, &fixed_now);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, HostError::Failed);
  EXPECT_TRUE(store.error().message.starts_with("peers.dat is unreadable: "))
      << store.error().message;
  // Looks for just the field name, since the rest of the sentence is the JSON reader's own
  // wording.
  EXPECT_NE(store.error().message.find("pairedAt"), std::string::npos) << store.error().message;
}

TEST_F(PeerStoreTest, FirstPairingIsTheOwnerAndIsSavedProtected) {
  PeerStore store = load();
  // The store is empty, so this device becomes the owner. No name or system is known at pairing,
  // hence "New device" and an absent os until a greeting brings them.
  const auto record = store.add_paired(peer_of(0xA1), key_of(0x11), token_of(0x22),
                                       std::string("S-1-5-21-1-2-3-1001"), secrets_);
  ASSERT_TRUE(record.has_value()) << record.error().message;
  const PeerRecord expected{
      .peer_id = hex_of(0xA1),
      .public_key = "ERERERERERERERERERERERERERERERERERERERERERE=",
      .display_name = "New device",
      .paired_at = "2026-12-14T08:45:09.1234567Z",
      .is_revoked = false,
      .rendezvous_token = "IiIiIiIiIiIiIiIiIiIiIg==",
      .role = Role::Owner,
      .os = std::nullopt,
      .owner_sid = "S-1-5-21-1-2-3-1001",
  };
  EXPECT_EQ(*record, expected);
  EXPECT_EQ(store.all(), std::vector<PeerRecord>{expected});
  EXPECT_TRUE(store.is_authorized(peer_of(0xA1)));
  EXPECT_TRUE(store.is_owner(peer_of(0xA1)));

  // The file holds exactly what protect made of the text, and nothing is left beside it.
  EXPECT_TRUE(file_bytes().starts_with(testing::MemorySecretStore::kMarker));
  EXPECT_EQ(file_text(), text_of(to_file_text({expected})));
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path() / "peers.tmp"));

  // A new start reads the same record.
  EXPECT_EQ(load().all(), std::vector<PeerRecord>{expected});
}

TEST_F(PeerStoreTest, OwnerIsTheFirstActiveDeviceAndRevokingItFreesTheRole) {
  PeerStore store = load();
  // Pairs a device and returns the role it was given. A failed pairing is reported here and then
  // counts as a member.
  auto pair = [&](std::uint8_t fill) {
    const auto record =
        store.add_paired(peer_of(fill), key_of(fill), token_of(fill), std::nullopt, secrets_);
    EXPECT_TRUE(record.has_value());
    return record ? record->role : Role::Member;
  };
  EXPECT_EQ(pair(1), Role::Owner);
  EXPECT_EQ(pair(2), Role::Member);
  EXPECT_EQ(pair(3), Role::Member);
  EXPECT_FALSE(store.is_owner(peer_of(2)));

  // The result carries a bool or an error: true means a record was revoked and saved, false that
  // there was nothing to revoke.
  ASSERT_EQ(store.revoke(peer_of(1), secrets_), true);
  EXPECT_FALSE(store.is_owner(peer_of(1)));
  EXPECT_FALSE(store.is_authorized(peer_of(1)));
  // Devices 2 and 3 were paired earlier but are not promoted. The free role goes to the next
  // device that pairs.
  EXPECT_EQ(pair(4), Role::Owner);
  // Devices 2, 3 and 4 are active; device 1 still counts in all().
  EXPECT_EQ(store.active().size(), 3U);
  EXPECT_EQ(store.all().size(), 4U);  // the revoked record stays
}

TEST_F(PeerStoreTest, PairingAgainReplacesTheRecordAtTheEnd) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));
  ASSERT_TRUE(store.add_paired(peer_of(2), key_of(2), token_of(2), std::nullopt, secrets_));
  // Gives the record a name and a system, so the checks below can show that pairing again resets
  // both.
  ASSERT_TRUE(store.update_from_hello(peer_of(1), "Old name", "iOS", secrets_));

  // Its own earlier record was the only owner, and still counts: the device comes back as a
  // member, and no active owner is left.
  const auto again = store.add_paired(peer_of(1), key_of(9), token_of(9), std::nullopt, secrets_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->role, Role::Member);
  EXPECT_EQ(again->display_name, "New device");
  EXPECT_FALSE(again->os.has_value());
  const auto all = store.all();
  ASSERT_EQ(all.size(), 2U);
  // The order was 1, 2. The old record of device 1 is removed from the front and the new one
  // appended, which leaves 2, 1.
  EXPECT_EQ(all[0].peer_id, hex_of(2));
  EXPECT_EQ(all[1], *again);
  EXPECT_FALSE(store.is_owner(peer_of(1)));
  EXPECT_FALSE(store.is_owner(peer_of(2)));
}

TEST_F(PeerStoreTest, PairingThatCannotBeSavedIsTakenBack) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));
  ASSERT_TRUE(store.add_paired(peer_of(2), key_of(2), token_of(2), std::nullopt, secrets_));
  // Leaves device 2 revoked, so that the second case can show that a failed pairing does not let a
  // revoked device back in.
  ASSERT_EQ(store.revoke(peer_of(2), secrets_), true);
  const auto before = store.all();
  const std::string file_before = file_bytes();

  struct Case {
    std::string name;
    std::uint8_t device;
    std::function<void()> break_saving;
    HostError expected;
  };
  // Each failure lasts for one protect call, so it is set again just before each pairing. The two
  // error kinds differ to show that the store passes the error on unchanged.
  const Case cases[] = {
      {"protect fails, new device", 3,
       [&] { secrets_.fail_protect(HostError::failed("CryptProtectData: denied")); },
       HostError::failed("CryptProtectData: denied")},
      {"protect fails, revoked device pairing again", 2,
       [&] { secrets_.fail_protect(HostError::not_found("odd store")); },
       HostError::not_found("odd store")},
  };
  for (const auto& c : cases) {
    c.break_saving();
    const auto record =
        store.add_paired(peer_of(c.device), key_of(7), token_of(7), std::nullopt, secrets_);
    ASSERT_FALSE(record.has_value()) << c.name;
    EXPECT_EQ(record.error(), c.expected) << c.name;
    // The list is as it was, the old records in their places, and the device is refused.
    EXPECT_EQ(store.all(), before) << c.name;
    EXPECT_FALSE(store.is_authorized(peer_of(c.device))) << c.name;
    // Protecting fails before anything is written, so the file keeps its earlier bytes.
    EXPECT_EQ(file_bytes(), file_before) << c.name;
  }
}

TEST_F(PeerStoreTest, SaveFailuresOfTheFileSystemAreReported) {
  PeerStore store = load();
  // The data folder's place is taken by a file: the folder cannot be made.
  std::ofstream(dir_ / "SarvinMac") << "in the way";
  // Protecting works this time; the save fails later, when the folder is to be created. The
  // pairing has to be taken back in that case too.
  const auto record = store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().kind, HostError::Failed);
  EXPECT_FALSE(record.error().message.empty());
  EXPECT_TRUE(store.all().empty());
  EXPECT_FALSE(store.is_authorized(peer_of(1)));
}

TEST_F(PeerStoreTest, GreetingsUpdateNameAndSystemAndSaveOnlyChanges) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));

  // One character in two bytes. Seventy of them take 140 bytes and the cut keeps 64 characters,
  // 128 bytes; a limit counted in bytes would keep just 32.
  const std::string e_acute = "\xC3\xA9";
  std::string seventy;
  std::string sixty_four;
  for (int i = 0; i < 70; ++i) {
    seventy += e_acute;
    if (i < 64) {
      sixty_four += e_acute;
    }
  }
  struct Step {
    std::string name;
    std::string os;
    std::string expected_name;
    std::string expected_os;
    bool saves;
  };
  // The steps build on each other, so their order matters: whether a step saves depends on what
  // the one before it stored. The comparison is made after trimming and cutting, so a greeting
  // that is repeated unchanged does not write the file again, even when its raw name differs from
  // the stored one.
  const Step steps[] = {
      {"Pixel 9", "android", "Pixel 9", "android", true},
      {"Pixel 9", "android", "Pixel 9", "android", false},      // nothing changed
      {"  Pixel 9\t", "android", "Pixel 9", "android", false},  // same after trimming
      {"", "android", "Pixel 9", "android", false},             // empty name is no name
      {" \t\n", "iOS", "Pixel 9", "iOS", true},                 // blank name, new system
      {"\xE3\x80\x80 Bob's\xE3\x80\x80phone\xC2\xA0", "iOS", "Bob's\xE3\x80\x80phone", "iOS",
       true},                                      // Unicode spaces trimmed, inner kept
      {seventy, "iOS", sixty_four, "iOS", true},   // cut to 64 characters
      {seventy, "iOS", sixty_four, "iOS", false},  // the cut name is what is stored
      {"Tablet", "iPadOS", "Tablet", "iPadOS", true},
  };
  for (const auto& s : steps) {
    // A save makes one protect call, so the difference in the count tells whether this step saved.
    const std::size_t saves_before = secrets_.protect_calls();
    ASSERT_TRUE(store.update_from_hello(peer_of(1), s.name, s.os, secrets_)) << s.name;
    const auto record = store.get(peer_of(1));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->display_name, s.expected_name) << s.name;
    EXPECT_EQ(record->os, s.expected_os) << s.name;
    EXPECT_EQ(secrets_.protect_calls() - saves_before, s.saves ? 1U : 0U) << s.name;
    // Holds for the steps that do not save as well: the file is then already equal to the list in
    // memory.
    EXPECT_EQ(file_text(), text_of(to_file_text(store.all()))) << s.name;
  }

  // A device without a record: nothing to do, nothing saved.
  const std::size_t saves_before = secrets_.protect_calls();
  // An unknown device is a success, not an error, and no record is created for it.
  EXPECT_TRUE(store.update_from_hello(peer_of(9), "Ghost", "linux", secrets_));
  EXPECT_EQ(secrets_.protect_calls(), saves_before);
  EXPECT_FALSE(store.get(peer_of(9)).has_value());
}

TEST_F(PeerStoreTest, GreetingWhoseSaveFailsStaysInMemoryForTheNextSave) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));
  // Fails just the next protect call, so the pairing further down can save.
  secrets_.fail_protect(HostError::failed("denied"));
  EXPECT_EQ(store.update_from_hello(peer_of(1), "Phone", "android", secrets_),
            std::unexpected(HostError::failed("denied")));
  // Unlike a pairing, a greeting is not undone when its save fails.
  EXPECT_EQ(store.get(peer_of(1))->display_name, "Phone");
  EXPECT_EQ(load().get(peer_of(1))->display_name, "New device");  // the file is the old one

  // A save writes the whole list, so pairing another device also brings the pending name of device
  // 1 to the file.
  ASSERT_TRUE(store.add_paired(peer_of(2), key_of(2), token_of(2), std::nullopt, secrets_));
  EXPECT_EQ(load().get(peer_of(1))->display_name, "Phone");
}

TEST_F(PeerStoreTest, RevokingTwiceSavesOnce) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));
  // Taken after the pairing, whose own save must not be counted.
  const std::size_t saves = secrets_.protect_calls();
  EXPECT_EQ(store.revoke(peer_of(1), secrets_), true);
  EXPECT_EQ(secrets_.protect_calls(), saves + 1);
  // Revoking a revoked or unknown device returns false and skips the save.
  EXPECT_EQ(store.revoke(peer_of(1), secrets_), false);
  EXPECT_EQ(store.revoke(peer_of(5), secrets_), false);
  EXPECT_EQ(secrets_.protect_calls(), saves + 1);
  EXPECT_TRUE(load().get(peer_of(1))->is_revoked);
}

TEST_F(PeerStoreTest, RevokeWhoseSaveFailsStillRevokesInMemory) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));
  secrets_.fail_protect(HostError::failed("denied"));
  // The caller gets the error although the device is already refused in memory. Undoing the
  // revocation would let the device back in.
  EXPECT_EQ(store.revoke(peer_of(1), secrets_), std::unexpected(HostError::failed("denied")));
  EXPECT_FALSE(store.is_authorized(peer_of(1)));
  // Until a later save succeeds, a restart would still accept the device.
  EXPECT_TRUE(load().is_authorized(peer_of(1)));  // the old file
}

// A secret store whose protect call (every save makes one) waits until the test releases it.
class HeldSaves final : public keltopc_host_core::platform::SecretStore {
 public:
  // Keeps a reference, so the inner store has to outlive this object.
  explicit HeldSaves(testing::MemorySecretStore& inner) : inner_(inner) {}

  // A promise gives out its future once and can be set once, so one object serves one save. A
  // second wait or a second protect would throw.
  void wait_until_saving() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }

  keltopc_host_core::platform::Result<std::optional<support::SecretBytes>> get(
      std::string_view name) override {
    return inner_.get(name);
  }
  keltopc_host_core::platform::Result<void> put(std::string_view name,
                                                support::ByteView value) override {
    return inner_.put(name, value);
  }
  keltopc_host_core::platform::Result<void> delete_(std::string_view name) override {
    return inner_.delete_(name);
  }
  keltopc_host_core::platform::Result<support::Bytes> protect(support::ByteView data) override {
    // Signals before it blocks. The other way round, the test would wait for a save that is itself
    // waiting for the test.
    entered_.set_value();
    released_.wait();
    return inner_.protect(data);
  }
  keltopc_host_core::platform::Result<support::SecretBytes> unprotect(
      support::ByteView data) override {
    return inner_.unprotect(data);
  }

 private:
  testing::MemorySecretStore& inner_;
  std::promise<void> entered_;
  std::promise<void> release_;
  // Declared after release_, because its initialiser takes the future from that promise.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST_F(PeerStoreTest, ReadersDoNotWaitForASave) {
  PeerStore store = load();
  ASSERT_TRUE(store.add_paired(peer_of(1), key_of(1), token_of(1), std::nullopt, secrets_));

  // A revocation is in force from the moment it is made, before its save ends.
  HeldSaves revoke_saves(secrets_);
  // The save runs in its own thread, since protect blocks until the test thread calls release().
  std::thread revoking([&] { EXPECT_EQ(store.revoke(peer_of(1), revoke_saves), true); });
  // From here to release() the save is known to be in progress. If a reader waited for it, the
  // test would hang, because the release comes after the reads.
  revoke_saves.wait_until_saving();
  EXPECT_FALSE(store.is_authorized(peer_of(1)));
  EXPECT_TRUE(store.get(peer_of(1))->is_revoked);
  EXPECT_EQ(store.all().size(), 1U);
  EXPECT_TRUE(store.active().empty());
  EXPECT_EQ(store.active_count(), 0U);
  // Must come before join, which would otherwise wait forever.
  revoke_saves.release();
  revoking.join();

  // A pairing admits its device only once it is saved.
  HeldSaves pairing_saves(secrets_);
  std::thread pairing([&] {
    EXPECT_TRUE(store.add_paired(peer_of(2), key_of(2), token_of(2), std::nullopt, pairing_saves));
  });
  pairing_saves.wait_until_saving();
  // The opposite order to a revocation: the new record stays hidden while its save runs, so a
  // device is not admitted on a pairing that may still fail.
  EXPECT_FALSE(store.get(peer_of(2)).has_value());
  // Device 1 was revoked above and device 2 is not in yet, which leaves none.
  EXPECT_EQ(store.active_count(), 0U);
  pairing_saves.release();
  pairing.join();
  EXPECT_TRUE(store.is_authorized(peer_of(2)));
  EXPECT_EQ(store.active_count(), 1U);
  EXPECT_TRUE(load().is_authorized(peer_of(2)));
}

TEST_F(PeerStoreTest, LookupsMatchLowerCaseIdsAndTakeTheFirstRecord) {
  auto records = fixture_records();
  // An upper-case id is never found.
  records[0].peer_id = hex_of(0xAA);
  // The id is filled with 0xAA, so each of its hex digits is a letter and changes case. The cast
  // is needed because toupper is undefined for negative values.
  for (char& c : records[0].peer_id) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Two records of one device: the first one, revoked, decides.
  records[1].peer_id = hex_of(0xB2);
  records[1].is_revoked = true;
  // An active owner copy of the same device. If a lookup went on to this record, the authorization
  // and owner checks below would turn true.
  PeerRecord second = records[1];
  second.is_revoked = false;
  second.role = Role::Owner;
  second.display_name = "second";
  records.push_back(second);
  // The view points into the temporary returned by to_file_text, which lives until the end of this
  // statement.
  write_protected(support::as_text(to_file_text(records).span()));

  const PeerStore store = load();
  // Loading keeps the records as they are: it neither drops the duplicate nor changes the case of
  // the id.
  EXPECT_EQ(store.all().size(), 3U);
  EXPECT_FALSE(store.get(peer_of(0xAA)).has_value());
  EXPECT_FALSE(store.is_authorized(peer_of(0xAA)));
  ASSERT_TRUE(store.get(peer_of(0xB2)).has_value());
  EXPECT_EQ(store.get(peer_of(0xB2))->display_name, "New device");
  EXPECT_FALSE(store.is_authorized(peer_of(0xB2)));
  EXPECT_FALSE(store.is_owner(peer_of(0xB2)));
  // Counts records that are not revoked, so the upper-case one and the second of the pair are both
  // in, although no lookup reaches them.
  EXPECT_EQ(store.active().size(), 2U);
}

// --- Records and time ------------------------------------------------------------------------

TEST(PeerRecord, IdAndTokenParseWhatTheyCan) {
  PeerRecord record = fixture_records()[0];
  // Both calls return an optional, so the comparison also proves that a value is there.
  EXPECT_EQ(record.id(), peer_of(0xA1));
  EXPECT_EQ(record.token(), token_of(0x22));

  record.peer_id = "not hex";
  // Text that does not parse gives an empty result in place of an error, the same as an absent
  // token.
  EXPECT_FALSE(record.id().has_value());
  record.rendezvous_token = std::nullopt;
  EXPECT_FALSE(record.token().has_value());
  record.rendezvous_token = "not base64!";
  EXPECT_FALSE(record.token().has_value());
  record.rendezvous_token = "AAAA";  // any length is accepted here
  // Four base64 characters decode to three bytes, here all zero, not the 16 of the tokens used
  // elsewhere.
  EXPECT_EQ(record.token(), support::Bytes(3, 0));
}

// Holds the time for read_now, which takes no arguments. The loop below sets it before each call.
support::NanoTime g_now;
support::NanoTime read_now() {
  return g_now;
}

TEST(NowRfc3339, KeepsSevenFractionDigitsWithoutTrailingZeros) {
  const auto day = sys_days{2026y / January / 2};
  struct Case {
    support::NanoTime time;
    std::string expected;
  };
  // Digits beyond the seventh are cut, not rounded: .123456789 would round to .1234568. With 99 ns
  // all seven digits are zero, so the fraction and its point are dropped, while 100 ns is the
  // smallest step that shows.
  const Case cases[] = {
      {day + 3h + 4min + 5s, "2026-01-02T03:04:05Z"},
      {day + 3h + 4min + 5s + 500ms, "2026-01-02T03:04:05.5Z"},
      {day + 3h + 4min + 5s + 123456789ns, "2026-01-02T03:04:05.1234567Z"},
      {day + 3h + 4min + 5s + 99ns, "2026-01-02T03:04:05Z"},  // below 100 ns
      {day + 3h + 4min + 5s + 100ns, "2026-01-02T03:04:05.0000001Z"},
  };
  for (const auto& c : cases) {
    g_now = c.time;
    EXPECT_EQ(now_rfc3339(&read_now), c.expected);
  }
  // Without an argument the time comes from the default clock, so no exact text can be expected.
  EXPECT_FALSE(now_rfc3339().empty());
}

}  // namespace
