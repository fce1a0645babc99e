/*
 * Keeps the list of paired devices, in memory and in a protected file, and answers which of them
 * may connect. Loading has the secret store unprotect the file and parses its JSON into records;
 * saving goes the other way through a two-pass writer. A change holds the lock on the record list
 * while it edits, saves and publishes a new immutable snapshot. Lookups read the latest snapshot,
 * so they do not wait behind a file write. The order differs by need: a new pairing is published
 * only once it is on disk, while a revocation or a hello is published before its save.
 */
#include "keltopc_host_core/peers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "keltopc_host_core/platform.hpp"
#include "support/encoding.hpp"
#include "support/fatal.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::peers {

namespace {

constexpr std::string_view kOwner = "owner";
constexpr std::string_view kMember = "member";
constexpr int kFractionDigits = 7;  // the 100-nanosecond resolution of the host's clock

// --- Writing -------------------------------------------------------------------------------

// The writer runs twice over the same records: once counting, once filling a buffer of exactly
// the counted size.
class CountingSink {
 public:
  void put(std::string_view text) { size_ += text.size(); }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// Writes into a buffer it does not own and does not check for room: the buffer must hold
// everything put into it, which to_file_text ensures by counting the same records first.
class BufferSink {
 public:
  explicit BufferSink(std::span<std::uint8_t> buffer) : buffer_(buffer) {}
  void put(std::string_view text) {
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }
  [[nodiscard]] std::size_t size() const { return used_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// A JSON string as the project's JSON writer spells it: the short escapes where JSON has them,
// other control characters as lower-case \u00xx, everything else (UTF-8 included) unchanged.
template <typename Sink>
void put_string(Sink& sink, std::string_view raw) {
  // Owns the repaired text when `raw` is not valid UTF-8. `text` then points into it, so it has to
  // live until the last put.
  std::string replaced;
  std::string_view text = raw;
  if (!support::utf8::is_valid(raw)) {
    replaced = support::utf8::replace_invalid(raw);
    text = replaced;
  }
  sink.put("\"");
  // Start of the text not yet written. Plain characters are passed on in whole runs: for a"b the
  // quote at i = 1 writes a, then the escape, and sets run to 2, and the put after the loop writes
  // b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where plain char is signed the UTF-8 bytes from 0x80 up would be negative,
    // pass the test for values below 0x20 and be escaped as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view escape;
    std::array<char, 7> code{};
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      default:
        if (c < 0x20) {
          constexpr std::string_view kHex = "0123456789abcdef";
          code = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], '\0'};
          escape = std::string_view(code.data(), 6);
        }
        break;
    }
    if (escape.empty()) {
      continue;
    }
    sink.put(text.substr(run, i - run));
    sink.put(escape);
    run = i + 1;
  }
  sink.put(text.substr(run));
  sink.put("\"");
}

// The key is written as it stands, without escaping, so it must be a plain literal that needs
// none.
template <typename Sink>
void put_member(Sink& sink, std::string_view key) {
  sink.put("    \"");
  sink.put(key);
  sink.put("\": ");
}

template <typename Sink>
void put_optional(Sink& sink, const std::optional<std::string>& value) {
  if (value) {
    put_string(sink, *value);
  } else {
    sink.put("null");
  }
}

