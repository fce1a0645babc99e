/*
 * Pins the wire form shared by the byte writer and reader: big-endian integers, raw runs, and
 * strings or byte fields behind a u16 length. Writer tests append values in order and compare the
 * buffer that take() hands back. Reader tests move a cursor over a fixed buffer and check values,
 * position and remaining bytes. Failures arrive as CodecError values: a refused write appends
 * nothing and a short read leaves the cursor in place, while invalid UTF-8 is reported after its
 * bytes were consumed.
 */
#include "sarvin_wire/binary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec_testing.hpp"

namespace sarvin_wire::binary {
namespace {

using testing_codec::bytes;
using testing_codec::truncated;

TEST(Writer, PrimitivesAreBigEndian) {
  Writer w;
  w.u8(0xAB);
  // Two's complement: -2 goes out as 0xFF 0xFE.
  w.i16(-2);
  w.u16(0x1234);
  w.u32(0xDEADBEEF);
  w.uuid(support::Uuid{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}});
  w.raw(bytes({0x55, 0x66}));
  // The prefix counts bytes, not characters: é takes two bytes in UTF-8, so the length written is
  // 3.
  ASSERT_TRUE(w.string("hé").has_value());
  ASSERT_TRUE(w.bytes(bytes({7})).has_value());
  EXPECT_EQ(w.take(), bytes({0xAB, 0xFF, 0xFE, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0,    1,  2,
                             3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13, 14,
                             15,   0x55, 0x66, 0x00, 0x03, 'h',  0xC3, 0xA9, 0x00, 0x01, 7}));
}

TEST(Writer, LengthPrefixHoldsAtMost65535Bytes) {
  for (const bool as_text : {true, false}) {
    SCOPED_TRACE(as_text ? "string" : "bytes");
    // One helper drives both field kinds, so the limit is checked alike for text and for bytes;
    // SCOPED_TRACE names the kind that failed.
    auto put = [as_text](Writer& w, std::size_t n) {
      const std::string field(n, 'x');
      return as_text ? w.string(field) : w.bytes(support::as_bytes(field));
    };
    Writer w;
    w.u8(9);
    ASSERT_TRUE(put(w, 65535).has_value());
    EXPECT_EQ(w.size(), 1u + 2u + 65535u);

    Writer refused;
    refused.u8(9);
    auto result = put(refused, 65536);
    ASSERT_FALSE(result.has_value());
    // 65536 is the first length a u16 cannot hold, and the error reports the length that was asked
    // for.
    EXPECT_EQ(result.error(), CodecError{CodecError::FieldTooLong{65536}});
    EXPECT_EQ(refused.take(), bytes({9})) << "a refused field must append nothing";
  }
}

TEST(Reader, ReadsPrimitivesInOrder) {
  const auto data = bytes({0xAB, 0xFF, 0xFE, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF});
  Reader r(data);
  EXPECT_EQ(r.u8().value(), 0xAB);
  EXPECT_EQ(r.i16().value(), -2);
  EXPECT_EQ(r.u16().value(), 0x1234);
  EXPECT_EQ(r.u32().value(), 0xDEADBEEFu);
  EXPECT_EQ(r.remaining(), 0u);
}

// One table row: the input, the read to try on it and the exact error expected.
struct ShortRead {
  std::string name;
  support::Bytes data;
  std::function<CodecResult<void>(Reader&)> read;
  CodecError error;
};

// Throws away the value and keeps the error, so reads with different result types fit the single
// signature in ShortRead.
template <class T>
CodecResult<void> drop(CodecResult<T> r) {
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

TEST(Reader, ShortReadsReportNeededAndAvailable) {
  // Needed and available describe the step that failed, not the whole field. For {0, 5, 1, 2, 3}
  // the prefix is read first, then the body needs 5 bytes and finds 3. The cursor must still end
  // at 0, so a body that falls short also gives back its prefix.
  const std::vector<ShortRead> cases = {
      {"u8 of nothing", {}, [](Reader& r) { return drop(r.u8()); }, truncated(1, 0)},
      {"i16 of one", bytes({1}), [](Reader& r) { return drop(r.i16()); }, truncated(2, 1)},
      {"u16 of one", bytes({1}), [](Reader& r) { return drop(r.u16()); }, truncated(2, 1)},
      {"u32 of three", bytes({1, 2, 3}), [](Reader& r) { return drop(r.u32()); }, truncated(4, 3)},
      {"uuid of fifteen", support::Bytes(15, 0), [](Reader& r) { return drop(r.uuid()); },
       truncated(16, 15)},
      {"raw 5 of three", bytes({1, 2, 3}), [](Reader& r) { return drop(r.raw(5)); },
       truncated(5, 3)},
      {"bytes without a prefix", bytes({0}), [](Reader& r) { return drop(r.bytes()); },
       truncated(2, 1)},
      {"bytes body short", bytes({0, 5, 1, 2, 3}), [](Reader& r) { return drop(r.bytes()); },
       truncated(5, 3)},
      {"string body short", bytes({0, 2, 'a'}), [](Reader& r) { return drop(r.string()); },
       truncated(2, 1)},
      {"bytes with a huge prefix", bytes({0xFF, 0xFF}), [](Reader& r) { return drop(r.bytes()); },
       truncated(65535, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.data);
    auto result = c.read(r);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(r.position(), 0u) << "a short read must not move the cursor";
  }
}

TEST(Reader, RawAndRestAreViewsIntoTheInput) {
  const auto data = bytes({1, 2, 3, 4, 5});
  Reader r(data);
  auto head = r.raw(2);
  ASSERT_TRUE(head.has_value());
  // Equal pointers show that no copy was made, so the input buffer has to outlive these views.
  EXPECT_EQ(head->data(), data.data());
  EXPECT_EQ(head->size(), 2u);
  auto rest = r.rest();
  EXPECT_EQ(rest.data(), data.data() + 2);
  EXPECT_EQ(rest.size(), 3u);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.rest().empty()) << "rest at the end is empty, not a failure";
}

TEST(Reader, BytesAndStringAreOwnedCopies) {
  auto data = bytes({0, 2, 'o', 'k', 0, 1, 9});
  Reader r(data);
  auto s = r.string();
  auto b = r.bytes();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(b.has_value());
  // Overwrites the input after reading; results that still pointed into it would now show zeros.
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(*s, "ok");
  EXPECT_EQ(*b, bytes({9}));
}

TEST(Reader, InvalidUtf8IsConsumedBeforeItIsRefused) {
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The cursor ends at 4, two
  // prefix bytes plus two of body, so the next read yields 0x7F.
  const auto data = bytes({0, 2, 0xC3, 0x28, 0x7F});
  Reader r(data);
  auto s = r.string();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), CodecError{CodecError::InvalidUtf8{}});
  EXPECT_EQ(r.position(), 4u);
  EXPECT_EQ(r.u8().value(), 0x7F);
}

TEST(CodecError, DisplayTexts) {
  // The texts are compared in full, so rewording a message means changing its row here.
  const std::vector<std::pair<CodecError, std::string>> cases = {
      {truncated(10, 4), "truncated: needed 10 bytes, 4 available"},
      {CodecError{CodecError::UnsupportedVersion{2}}, "unsupported wire version 2"},
      {CodecError{CodecError::UnsupportedFrame{4, 9}}, "unsupported frame: domain 4 opcode 9"},
      {CodecError{CodecError::PayloadTooLarge{65508, 65507}},
       "payload of 65508 bytes exceeds the 65507-byte cap"},
      {CodecError{CodecError::InvalidUtf8{}}, "string is not valid UTF-8"},
      {testing_codec::no_case("MouseButton", 3), "MouseButton has no case 3"},
      {CodecError{CodecError::FieldTooLong{65536}},
       "field of 65536 bytes exceeds its u16 length prefix"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), text);
  }
}

}  // namespace
}  // namespace sarvin_wire::binary
