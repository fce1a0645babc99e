/*
 * Pins down the strict JSON layer from the outside: which texts parse, what line, column and
 * wording a refusal carries, how values are written back, and how typed getters report members
 * that are absent, null or of another type. Most refusals sit in tables that pair an input with
 * its expected error, so a change of wording in the library fails here. The getter tests share one
 * parsed object through a fixture. The last test parses with locations and checks where the text
 * of each node ends, before and after the document is moved.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace {

using namespace support;
using nlohmann::json;

constexpr std::string_view kPeers = R"([
  {
    "peerId": "ab12",
    "publicKey": "AAAA",
    "displayName": "Phone",
    "pairedAt": "2026-12-14T08:45:09Z",
    "isRevoked": false,
    "rendezvousToken": null,
    "role": "owner"
  }
])";

TEST(JsonParse, ReadsAPrettyFileIntoTypedValues) {
  const auto parsed = parse_strict(kPeers);
  // An ASSERT, since the lines below dereference `parsed`; with an EXPECT a failed parse would go
  // on to read a value that is not there.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_TRUE(parsed->is_array());
  const json& peer = parsed->at(0);
  EXPECT_EQ(get_string(peer, "peerId"), "ab12");
  EXPECT_EQ(get_bool(peer, "isRevoked"), false);
  // Two layers: the outer value() says the read succeeded, and the empty optional inside says that
  // null counts as no value.
  EXPECT_EQ(get_optional_string(peer, "rendezvousToken").value(), std::optional<std::string>());

  const auto numbers = parse_strict(R"([0, 18446744073709551615, -9223372036854775808, 1.5,
                                        1e2, 18446744073709551616, "\u00fc\ud83d\ude00"])");
  ASSERT_TRUE(numbers.has_value()) << numbers.error().text();
  EXPECT_TRUE(numbers->at(0).is_number_unsigned());
  EXPECT_EQ(numbers->at(1).get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(numbers->at(2).get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(numbers->at(3).is_number_float());
  EXPECT_TRUE(numbers->at(4).is_number_float());
  EXPECT_TRUE(numbers->at(5).is_number_float());  // past 64 bits
  // U+00FC becomes the two bytes C3 BC, and the surrogate pair d83d de00 joins into one code point
  // of four bytes, F0 9F 98 80.
  EXPECT_EQ(numbers->at(6).get<std::string>(), "\xC3\xBC\xF0\x9F\x98\x80");
}

// The place reported is the opening quote of the second key, with lines and columns counted from
// 1.
TEST(JsonParse, DuplicateKeysAreErrorsAtTheSecondKey) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // In the third case the inner "k" belongs to an object of its own, so it does not clash; the
  // keys of the outer object must still be remembered once the inner one closes, and column 21 is
  // its second "k". The message escapes the key again: a"b, read from the text, is printed as
  // "a\"b".
  const Case cases[] = {
      {"{\n  \"a\": 1,\n  \"a\": 2\n}", "line 3, column 3: duplicate key \"a\""},
      {R"([{"peerId":"x"},{"peerId":"y","peerId":"z"}])",
       "line 1, column 31: duplicate key \"peerId\""},
      {R"({"o":{"k":[{"k":1}],"k":2}})", "line 1, column 21: duplicate key \"k\""},
      {R"({"a\"b":1,"a\"b":2})", "line 1, column 11: duplicate key \"a\\\"b\""},
      {R"({"a\\":1,"a\\":2})", "line 1, column 10: duplicate key \"a\\\\\""},
      // The same key spelt with an escape is still the same key.
      {R"({"ab":1,"a\u0062":2})", "line 1, column 9: duplicate key \"ab\""},
      {"{\"\":1,\n\"\":2}", "line 2, column 1: duplicate key \"\""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
  }
  // One key in each of several objects is fine.
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2,"b":{"a":3}}])").has_value());
}

// Only the place is compared for each case; the full wording is pinned for two inputs at the end.
TEST(JsonParse, SyntaxErrorsCarryTheirPlace) {
  struct Case {
    std::string_view text;
    std::size_t line;
    std::size_t column;
  };
  // Input that runs out is reported one past its last character: three spaces give column 4, and
  // the seven characters of {"a": 1 give column 8. In [01] the 0 is already a whole number, so the
  // 1 in column 3 is at fault. An overflowing number is reported at its last digit, column 6 in
  // [1e999], and a lone surrogate at the closing quote, where its other half should have begun.
  const Case cases[] = {
      {"", 1, 1},
      {"   ", 1, 4},
      {"{} x", 1, 4},
      {"[1] [2]", 1, 5},
      {"{\"a\": 1", 1, 8},
      {"{\"a\": 1,}", 1, 9},
      {"[1,]", 1, 4},
      {"{\"a\":1 /* note */}", 1, 8},
      {"// note\n{}", 1, 1},
      {"\xEF\xBB\xBF{}", 1, 1},
      {"\"\xC3\x28\"", 1, 3},      // ill-formed UTF-8 in a string
      {"[\"ok\",\n \xFF]", 2, 2},  // a byte that starts no token
      {"\"\\ud800\"", 1, 8},       // lone surrogate
      {"\"a\nb\"", 1, 3},          // raw line end inside a string
      {"[1e999]", 1, 6},
      {"[NaN]", 1, 2},
      {"[01]", 1, 3},
      {"{'a':1}", 1, 2},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    const JsonError& error = parsed.error();
    EXPECT_EQ(error.line, c.line) << c.text << " -> " << error.text();
    EXPECT_EQ(error.column, c.column) << c.text << " -> " << error.text();
    EXPECT_FALSE(error.message.empty());
    // Messages from nlohmann::json open with a bracketed json.exception id and quote the input
    // after "last read"; neither may show through in the error given to callers.
    EXPECT_EQ(error.message.find("json.exception"), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("last read"), std::string::npos) << error.message;
  }
  // The column points at the x, the fourth character, after a complete value and a space.
  EXPECT_EQ(parse_strict("{} x").error().text(),
            "line 1, column 4: syntax error while parsing value - invalid literal; expected end "
            "of input");
  EXPECT_EQ(parse_strict("\xEF\xBB\xBF{}").error().text(),
            "line 1, column 1: byte order mark before the value");
}

