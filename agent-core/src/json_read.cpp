/*
 * Turns JSON values into C++ values, or into error texts that say what was found and what was
 * expected. The field readers look a name up with `member`, test the type of what they get and
 * return either the value or an error. Those that return a Problem also keep a pointer to the JSON
 * value at fault, which `placed` turns into a line and column, so that value must still be alive
 * then. No state is kept between calls.
 */
#include "agent_core/json_read.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace agent_core::json_read {

using nlohmann::json;

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

namespace {

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`"; `none` without choices.
std::string expected_choices(std::span<const std::string_view> choices, std::string_view none) {
  switch (choices.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("expected `{}`", choices[0]);
    case 2:
      return fmt::format("expected `{}` or `{}`", choices[0], choices[1]);
    default: {
      std::string text = "expected one of ";
      for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) {
          text += ", ";
        }
        text += fmt::format("`{}`", choices[i]);
      }
      return text;
    }
  }
}

}  // namespace

std::string unknown_variant(std::string_view found, std::span<const std::string_view> choices) {
  return fmt::format("unknown variant `{}`, {}", found,
                     expected_choices(choices, "there are no variants"));
}

std::string unknown_field(std::string_view found, std::span<const std::string_view> choices) {
  return fmt::format("unknown field `{}`, {}", found,
                     expected_choices(choices, "there are no fields"));
}

// A braced list such as {"base64"} does not deduce a span, so this overload wraps it. The list
// lives until the caller's full expression ends, and the text is built before that.
std::string unknown_variant(std::string_view found,
                            std::initializer_list<std::string_view> choices) {
  return unknown_variant(found, std::span(choices.begin(), choices.size()));
}

// Writes the shortest digits that read back as the same double, plain from 1e-4 up to but not
// including 1e16, with an exponent outside that range: 0.5 gives "0.5", 0.00001 gives "1e-5".
std::string float_text(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // The longest plain text is a minus, "0.000" and 17 digits, 23 characters, and the longest with
  // an exponent has 24, so 64 bytes suffice and `ec` goes unread.
  std::array<char, 64> buffer{};
  const double magnitude = std::fabs(value);
  // Zero lies below 1e-4 and needs its own test to be written plain; negative zero comes out as
  // "-0.0".
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), end);
    // A whole number is written without a point: 100000 becomes "100000.0", so that it still reads
    // as a float.
    if (text.find('.') == std::string::npos) {
      text += ".0";
    }
    return text;
  }
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::scientific);
  // "1.5e+16" and "1e-05" become "1.5e16" and "1e-5".
  const std::string_view raw(buffer.data(), end);
  const auto e = raw.find('e');
  std::string text(raw.substr(0, e + 1));
  std::string_view exponent = raw.substr(e + 1);
  if (exponent.front() == '-') {
    text += '-';
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  // The last digit stays even when it is a zero. "05" becomes "5", while "100" is left as it is.
  while (exponent.size() > 1 && exponent.front() == '0') {
    exponent.remove_prefix(1);
  }
  text += exponent;
  return text;
}

std::string unexpected_name(const json& found) {
  switch (found.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", found.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", found.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", found.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(found.get<double>()));
    case json::value_t::string:
      // The compact JSON form brings its own quotes and escapes, so no backticks are put around
      // it.
      return fmt::format("string {}", support::to_compact(found));
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

std::string invalid_type(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_name(found), expected);
}

std::string invalid_integer(std::int64_t found, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", found, expected);
}

// A second overload for unsigned numbers, since those above the int64 maximum would not fit the
// signed one.
std::string invalid_integer(std::uint64_t found, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", found, expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

std::string at_place(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string from_parse_error(const support::JsonError& error) {
  std::string message =
      error.duplicate_key ? duplicate_field(*error.duplicate_key) : error.message;
  if (error.line == 0) {
    return message;
  }
  return at_place(message, error.line, error.column);
}

// A problem that points at no value is placed at the end of the whole document.
std::string placed(const support::LocatedJson& document, const Problem& problem) {
  const auto place = document.place_of_end(problem.at != nullptr ? *problem.at : document.value);
  return at_place(problem.message, place.line, place.column);
}

// Without a document there is no position to give, so the message alone is moved out of the copy
// taken here.
std::string placed(const support::LocatedJson* document, Problem problem) {
  if (document == nullptr) {
    return std::move(problem.message);
  }
  return placed(*document, problem);
}

std::expected<json, std::string> parse(std::string_view text) {
  auto value = support::parse_strict(text);
  if (!value) {
    return std::unexpected(from_parse_error(value.error()));
  }
  return std::move(*value);
}

// Null means that the name is absent; a member whose value is JSON null gives a pointer to that
// value. A value that is no object has no members to find, so it reads as one lacking the field.
// The pointer goes into `object` and must not outlive it.
const json* member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// JSON null is refused here as a wrong type: "invalid type: null, expected a string".
std::expected<std::string, std::string> string_field(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr) {
    return std::unexpected(missing_field(name));
  }
  if (!value->is_string()) {
    return std::unexpected(invalid_type(*value, "a string"));
  }
  return value->get_ref<const std::string&>();
}

// Absent and null both give an empty optional; an empty string counts as present.
std::expected<std::optional<std::string>, std::string> optional_string_field(
    const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return std::unexpected(invalid_type(*value, "a string"));
  }
  return std::optional(value->get_ref<const std::string&>());
}

std::expected<std::string, Problem> required_string(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr) {
    // An absent field has no place of its own, so the problem points at the object that lacks it.
    return std::unexpected(Problem{missing_field(name), &object});
  }
  if (!value->is_string()) {
    return std::unexpected(Problem{invalid_type(*value, "a string"), value});
  }
  return value->get_ref<const std::string&>();
}

std::expected<std::optional<std::string>, Problem> optional_string(const json& object,
                                                                   std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr || value->is_null()) {
    return std::optional<std::string>();
  }
  if (!value->is_string()) {
    return std::unexpected(Problem{invalid_type(*value, "a string"), value});
  }
  return std::optional(value->get_ref<const std::string&>());
}

std::expected<std::uint64_t, Problem> required_u64(const json& object, std::string_view name) {
  const json* value = member(object, name);
  if (value == nullptr) {
    return std::unexpected(Problem{missing_field(name), &object});
  }
  auto number = u64_value(*value);
  if (!number) {
    return std::unexpected(Problem{std::move(number.error()), value});
  }
  return *number;
}

// The unsigned test must come first, because is_number_integer is also true for unsigned numbers:
// read as int64, 18446744073709551615 would turn into -1 and be refused. A float is refused even
// when whole, so 3.0 gives "invalid type: floating point `3.0`, expected u64".
std::expected<std::uint64_t, std::string> u64_value(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) {
      return std::unexpected(invalid_integer(signed_value, "u64"));
    }
    return static_cast<std::uint64_t>(signed_value);
  }
  return std::unexpected(invalid_type(value, "u64"));
}

// Takes whole numbers from -2147483648 to 2147483647. One outside that range is an invalid value,
// anything that is no integer an invalid type.
std::expected<std::int32_t, std::string> i32_value(const json& value) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared as unsigned, so that a number above the int64 maximum cannot turn negative and
    // pass.
    if (v > static_cast<std::uint64_t>(kMax)) {
      return std::unexpected(invalid_integer(v, "i32"));
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < kMin || v > kMax) {
      return std::unexpected(invalid_integer(v, "i32"));
    }
    return static_cast<std::int32_t>(v);
  }
  return std::unexpected(invalid_type(value, "i32"));
}

}  // namespace agent_core::json_read