// Everything written here must depend on the records alone, since both passes have to produce the
// same bytes. A field added here needs its counterpart in parse_record, or it is lost at the next
// load.
template <typename Sink>
void write_records(Sink& sink, const std::vector<PeerRecord>& records) {
  if (records.empty()) {
    sink.put("[]");
    return;
  }
  sink.put("[\n");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PeerRecord& r = records[i];
    sink.put("  {\n");
    put_member(sink, "peerId");
    put_string(sink, r.peer_id);
    sink.put(",\n");
    put_member(sink, "publicKey");
    put_string(sink, r.public_key);
    sink.put(",\n");
    put_member(sink, "displayName");
    put_string(sink, r.display_name);
    sink.put(",\n");
    put_member(sink, "pairedAt");
    put_string(sink, r.paired_at);
    sink.put(",\n");
    put_member(sink, "isRevoked");
    sink.put(r.is_revoked ? "true" : "false");
    sink.put(",\n");
    put_member(sink, "rendezvousToken");
    put_optional(sink, r.rendezvous_token);
    sink.put(",\n");
    put_member(sink, "role");
    put_string(sink, r.role == Role::Owner ? kOwner : kMember);
    sink.put(",\n");
    put_member(sink, "os");
    put_optional(sink, r.os);
    sink.put(",\n");
    put_member(sink, "ownerSid");
    put_optional(sink, r.owner_sid);
    // The comma goes between records only, as JSON allows none after the last: of two records, the
    // first ends in "}," and the second in "}".
    sink.put(i + 1 < records.size() ? "\n  },\n" : "\n  }\n");
  }
  sink.put("]");
}

// --- Reading -------------------------------------------------------------------------------

std::expected<PeerRecord, support::JsonError> parse_record(const nlohmann::json& value) {
  using support::JsonNull;
  if (auto ok = support::expect_object(value); !ok) {
    return std::unexpected(ok.error());
  }
  PeerRecord record;
  auto peer_id = support::get_string(value, "peerId");
  if (!peer_id) {
    return std::unexpected(peer_id.error());
  }
  record.peer_id = std::move(*peer_id);
  auto public_key = support::get_string(value, "publicKey");
  if (!public_key) {
    return std::unexpected(public_key.error());
  }
  record.public_key = std::move(*public_key);
  auto display_name = support::get_string(value, "displayName");
  if (!display_name) {
    return std::unexpected(display_name.error());
  }
  record.display_name = std::move(*display_name);
  auto paired_at = support::get_string(value, "pairedAt");
  if (!paired_at) {
    return std::unexpected(paired_at.error());
  }
  record.paired_at = std::move(*paired_at);
  auto revoked = support::get_optional_bool(value, "isRevoked", JsonNull::WrongType);
  if (!revoked) {
    return std::unexpected(revoked.error());
  }
  // A record without this field counts as not revoked.
  record.is_revoked = revoked->value_or(false);
  // The writer spells an unset token, os or ownerSid as null, so for these three null is read as
  // absent.
  auto token = support::get_optional_string(value, "rendezvousToken", JsonNull::Absent);
  if (!token) {
    return std::unexpected(token.error());
  }
  record.rendezvous_token = std::move(*token);
  auto role = support::get_optional_string(value, "role", JsonNull::WrongType);
  if (!role) {
    return std::unexpected(role.error());
  }
  // A record without a role gets the lesser one. An unknown role is an error rather than a guess,
  // and through parse_file_text it fails the whole load.
  if (!*role || **role == kMember) {
    record.role = Role::Member;
  } else if (**role == kOwner) {
    record.role = Role::Owner;
  } else {
    return std::unexpected(support::JsonError{
        .message = fmt::format("unknown role \"{}\": expected \"owner\" or \"member\"", **role)});
  }
  auto os = support::get_optional_string(value, "os", JsonNull::Absent);
  if (!os) {
    return std::unexpected(os.error());
  }
  record.os = std::move(*os);
  auto owner_sid = support::get_optional_string(value, "ownerSid", JsonNull::Absent);
  if (!owner_sid) {
    return std::unexpected(owner_sid.error());
  }
  record.owner_sid = std::move(*owner_sid);
  return record;
}

// --- Errors --------------------------------------------------------------------------------

std::string display_path(const std::filesystem::path& path) {
  return support::path_to_utf8(path);
}

// Every failure to load names the file, so that the user can find the one to repair or remove.
HostError with_path(HostError error, const std::filesystem::path& path) {
  error.message = fmt::format("{} ({})", error.message, display_path(path));
  return error;
}