TEST(JsonParse, NestingIsLimited) {
  // nested(2) gives [[]], so the depth equals the number of opening brackets.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)).has_value());
  // One level over the limit: the bracket that goes too far is the 513th character, hence column
  // 513. The expected text spells out 512 and 513, so it has to change together with
  // kMaxJsonDepth.
  const auto too_deep = parse_strict(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(), "line 1, column 513: nesting deeper than 512 levels");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')).has_value());
}

TEST(JsonWrite, PrettyAndCompactForms) {
  // A braced list becomes an object when each element is a pair that starts with a string, and an
  // array otherwise, so {1, 2} is an array. The empty array is spelt json::array() because empty
  // braces would give null.
  const json value = {{"b", {1, 2}}, {"a", {{"x", true}}}, {"e", json::array()}};
  // Keys come out sorted, as json keeps them in a sorted map: b, a, e is written as a, b, e. An
  // empty array stays on one line, and no line end follows the last brace.
  EXPECT_EQ(to_pretty(value),
            "{\n  \"a\": {\n    \"x\": true\n  },\n  \"b\": [\n    1,\n    2\n  ],\n"
            "  \"e\": []\n}");
  EXPECT_EQ(to_compact(value), R"({"a":{"x":true},"b":[1,2],"e":[]})");
  // Comparing the result with a plain value is true only if the parse succeeded and gave an equal
  // value, so this covers both.
  EXPECT_EQ(parse_strict(to_pretty(value)), value);
  EXPECT_EQ(parse_strict(to_compact(value)), value);
  EXPECT_EQ(to_compact(json("gr\xC3\xBC\xC3\x9F")), "\"gr\xC3\xBC\xC3\x9F\"");
}

// ordered_json keeps the order of insertion, so both writers must take it as it is; a conversion
// to plain json on the way would put "a" before "z".
TEST(JsonWrite, OrderedValuesKeepTheirKeyOrder) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  // 0xFF can appear nowhere in valid UTF-8; it is written as EF BF BD, the replacement character
  // U+FFFD.
  value["a"] = {{"y", "\xFF"}, {"b", false}};
  EXPECT_EQ(to_pretty(value),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": \"\xEF\xBF\xBD\",\n    \"b\": false\n  }\n}");
  EXPECT_EQ(to_compact(value), "{\"z\":1,\"a\":{\"y\":\"\xEF\xBF\xBD\",\"b\":false}}");
}

