/*
 * Turns DNS messages into wire bytes and back, with name compression in both directions. On the
 * way out, encode runs one Writer over the header, questions and records, and the Writer remembers
 * where it put each name ending so that later names can point back to it. On the way in, parse
 * runs one Reader over the packet, which carries the read position and a budget for expanded names
 * shared by the whole packet. Both directions work strictly in wire order, since offsets and
 * lengths depend on what came before. Failures come back as error values, and the first one ends
 * the work without a partial result.
 */
#include "sarvin_wire/dns.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace sarvin_wire::dns {
namespace {

// In a class field this bit is a flag and not part of the class: unicast response in a question,
// cache flush in a record.
constexpr std::uint16_t kTopBit = 0x8000;
// A compression pointer has 14 bits for its offset, so nothing beyond this position can be pointed
// at.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
constexpr std::size_t kMinQuestion = 1 + 4;        // root name, type, class
constexpr std::size_t kMinRecord = 1 + 4 + 4 + 2;  // root name, type, class, ttl, length

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 text, pass
// through unchanged.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ---- encoding ----

class Writer {
 public:
  support::Bytes take() { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  // Overwrites two bytes that were already written, so at + 1 must lie inside the output.
  void put_u16_at(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes a name, replacing the longest ending already in the output with a pointer to it. The
  // limits are checked over the whole name first, so a rejected name leaves no bytes behind.
  std::expected<void, EncodeError> name(const Name& n) {
    // Starts at 1 for the closing zero byte; each label then adds its length byte and its text.
    // Compression is not counted, so the limit applies to the full name.
    std::size_t wire = 1;
    for (const auto& label : n.labels) {
      if (label.empty()) {
        return std::unexpected(EncodeError::EmptyLabel);
      }
      if (label.size() > kMaxLabel) {
        return std::unexpected(EncodeError::LabelTooLong);
      }
      wire += label.size() + 1;
    }
    if (wire > kMaxName) {
      return std::unexpected(EncodeError::NameTooLong);
    }
    // Tries the longest ending first. With "printer.local" written at offset 12, the endings are
    // stored at 12 and 20; a later "tv.local" writes its own label "tv" and then the pointer C0
    // 14, which is offset 20.
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      Suffix suffix(n.labels.begin() + static_cast<std::ptrdiff_t>(i), n.labels.end());
      if (auto found = written_.find(suffix); found != written_.end()) {
        // The two top bits mark a pointer. A pointer also ends the name, so no zero byte follows
        // it.
        u16(static_cast<std::uint16_t>(0xC000 | found->second));
        return {};
      }
      // An ending that starts too far into the message is still written, but not remembered,
      // because its offset would spill into the marker bits.
      if (out_.size() <= kMaxPointerTarget) {
        written_.emplace(std::move(suffix), static_cast<std::uint16_t>(out_.size()));
      }
      // The length check above keeps the two top bits clear, so a reader cannot take this byte for
      // a pointer.
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      raw(n.labels[i]);
    }
    u8(0);
    return {};
  }

 private:
  // Exact bytes: compressing "Local" against "local" would change what the reader sees.
  using Suffix = std::vector<std::string_view>;
  support::Bytes out_;
  // Maps a name ending to the offset of its first label. The keys are views into the labels of the
  // names passed in, so those names must outlive the Writer and stay unchanged; encode meets this
  // by holding its message by const reference.
  std::map<Suffix, std::uint16_t> written_;
};

// Writes only the data of a record; encode_record puts the length in front. On failure some bytes
// may already be written, which is harmless because encode then drops the whole Writer.
std::expected<void, EncodeError> encode_rdata(Writer& w, const Rdata& data) {
  struct Visitor {
    Writer& w;
    std::expected<void, EncodeError> operator()(const A& a) {
      for (auto b : a.address) {
        w.u8(b);
      }
      return {};
    }
    std::expected<void, EncodeError> operator()(const Ptr& p) { return w.name(p.target); }
    std::expected<void, EncodeError> operator()(const Srv& s) {
      w.u16(s.priority);
      w.u16(s.weight);
      w.u16(s.port);
      return w.name(s.target);
    }
    std::expected<void, EncodeError> operator()(const Txt& t) {
      for (const auto& s : t.strings) {
        if (s.size() > kMaxTxtString) {
          return std::unexpected(EncodeError::TxtStringTooLong);
        }
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.raw(s);
      }
      return {};
    }
    std::expected<void, EncodeError> operator()(const Nsec& n) {
      if (auto ok = w.name(n.next); !ok) {
        return ok;
      }
      // Strictly rising order also rules out duplicates. The loop below relies on it: the types of
      // a window sit next to each other, and the last one seen is the highest.
      for (std::size_t i = 1; i < n.types.size(); ++i) {
        if (n.types[i] <= n.types[i - 1]) {
          return std::unexpected(EncodeError::NsecTypesUnordered);
        }
      }
      // One bitmap block per 256-type window that has a type in it.
      std::size_t i = 0;
      while (i < n.types.size()) {
        const auto window = static_cast<std::uint8_t>(n.types[i] >> 8);
        std::array<std::uint8_t, 32> bits{};
        std::size_t used = 0;
        for (; i < n.types.size() && (n.types[i] >> 8) == window; ++i) {
          const std::size_t low = n.types[i] & 0xFF;
          // Bit 0 is the leftmost bit of a byte. Types 1 and 33 both fall in window 0 and give
          // five bytes, 40 00 00 00 40, since 33 is bit 1 of byte 4.
          bits[low / 8] |= static_cast<std::uint8_t>(0x80 >> (low % 8));
          // Ends up as the bitmap length without trailing zero bytes, between 1 and 32, because a
          // window is opened only for a type that is in it.
          used = low / 8 + 1;
        }
        w.u8(window);
        w.u8(static_cast<std::uint8_t>(used));
        for (std::size_t b = 0; b < used; ++b) {
          w.u8(bits[b]);
        }
      }
      return {};
    }
    std::expected<void, EncodeError> operator()(const Unknown& u) {
      if (u.data.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(EncodeError::RdataTooLong);
      }
      for (auto b : u.data) {
        w.u8(b);
      }
      return {};
    }
  };
  return std::visit(Visitor{w}, data);
}

std::expected<void, EncodeError> encode_record(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name); !ok) {
    return ok;
  }
  // The type comes from the alternative held in the data, so the two cannot disagree.
  w.u16(r.type());
  // Clears the flag bit from the class before setting it from cache_flush, so a stray top bit in
  // class_ cannot leak out. Class 1 with the flag set becomes 0x8001.
  w.u16(static_cast<std::uint16_t>((r.class_ & ~kTopBit) | (r.cache_flush ? kTopBit : 0)));
  w.u32(r.ttl);
  // The data length is unknown until compression has run, so a zero holds its place and is
  // overwritten afterwards. The 2 subtracted below is the length field itself.
  const std::size_t length_at = w.size();
  w.u16(0);
  if (auto ok = encode_rdata(w, r.data); !ok) {
    return ok;
  }
  const std::size_t length = w.size() - length_at - 2;
  // Needed even though single TXT strings are checked: 256 strings of 255 bytes take 65536 bytes
  // with their length bytes, one too many for the field.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(EncodeError::RdataTooLong);
  }
  w.put_u16_at(length_at, static_cast<std::uint16_t>(length));
  return {};
}

