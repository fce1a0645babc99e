#include "agent_core/types.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "agent_core/json_read.hpp"
#include "support/utf8.hpp"

namespace agent_core::types {

using nlohmann::json;
namespace jr = json_read;

// ---- AgentError ----------------------------------------------------------------------------

std::string AgentError::display_text() const {
  switch (kind_) {
    case Kind::Llm:
      return fmt::format("llm error: {}", text_);
    case Kind::Backend:
      return fmt::format("backend error: {}", text_);
    case Kind::Tool:
      return fmt::format("tool error: {}", text_);
    case Kind::Store:
      return fmt::format("store error: {}", text_);
    case Kind::Cancelled:
      return "cancelled";
    case Kind::StepLimit:
      return "step limit reached";
    case Kind::Halted:
      return fmt::format("halted: {}", text_);
  }
  return text_;
}

std::string AgentError::plain_words() const {
  switch (kind_) {
    case Kind::Llm:
      return fmt::format("The model request failed: {}", text_);
    case Kind::Backend:
      return fmt::format("Couldn't control this computer: {}", text_);
    case Kind::Tool:
      return fmt::format("A tool failed: {}", text_);
    case Kind::Store:
      return fmt::format("Couldn't save the task history: {}", text_);
    case Kind::Cancelled:
      return "Stopped.";
    case Kind::StepLimit:
      return "Reached the step limit.";
    case Kind::Halted:
      return text_;
  }
  return text_;
}

void PrintTo(const AgentError& error, std::ostream* out) { *out << error.display_text(); }

// ---- TaskEvent -----------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 6> kEventKindNames = {
    "started", "thinking", "action", "needs_pin", "done", "error"};

}  // namespace

std::string_view event_kind_name(EventKind kind) {
  return kEventKindNames.at(static_cast<std::size_t>(kind));
}

nlohmann::ordered_json TaskEvent::to_json() const {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["kind"] = event_kind_name(kind);
  object["text"] = text;
  return object;
}

namespace {

// Reads an event from `value`, a `const json` or a `json` whose text is moved out.
template <typename Json>
std::expected<TaskEvent, jr::Problem> read_event(Json& value) {
  using Problem = jr::Problem;
  if (!value.is_object()) {
    return std::unexpected(Problem{jr::invalid_type(value, "struct TaskEvent"), &value});
  }
  const json* kind = jr::member(value, "kind");
  if (kind == nullptr) {
    return std::unexpected(Problem{jr::missing_field("kind"), &value});
  }
  if (!kind->is_string()) {
    return std::unexpected(Problem{jr::invalid_type(*kind, "variant identifier"), kind});
  }
  const auto& name = kind->get_ref<const std::string&>();
  TaskEvent event;
  bool known = false;
  for (std::size_t i = 0; i < kEventKindNames.size(); ++i) {
    if (name == kEventKindNames[i]) {
      event.kind = static_cast<EventKind>(i);
      known = true;
      break;
    }
  }
  if (!known) {
    return std::unexpected(Problem{jr::unknown_variant(name, kEventKindNames), kind});
  }
  const auto text = value.find("text");
  if (text == value.end()) {
    return std::unexpected(Problem{jr::missing_field("text"), &value});
  }
  if (!text->is_string()) {
    return std::unexpected(Problem{jr::invalid_type(*text, "a string"), &*text});
  }
  if constexpr (std::is_const_v<Json>) {
    event.text = text->template get_ref<const std::string&>();
  } else {
    event.text = std::move(text->template get_ref<std::string&>());
  }
  return event;
}

}  // namespace

std::expected<TaskEvent, std::string> TaskEvent::from_json(const json& value) {
  auto event = read_event(value);
  if (!event) {
    return std::unexpected(std::move(event.error().message));
  }
  return std::move(*event);
}

std::expected<TaskEvent, std::string> TaskEvent::from_json(json&& value) {
  auto event = read_event(value);
  if (!event) {
    return std::unexpected(std::move(event.error().message));
  }
  return std::move(*event);
}