// Gives the bare file name without its directory: for a path ending in peers.dat the result is
// peers.tmp.
std::filesystem::path temp_name_for(const std::filesystem::path& path) {
  return path.filename().replace_extension("tmp");
}

// Compares the ids as text, so `hex` must be spelled as PeerId::to_hex spells it. The iterator is
// good only while the caller holds the lock on the list and neither adds nor erases records.
std::vector<PeerRecord>::iterator find_record(std::vector<PeerRecord>& records,
                                              std::string_view hex) {
  return std::ranges::find_if(records, [&](const PeerRecord& r) { return r.peer_id == hex; });
}

}  // namespace

// Repairs the UTF-8 first, since the later steps work on characters, and trims before cutting so
// that leading white space does not use up the length limit. The result is empty for a name of
// nothing but white space; update_from_hello then keeps the old name.
std::string name_from_hello(std::string_view name) {
  std::string valid;
  if (!support::utf8::is_valid(name)) {
    valid = support::utf8::replace_invalid(name);
    name = valid;
  }
  return std::string(
      support::utf8::first_chars(support::utf8::trim_white_space(name), kMaxNameChars));
}

// Loading accepts any string as the peer id, so a malformed one shows up here as none and not as a
// load error.
std::optional<PeerId> PeerRecord::id() const {
  return PeerId::from_hex(peer_id);
}

