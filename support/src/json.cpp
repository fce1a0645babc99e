/*
 * Parses JSON text strictly, writes it back out, and reads typed members from parsed values, with
 * failures reported as JsonError values in std::expected. The parse functions share parse_with,
 * which feeds the text through a TrackingIterator to nlohmann's SAX parser; the parser calls
 * StrictHandler, which builds the value. Iterator and handler share one pointer to how far reading
 * has got, and errors and value ends are placed from it. A located parse also keeps where values
 * end, keyed by node address, so lookups need the nodes of that very result. The getters go
 * through find_member and Kind, which decides what JSON fits each C++ type.
 */
#include "support/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <vector>

namespace support {
namespace {

using nlohmann::json;

// Makes dump() write U+FFFD for bytes that are not valid UTF-8, where the default handler would
// throw.
constexpr auto kReplace = json::error_handler_t::replace;

// A character iterator that records how far the parser has read, so that errors found by
// the handler below (which the parser does not place) still get a line and column.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  // The position is published after the step, so `*reached_` is one past the last byte consumed.
  // At the end of the text the parser stops advancing, and it stays at the end.
  TrackingIterator& operator++() {
    ++at_;
    *reached_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  // Shared by copies of the iterator, so progress is seen whichever copy the parser advances. The
  // target must outlive them.
  const char** reached_;
};

JsonError error_at(std::string_view text, std::size_t offset, std::string message) {
  if (offset > text.size()) {
    offset = text.size();
  }
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  return JsonError{std::move(message), line, offset - line_start + 1};
}

// Quotes and escapes the text as a JSON string, so a key with quotes or line breaks stays on one
// line in a message.
std::string json_quoted(std::string_view text) {
  return json(text).dump(-1, ' ', false, kReplace);
}

// The parser's message without its "[json.exception...] parse error at line 1, column 2: "
// prefix (our own place replaces it) and without the echo of the token it last read, which
// may be long or hold text that does not belong in a log.
std::string clean_message(std::string message) {
  if (!message.empty() && message.front() == '[') {
    if (const auto end = message.find("] "); end != std::string::npos) {
      message.erase(0, end + 2);
    }
  }
  if (message.starts_with("parse error")) {
    if (const auto end = message.find(": "); end != std::string::npos) {
      message.erase(0, end + 2);
    }
  }
  if (const auto echo = message.find("; last read: '"); echo != std::string::npos) {
    // Searched from the back because the echoed token may itself contain this phrase. The erase
    // takes the closing quote too, so "; last read: 'x'; expected ']'" becomes "; expected ']'".
    const auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected > echo) {
      message.erase(echo, expected + 1 - echo);
    } else {
      message.erase(echo);
    }
  }
  return message;
}

// The one rule on which parse_strict and parse_lenient differ.
enum class Duplicates { refuse, keep_last };

// Builds the value like nlohmann's own DOM handler, and also stops at nesting beyond
// kMaxJsonDepth and, unless told to keep the last of them, at a duplicate key.
class StrictHandler {
 public:
  // With `ends`, records where every value ends.
  StrictHandler(std::string_view text, const char* const* reached, Duplicates duplicates,
                ValueEnds* ends = nullptr)
      : text_(text), reached_(reached), duplicates_(duplicates), ends_(ends) {}

  bool null() { return scalar(json(nullptr), read_so_far()); }
  bool boolean(bool value) { return scalar(json(value), read_so_far()); }
  // Numbers take their end from number_end() because the lexer has usually read one byte beyond
  // them; literals and strings end exactly where reading stopped.
  bool number_integer(json::number_integer_t value) { return scalar(json(value), number_end()); }
  bool number_unsigned(json::number_unsigned_t value) {
    return scalar(json(value), number_end());
  }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(json(value), number_end());
  }
  bool string(json::string_t& value) { return scalar(json(std::move(value)), read_so_far()); }
  // Part of the SAX interface; the parser has no binary token in JSON text.
  bool binary(json::binary_t&) {
    fail_here("binary values are not JSON");
    return false;
  }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Enters the name with a null placeholder and leaves `member_` pointing at it, for the next
  // add() to fill. Returning false makes the parser stop without calling parse_error(), so the
  // error set here stands.
  bool key(json::string_t& name) {
    auto& members = *open_.back()->get_ptr<json::object_t*>();
    auto [member, inserted] = members.try_emplace(name, nullptr);
    if (!inserted && duplicates_ == Duplicates::keep_last) {
      // For {"a":1,"a":2} the second "a" finds the existing member, clears the 1 and lets add()
      // store the 2 in the same slot.
      member->second = nullptr;
    } else if (!inserted) {
      error_ = error_at(text_, key_start(), fmt::format("duplicate key {}", json_quoted(name)));
      error_->duplicate_key = name;
      return false;
    }
    member_ = &member->second;
    return true;
  }