std::expected<TaskEvent, std::string> TaskEvent::from_json(const json& value,
                                                           const support::LocatedJson& document) {
  auto event = read_event(value);
  if (!event) {
    return std::unexpected(jr::placed(document, event.error()));
  }
  return std::move(*event);
}

std::expected<TaskEvent, std::string> TaskEvent::from_json_text(std::string_view text) {
  auto document = support::parse_strict_located(text);
  if (!document) {
    return std::unexpected(jr::from_parse_error(document.error()));
  }
  return from_json(document->value, *document);
}

void PrintTo(const TaskEvent& event, std::ostream* out) {
  *out << event_kind_name(event.kind) << ": " << event.text;
}

// ---- Action --------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 14> kActionTags = {
    "screenshot",   "wait",         "cursor_position", "mouse_move", "left_click",
    "right_click",  "middle_click", "double_click",    "triple_click", "left_click_drag",
    "scroll",       "key",          "hold_key",        "type"};

constexpr std::array<std::string_view, 14> kActionNames = {
    "Screenshot",  "Wait",        "CursorPosition", "MouseMove",   "LeftClick",
    "RightClick",  "MiddleClick", "DoubleClick",    "TripleClick", "LeftClickDrag",
    "Scroll",      "Key",         "HoldKey",        "Type"};

using Read = std::expected<void, std::string>;

// Each field reader checks one member of the input object and stores its value.
class FieldReader {
 public:
  explicit FieldReader(const json& object) : object_(object) {}

  Read coordinate(std::string_view name, Coordinate& out) const {
    const json* value = jr::member(object_, name);
    if (value == nullptr) {
      return std::unexpected(jr::missing_field(name));
    }
    if (!value->is_array()) {
      return std::unexpected(jr::invalid_type(*value, "an array of length 2"));
    }
    const auto& elements = value->get_ref<const json::array_t&>();
    std::array<std::int32_t, 2> xy{};
    for (std::size_t i = 0; i < xy.size(); ++i) {
      if (i >= elements.size()) {
        return std::unexpected(jr::invalid_length(i, "an array of length 2"));
      }
      auto read = jr::i32_value(elements[i]);
      if (!read) {
        return std::unexpected(std::move(read.error()));
      }
      xy[i] = *read;
    }
    if (elements.size() > 2) {
      return std::unexpected(jr::invalid_length(elements.size(), "2 elements in sequence"));
    }
    out = Coordinate{xy[0], xy[1]};
    return {};
  }

  Read duration(std::string_view name, double& out, bool required) const {
    const json* value = jr::member(object_, name);
    if (value == nullptr) {
      if (required) {
        return std::unexpected(jr::missing_field(name));
      }
      return {};
    }
    if (!value->is_number()) {
      return std::unexpected(jr::invalid_type(*value, "f64"));
    }
    out = value->get<double>();
    return {};
  }

  Read i32(std::string_view name, std::int32_t& out) const {
    const json* value = jr::member(object_, name);
    if (value == nullptr) {
      return std::unexpected(jr::missing_field(name));
    }
    auto read = jr::i32_value(*value);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    out = *read;
    return {};
  }

  Read text(std::string_view name, std::string& out) const {
    auto read = jr::string_field(object_, name);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    out = std::move(*read);
    return {};
  }

  Read optional_text(std::string_view name, std::optional<std::string>& out) const {
    auto read = jr::optional_string_field(object_, name);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    out = std::move(*read);
    return {};
  }

 private:
  const json& object_;
};

template <class Click>
Read read_click(const FieldReader& fields, Click& click) {
  if (auto r = fields.coordinate("coordinate", click.coordinate); !r) {
    return r;
  }
  return fields.optional_text("text", click.text);
}

