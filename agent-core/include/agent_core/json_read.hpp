// The agent's JSON readers report problems in one wording, shared by every reader of the
// agent's values and files (conversation, actions, events, workspaces, task records, policy
// files): "missing field `kind`", "unknown variant `Done`, expected one of `started`, ...",
// "invalid type: string \"x\", expected u64". Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"

namespace agent_core::json_read {

// "missing field `{}`"
[[nodiscard]] std::string missing_field(std::string_view name);
// "duplicate field `{}`"
[[nodiscard]] std::string duplicate_field(std::string_view name);
// "unknown variant `{}`, expected ..." where the choices read "`a`", "`a` or `b`", or
// "one of `a`, `b`, `c`"; with no choices, "there are no variants".
[[nodiscard]] std::string unknown_variant(std::string_view found,
                                          std::span<const std::string_view> choices);
[[nodiscard]] std::string unknown_variant(std::string_view found,
                                          std::initializer_list<std::string_view> choices);
// "unknown field `{}`, expected ..." with the choices worded as for a variant; with no
// choices, "there are no fields".
[[nodiscard]] std::string unknown_field(std::string_view found,
                                        std::span<const std::string_view> choices);
// "invalid type: {}, expected {}" naming the value found: null, boolean `true`, integer `-1`,
// floating point `1.5`, string "text", map, sequence.
[[nodiscard]] std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: integer `{}`, expected {}"
[[nodiscard]] std::string invalid_integer(std::int64_t found, std::string_view expected);
[[nodiscard]] std::string invalid_integer(std::uint64_t found, std::string_view expected);
// "invalid length {}, expected {}"
[[nodiscard]] std::string invalid_length(std::size_t found, std::string_view expected);

// How a found value is named in an invalid-type message: "string \"x\"", "map", ...
[[nodiscard]] std::string unexpected_name(const nlohmann::json& found);

// The shortest decimal that reads back to `value`, with at least one digit after the point,
// for magnitudes from 1e-4 up to (not including) 1e16 and for zero; exponent form outside that
// range ("1e-5", "1.5e16"); "NaN", "inf" and "-inf" for the others.
[[nodiscard]] std::string float_text(double value);

// Strict parse of a whole text into a value, with the parser's errors in the readers' wording
// (a key given twice is "duplicate field `{}`") and the place appended as
// " at line {} column {}".
[[nodiscard]] std::expected<nlohmann::json, std::string> parse(std::string_view text);

// A reader's error for a place in a text: "{message} at line {} column {}".
[[nodiscard]] std::string at_place(std::string_view message, std::size_t line,
                                   std::size_t column);
// The same for a syntax or duplicate-key error of the strict parser.
[[nodiscard]] std::string from_parse_error(const support::JsonError& error);

// A reader's problem and the value it was found at (nullptr: the whole text).
struct Problem {
  std::string message;
  const nlohmann::json* at = nullptr;
};

// "{message} at line {} column {}" with the place where `problem.at` ends in `document`.
[[nodiscard]] std::string placed(const support::LocatedJson& document, const Problem& problem);
// The same when there is a document; the message alone when there is none.
[[nodiscard]] std::string placed(const support::LocatedJson* document, Problem problem);

// Reads a whole text with `read(value, document)`, a reader that places its problems when it
// is given a document. The text is parsed plainly first; only when the reader finds a problem
// is it parsed again with its places, to say where. Readers of many files thus pay for places
// only on a bad one. A reader that takes a `json&` may move values out of the plain parse: it
// is not looked at again.
template <typename Read>
[[nodiscard]] auto read_text(std::string_view text, Read read)
    -> decltype(read(std::declval<const nlohmann::json&>(), nullptr)) {
  auto value = support::parse_strict(text);
  if (!value) {
    return std::unexpected(from_parse_error(value.error()));
  }
  auto result = read(*value, nullptr);
  if (result) {
    return result;
  }
  const auto document = support::parse_strict_located(text);
  if (!document) {
    return std::unexpected(from_parse_error(document.error()));
  }
  return read(document->value, &*document);
}

// Member access in the readers' wording. `object` must be an object.
// The member, or nullptr when absent.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& object, std::string_view name);
// A required string member.
[[nodiscard]] std::expected<std::string, std::string> string_field(const nlohmann::json& object,
                                                                   std::string_view name);
// An optional string member: absent and null both read as none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string_field(
    const nlohmann::json& object, std::string_view name);
// The same required and optional string members, and a required u64 member, with the value
// each problem was found at (the object itself for a missing member).
[[nodiscard]] std::expected<std::string, Problem> required_string(const nlohmann::json& object,
                                                                  std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, Problem> optional_string(
    const nlohmann::json& object, std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, Problem> required_u64(const nlohmann::json& object,
                                                                 std::string_view name);
// A JSON integer that fits in 64 unsigned bits; anything else fails ("expected u64").
[[nodiscard]] std::expected<std::uint64_t, std::string> u64_value(const nlohmann::json& value);
// A JSON integer within the signed 32-bit range ("expected i32").
[[nodiscard]] std::expected<std::int32_t, std::string> i32_value(const nlohmann::json& value);

}  // namespace agent_core::json_read
