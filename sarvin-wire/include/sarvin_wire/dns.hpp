// DNS messages as multicast DNS uses them: a value model, an encoder that compresses names, and
// a parser for packets from the network. Pure functions, safe from any thread. The parser
// checks every length and pointer against the packet, follows only backward compression
// pointers (so it always ends), and bounds what it allocates by the packet's size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/bytes.hpp"

namespace sarvin_wire::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeNsec = 47;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

inline constexpr std::size_t kMaxLabel = 63;
// Wire length of a whole name, length bytes and the final zero included.
inline constexpr std::size_t kMaxName = 255;
inline constexpr std::size_t kMaxTxtString = 255;
inline constexpr std::size_t kHeaderSize = 12;

// Header flags.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kOpcodeMask = 0x7800;

// A domain name as its labels, root excluded. Labels are raw bytes (instance names carry
// spaces, dots and UTF-8). `==` compares bytes; DNS comparison is `same_name`.
struct Name {
  std::vector<std::string> labels;

  bool operator==(const Name&) const = default;
};

// Builds a name from dot-separated text ("_tcp.local" or "_tcp.local."); no escapes, so a
// label containing a dot must be put in `labels` directly.
[[nodiscard]] Name name_from_text(std::string_view dotted);
// The labels joined by dots, with a final dot; the root is ".".
[[nodiscard]] std::string to_text(const Name& name);
// DNS name equality: ASCII letters compare without regard to case, other bytes exactly.
[[nodiscard]] bool same_name(const Name& a, const Name& b);

struct Question {
  Name name;
  std::uint16_t type = kTypeAny;
  std::uint16_t class_ = kClassIn;
  // The top bit of the class: the querier asks for a unicast answer.
  bool unicast_response = false;

  bool operator==(const Question&) const = default;
};

struct A {
  std::array<std::uint8_t, 4> address{};
  bool operator==(const A&) const = default;
};
struct Ptr {
  Name target;
  bool operator==(const Ptr&) const = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  bool operator==(const Srv&) const = default;
};
// Character strings, each at most 255 bytes.
struct Txt {
  std::vector<std::string> strings;
  bool operator==(const Txt&) const = default;
};
// The record types that exist for `next` (for mDNS, the owner name itself).
struct Nsec {
  Name next;
  std::vector<std::uint16_t> types;  // ascending, no repeats
  bool operator==(const Nsec&) const = default;
};
// Any other type, its data kept as received.
struct Unknown {
  std::uint16_t type = 0;
  support::Bytes data;
  bool operator==(const Unknown&) const = default;
};

using Rdata = std::variant<A, Ptr, Srv, Txt, Nsec, Unknown>;

struct Record {
  Name name;
  std::uint16_t class_ = kClassIn;
  // The top bit of the class: this record replaces every cached one of its name and type.
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  Rdata data;

  [[nodiscard]] std::uint16_t type() const;
  bool operator==(const Record&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  [[nodiscard]] bool is_response() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const Message&) const = default;
};

enum class EncodeError {
  EmptyLabel,
  LabelTooLong,
  NameTooLong,
  TxtStringTooLong,
  NsecTypesUnordered,
  RdataTooLong,
  TooManyEntries,
};
[[nodiscard]] std::string_view message(EncodeError error);

enum class ParseError {
  Truncated,
  BadLabel,
  BadPointer,
  NameTooLong,
  BadRdata,
  CountsExceedPacket,
  NamesExceedBudget,
};
[[nodiscard]] std::string_view message(ParseError error);

// Decoded names may hold together at most this many times the packet's size; a two-byte
// pointer can stand for a 255-byte name, and no honest packet leans on that so hard.
inline constexpr std::size_t kNameExpansionFactor = 8;

// The wire form of `message`; names (owners and the names inside PTR, SRV and NSEC data) are
// compressed against earlier occurrences with the same bytes.
[[nodiscard]] std::expected<support::Bytes, EncodeError> encode(const Message& message);

// Reads one message. Bytes after the last record are ignored.
[[nodiscard]] std::expected<Message, ParseError> parse(support::ByteView packet);

}  // namespace sarvin_wire::dns