Read read_fields(const FieldReader&, action::Screenshot&) { return {}; }
Read read_fields(const FieldReader&, action::CursorPosition&) { return {}; }
Read read_fields(const FieldReader& f, action::Wait& a) {
  return f.duration("duration", a.duration, true);
}
Read read_fields(const FieldReader& f, action::MouseMove& a) {
  return f.coordinate("coordinate", a.coordinate);
}
Read read_fields(const FieldReader& f, action::LeftClick& a) { return read_click(f, a); }
Read read_fields(const FieldReader& f, action::RightClick& a) { return read_click(f, a); }
Read read_fields(const FieldReader& f, action::MiddleClick& a) { return read_click(f, a); }
Read read_fields(const FieldReader& f, action::DoubleClick& a) { return read_click(f, a); }
Read read_fields(const FieldReader& f, action::TripleClick& a) { return read_click(f, a); }
Read read_fields(const FieldReader& f, action::LeftClickDrag& a) {
  if (auto r = f.coordinate("start_coordinate", a.start_coordinate); !r) {
    return r;
  }
  return f.coordinate("coordinate", a.coordinate);
}
Read read_fields(const FieldReader& f, action::Scroll& a) {
  if (auto r = f.coordinate("coordinate", a.coordinate); !r) {
    return r;
  }
  if (auto r = f.text("scroll_direction", a.scroll_direction); !r) {
    return r;
  }
  if (auto r = f.i32("scroll_amount", a.scroll_amount); !r) {
    return r;
  }
  return f.optional_text("text", a.text);
}
Read read_fields(const FieldReader& f, action::Key& a) { return f.text("text", a.text); }
Read read_fields(const FieldReader& f, action::HoldKey& a) {
  if (auto r = f.text("text", a.text); !r) {
    return r;
  }
  return f.duration("duration", a.duration, false);
}
Read read_fields(const FieldReader& f, action::Type& a) { return f.text("text", a.text); }

template <std::size_t I = 0>
std::expected<Action, std::string> read_kind(std::size_t index, const FieldReader& fields) {
  if constexpr (I < std::variant_size_v<Action::Kind>) {
    if (index == I) {
      std::variant_alternative_t<I, Action::Kind> kind;
      if (auto r = read_fields(fields, kind); !r) {
        return std::unexpected(std::move(r.error()));
      }
      return Action{std::move(kind)};
    }
    return read_kind<I + 1>(index, fields);
  } else {
    return std::unexpected(std::string("no such action"));
  }
}

// Rust-style debug quoting of a text: the escapes \" \\ \n \r \t \0, and \u{..} for the other
// characters that do not print.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t code = byte;
    std::size_t length = 1;
    if (byte >= 0x80) {
      // Texts come from parsed JSON and are valid UTF-8; a stray byte is shown as itself.
      if ((byte & 0xE0) == 0xC0 && i + 1 < text.size()) {
        length = 2;
        code = ((byte & 0x1F) << 6) | (text[i + 1] & 0x3F);
      } else if ((byte & 0xF0) == 0xE0 && i + 2 < text.size()) {
        length = 3;
        code = ((byte & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      } else if ((byte & 0xF8) == 0xF0 && i + 3 < text.size()) {
        length = 4;
        code = ((byte & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) |
               ((text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
      }
    }
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default: {
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        // Invisible format characters: soft hyphen, zero-width and direction marks, line and
        // paragraph separators, direction embeddings and isolates, the byte order mark.
        const bool format = code == 0xAD || (code >= 0x200B && code <= 0x200F) ||
                            (code >= 0x2028 && code <= 0x202E) ||
                            (code >= 0x2060 && code <= 0x2069) || code == 0xFEFF;
        if (control || format) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        } else {
          out.append(text.substr(i, length));
        }
      }
    }
    i += length;
  }
  out += '"';
}

class DebugWriter {
 public:
  explicit DebugWriter(std::string_view name) : out_(name) {}

  DebugWriter& coordinate(std::string_view name, Coordinate c) {
    field(name);
    fmt::format_to(std::back_inserter(out_), "[{}, {}]", c.x, c.y);
    return *this;
  }
  DebugWriter& number(std::string_view name, std::int32_t value) {
    field(name);
    fmt::format_to(std::back_inserter(out_), "{}", value);
    return *this;
  }
  DebugWriter& duration(std::string_view name, double value) {
    field(name);
    out_ += jr::float_text(value);
    return *this;
  }
  DebugWriter& text(std::string_view name, std::string_view value) {
    field(name);
    append_quoted(out_, value);
    return *this;
  }
  DebugWriter& optional_text(std::string_view name, const std::optional<std::string>& value) {
    field(name);
    if (!value) {
      out_ += "None";
    } else {
      out_ += "Some(";
      append_quoted(out_, *value);
      out_ += ')';
    }
    return *this;
  }

  std::string finish() {
    if (any_) {
      out_ += " }";
    }
    return std::move(out_);
  }

 private:
  void field(std::string_view name) {
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
  }

  std::string out_;
  bool any_ = false;
};

template <class Click>
std::string click_debug(std::string_view name, const Click& click) {
  return DebugWriter(name)
      .coordinate("coordinate", click.coordinate)
      .optional_text("text", click.text)
      .finish();
}

}  // namespace

