/*
 * Turns the JSON text of a run request into a `RunRequest`, stopping at the first fault.
 * `RunRequest::parse` parses the text, `read` checks keys and types through a `Reader` and fills
 * the request, and `parse` then checks the values that must not be blank or malformed. Errors
 * start with one common prefix, and those found by a `Reader` add the line and column where the
 * offending value ends.
 */
#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "sarvinmac_agent/run.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace sarvinmac_agent::run {

namespace {

using nlohmann::json;

constexpr std::string_view kPrefix = "request_json: ";
// A new member has to be listed here as well as taken in `read`; otherwise `only` refuses every
// request that carries it.
constexpr std::array<std::string_view, 12> kRequestKeys = {
    "prompt",   "store_dir", "origin", "persona",          "scope",   "allowed_tools",
    "headless", "attended",  "model",  "max_input_tokens", "task_id", "reach"};
constexpr std::array<std::string_view, 2> kOriginKeys = {"kind", "id"};
constexpr std::size_t kMaxTaskId = 128;

using Failure = std::unexpected<std::string>;

// Reads one object of a located document.
class Reader {
 public:
  // Both references are borrowed: the document must outlive the reader, and `object` must be a
  // node of that document for its place to be found.
  Reader(const support::LocatedJson& document, const json& object)
      : document_(document), object_(object) {}

  // "line L, column C: {message}" at the end of `node`.
  [[nodiscard]] Failure fail_at(const json& node, std::string_view message) const {
    const auto place = document_.place_of_end(node);
    return Failure(
        fmt::format("{}line {}, column {}: {}", kPrefix, place.line, place.column, message));
  }

  template <std::size_t N>
  [[nodiscard]] std::expected<void, std::string> only(
      const std::array<std::string_view, N>& keys) const {
    // An unlisted key is an error, so a misspelt optional member cannot pass as a missing one.
    // Members are visited in the sorted order of the JSON object, so with "zeta" and "alpha" both
    // unknown, "alpha" is reported whichever comes first in the text.
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      bool known = false;
      for (auto key : keys) {
        known |= it.key() == key;
      }
      if (!known) {
        return fail_at(*it, fmt::format("unknown key \"{}\", expected one of {}", it.key(),
                                        fmt::join(keys, ", ")));
      }
    }
    return {};
  }

  // The member, or null when it is missing.
  [[nodiscard]] const json* find(std::string_view key) const {
    // The pointer leads into the document and copies nothing.
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  [[nodiscard]] std::expected<const json*, std::string> required(std::string_view key) const {
    const json* member = find(key);
    if (member == nullptr) {
      // There is no node to point at, so the place given is the end of the object that lacks the
      // key.
      return fail_at(object_, fmt::format("missing key \"{}\"", key));
    }
    return member;
  }

  // `member` sets the place and the type found, and need not be the key's own value: for a bad
  // entry in `allowed_tools` it is that entry.
  [[nodiscard]] Failure wrong_type(std::string_view key, const json& member,
                                   std::string_view expected) const {
    return fail_at(member, fmt::format("wrong type for key \"{}\": expected {}, found {}", key,
                                       expected, member.type_name()));
  }

  // An explicit null is present and so fails as a wrong type. An empty string passes here; `parse`
  // refuses it later where it matters.
  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view key) const {
    auto member = required(key);
    if (!member) {
      return Failure(std::move(member.error()));
    }
    if (!(*member)->is_string()) {
      return wrong_type(key, **member, "string");
    }
    return (*member)->get<std::string>();
  }

  // Missing and null mean the same here: both give an empty optional, while "" gives a present,
  // empty string.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(
      std::string_view key) const {
    const json* member = find(key);
    if (member == nullptr || member->is_null()) {
      return std::nullopt;
    }
    if (!member->is_string()) {
      return wrong_type(key, *member, "string or null");
    }
    return member->get<std::string>();
  }

  // Missing means false, but null is refused, unlike in `optional_string`.
  [[nodiscard]] std::expected<bool, std::string> flag(std::string_view key) const {
    const json* member = find(key);
    if (member == nullptr) {
      return false;
    }
    if (!member->is_boolean()) {
      return wrong_type(key, *member, "boolean");
    }
    return member->get<bool>();
  }

 private:
  const support::LocatedJson& document_;
  const json& object_;
};

// Works on bytes, so the limit counts bytes and any non-ASCII letter fails. The ban on a leading
// dot rules out "." and ".." as well as names like ".x"; a dot further in is fine, so "a..b"
// passes.
bool is_valid_task_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTaskId || id.front() == '.') {
    return false;
  }
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The caller has already made sure that `value` is an object. Keys are checked first, then `kind`,
// then `id`, and the first fault is the one returned.
std::expected<Origin, std::string> read_origin(const support::LocatedJson& document,
                                               const json& value) {
  const Reader reader(document, value);
  if (auto known = reader.only(kOriginKeys); !known) {
    return Failure(std::move(known.error()));
  }
  auto kind_text = reader.string("kind");
  if (!kind_text) {
    return Failure(std::move(kind_text.error()));
  }
  Origin origin;
  if (*kind_text == "peer") {
    origin.kind = OriginKind::Peer;
  } else if (*kind_text == "schedule") {
    origin.kind = OriginKind::Schedule;
  } else if (*kind_text == "briefing") {
    origin.kind = OriginKind::Briefing;
  } else if (*kind_text == "mcp") {
    origin.kind = OriginKind::Mcp;
  } else {
    // `find` cannot give null here, because `string("kind")` has already succeeded.
    return reader.fail_at(*reader.find("kind"),
                          fmt::format("unknown origin kind \"{}\", expected one of peer, "
                                      "schedule, briefing, mcp",
                                      *kind_text));
  }
  auto id = reader.string("id");
  if (!id) {
    return Failure(std::move(id.error()));
  }
  origin.id = std::move(*id);
  return origin;
}

