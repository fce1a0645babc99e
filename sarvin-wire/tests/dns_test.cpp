/*
 * Exercises DNS message encoding and parsing against packets written out by hand, byte by byte.
 * Small helpers build byte strings and records, and one message and its wire form serve as a
 * shared fixture, so the encoder must produce exactly the bytes the parser must read back. Other
 * tests take one rule at a time and check which error comes back when it is broken. Compression
 * pointers in the packets are absolute offsets from the start of the message, so a byte added or
 * removed ahead of a name means recomputing the pointers to it.
 */
#include "sarvin_wire/dns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sarvin_wire::dns;
using support::Bytes;

// Takes ints so that computed values such as a question count can stand in the list beside
// literals. The cast keeps only the low eight bits, so 256 would become 0.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Adds the characters alone. The length byte that goes before a label or TXT string has to be
// pushed by the caller first.
void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Fixes the class to IN and goes through name_from_text for the owner. Cases that need an invalid
// owner, such as one with an empty label, build the Record directly instead.
Record rec(std::string_view name, bool flush, std::uint32_t ttl, Rdata data) {
  return Record{name_from_text(name), kClassIn, flush, ttl, std::move(data)};
}

// A PTR, SRV and A chain, as a responder sends it. "Box" and "box" differ in case and must not
// be compressed against each other; ".local." is shared by all three.
Message sample_response() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers.push_back(
      rec("_keltopc._tcp.local", false, 4500, Ptr{name_from_text("Box._keltopc._tcp.local")}));
  m.answers.push_back(
      rec("Box._keltopc._tcp.local", true, 120, Srv{0, 0, 8080, name_from_text("box.local")}));
  m.answers.push_back(rec("box.local", true, 120, A{{10, 0, 0, 2}}));
  return m;
}