std::expected<Action, std::string> Action::from_json(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(jr::invalid_type(value, "internally tagged enum Action"));
  }
  const json* tag = jr::member(value, "action");
  if (tag == nullptr) {
    return std::unexpected(jr::missing_field("action"));
  }
  if (!tag->is_string()) {
    return std::unexpected(jr::invalid_type(*tag, "variant identifier"));
  }
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kActionTags.size(); ++i) {
    if (name == kActionTags[i]) {
      return read_kind(i, FieldReader(value));
    }
  }
  return std::unexpected(jr::unknown_variant(name, kActionTags));
}

std::string_view Action::tag() const { return kActionTags.at(kind.index()); }

std::string Action::debug_text() const {
  const std::string_view name = kActionNames.at(kind.index());
  return std::visit(
      [&](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, action::Screenshot> ||
                      std::is_same_v<A, action::CursorPosition>) {
          return std::string(name);
        } else if constexpr (std::is_same_v<A, action::Wait>) {
          return DebugWriter(name).duration("duration", a.duration).finish();
        } else if constexpr (std::is_same_v<A, action::MouseMove>) {
          return DebugWriter(name).coordinate("coordinate", a.coordinate).finish();
        } else if constexpr (std::is_same_v<A, action::LeftClickDrag>) {
          return DebugWriter(name)
              .coordinate("start_coordinate", a.start_coordinate)
              .coordinate("coordinate", a.coordinate)
              .finish();
        } else if constexpr (std::is_same_v<A, action::Scroll>) {
          return DebugWriter(name)
              .coordinate("coordinate", a.coordinate)
              .text("scroll_direction", a.scroll_direction)
              .number("scroll_amount", a.scroll_amount)
              .optional_text("text", a.text)
              .finish();
        } else if constexpr (std::is_same_v<A, action::Key> || std::is_same_v<A, action::Type>) {
          return DebugWriter(name).text("text", a.text).finish();
        } else if constexpr (std::is_same_v<A, action::HoldKey>) {
          return DebugWriter(name).text("text", a.text).duration("duration", a.duration).finish();
        } else {
          return click_debug(name, a);
        }
      },
      kind);
}

void PrintTo(const Action& action, std::ostream* out) { *out << action.debug_text(); }

// ---- safe_secs -----------------------------------------------------------------------------

std::chrono::nanoseconds safe_secs(double secs, double cap) {
  const auto clean = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
  const double a = clean(secs);
  const double b = clean(cap);
  const double seconds = a < b ? a : b;
  const double nanos = std::round(seconds * 1e9);
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (nanos >= 9223372036854775808.0) {
    return std::chrono::nanoseconds(kMax);
  }
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanos));
}

}  // namespace agent_core::types
