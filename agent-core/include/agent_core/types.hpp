// The small values every layer of the agent shares: the agent's error, progress events, the
// computer actions the model asks for, the screenshot record of a computer backend and the
// bounded wait. All are plain values that own their texts; copying them is always safe and
// nothing here keeps state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json.hpp"

namespace agent_core::types {

// The agent's one error type. Five alternatives carry a text; Cancelled and StepLimit carry
// none (their text() is empty).
class AgentError {
 public:
  enum class Kind : std::uint8_t { Llm, Backend, Tool, Store, Cancelled, StepLimit, Halted };

  [[nodiscard]] static AgentError llm(std::string text) { return {Kind::Llm, std::move(text)}; }
  [[nodiscard]] static AgentError backend(std::string text) {
    return {Kind::Backend, std::move(text)};
  }
  [[nodiscard]] static AgentError tool(std::string text) { return {Kind::Tool, std::move(text)}; }
  [[nodiscard]] static AgentError store(std::string text) {
    return {Kind::Store, std::move(text)};
  }
  [[nodiscard]] static AgentError cancelled() { return {Kind::Cancelled, {}}; }
  [[nodiscard]] static AgentError step_limit() { return {Kind::StepLimit, {}}; }
  // `sentence` is a whole sentence saying why the agent stopped itself.
  [[nodiscard]] static AgentError halted(std::string sentence) {
    return {Kind::Halted, std::move(sentence)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& text() const { return text_; }

  // The terse form for the model, diagnostics and a run's error text: "llm error: {}".
  [[nodiscard]] std::string display_text() const;
  // The sentence for the owner: "The model request failed: {}".
  [[nodiscard]] std::string plain_words() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;

 private:
  AgentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// Lets test failures show the display text.
void PrintTo(const AgentError& error, std::ostream* out);

// What happened in a task; the numbers are the kinds' codes.
enum class EventKind : std::uint8_t {
  Started = 0,
  Thinking = 1,
  Action = 2,
  NeedsPin = 3,  // the text is an approval card as JSON
  Done = 4,
  Error = 5,
};

// "started", "thinking", "action", "needs_pin", "done", "error".
[[nodiscard]] std::string_view event_kind_name(EventKind kind);

struct TaskEvent {
  EventKind kind = EventKind::Started;
  std::string text;

  // {"kind": name, "text": text}, the members in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // Reads an event from a parsed value. The error is the reader's message without a place.
  [[nodiscard]] static std::expected<TaskEvent, std::string> from_json(
      const nlohmann::json& value);
  // The same, taking the text out of `value` instead of copying it.
  [[nodiscard]] static std::expected<TaskEvent, std::string> from_json(nlohmann::json&& value);
  // Reads an event that is part of `document` (a file's text), with the place of any problem
  // appended: "missing field `kind` at line 3 column 5".
  [[nodiscard]] static std::expected<TaskEvent, std::string> from_json(
      const nlohmann::json& value, const support::LocatedJson& document);
  // Reads one event from a text, places included.
  [[nodiscard]] static std::expected<TaskEvent, std::string> from_json_text(std::string_view text);

  friend bool operator==(const TaskEvent&, const TaskEvent&) = default;
};

void PrintTo(const TaskEvent& event, std::ostream* out);

// A point in the model's image space: pixels of the screenshot as the model was shown it.
struct Coordinate {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Coordinate&, const Coordinate&) = default;
};

// The 14 computer actions, one struct per kind, fields in the order the model's input names
// them. A text of modifier keys held during a click or scroll is optional (none: no keys).
namespace action {
struct Screenshot {
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct Wait {
  double duration = 0;  // seconds, unchecked: safe_secs bounds it where it is used
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct CursorPosition {
  friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
};
struct MouseMove {
  Coordinate coordinate;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct LeftClick {
  Coordinate coordinate;
  std::optional<std::string> text;
  friend bool operator==(const LeftClick&, const LeftClick&) = default;
};
struct RightClick {
  Coordinate coordinate;
  std::optional<std::string> text;
  friend bool operator==(const RightClick&, const RightClick&) = default;
};
struct MiddleClick {
  Coordinate coordinate;
  std::optional<std::string> text;
  friend bool operator==(const MiddleClick&, const MiddleClick&) = default;
};
struct DoubleClick {
  Coordinate coordinate;
  std::optional<std::string> text;
  friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};
struct TripleClick {
  Coordinate coordinate;
  std::optional<std::string> text;
  friend bool operator==(const TripleClick&, const TripleClick&) = default;
};
struct LeftClickDrag {
  Coordinate start_coordinate;
  Coordinate coordinate;  // where the drag ends
  friend bool operator==(const LeftClickDrag&, const LeftClickDrag&) = default;
};
struct Scroll {
  Coordinate coordinate;
  std::string scroll_direction;  // free text; the backend interprets it
  std::int32_t scroll_amount = 0;
  std::optional<std::string> text;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  std::string text;  // a key or key combination
  friend bool operator==(const Key&, const Key&) = default;
};
struct HoldKey {
  std::string text;
  double duration = 0;  // seconds the keys stay down
  friend bool operator==(const HoldKey&, const HoldKey&) = default;
};
struct Type {
  std::string text;
  friend bool operator==(const Type&, const Type&) = default;
};
}  // namespace action

// One input of the computer tool. Actions are only read, never written as JSON.
struct Action {
  // In the order of the kinds' tags; index() is the tag's number.
  using Kind = std::variant<action::Screenshot, action::Wait, action::CursorPosition,
                            action::MouseMove, action::LeftClick, action::RightClick,
                            action::MiddleClick, action::DoubleClick, action::TripleClick,
                            action::LeftClickDrag, action::Scroll, action::Key, action::HoldKey,
                            action::Type>;
  Kind kind;

  // Reads the model's input object; the error is the reader's message (no place: the value is
  // already parsed).
  [[nodiscard]] static std::expected<Action, std::string> from_json(const nlohmann::json& value);

  // One line such as `RightClick { coordinate: [10, 20], text: None }`.
  [[nodiscard]] std::string debug_text() const;

  // The kind's JSON tag: "left_click".
  [[nodiscard]] std::string_view tag() const;

  friend bool operator==(const Action&, const Action&) = default;
};

void PrintTo(const Action& action, std::ostream* out);

// The picture a computer backend returns. No JSON form of its own.
struct Screenshot {
  std::string data;        // the encoded image, base64
  std::string media_type;  // "image/jpeg" from the desktop backend
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

// A model-supplied number of seconds as a bounded wait: anything that is not a positive finite
// number counts as 0, the result is at most `cap`, rounded to the nearest nanosecond. A value
// beyond what the duration holds (about 292 years) gives the largest duration.
[[nodiscard]] std::chrono::nanoseconds safe_secs(double secs, double cap);

}  // namespace agent_core::types