  // The parser calls this for its own errors, such as bad syntax. When the text ends too early,
  // the position less one is the text's size, so the error lands just past the last byte.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // `position` counts the bytes read, the one that showed the error included.
    error_ = error_at(text_, position == 0 ? 0 : position - 1, clean_message(e.what()));
    return false;
  }

  json& root() { return root_; }
  std::optional<JsonError>& error() { return error_; }

 private:
  // Puts a value where the parser now stands and returns its address there: the root when nothing
  // is open, the back of an open array, or else the member named by the last key().
  json* add(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = *parent.get_ptr<json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // The check comes before the push, so exactly kMaxJsonDepth open containers are accepted and the
  // next opening bracket is refused, with the error placed on that bracket.
  bool open(json container) {
    if (open_.size() >= kMaxJsonDepth) {
      fail_here(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
      return false;
    }
    // The stored address stays good while the container is open, since its parent gets no further
    // elements until it closes.
    open_.push_back(add(std::move(container)));
    if (ends_ != nullptr) {
      // Objects get an entry as well, left empty, so that `pending_` stays level with `open_`.
      pending_.emplace_back();
    }
    return true;
  }

  // Both stacks are popped before record_end() runs, because the closed container's own end
  // belongs to its parent. In "[[1],2]" the inner close files the 1 under end 3 and adds 4 to the
  // outer list; the 2 adds 6; the outer close files both and sets the root's end to 7.
  bool close() {
    json* node = open_.back();
    open_.pop_back();
    if (ends_ != nullptr) {
      // The elements of an array stay where they are once it is closed.
      if (node->is_array()) {
        // Ends were queued in element order, one per element, so equal indexes match. If an outer
        // array grows later, this array's value moves but its elements' storage does not, so the
        // addresses filed here hold.
        auto& elements = *node->get_ptr<json::array_t*>();
        const auto& ends = pending_.back();
        for (std::size_t i = 0; i < ends.size() && i < elements.size(); ++i) {
          ends_->by_node[&elements[i]] = ends[i];
        }
      }
      pending_.pop_back();
      record_end(node, read_so_far());
    }
    return true;
  }

  // Takes the end from the caller, as only the caller knows whether the lexer has read ahead.
  bool scalar(json value, std::size_t end) {
    json* node = add(std::move(value));
    if (ends_ != nullptr) {
      record_end(node, end);
    }
    return true;
  }

  // An element of an open array may still move as the array grows: its end waits in
  // `pending_` until the array closes. Members of objects and the root stay put.
  void record_end(json* node, std::size_t end) {
    if (open_.empty()) {
      ends_->root = end;
    } else if (open_.back()->is_array()) {
      pending_.back().push_back(end);
    } else {
      ends_->by_node[node] = end;
    }
  }

  // The lexer reads one byte past a number to see where it ends, except at the end of the text.
  std::size_t number_end() const {
    const std::size_t read = read_so_far();
    if (read == 0) {
      return 0;
    }
    // In "[12,3]" the comma has been read when 12 is reported: 4 bytes read, last byte not part of
    // a number, so the end is 3. For the text "12" the last byte is a digit and the end is 2.
    const char last = text_[read - 1];
    const bool part = (last >= '0' && last <= '9') || last == '-' || last == '+' || last == '.' ||
                      last == 'e' || last == 'E';
    return part ? read : read - 1;
  }

  std::size_t read_so_far() const { return static_cast<std::size_t>(*reached_ - text_.data()); }

  // Places an error on the last byte read.
  void fail_here(std::string message) {
    const std::size_t read = read_so_far();
    error_ = error_at(text_, read == 0 ? 0 : read - 1, std::move(message));
  }

  // The parser calls key() right after reading the key's closing quote. Inside a JSON string
  // every quote is escaped by an odd run of backslashes, so the opening quote is the nearest
  // one before it that is not.
  std::size_t key_start() const {
    // Starts on the closing quote, so at least one byte must have been read. In {"a\"b" that is
    // index 6; the quote at 4 has one backslash before it and is passed over, and the quote at 1
    // has none and is returned.
    std::size_t quote = read_so_far() - 1;
    while (quote > 0) {
      --quote;
      if (text_[quote] != '"') {
        continue;
      }
      std::size_t backslashes = 0;
      while (backslashes < quote && text_[quote - 1 - backslashes] == '\\') {
        ++backslashes;
      }
      if (backslashes % 2 == 0) {
        return quote;
      }
    }
    return quote;
  }

  // A view only: the text must outlive the handler, and `reached_` must point into it.
  std::string_view text_;
  const char* const* reached_;
  const Duplicates duplicates_;
  // Null when ends are not wanted; `pending_` is then unused.
  ValueEnds* ends_;
  // One list of element ends per open container, innermost last.
  std::vector<std::vector<std::size_t>> pending_;
  json root_;
  // The containers still open, from the root to the innermost.
  std::vector<json*> open_;
  // The slot chosen by the last key(). A nested object overwrites it, which does no harm because
  // the parent's next value is preceded by its own key().
  json* member_ = nullptr;
  std::optional<JsonError> error_;
};

// type_name() says "number" for all numbers, so integers are named apart: 3 gives "integer" and
// 3.5 gives "number".
std::string found_name(const json& value) {
  if (value.is_number_integer()) {
    return "integer";
  }
  return value.type_name();
}

JsonError wrong_type(std::string_view expected, const json& found) {
  return JsonError{fmt::format("expected {}, found {}", expected, found_name(found))};
}

JsonError wrong_member_type(std::string_view key, std::string_view expected, const json& found) {
  return JsonError{fmt::format("wrong type for key {}: expected {}, found {}", json_quoted(key),
                               expected, found_name(found))};
}

// The member named `key`, or nullptr when there is none.
std::expected<const json*, JsonError> find_member(const json& object, std::string_view key) {
  if (!object.is_object()) {
    return std::unexpected(wrong_type("object", object));
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Tells get_optional_as how to read a T and what to call it in messages. Only the specializations
// below are defined, so another type fails to compile. read() gives nullopt when the value does
// not fit.
template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static constexpr std::string_view kName = "string";
  static constexpr bool kInteger = false;
  static std::optional<std::string> read(const json& v) {
    if (!v.is_string()) {
      return std::nullopt;
    }
    return v.get_ref<const std::string&>();
  }
};

template <>
struct Kind<bool> {
  static constexpr std::string_view kName = "boolean";
  static constexpr bool kInteger = false;
  static std::optional<bool> read(const json& v) {
    return v.is_boolean() ? std::optional(v.get<bool>()) : std::nullopt;
  }
};

template <>
struct Kind<std::uint64_t> {
  static constexpr std::string_view kName = "unsigned integer";
  static constexpr bool kInteger = true;
  static std::optional<std::uint64_t> read(const json& v) {
    // Tested first because is_number_integer() is also true for unsigned values; read as signed,
    // those above the int64 maximum would look negative and be refused.
    if (v.is_number_unsigned()) {
      return *v.get_ptr<const json::number_unsigned_t*>();
    }
    // The parser stores non-negative integers as unsigned, but a value built in code from a plain
    // int is stored as signed, and it is accepted here if not below zero.
    if (v.is_number_integer() && *v.get_ptr<const json::number_integer_t*>() >= 0) {
      return static_cast<std::uint64_t>(*v.get_ptr<const json::number_integer_t*>());
    }
    return std::nullopt;
  }
};

template <>
struct Kind<std::int64_t> {
  static constexpr std::string_view kName = "integer";
  static constexpr bool kInteger = true;
  static std::optional<std::int64_t> read(const json& v) {
    if (v.is_number_unsigned()) {
      const auto value = *v.get_ptr<const json::number_unsigned_t*>();
      // Without this check 9223372036854775808, one above the int64 maximum, would wrap to a
      // negative number.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(value);
    }
    if (v.is_number_integer()) {
      return *v.get_ptr<const json::number_integer_t*>();
    }
    return std::nullopt;
  }
};

template <>
struct Kind<double> {
  static constexpr std::string_view kName = "number";
  static constexpr bool kInteger = false;
  // Integers are accepted too; those beyond 2^53 may be rounded.
  static std::optional<double> read(const json& v) {
    return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
  }
};

// Reads a member in three outcomes: an error, an empty optional for an absent member, or the
// value. With JsonNull::Absent a null counts as absent; otherwise it reaches Kind::read, which
// refuses it as the wrong type.
template <class T>
std::expected<std::optional<T>, JsonError> get_optional_as(const json& object, std::string_view key,
                                                           JsonNull null) {
  const auto member = find_member(object, key);
  if (!member) {
    return std::unexpected(member.error());
  }
  if (*member == nullptr || (null == JsonNull::Absent && (*member)->is_null())) {
    return std::optional<T>();
  }
  auto value = Kind<T>::read(**member);
  if (!value) {
    // Separates a whole number that does not fit from a wrong type: for an unsigned integer, -1 is
    // out of range, while 1.5 is "expected unsigned integer, found number".
    if (Kind<T>::kInteger && (*member)->is_number_integer()) {
      return std::unexpected(JsonError{fmt::format("value out of range for key {}: expected {}",
                                                   json_quoted(key), Kind<T>::kName)});
    }
    return std::unexpected(wrong_member_type(key, Kind<T>::kName, **member));
  }
  return value;
}

template <class T>
std::expected<T, JsonError> get_as(const json& object, std::string_view key) {
  // WrongType keeps a null member from being reported as a missing key.
  auto value = get_optional_as<T>(object, key, JsonNull::WrongType);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  if (!value->has_value()) {
    return std::unexpected(JsonError{fmt::format("missing key {}", json_quoted(key))});
  }
  return std::move(**value);
}

// Returns a pointer into `object`, not a copy, so it holds only while `object` lives and that
// member stays in place.
std::expected<const json*, JsonError> get_container(const json& object, std::string_view key,
                                                    json::value_t type) {
  const auto member = find_member(object, key);
  if (!member) {
    return std::unexpected(member.error());
  }
  if (*member == nullptr) {
    return std::unexpected(JsonError{fmt::format("missing key {}", json_quoted(key))});
  }
  if ((*member)->type() != type) {
    return std::unexpected(
        wrong_member_type(key, type == json::value_t::object ? "object" : "array", **member));
  }
  return *member;
}

// Runs one parse and turns exceptions into errors. On failure `ends` may already hold addresses of
// nodes that are gone, so the caller must discard it.
std::expected<nlohmann::json, JsonError> parse_with(std::string_view text, Duplicates duplicates,
                                                    ValueEnds* ends) {
  // nlohmann skips a byte order mark silently; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(error_at(text, 0, "byte order mark before the value"));
  }
  try {
    // Declared outside the handler and iterators because all of them hold its address. It starts
    // at the first byte, so zero bytes count as read.
    const char* reached = text.data();
    StrictHandler handler(text, &reached, duplicates, ends);
    const TrackingIterator first(text.data(), &reached);
    const TrackingIterator last(text.data() + text.size(), &reached);
    // The two flags make text after the value an error and refuse comments.
    if (!json::sax_parse(first, last, &handler, json::input_format_t::json, true, false)) {
      if (handler.error()) {
        return std::unexpected(std::move(*handler.error()));
      }
      return std::unexpected(error_at(text, reached - text.data(), "invalid JSON"));
    }
    return std::move(handler.root());
  } catch (const std::bad_alloc&) {
    return std::unexpected(JsonError{"out of memory"});
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{clean_message(e.what())});
  }
}

}  // namespace