// ---- parsing ----

class Reader {
 public:
  // The budget grows with the packet and is used up by all names together, so many short pointers
  // to one long name cannot expand without bound.
  explicit Reader(support::ByteView packet)
      : data_(packet), name_budget_(packet.size() * kNameExpansionFactor) {}

  std::size_t pos() const { return pos_; }
  // Cannot wrap below zero, because the reads check for space before they move the position.
  std::size_t remaining() const { return data_.size() - pos_; }

  std::expected<std::uint8_t, ParseError> u8() {
    if (remaining() < 1) {
      return std::unexpected(ParseError::Truncated);
    }
    return data_[pos_++];
  }
  std::expected<std::uint16_t, ParseError> u16() {
    if (remaining() < 2) {
      return std::unexpected(ParseError::Truncated);
    }
    const auto v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, ParseError> u32() {
    auto hi = u16();
    if (!hi) {
      return std::unexpected(hi.error());
    }
    auto lo = u16();
    if (!lo) {
      return std::unexpected(lo.error());
    }
    return (std::uint32_t{*hi} << 16) | *lo;
  }
  std::expected<std::string, ParseError> text(std::size_t n) {
    if (remaining() < n) {
      return std::unexpected(ParseError::Truncated);
    }
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  std::expected<support::Bytes, ParseError> bytes(std::size_t n) {
    if (remaining() < n) {
      return std::unexpected(ParseError::Truncated);
    }
    support::Bytes b(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
                     data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return b;
  }

  // Reads a name at the current position and leaves the position after its in-place part.
  // A pointer must aim before the start of the run of labels it ends, so every jump goes
  // further back than the last and a chain of them always ends.
  std::expected<Name, ParseError> name() {
    Name n;
    std::size_t at = pos_;
    std::size_t run_start = pos_;
    std::size_t resume = 0;  // where reading goes on once the first pointer was followed
    bool jumped = false;
    std::size_t wire = 1;
    for (;;) {
      if (at >= data_.size()) {
        return std::unexpected(ParseError::Truncated);
      }
      const std::uint8_t len = data_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data_.size()) {
          return std::unexpected(ParseError::Truncated);
        }
        // The low six bits of the first byte and the whole second byte form the offset: C0 14
        // gives 20.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | data_[at + 1];
        if (target >= run_start) {
          return std::unexpected(ParseError::BadPointer);
        }
        // Only the first pointer fixes where reading resumes; later ones lie in earlier parts of
        // the packet. For the bytes 02 't' 'v' C0 14 at offset 40, reading goes on at 45 whatever
        // the pointer leads to.
        if (!jumped) {
          resume = at + 2;
          jumped = true;
        }
        at = target;
        run_start = target;
        continue;
      }
      // What remains here are the forms with just one of the two top bits set, which are neither a
      // plain length nor a pointer.
      if ((len & 0xC0) != 0) {
        return std::unexpected(ParseError::BadLabel);
      }
      if (len == 0) {
        pos_ = jumped ? resume : at + 1;
        return n;
      }
      // Keeps counting across jumps, so the limit holds for the expanded name and not just for its
      // bytes in place.
      wire += std::size_t{len} + 1;
      if (wire > kMaxName) {
        return std::unexpected(ParseError::NameTooLong);
      }
      // Written as a subtraction from the size; at is known to be inside the packet, so it cannot
      // wrap.
      if (data_.size() - at - 1 < len) {
        return std::unexpected(ParseError::Truncated);
      }
      // A label costs at least its wire bytes; pointers make it possible to pay that many times.
      if (name_budget_ < std::size_t{len} + 1) {
        return std::unexpected(ParseError::NamesExceedBudget);
      }
      name_budget_ -= std::size_t{len} + 1;
      n.labels.emplace_back(reinterpret_cast<const char*>(data_.data() + at + 1), len);
      at += std::size_t{len} + 1;
    }
  }

 private:
  support::ByteView data_;
  std::size_t pos_ = 0;
  std::size_t name_budget_;
};

// Declares var in the enclosing scope and returns its error from the enclosing function on
// failure; afterwards *var is the value. It expands to two statements, so it needs a braced block
// and a name not yet used there.
#define DNS_TRY(var, expr)               \
  auto var = (expr);                     \
  if (!var) {                            \
    return std::unexpected(var.error()); \
  }

// Reads record data whose length the caller has already checked against the packet. Names may
// follow pointers outside the data, but only their bytes in place move the position, so comparing
// it with end shows whether the data filled its length exactly.
std::expected<Rdata, ParseError> parse_rdata(Reader& r, std::uint16_t type, std::size_t length) {
  const std::size_t end = r.pos() + length;
  // A name read stops at the packet's edge, not the record's, so it can run past end or stop short
  // of it; both are refused here.
  auto must_end_here = [&](Rdata data) -> std::expected<Rdata, ParseError> {
    if (r.pos() != end) {
      return std::unexpected(ParseError::BadRdata);
    }
    return data;
  };
  switch (type) {
    case kTypeA: {
      if (length != 4) {
        return std::unexpected(ParseError::BadRdata);
      }
      A a;
      for (auto& b : a.address) {
        DNS_TRY(v, r.u8());
        b = *v;
      }
      return a;
    }
    case kTypePtr: {
      DNS_TRY(target, r.name());
      return must_end_here(Ptr{std::move(*target)});
    }
    case kTypeSrv: {
      DNS_TRY(priority, r.u16());
      DNS_TRY(weight, r.u16());
      DNS_TRY(port, r.u16());
      DNS_TRY(target, r.name());
      return must_end_here(Srv{*priority, *weight, *port, std::move(*target)});
    }
    case kTypeTxt: {
      Txt txt;
      while (r.pos() < end) {
        DNS_TRY(len, r.u8());
        // Keeps a string inside its record even when the packet holds enough bytes after it.
        if (r.pos() + *len > end) {
          return std::unexpected(ParseError::BadRdata);
        }
        DNS_TRY(s, r.text(*len));
        txt.strings.push_back(std::move(*s));
      }
      return txt;
    }
    case kTypeNsec: {
      DNS_TRY(next, r.name());
      // Checked before the bitmap loop, which would simply not run if the name had already passed
      // the end.
      if (r.pos() > end) {
        return std::unexpected(ParseError::BadRdata);
      }
      Nsec nsec{std::move(*next), {}};
      // Starts below zero so that window 0 is accepted. Since windows must rise, the types come
      // out in strictly ascending order, which is what encoding demands.
      int last_window = -1;
      while (r.pos() < end) {
        DNS_TRY(window, r.u8());
        DNS_TRY(used, r.u8());
        if (static_cast<int>(*window) <= last_window || *used == 0 || *used > 32 ||
            r.pos() + *used > end) {
          return std::unexpected(ParseError::BadRdata);
        }
        last_window = *window;
        for (std::size_t b = 0; b < *used; ++b) {
          DNS_TRY(bits, r.u8());
          for (int bit = 0; bit < 8; ++bit) {
            if ((*bits & (0x80 >> bit)) != 0) {
              // Reverses the bitmap: window 1, byte 2, bit 3 gives 256 + 16 + 3 = 275.
              nsec.types.push_back(static_cast<std::uint16_t>((*window << 8) | (b * 8 + bit)));
            }
          }
        }
      }
      return must_end_here(std::move(nsec));
    }
    default: {
      // Keeps the data byte for byte; a compressed name inside it is not expanded.
      DNS_TRY(bytes, r.bytes(length));
      return Unknown{type, std::move(*bytes)};
    }
  }
}

std::expected<Record, ParseError> parse_record(Reader& r) {
  DNS_TRY(name, r.name());
  DNS_TRY(type, r.u16());
  DNS_TRY(class_, r.u16());
  DNS_TRY(ttl, r.u32());
  DNS_TRY(length, r.u16());
  // Guarantees that the end computed in parse_rdata lies within the packet.
  if (*length > r.remaining()) {
    return std::unexpected(ParseError::Truncated);
  }
  DNS_TRY(data, parse_rdata(r, *type, *length));
  return Record{std::move(*name), static_cast<std::uint16_t>(*class_ & ~kTopBit),
                (*class_ & kTopBit) != 0, *ttl, std::move(*data)};
}

std::expected<void, ParseError> parse_records(Reader& r, std::size_t count,
                                              std::vector<Record>& out) {
  // Relies on parse having compared the counts with the packet size beforehand.
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    DNS_TRY(record, parse_record(r));
    out.push_back(std::move(*record));
  }
  return {};
}

}  // namespace