// By default nlohmann's dump() throws on ill-formed UTF-8, so the writers have to choose
// replacement themselves, for keys as well as values.
TEST(JsonWrite, InvalidUtf8IsReplacedNotThrown) {
  const json value = {{"bad\xFFkey", "v\xC3\x28w"}};
  std::string compact;
  ASSERT_NO_THROW(compact = to_compact(value));
  // C3 announces a two-byte sequence, but 28 is a plain "(" and cannot continue it. Only the C3 is
  // replaced; the "(" is kept.
  EXPECT_EQ(compact, "{\"bad\xEF\xBF\xBDkey\":\"v\xEF\xBF\xBD(w\"}");
  std::string pretty;
  ASSERT_NO_THROW(pretty = to_pretty(value));
  // The strict parser refuses ill-formed UTF-8, so success shows that no bad byte was left in the
  // output.
  EXPECT_TRUE(parse_strict(pretty).has_value());
}

// Each test gets a fresh fixture, so the object is parsed again for each one; value() throws if
// that parse fails, and the test then fails before its body runs.
class JsonAccess : public ::testing::Test {
 protected:
  // "whole" is a float because it is written with a decimal point, and "big" is beyond the signed
  // 64-bit range; the range and type cases rest on these two.
  const json object_ = parse_strict(R"({
    "s": "text", "b": true, "u": 5, "n": -3, "f": 1.5, "whole": 2.0,
    "big": 18446744073709551615, "z": null, "o": {"k": 1}, "a": [1]
  })")
                           .value();
};

TEST_F(JsonAccess, RequiredMembers) {
  EXPECT_EQ(get_string(object_, "s"), "text");
  EXPECT_EQ(get_bool(object_, "b"), true);
  EXPECT_EQ(get_u64(object_, "u"), 5u);
  EXPECT_EQ(get_u64(object_, "big"), 18446744073709551615u);
  EXPECT_EQ(get_i64(object_, "n"), -3);
  // An integer serves any getter whose range holds it: 5 reads as signed, unsigned or floating.
  // The reverse does not hold, as the integer getters refuse 2.0.
  EXPECT_EQ(get_i64(object_, "u"), 5);
  EXPECT_EQ(get_f64(object_, "f"), 1.5);
  EXPECT_EQ(get_f64(object_, "u"), 5.0);
  EXPECT_EQ(get_f64(object_, "n"), -3.0);
  EXPECT_EQ(get_object(object_, "o").value()->at("k"), 1);
  EXPECT_EQ(get_array(object_, "a").value()->size(), 1u);
}

TEST_F(JsonAccess, ErrorsNameTheKeyAndTheTypes) {
  // Keeps only the error side of a result, so that getters with different value types fit into one
  // table.
  struct Case {
    std::expected<void, JsonError> result;
    std::string_view error;
  };
  const auto drop = [](const auto& r) -> std::expected<void, JsonError> {
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  };
  // A number of the right kind that does not fit is a range error (-3 as unsigned), while a float
  // is a type error even when whole (2.0). If the container itself is not an object, the message
  // names no key. These errors carry no line or column, as they come from a parsed value and not
  // from text.
  const Case cases[] = {
      {drop(get_string(object_, "missing")), "missing key \"missing\""},
      {drop(get_string(object_, "b")), "wrong type for key \"b\": expected string, found boolean"},
      {drop(get_string(object_, "z")), "wrong type for key \"z\": expected string, found null"},
      {drop(get_bool(object_, "s")), "wrong type for key \"s\": expected boolean, found string"},
      {drop(get_bool(object_, "u")), "wrong type for key \"u\": expected boolean, found integer"},
      {drop(get_u64(object_, "n")), "value out of range for key \"n\": expected unsigned integer"},
      {drop(get_u64(object_, "whole")),
       "wrong type for key \"whole\": expected unsigned integer, found number"},
      {drop(get_i64(object_, "big")), "value out of range for key \"big\": expected integer"},
      {drop(get_i64(object_, "f")), "wrong type for key \"f\": expected integer, found number"},
      {drop(get_f64(object_, "s")), "wrong type for key \"s\": expected number, found string"},
      {drop(get_object(object_, "a")), "wrong type for key \"a\": expected object, found array"},
      {drop(get_array(object_, "o")), "wrong type for key \"o\": expected array, found object"},
      {drop(get_array(object_, "missing")), "missing key \"missing\""},
      {drop(get_string(json::array(), "s")), "expected object, found array"},
      {drop(get_optional_bool(json("x"), "s")), "expected object, found string"},
      {expect_object(json::array()), "expected object, found array"},
      {expect_array(json::object()), "expected array, found object"},
      {expect_array(json(7)), "expected array, found integer"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.error;
    EXPECT_EQ(c.result.error().text(), c.error);
  }
  EXPECT_TRUE(expect_object(object_).has_value());
  EXPECT_TRUE(expect_array(json::array()).has_value());
}

// An optional read has three outcomes: a value, an empty optional, or an error. A member that is
// present but unsuitable is still an error, not an absence.
TEST_F(JsonAccess, OptionalMembers) {
  EXPECT_EQ(get_optional_string(object_, "s").value(), std::optional<std::string>("text"));
  EXPECT_EQ(get_optional_string(object_, "missing").value(), std::optional<std::string>());
  EXPECT_EQ(get_optional_string(object_, "z").value(), std::optional<std::string>());
  // WrongType changes only how null is treated; a key that is missing still gives an empty
  // optional.
  EXPECT_EQ(get_optional_bool(object_, "missing", JsonNull::WrongType).value(),
            std::optional<bool>());
  EXPECT_EQ(get_optional_u64(object_, "u").value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(get_optional_i64(object_, "n").value(), std::optional<std::int64_t>(-3));
  EXPECT_EQ(get_optional_f64(object_, "f").value(), std::optional<double>(1.5));

  const auto null_refused = get_optional_bool(object_, "z", JsonNull::WrongType);
  ASSERT_FALSE(null_refused.has_value());
  EXPECT_EQ(null_refused.error().text(), "wrong type for key \"z\": expected boolean, found null");
  const auto wrong = get_optional_string(object_, "u");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "wrong type for key \"u\": expected string, found integer");
  EXPECT_FALSE(get_optional_u64(object_, "n").has_value());
}

}  // namespace