std::string JsonError::text() const {
  if (line == 0) {
    return message;
  }
  return fmt::format("line {}, column {}: {}", line, column, message);
}

std::expected<nlohmann::json, JsonError> parse_strict(std::string_view text) {
  return parse_with(text, Duplicates::refuse, nullptr);
}

// Lenient only about duplicate keys: a byte order mark, trailing text, comments and too deep
// nesting are still refused.
std::expected<nlohmann::json, JsonError> parse_lenient(std::string_view text) {
  return parse_with(text, Duplicates::keep_last, nullptr);
}

std::expected<LocatedJson, JsonError> parse_strict_located(std::string_view text) {
  LocatedJson located;
  auto value = parse_with(text, Duplicates::refuse, &located.ends_);
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  // Moving the value hands over its heap storage, so the child addresses recorded during the parse
  // still match. The root's own address changes, which is why its end is kept apart.
  located.value = std::move(*value);
  located.line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      located.line_starts_.push_back(i + 1);
    }
  }
  return located;
}

// Looks up by address, not by content: an equal copy of a node is not found and gives 0, as does a
// node from another document.
std::size_t LocatedJson::end_of(const nlohmann::json& node) const {
  if (&node == &value) {
    return ends_.root;
  }
  const auto it = ends_.by_node.find(&node);
  return it == ends_.by_node.end() ? 0 : it->second;
}