// Reads the members by the rules; the checks of the values come after.
std::expected<RunRequest, std::string> read(const support::LocatedJson& document) {
  const json& value = document.value;
  // Made before the type check because `fail_at` is needed to report a value that is no object;
  // the member lookups are used only after that check.
  const Reader reader(document, value);
  if (!value.is_object()) {
    return reader.fail_at(value, fmt::format("expected object, found {}", value.type_name()));
  }
  if (auto known = reader.only(kRequestKeys); !known) {
    return Failure(std::move(known.error()));
  }
  RunRequest request;
// Assigns the value or returns the error from the enclosing function. The braces give each use its
// own `taken`, so uses can follow one another in one scope.
#define SM_TAKE(target, expression)             \
  {                                             \
    auto taken = (expression);                  \
    if (!taken) {                               \
      return Failure(std::move(taken.error())); \
    }                                           \
    target = std::move(*taken);                 \
  }
  SM_TAKE(request.prompt, reader.string("prompt"));
  SM_TAKE(request.store_dir, reader.string("store_dir"));
  {
    auto origin = reader.required("origin");
    if (!origin) {
      return Failure(std::move(origin.error()));
    }
    if (!(*origin)->is_object()) {
      return reader.wrong_type("origin", **origin, "object");
    }
    SM_TAKE(request.origin, read_origin(document, **origin));
  }
  SM_TAKE(request.persona, reader.optional_string("persona"));
  SM_TAKE(request.scope, reader.optional_string("scope"));
  if (const json* tools = reader.find("allowed_tools"); tools != nullptr && !tools->is_null()) {
    if (!tools->is_array()) {
      return reader.wrong_type("allowed_tools", *tools, "array of strings or null");
    }
    // Collected apart and assigned only when every entry is a string. An empty array assigns an
    // empty list, while a missing or null member leaves the field untouched.
    std::vector<std::string> names;
    for (const json& name : *tools) {
      if (!name.is_string()) {
        return reader.wrong_type("allowed_tools", name, "string");
      }
      names.push_back(name.get<std::string>());
    }
    request.allowed_tools = std::move(names);
  }
  SM_TAKE(request.headless, reader.flag("headless"));
  SM_TAKE(request.attended, reader.flag("attended"));
  SM_TAKE(request.model, reader.optional_string("model"));
  if (const json* budget = reader.find("max_input_tokens");
      budget != nullptr && !budget->is_null()) {
    // Negative and fractional numbers such as -1 and 2.5 are refused; 0 is accepted.
    if (!budget->is_number_unsigned()) {
      return reader.wrong_type("max_input_tokens", *budget, "unsigned integer or null");
    }
    request.max_input_tokens = budget->get<std::uint64_t>();
  }
  SM_TAKE(request.task_id, reader.optional_string("task_id"));
  if (const json* reach = reader.find("reach"); reach != nullptr && !reach->is_null()) {
    // A value that is no string becomes empty text, matches none of the words and gets the same
    // error as an unknown word.
    const std::string text = reach->is_string() ? reach->get<std::string>() : std::string();
    if (text == "quiet") {
      request.reach = agent_core::bounds::Reach::Quiet;
    } else if (text == "screen_only") {
      request.reach = agent_core::bounds::Reach::ScreenOnly;
    } else if (text == "tools") {
      request.reach = agent_core::bounds::Reach::Tools;
    } else {
      return reader.fail_at(*reach,
                            "wrong value for key \"reach\": expected \"quiet\", "
                            "\"screen_only\", \"tools\" or null");
    }
  }
#undef SM_TAKE
  return request;
}

}  // namespace

std::expected<RunRequest, std::string> RunRequest::parse(std::string_view text) {
  auto document = support::parse_strict_located(text);
  if (!document) {
    return Failure(fmt::format("{}{}", kPrefix, document.error().text()));
  }
  auto request = read(*document);
  if (!request) {
    return request;
  }
  // Trimming serves the test only: the request keeps its prompt with the surrounding white space.
  if (support::utf8::trim_white_space(request->prompt).empty()) {
    return Failure(fmt::format("{}prompt is required", kPrefix));
  }
  if (support::utf8::trim_white_space(request->store_dir).empty()) {
    return Failure(fmt::format("{}store_dir is required", kPrefix));
  }
  // A missing or null `task_id` skips the check, but a present empty string is refused.
  if (request->task_id && !is_valid_task_id(*request->task_id)) {
    return Failure(fmt::format("{}task_id '{}' must be 1\u2013128 letters, digits, '-', '_' or '.'",
                               kPrefix, *request->task_id));
  }
  return request;
}

}  // namespace sarvinmac_agent::run
