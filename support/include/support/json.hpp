// Strict JSON reading and never-throwing JSON writing over nlohmann::json.
// parse_strict accepts exactly one RFC 8259 value: no duplicate keys, no comments, no byte
// order mark, no trailing text, UTF-8 only; it never throws. Writers replace invalid UTF-8 in
// strings by U+FFFD instead of throwing. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace support {

// Objects and arrays nested deeper than this are rejected, so that reading, copying and
// writing a value from outside never runs out of stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct JsonError {
  // What is wrong, without a place: "duplicate key \"peerId\"".
  std::string message;
  // Where, for errors found while reading a text: 1-based line and 1-based column counted in
  // bytes from the start of the line. Lines end at "\n". Zero for errors about a value.
  std::size_t line = 0;
  std::size_t column = 0;
  // The key, for a key given twice in one object.
  std::optional<std::string> duplicate_key{};

  // The display text: "line 3, column 7: duplicate key \"peerId\"", or the message alone when
  // there is no place.
  [[nodiscard]] std::string text() const;
};

// Reads one JSON value, optionally surrounded by white space. A syntax error points at the
// byte where it was found (one past the end for a text that stops early); a duplicate key at
// the opening quote of its second occurrence.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text);
// As parse_strict, except that a repeated key keeps its last value instead of failing: for text
// from writers that repeat keys (a model's reply) where keeping the text beats refusing it.
// Nesting is bounded the same way.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_lenient(std::string_view text);

// Where the values of a parsed text end: for each value the offset one past its last byte.
struct ValueEnds {
  std::unordered_map<const nlohmann::json*, std::size_t> by_node;
  std::size_t root = 0;
};

// A 1-based line and a 1-based column counted in bytes.
struct TextPlace {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const TextPlace&, const TextPlace&) = default;
};

// A parsed value that still knows where in its text each of its values ended, so that readers
// can place the problems they find after parsing (a missing member: at the closing brace; a
// value of the wrong kind: at its last byte). Move-only: the places belong to this value.
class LocatedJson {
 public:
  LocatedJson() = default;
  LocatedJson(LocatedJson&&) = default;
  LocatedJson& operator=(LocatedJson&&) = default;
  LocatedJson(const LocatedJson&) = delete;
  LocatedJson& operator=(const LocatedJson&) = delete;

  nlohmann::json value;

  // One past the last byte of `node`, a value inside `value` (0 for any other).
  [[nodiscard]] std::size_t end_of(const nlohmann::json& node) const;
  // The line and column of the last byte of `node`.
  [[nodiscard]] TextPlace place_of_end(const nlohmann::json& node) const;

 private:
  friend std::expected<LocatedJson, JsonError> parse_strict_located(std::string_view text);
  ValueEnds ends_;
  std::vector<std::size_t> line_starts_;
};

// parse_strict that also keeps the places of the values. Slower: for files, not for traffic.
[[nodiscard]] std::expected<LocatedJson, JsonError> parse_strict_located(std::string_view text);

// Pretty form with two-space indentation and "\n" line ends, no final line end.
[[nodiscard]] std::string to_pretty(const nlohmann::json& value);
// Compact form with no white space.
[[nodiscard]] std::string to_compact(const nlohmann::json& value);
// The same for values whose keys keep their insertion order: files whose layout is fixed
// key by key are built with these.
[[nodiscard]] std::string to_pretty(const nlohmann::ordered_json& value);
[[nodiscard]] std::string to_compact(const nlohmann::ordered_json& value);

// Checks on a value's own type; the message is "expected array, found object".
[[nodiscard]] std::expected<void, JsonError> expect_object(const nlohmann::json& value);
[[nodiscard]] std::expected<void, JsonError> expect_array(const nlohmann::json& value);

// Typed member access. `object` must be an object (otherwise "expected object, found ...").
// The required forms fail with "missing key \"name\"" or, for a member of another type,
// "wrong type for key \"name\": expected string, found number". Integer readers take only
// JSON integers that fit (never 1.0); get_f64 takes any number.
[[nodiscard]] std::expected<std::string, JsonError> get_string(const nlohmann::json& object,
                                                               std::string_view key);
[[nodiscard]] std::expected<bool, JsonError> get_bool(const nlohmann::json& object,
                                                      std::string_view key);
[[nodiscard]] std::expected<std::uint64_t, JsonError> get_u64(const nlohmann::json& object,
                                                              std::string_view key);
[[nodiscard]] std::expected<std::int64_t, JsonError> get_i64(const nlohmann::json& object,
                                                             std::string_view key);
[[nodiscard]] std::expected<double, JsonError> get_f64(const nlohmann::json& object,
                                                       std::string_view key);
// The member itself, never null on success.
[[nodiscard]] std::expected<const nlohmann::json*, JsonError> get_object(
    const nlohmann::json& object, std::string_view key);
[[nodiscard]] std::expected<const nlohmann::json*, JsonError> get_array(
    const nlohmann::json& object, std::string_view key);

// How the optional forms treat a member whose value is null.
enum class JsonNull {
  Absent,     // like a missing key
  WrongType,  // an error, as for any other wrong type
};

// The optional forms give nothing for a missing key (and for null, by `null`); a member of
// another type is still an error.
[[nodiscard]] std::expected<std::optional<std::string>, JsonError> get_optional_string(
    const nlohmann::json& object, std::string_view key, JsonNull null = JsonNull::Absent);
[[nodiscard]] std::expected<std::optional<bool>, JsonError> get_optional_bool(
    const nlohmann::json& object, std::string_view key, JsonNull null = JsonNull::Absent);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, JsonError> get_optional_u64(
    const nlohmann::json& object, std::string_view key, JsonNull null = JsonNull::Absent);
[[nodiscard]] std::expected<std::optional<std::int64_t>, JsonError> get_optional_i64(
    const nlohmann::json& object, std::string_view key, JsonNull null = JsonNull::Absent);
[[nodiscard]] std::expected<std::optional<double>, JsonError> get_optional_f64(
    const nlohmann::json& object, std::string_view key, JsonNull null = JsonNull::Absent);

}  // namespace support