// None stands both for a record without a token and for one whose text is not valid base64; a
// caller cannot tell the two apart.
std::optional<support::Bytes> PeerRecord::token() const {
  if (!rendezvous_token) {
    return std::nullopt;
  }
  auto bytes = support::base64_decode(*rendezvous_token);
  if (!bytes) {
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Counting first lets the secret buffer be allocated once at its final size, so it never has to
// grow and move while it holds tokens. An empty list still gives the two characters "[]".
support::SecretBytes to_file_text(const std::vector<PeerRecord>& records) {
  CountingSink counter;
  write_records(counter, records);
  support::SecretBytes text(counter.size());
  BufferSink sink(text.span());
  write_records(sink, records);
  if (sink.size() != text.size()) {
    support::fatal("peers.dat text changed size between measuring and writing");
  }
  return text;
}

// All or nothing: the first bad record fails the whole text, and the error gives its position
// counted from 0. An empty array is valid and gives an empty list.
std::expected<std::vector<PeerRecord>, std::string> parse_file_text(std::string_view text) {
  auto parsed = support::parse_strict(text);
  if (!parsed) {
    return std::unexpected(parsed.error().text());
  }
  if (auto ok = support::expect_array(*parsed); !ok) {
    return std::unexpected(ok.error().text());
  }
  std::vector<PeerRecord> records;
  records.reserve(parsed->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto record = parse_record((*parsed)[i]);
    if (!record) {
      return std::unexpected(fmt::format("record {}: {}", i, record.error().text()));
    }
    records.push_back(std::move(*record));
  }
  return records;
}

// A null clock means the system clock. A time that cannot be formatted gives an empty string, so
// it does not stop a pairing.
std::string now_rfc3339(WallClock clock) {
  const support::NanoTime now = clock != nullptr
                                    ? clock()
                                    : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now());
  return support::format_rfc3339_precise(now, kFractionDigits).value_or(std::string());
}

// Publishes at once because readers use the snapshot without checking it for null. The lock taken
// in the argument is held until publish returns.
PeerStore::State::State(std::vector<PeerRecord> list) : records("peers", std::move(list)) {
  publish(*records.lock());
}

// Callers hold the lock on `records`, so snapshots appear in the order of the changes. The copying
// and counting happen before the snapshot lock is taken, which then covers just a swap of
// pointers.
void PeerStore::State::publish(const std::vector<PeerRecord>& list) {
  auto next = std::make_shared<Snapshot>();
  next->records = list;
  next->active = static_cast<std::size_t>(
      std::ranges::count_if(list, [](const PeerRecord& r) { return !r.is_revoked; }));
  std::shared_ptr<const Snapshot> previous = std::move(next);
  std::swap(*snapshot.lock(), previous);
  // `previous` is let go of here, outside the lock.
}

// Copies the pointer under the lock. A reader's copy keeps its snapshot alive and unchanged even
// if a newer one is published meanwhile.
std::shared_ptr<const PeerStore::Snapshot> PeerStore::State::current() {
  return *snapshot.lock();
}

// The state sits behind a pointer, so moving the store, as load does into its result, leaves the
// locks and the list where they are.
PeerStore::PeerStore(std::filesystem::path path, std::vector<PeerRecord> records, WallClock clock)
    : path_(std::move(path)), state_(std::make_unique<State>(std::move(records))), clock_(clock) {}

std::expected<PeerStore, HostError> PeerStore::load(std::filesystem::path path,
                                                    platform::SecretStore& secrets,
                                                    WallClock clock) {
  auto bytes = support::read_file(path);
  if (!bytes) {
    // No file means nothing has been paired yet, so the store starts empty. Any other read error
    // must fail: starting empty then would let the next save replace a file that still holds
    // records.
    if (bytes.error().kind == support::FileError::Kind::NotFound) {
      return PeerStore(std::move(path), {}, clock);
    }
    return std::unexpected(
        with_path(HostError::failed(fmt::format("peers.dat: {}", bytes.error().text)), path));
  }
  auto plain = secrets.unprotect(*bytes);
  if (!plain) {
    return std::unexpected(with_path(std::move(plain.error()), path));
  }
  // `plain` wipes itself on every path out of here.
  auto records = parse_file_text(support::as_text(plain->span()));
  if (!records) {
    return std::unexpected(with_path(
        HostError::failed(fmt::format("peers.dat is unreadable: {}", records.error())), path));
  }
  return PeerStore(std::move(path), std::move(*records), clock);
}

// Callers hold the lock on the record list through the write, so two saves cannot overlap or land
// in the wrong order. The text is sealed before the disk is touched, so a failure to protect it
// leaves the existing file as it was.
std::expected<void, HostError> PeerStore::save(const std::vector<PeerRecord>& records,
                                               platform::SecretStore& secrets) const {
  const support::SecretBytes text = to_file_text(records);
  auto sealed = secrets.protect(text.span());
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  // A directory that already exists is not an error and leaves `ec` clear.
  if (ec) {
    return std::unexpected(HostError::failed(ec.message()));
  }
  auto written =
      support::write_atomically(path_, *sealed, support::path_to_utf8(temp_name_for(path_)));
  if (!written) {
    return std::unexpected(HostError::failed(written.error().text));
  }
  return {};
}

std::expected<PeerRecord, HostError> PeerStore::add_paired(const PeerId& peer,
                                                           support::X25519PublicView public_key,
                                                           support::ByteView token,
                                                           std::optional<std::string> owner_sid,
                                                           platform::SecretStore& secrets) {
  auto records = state_->records.lock();
  // Decides the new device's role: with no owner that is still active, it becomes the owner. On an
  // empty list the first device is owner and the second a member; a revoked owner does not count.
  const bool has_owner = std::ranges::any_of(
      *records, [](const PeerRecord& r) { return r.role == Role::Owner && !r.is_revoked; });
  const std::string hex = peer.to_hex();
  // Kept for the rollback below, as the list is edited in place before the save is known to
  // succeed.
  std::vector<PeerRecord> before = *records;
  // Pairing again replaces the device's old record, revoked or not, so its id stays unique and a
  // revoked device is let in again.
  std::erase_if(*records, [&](const PeerRecord& r) { return r.peer_id == hex; });

  PeerRecord record{
      .peer_id = hex,
      .public_key = support::base64_encode(public_key),
      .display_name = std::string(kNewDeviceName),
      .paired_at = now_rfc3339(clock_),
      .is_revoked = false,
      .rendezvous_token = support::base64_encode(token),
      .role = has_owner ? Role::Member : Role::Owner,
      .os = std::nullopt,
      .owner_sid = std::move(owner_sid),
  };
  records->push_back(record);
  if (auto saved = save(*records, secrets); !saved) {
    // A pairing that is not on disk would vanish at the next start; refuse it now instead.
    *records = std::move(before);
    return std::unexpected(std::move(saved.error()));
  }
  // Only now do lookups see the device; a failed save returned earlier, so a refused pairing is
  // never visible to them.
  state_->publish(*records);
  return record;
}

std::expected<void, HostError> PeerStore::update_from_hello(const PeerId& peer,
                                                            std::string_view name,
                                                            std::string_view os,
                                                            platform::SecretStore& secrets) {
  auto records = state_->records.lock();
  const auto it = find_record(*records, peer.to_hex());
  // A peer without a record is not an error: there is nothing to update, and a hello never creates
  // a record.
  if (it == records->end()) {
    return {};
  }
  const std::string new_name = name_from_hello(name);
  // An empty name counts as unchanged, so a device that sends none keeps the name it has.
  const bool same_name = new_name.empty() || new_name == it->display_name;
  // Skips sealing and writing the file when a hello brings nothing new. An os not yet recorded
  // equals no text, so the first hello gets past this check.
  if (same_name && it->os == os) {
    return {};
  }
  if (!new_name.empty()) {
    it->display_name = new_name;
  }
  it->os = std::string(os);
  state_->publish(*records);
  return save(*records, secrets);
}

// False means there was no active record to revoke, so a second call changes and writes nothing.
// An error means that the revocation holds in memory but the save failed. Publishing must be done
// by the time the caller looks for a live session: establish_and_serve checks is_authorized under
// the session lock and relies on that order.
std::expected<bool, HostError> PeerStore::revoke(const PeerId& peer,
                                                 platform::SecretStore& secrets) {
  auto records = state_->records.lock();
  const std::string hex = peer.to_hex();
  const auto it = std::ranges::find_if(
      *records, [&](const PeerRecord& r) { return r.peer_id == hex && !r.is_revoked; });
  if (it == records->end()) {
    return false;
  }
  it->is_revoked = true;
  // Refused from now on, whatever becomes of the save.
  state_->publish(*records);
  if (auto saved = save(*records, secrets); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

// Returns a copy, and revoked devices are found too: a result does not mean the device may
// connect, which is for is_authorized to say.
std::optional<PeerRecord> PeerStore::get(const PeerId& peer) const {
  const auto seen = snapshot();
  const std::string hex = peer.to_hex();
  const auto it =
      std::ranges::find_if(seen->records, [&](const PeerRecord& r) { return r.peer_id == hex; });
  if (it == seen->records.end()) {
    return std::nullopt;
  }
  return *it;
}

bool PeerStore::is_authorized(const PeerId& peer) const {
  const auto record = get(peer);
  return record && !record->is_revoked;
}

bool PeerStore::is_owner(const PeerId& peer) const {
  const auto record = get(peer);
  return record && !record->is_revoked && record->role == Role::Owner;
}

std::vector<PeerRecord> PeerStore::all() const {
  return snapshot()->records;
}

std::vector<PeerRecord> PeerStore::active() const {
  // One snapshot serves both the count and the copy, so the space reserved matches the records
  // copied even if a change is published in between.
  const auto seen = snapshot();
  std::vector<PeerRecord> out;
  out.reserve(seen->active);
  std::ranges::copy_if(seen->records, std::back_inserter(out),
                       [](const PeerRecord& r) { return !r.is_revoked; });
  return out;
}

std::size_t PeerStore::active_count() const {
  return snapshot()->active;
}

}  // namespace keltopc_host_core::peers