TextPlace LocatedJson::place_of_end(const nlohmann::json& node) const {
  const std::size_t end = end_of(node);
  const std::size_t last = end == 0 ? 0 : end - 1;
  // Finds the first line start beyond the byte; the number of starts before it is the line number
  // counted from 1.
  const auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), last);
  const std::size_t index = static_cast<std::size_t>(line - line_starts_.begin());
  return TextPlace{index, last - line_starts_[index - 1] + 1};
}

// Indents by two spaces and leaves non-ASCII text unescaped. Keys come out sorted, as
// nlohmann::json stores them.
std::string to_pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, kReplace);
}

std::string to_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

// An ordered_json keeps its members in the order they were inserted, and they are written that
// way.
std::string to_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, kReplace);
}

std::string to_compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, kReplace);
}

// For values that have no key to name, such as a document's root; the message gives only the
// expected and found types.
std::expected<void, JsonError> expect_object(const nlohmann::json& value) {
  if (!value.is_object()) {
    return std::unexpected(wrong_type("object", value));
  }
  return {};
}

std::expected<void, JsonError> expect_array(const nlohmann::json& value) {
  if (!value.is_array()) {
    return std::unexpected(wrong_type("array", value));
  }
  return {};
}

std::expected<std::string, JsonError> get_string(const json& object, std::string_view key) {
  return get_as<std::string>(object, key);
}
std::expected<bool, JsonError> get_bool(const json& object, std::string_view key) {
  return get_as<bool>(object, key);
}
// Accepts 0 up to the full uint64 range; 1.0 is refused, being stored as a floating-point number.
std::expected<std::uint64_t, JsonError> get_u64(const json& object, std::string_view key) {
  return get_as<std::uint64_t>(object, key);
}
std::expected<std::int64_t, JsonError> get_i64(const json& object, std::string_view key) {
  return get_as<std::int64_t>(object, key);
}
std::expected<double, JsonError> get_f64(const json& object, std::string_view key) {
  return get_as<double>(object, key);
}