Bytes sample_wire() {
  // ID 0, flags 0x8400 for an authoritative response, then the four counts, of which only answers
  // is set, to 3. These 12 bytes are why the first name starts at offset 12.
  Bytes w = bytes({0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00});
  // @12 _keltopc @21 _tcp @26 local
  w.push_back(8);
  append(w, "_keltopc");
  w.push_back(4);
  append(w, "_tcp");
  w.push_back(5);
  append(w, "local");
  w.push_back(0);
  // Type 12 (PTR), class IN, TTL 0x1194 = 4500, then 6 bytes of data: a length byte, "Box" and a
  // two-byte pointer. The data length counts the compressed form, not the expanded name.
  for (int b : {0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x06}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  // @43 Box -> @12
  w.push_back(3);
  append(w, "Box");
  for (int b : {0xc0, 0x0c}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  // SRV owner -> @43, cache-flush class, TTL 120, 12 bytes of data, target box @67 -> @26
  for (int b : {0xc0, 0x2b, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0c, 0x00, 0x00,
                0x00, 0x00, 0x1f, 0x90}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  // The target gets its own label rather than a pointer to "Box" at 43, since the spelling would
  // be lost. The record's 12 bytes are priority, weight and port (6) plus this label (4) and its
  // pointer (2).
  w.push_back(3);
  append(w, "box");
  for (int b : {0xc0, 0x1a}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  // A owner -> @67
  for (int b :
       {0xc0, 0x43, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 10, 0, 0, 2}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  return w;
}

TEST(DnsEncode, CompressesRepeatedSuffixesByExactBytes) {
  auto wire = encode(sample_response());
  ASSERT_TRUE(wire.has_value()) << message(wire.error());
  EXPECT_EQ(*wire, sample_wire());
}

TEST(DnsEncode, QuestionWithUnicastBitAndTxtStrings) {
  Message m;
  m.id = 0x1234;
  m.questions.push_back(Question{name_from_text("a.local."), kTypeTxt, kClassIn, true});
  m.answers.push_back(rec("a.local", true, 1, Txt{{"os=linux", ""}}));
  auto wire = encode(m);
  ASSERT_TRUE(wire.has_value());
  Bytes expected = bytes({0x12, 0x34, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 5});
  append(expected, "local");
  // After the root byte come type 16 and class 0x8001, where the top bit asks for a unicast reply.
  // The answer's owner points to offset 12, and its own 0x80 means cache flush. The data length 10
  // is 1 + 8 for "os=linux" and 1 for the empty string, which still costs a length byte.
  for (int b : {0, 0, 16, 0x80, 1, 0xc0, 12, 0, 16, 0x80, 1, 0, 0, 0, 1, 0, 10, 8}) {
    expected.push_back(static_cast<std::uint8_t>(b));
  }
  append(expected, "os=linux");
  expected.push_back(0);
  EXPECT_EQ(*wire, expected);
}

TEST(DnsEncode, NsecBitmapsPerWindow) {
  Message m;
  m.answers.push_back(rec("h.local", true, 120, Nsec{name_from_text("h.local"), {1, 47, 257}}));
  auto wire = encode(m);
  ASSERT_TRUE(wire.has_value());
  // Owner @12 (h, local), then the next name is a pointer back to it.
  const Bytes rdata(wire->end() - 13, wire->end());
  // Bits count from the high end of each byte. Type 1 sets 0x40 in byte 0, and type 47 = 5 * 8 + 7
  // sets 0x01 in byte 5, so window 0 needs 6 bytes. Type 257 = 256 + 1 opens window 1 with a
  // single byte. Trailing zero bytes are not sent.
  EXPECT_EQ(rdata, bytes({0xc0, 12, 0, 6, 0x40, 0, 0, 0, 0, 0x01, 1, 1, 0x40}));
}

TEST(DnsEncode, RejectsWhatTheWireCannotCarry) {
  struct Case {
    const char* what;
    Record record;
    EncodeError error;
  };
  // Each label is legal at 60 bytes, but the whole takes 5 * 61 + 1 = 306 bytes on the wire, so
  // only the total length can be at fault.
  Name long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.labels.push_back(std::string(60, 'x'));
  }
  const std::vector<Case> cases = {
      {"empty label", Record{Name{{"a", "", "local"}}, kClassIn, false, 0, A{}},
       EncodeError::EmptyLabel},
      {"64-byte label", Record{Name{{std::string(64, 'a')}}, kClassIn, false, 0, A{}},
       EncodeError::LabelTooLong},
      {"name over 255", Record{long_name, kClassIn, false, 0, A{}}, EncodeError::NameTooLong},
      {"name over 255 inside PTR", rec("a.local", false, 0, Ptr{long_name}),
       EncodeError::NameTooLong},
      {"TXT string of 256", rec("a.local", false, 0, Txt{{std::string(256, 'x')}}),
       EncodeError::TxtStringTooLong},
      {"NSEC types out of order",
       rec("a.local", false, 0, Nsec{name_from_text("a.local"), {16, 1}}),
       EncodeError::NsecTypesUnordered},
      {"NSEC types repeated", rec("a.local", false, 0, Nsec{name_from_text("a.local"), {1, 1}}),
       EncodeError::NsecTypesUnordered},
      {"unknown data over 65535", rec("a.local", false, 0, Unknown{99, Bytes(65536)}),
       EncodeError::RdataTooLong},
  };
  for (const auto& c : cases) {
    Message m;
    m.answers.push_back(c.record);
    auto wire = encode(m);
    // A fatal check, since error() may only be read when there is no value. A failure here also
    // ends the loop, leaving later cases unrun.
    ASSERT_FALSE(wire.has_value()) << c.what;
    EXPECT_EQ(wire.error(), c.error) << c.what;
  }
  // Four 62-byte labels (63 bytes each on the wire), "a" (2) and the root (1): 255 bytes.
  Name exactly_255{{std::string(62, 'x'), std::string(62, 'x'), std::string(62, 'x'),
                    std::string(62, 'x'), "a"}};
  Message ok;
  ok.answers.push_back(Record{exactly_255, kClassIn, false, 0, A{}});
  // The limit itself is allowed, and both directions have to agree on it.
  auto wire = encode(ok);
  ASSERT_TRUE(wire.has_value());
  EXPECT_TRUE(parse(*wire).has_value());
}

TEST(DnsParse, ReadsBackWhatWasEncoded) {
  auto parsed = parse(sample_wire());
  ASSERT_TRUE(parsed.has_value()) << message(parsed.error());
  EXPECT_EQ(*parsed, sample_response());

  Message m;
  m.id = 7;
  m.questions.push_back(Question{name_from_text("h.local"), kTypeAaaa, kClassIn, true});
  // Type 300 = 256 + 44 falls in the second window, so the parser must add the window's base back
  // to get the same list.
  m.answers.push_back(rec("h.local", true, 120, Nsec{name_from_text("h.local"), {1, 47, 300}}));
  // AAAA data comes back as Unknown with its type number and raw bytes kept, so the comparison
  // below relies on that form.
  m.authorities.push_back(rec("h.local", false, 3, Unknown{kTypeAaaa, Bytes(16, 0xfe)}));
  m.additionals.push_back(rec("x.h.local", false, 9, Txt{{"a=b", "", "c"}}));
  // A TXT record with no strings must return as an empty list, distinct from a list holding one
  // empty string.
  m.additionals.push_back(rec("x.h.local", false, 9, Txt{}));
  auto wire = encode(m);
  ASSERT_TRUE(wire.has_value());
  auto back = parse(*wire);
  ASSERT_TRUE(back.has_value()) << message(back.error());
  EXPECT_EQ(*back, m);
}

TEST(DnsParse, NamesCompareWithoutAsciiCase) {
  // A trailing dot makes no difference either, as only the first name has one.
  EXPECT_TRUE(same_name(name_from_text("Box._KELTOPC._tcp.local."),
                        name_from_text("box._keltopc._TCP.LOCAL")));
  EXPECT_FALSE(same_name(Name{{"\xc3\x9c"}}, Name{{"\xc3\xbc"}}));  // Ü and ü are distinct bytes
  EXPECT_FALSE(same_name(name_from_text("a.local"), name_from_text("a.local.x")));
  EXPECT_EQ(to_text(Name{{"Anna's MacBook Pro", "_keltopc", "_tcp", "local"}}),
            "Anna's MacBook Pro._keltopc._tcp.local.");
  EXPECT_EQ(to_text(Name{}), ".");
}

// A query header with one question whose name starts at offset 12.
Bytes query_with_name(std::initializer_list<int> name_bytes, int qdcount = 1) {
  Bytes w = bytes({0, 0, 0, 0, 0, qdcount, 0, 0, 0, 0, 0, 0});
  for (int b : name_bytes) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  for (int b : {0, 1, 0, 1}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  return w;
}

TEST(DnsParse, RejectsMalformedPackets) {
  struct Case {
    const char* what;
    Bytes packet;
    ParseError error;
  };
  // One A answer for "a." with the given class/ttl/length tail and data.
  auto answer = [](std::initializer_list<int> tail) {
    Bytes w = bytes({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0});
    for (int b : tail) {
      w.push_back(static_cast<std::uint8_t>(b));
    }
    return w;
  };
  Bytes long_name = bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'x');
  }
  long_name.push_back(0);
  // A pointer must aim before the start of the run of labels it ends, not just before itself: in
  // the loop case it sits at 14 and aims at 12, where its own name began. For record data, running
  // past the stated length while the packet still has bytes is BadRdata, and running out of packet
  // is Truncated. An NSEC window holds 1 to 32 bytes, as 32 * 8 covers its 256 types.
  const std::vector<Case> cases = {
      {"short header", bytes({0, 0, 0, 0, 0}), ParseError::Truncated},
      {"counts beyond the packet", bytes({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
       ParseError::CountsExceedPacket},
      {"pointer to itself", query_with_name({0xc0, 12}), ParseError::BadPointer},
      {"pointer forward", query_with_name({1, 'a', 0xc0, 16, 0}), ParseError::BadPointer},
      {"pointer loop through a label", query_with_name({1, 'a', 0xc0, 12}), ParseError::BadPointer},
      {"pointer back into its own earlier run",
       Bytes{0, 0,   0, 0,   0,    2,  0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1,  //
             1, 'b', 1, 'c', 0xc0, 19, 0, 1, 0, 1},
       ParseError::BadPointer},
      {"pointer cut short", query_with_name({1, 'a', 0xc0}), ParseError::Truncated},
      {"reserved label form 01", query_with_name({0x41, 'a', 0}), ParseError::BadLabel},
      {"reserved label form 10", query_with_name({0x81, 'a', 0}), ParseError::BadLabel},
      {"label past the end", Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 'b', 0, 1},
       ParseError::Truncated},
      {"name over 255 bytes", long_name, ParseError::NameTooLong},
      {"question without class",
       Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 1}, ParseError::Truncated},
      {"A with 5 bytes", answer({0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}),
       ParseError::BadRdata},
      {"data longer than the packet", answer({0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3, 4}),
       ParseError::Truncated},
      {"PTR name shorter than its data", answer({0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}),
       ParseError::BadRdata},
      {"PTR name longer than its data", answer({0, 12, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'b', 0}),
       ParseError::BadRdata},
      {"TXT string overruns its data", answer({0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a', 'b'}),
       ParseError::BadRdata},
      {"SRV without a target", answer({0, 33, 0, 1, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 80}),
       ParseError::Truncated},
      {"NSEC window of 33 bytes", answer({0, 47, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 33}),
       ParseError::BadRdata},
      {"NSEC windows out of order",
       answer({0, 47, 0, 1, 0, 0, 0, 1, 0, 7, 0, 1, 1, 0x40, 0, 1, 0x40}), ParseError::BadRdata},
      {"NSEC empty window", answer({0, 47, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}), ParseError::BadRdata},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.packet);
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error(), c.error) << c.what << ": " << message(parsed.error());
  }
}

// A long name followed by `repeats` questions that each point back at it.
Bytes amplifying_query(int repeats) {
  Bytes w = bytes({0, 0, 0, 0, 0, repeats + 1, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) {
    w.push_back(60);
    w.insert(w.end(), 60, 'x');
  }
  w.push_back(0);
  for (int b : {0, 1, 0, 1}) {
    w.push_back(static_cast<std::uint8_t>(b));
  }
  for (int i = 0; i < repeats; ++i) {
    for (int b : {0xc0, 12, 0, 1, 0, 1}) {
      w.push_back(static_cast<std::uint8_t>(b));
    }
  }
  return w;
}

TEST(DnsParse, PointersCannotMultiplyWhatIsAllocated) {
  auto few = parse(amplifying_query(4));
  ASSERT_TRUE(few.has_value()) << message(few.error());
  ASSERT_EQ(few->questions.size(), 5u);
  EXPECT_EQ(few->questions[4].name, few->questions[0].name);

  // 61 names of 245 bytes would expand to 14945 bytes from a packet of 621. Every pointer is valid
  // by itself, so it is the running total over the message that is refused.
  auto many = parse(amplifying_query(60));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error(), ParseError::NamesExceedBudget);
}

TEST(DnsParse, IgnoresTrailingBytesAndKeepsClassBits) {
  Bytes w = query_with_name({1, 'h', 0});
  // The class is the last two bytes, so this is its high byte, and it has to be set before the
  // extra byte is appended. The parser moves the bit into unicast_response and leaves class_ as
  // plain IN.
  w[w.size() - 2] = 0x80;  // QU bit on class IN
  w.push_back(0xAA);
  auto parsed = parse(w);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->questions.size(), 1u);
  EXPECT_TRUE(parsed->questions[0].unicast_response);
  EXPECT_EQ(parsed->questions[0].class_, kClassIn);
  EXPECT_FALSE(parsed->is_response());
}

}  // namespace
