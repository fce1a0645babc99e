// The paired-device store: every device paired with this host, who owns it, and whether it may
// still connect. The list lives in memory and is written whole to `peers.dat`, protected by the
// platform secret store, after every change; the plain text is wiped after use. Changes are
// serialised under the lock "peers", each holding it for its whole run, the save included, and
// each publishes an immutable snapshot of the list that the readers use without waiting for a
// save. Safe from any thread; the store is moved only before it is shared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/host_error.hpp"
#include "sarvin_wire/identity.hpp"
#include "support/bytes.hpp"
#include "support/crypto.hpp"
#include "support/named_lock.hpp"
#include "support/secret.hpp"
#include "support/time.hpp"

namespace keltopc_host_core::platform {
class SecretStore;
}  // namespace keltopc_host_core::platform

namespace keltopc_host_core::peers {

using sarvin_wire::identity::PeerId;

inline constexpr std::string_view kFileName = "peers.dat";
inline constexpr std::string_view kTempFileName = "peers.tmp";
inline constexpr std::string_view kNewDeviceName = "New device";
// Longest display name taken from a greeting, in characters.
inline constexpr std::size_t kMaxNameChars = 64;

enum class Role : std::uint8_t { Owner, Member };

// One paired device; the fields are the file's keys, in the file's order.
struct PeerRecord {
  std::string peer_id;     // 64 lower-case hex digits of the PeerId
  std::string public_key;  // the static X25519 key, standard Base64
  std::string display_name;
  std::string paired_at;  // RFC 3339, UTC
  bool is_revoked = false;
  std::optional<std::string> rendezvous_token;  // standard Base64
  Role role = Role::Member;
  std::optional<std::string> os;         // the OS kind name of the latest greeting
  std::optional<std::string> owner_sid;  // the account the host ran under when it paired

  // The PeerId that `peer_id` spells, or nothing.
  [[nodiscard]] std::optional<PeerId> id() const;
  // The decoded rendezvous token, or nothing when absent or not Base64.
  [[nodiscard]] std::optional<support::Bytes> token() const;

  bool operator==(const PeerRecord&) const = default;
};

// The file's plain text for `records`: a pretty JSON array, two-space indentation, every key
// in field order, null for absent values, no final line end. Written straight into wiping
// storage of the exact size, so no partial copy is left in freed memory.
[[nodiscard]] support::SecretBytes to_file_text(const std::vector<PeerRecord>& records);

// Reads the plain text strictly: one JSON array of records, no duplicate key, the required keys
// present, every value of its type. The error is the JSON reader's text.
[[nodiscard]] std::expected<std::vector<PeerRecord>, std::string> parse_file_text(
    std::string_view text);

// The name a greeting gives a record: ill-formed UTF-8 replaced, white space trimmed from both
// ends, cut to 64 characters; empty when there is none.
[[nodiscard]] std::string name_from_hello(std::string_view name);

// The wall clock that stamps new pairings.
using WallClock = support::NanoTime (*)();

// The current time as RFC 3339 with at most seven fraction digits; empty when it cannot be
// written.
[[nodiscard]] std::string now_rfc3339(WallClock clock = nullptr);

class PeerStore {
 public:
  // Reads `path`; a missing file is an empty store. Errors carry the file's full path. Nothing
  // is ever written by a failed load.
  [[nodiscard]] static std::expected<PeerStore, HostError> load(std::filesystem::path path,
                                                                platform::SecretStore& secrets,
                                                                WallClock clock = nullptr);

  PeerStore(PeerStore&&) noexcept = default;
  PeerStore& operator=(PeerStore&&) noexcept = default;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Records a newly paired device, replacing its earlier records, and saves. The first active
  // record becomes the owner, every later one a member. When the save fails the list is put
  // back as it was, so a pairing that could not be stored admits nobody.
  [[nodiscard]] std::expected<PeerRecord, HostError> add_paired(
      const PeerId& peer, support::X25519PublicView public_key, support::ByteView token,
      std::optional<std::string> owner_sid, platform::SecretStore& secrets);

  // Takes the device's name (trimmed, at most 64 characters; an empty one is ignored) and OS
  // kind name from its greeting; saves only when something changed. A failed save leaves the
  // change in memory for the next save.
  [[nodiscard]] std::expected<void, HostError> update_from_hello(const PeerId& peer,
                                                                 std::string_view name,
                                                                 std::string_view os,
                                                                 platform::SecretStore& secrets);

  // True when an active record was revoked now. A failed save leaves it revoked in memory.
  [[nodiscard]] std::expected<bool, HostError> revoke(const PeerId& peer,
                                                      platform::SecretStore& secrets);

  // The readers below see the list as of the latest change and never wait for a save.

  // The first record of the device, revoked or not.
  [[nodiscard]] std::optional<PeerRecord> get(const PeerId& peer) const;
  [[nodiscard]] bool is_authorized(const PeerId& peer) const;
  [[nodiscard]] bool is_owner(const PeerId& peer) const;
  [[nodiscard]] std::vector<PeerRecord> all() const;
  [[nodiscard]] std::vector<PeerRecord> active() const;
  // How many records active() would return, without copying them.
  [[nodiscard]] std::size_t active_count() const;

 private:
  struct Snapshot {
    std::vector<PeerRecord> records;
    std::size_t active = 0;
  };

  struct State {
    explicit State(std::vector<PeerRecord> list);
    // Makes `list` what readers see from now on.
    void publish(const std::vector<PeerRecord>& list);

    // What readers see. The lock is held only to copy or swap the pointer, never across a
    // save. (Not std::atomic<std::shared_ptr>: libstdc++ 12 ends its load() with a relaxed
    // unlock, so a later store's write is not ordered after the load's read.)
    [[nodiscard]] std::shared_ptr<const Snapshot> current();

    // The list that changes work on, one at a time.
    support::NamedMutex<std::vector<PeerRecord>> records;
    support::NamedMutex<std::shared_ptr<const Snapshot>> snapshot{"peers snapshot"};
  };

  PeerStore(std::filesystem::path path, std::vector<PeerRecord> records, WallClock clock);

  [[nodiscard]] std::shared_ptr<const Snapshot> snapshot() const { return state_->current(); }
  [[nodiscard]] std::expected<void, HostError> save(const std::vector<PeerRecord>& records,
                                                    platform::SecretStore& secrets) const;

  std::filesystem::path path_;
  // On the heap so that the store can be moved before it is shared.
  std::unique_ptr<State> state_;
  WallClock clock_;
};

}  // namespace keltopc_host_core::peers