TEST(JsonLocated, KnowsWhereEachValueEnds) {
  const std::string text = "{\"a\": [1, 22, \"x\", {\"b\": null}, [true]],\n \"c\": -1.5e3 }";
  auto located = support::parse_strict_located(text);
  ASSERT_TRUE(located) << located.error().text();
  EXPECT_EQ(located->value, support::parse_strict(text).value());
  // References, not copies: the lookups below need the nodes of this very document.
  const auto& root = located->value;
  const auto& a = root["a"];
  struct Case {
    // Points into `located->value`, so the table is of use only until the document is moved
    // further down.
    const nlohmann::json* node;
    std::string_view ends_with;  // the text up to the node's end
    support::TextPlace place;
  };
  const Case cases[] = {
      {&root, "-1.5e3 }", {2, 14}},
      {&a, "[true]]", {1, 39}},
      {&a[0], "[1", {1, 8}},
      {&a[1], "1, 22", {1, 12}},
      {&a[2], "\"x\"", {1, 17}},
      {&a[3], "null}", {1, 30}},
      {&a[3]["b"], "null", {1, 29}},
      {&a[4], "[true]", {1, 38}},
      {&a[4][0], "[true", {1, 37}},
      {&root["c"], "-1.5e3", {2, 12}},
  };
  for (const auto& c : cases) {
    const std::size_t end = located->end_of(*c.node);
    EXPECT_TRUE(std::string_view(text).substr(0, end).ends_with(c.ends_with)) << c.ends_with;
    EXPECT_EQ(located->place_of_end(*c.node), c.place) << c.ends_with;
  }
  // A number at the very end of the text, and a value that is not part of the document.
  auto number = support::parse_strict_located(" 12");
  ASSERT_TRUE(number);
  // The number ends only because the input does: one space and two digits give offset 3, the
  // length of the text.
  EXPECT_EQ(number->end_of(number->value), 3u);
  const nlohmann::json other = 1;
  // 0 can stand for an unknown value because a real one takes at least one byte and so ends at 1
  // or later.
  EXPECT_EQ(number->end_of(other), 0u);
  // Places survive moving the document.
  support::LocatedJson moved = std::move(*located);
  // The nodes are reached through `moved`, since `located` has given its content away.
  EXPECT_EQ(moved.place_of_end(moved.value["c"]), (support::TextPlace{2, 12}));
  EXPECT_EQ(moved.place_of_end(moved.value), (support::TextPlace{2, 14}));

  auto duplicate = support::parse_strict_located(R"({"a":1,"a":2})");
  ASSERT_FALSE(duplicate);
  // The key is also kept bare, without the quotes and escapes of the message.
  EXPECT_EQ(duplicate.error().duplicate_key, "a");
}