// Splits at dots and skips empty labels, so "a..b." gives "a" and "b", while "" and "." both give
// the root name. Label lengths are not checked here but when the name is encoded.
Name name_from_text(std::string_view dotted) {
  Name n;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    if (!label.empty()) {
      n.labels.emplace_back(label);
    }
    if (dot == std::string_view::npos) {
      break;
    }
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

// Ends with a dot, so the root name, which has no labels, needs its own case to avoid an empty
// string.
std::string to_text(const Name& name) {
  if (name.labels.empty()) {
    return ".";
  }
  std::string out;
  for (const auto& label : name.labels) {
    out += label;
    out += '.';
  }
  return out;
}

// Compares label by label, ignoring ASCII case; the names must also have the same number of
// labels. Compression in Writer, by contrast, matches exact bytes.
bool same_name(const Name& a, const Name& b) {
  return std::ranges::equal(a.labels, b.labels, [](const std::string& x, const std::string& y) {
    return std::ranges::equal(x, y, [](char c, char d) { return lower(c) == lower(d); });
  });
}

std::uint16_t Record::type() const {
  struct Visitor {
    std::uint16_t operator()(const A&) const { return kTypeA; }
    std::uint16_t operator()(const Ptr&) const { return kTypePtr; }
    std::uint16_t operator()(const Srv&) const { return kTypeSrv; }
    std::uint16_t operator()(const Txt&) const { return kTypeTxt; }
    std::uint16_t operator()(const Nsec&) const { return kTypeNsec; }
    std::uint16_t operator()(const Unknown& u) const { return u.type; }
  };
  return std::visit(Visitor{}, data);
}

// The views refer to string literals and stay valid for good. The return after the switch covers a
// value outside the enumeration.
std::string_view message(EncodeError error) {
  switch (error) {
    case EncodeError::EmptyLabel:
      return "empty DNS label";
    case EncodeError::LabelTooLong:
      return "DNS label longer than 63 bytes";
    case EncodeError::NameTooLong:
      return "DNS name longer than 255 bytes";
    case EncodeError::TxtStringTooLong:
      return "TXT string longer than 255 bytes";
    case EncodeError::NsecTypesUnordered:
      return "NSEC types out of order";
    case EncodeError::RdataTooLong:
      return "record data longer than 65535 bytes";
    case EncodeError::TooManyEntries:
      return "more than 65535 entries in a DNS section";
  }
  return "unknown DNS encoding error";
}

std::string_view message(ParseError error) {
  switch (error) {
    case ParseError::Truncated:
      return "DNS message truncated";
    case ParseError::BadLabel:
      return "DNS label with a reserved length form";
    case ParseError::BadPointer:
      return "DNS compression pointer that does not point backward";
    case ParseError::NameTooLong:
      return "DNS name longer than 255 bytes";
    case ParseError::BadRdata:
      return "record data does not match its type or length";
    case ParseError::CountsExceedPacket:
      return "DNS section counts exceed the packet";
    case ParseError::NamesExceedBudget:
      return "DNS names expand too far beyond the packet";
  }
  return "unknown DNS parse error";
}

// Checks the section sizes first, because the header stores each as 16 bits and a larger one would
// be cut short by the casts.
std::expected<support::Bytes, EncodeError> encode(const Message& m) {
  constexpr std::size_t kMaxCount = std::numeric_limits<std::uint16_t>::max();
  if (m.questions.size() > kMaxCount || m.answers.size() > kMaxCount ||
      m.authorities.size() > kMaxCount || m.additionals.size() > kMaxCount) {
    return std::unexpected(EncodeError::TooManyEntries);
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) {
      return std::unexpected(ok.error());
    }
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>((q.class_ & ~kTopBit) | (q.unicast_response ? kTopBit : 0)));
  }
  // The order must match the counts in the header, as nothing else on the wire separates the
  // sections.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = encode_record(w, r); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  return w.take();
}