std::expected<const json*, JsonError> get_object(const json& object, std::string_view key) {
  return get_container(object, key, json::value_t::object);
}
std::expected<const json*, JsonError> get_array(const json& object, std::string_view key) {
  return get_container(object, key, json::value_t::array);
}

// In the optional getters the caller chooses through `null` whether an explicit null reads as
// absent or as an error. A value of another type is an error either way.
std::expected<std::optional<std::string>, JsonError> get_optional_string(const json& object,
                                                                         std::string_view key,
                                                                         JsonNull null) {
  return get_optional_as<std::string>(object, key, null);
}
std::expected<std::optional<bool>, JsonError> get_optional_bool(const json& object,
                                                                std::string_view key,
                                                                JsonNull null) {
  return get_optional_as<bool>(object, key, null);
}
std::expected<std::optional<std::uint64_t>, JsonError> get_optional_u64(const json& object,
                                                                        std::string_view key,
                                                                        JsonNull null) {
  return get_optional_as<std::uint64_t>(object, key, null);
}
std::expected<std::optional<std::int64_t>, JsonError> get_optional_i64(const json& object,
                                                                       std::string_view key,
                                                                       JsonNull null) {
  return get_optional_as<std::int64_t>(object, key, null);
}
std::expected<std::optional<double>, JsonError> get_optional_f64(const json& object,
                                                                 std::string_view key,
                                                                 JsonNull null) {
  return get_optional_as<double>(object, key, null);
}

}  // namespace support