// Reads the fixed header, then the sections in the order of their counts. Bytes after the last
// counted record are left unread.
std::expected<Message, ParseError> parse(support::ByteView packet) {
  Reader r(packet);
  Message m;
  DNS_TRY(id, r.u16());
  DNS_TRY(flags, r.u16());
  DNS_TRY(qd, r.u16());
  DNS_TRY(an, r.u16());
  DNS_TRY(ns, r.u16());
  DNS_TRY(ar, r.u16());
  m.id = *id;
  m.flags = *flags;
  // Checked before anything is reserved, so the counts cannot make us allocate.
  const std::size_t least =
      std::size_t{*qd} * kMinQuestion + (std::size_t{*an} + *ns + *ar) * kMinRecord;
  if (least > r.remaining()) {
    return std::unexpected(ParseError::CountsExceedPacket);
  }
  m.questions.reserve(*qd);
  for (std::size_t i = 0; i < *qd; ++i) {
    DNS_TRY(name, r.name());
    DNS_TRY(type, r.u16());
    DNS_TRY(class_, r.u16());
    m.questions.push_back(Question{std::move(*name), *type,
                                   static_cast<std::uint16_t>(*class_ & ~kTopBit),
                                   (*class_ & kTopBit) != 0});
  }
  if (auto ok = parse_records(r, *an, m.answers); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = parse_records(r, *ns, m.authorities); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = parse_records(r, *ar, m.additionals); !ok) {
    return std::unexpected(ok.error());
  }
  return m;
}

}  // namespace sarvin_wire::dns

#undef DNS_TRY
