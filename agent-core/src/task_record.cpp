#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "agent_core/json_read.hpp"
#include "agent_core/task.hpp"

namespace agent_core::task {
namespace {

namespace jr = json_read;
using nlohmann::json;

// One event of a record: placed as the record's problems are, and from a `json` that is not
// const, its text is moved out.
template <typename Json>
std::expected<TaskEvent, std::string> read_event(Json& item, const support::LocatedJson* document) {
  if (document != nullptr) {
    return TaskEvent::from_json(item, *document);
  }
  if constexpr (std::is_const_v<Json>) {
    return TaskEvent::from_json(item);
  } else {
    return TaskEvent::from_json(std::move(item));
  }
}

// Reads a record; with a document, each problem is placed where it was found in the text: a
// missing member at its object's closing brace, a bad value at its last byte. From a `json`
// that is not const, the events' texts are moved out rather than copied: a listing reads
// thousands of them.
template <typename Json>
std::expected<TaskRecord, std::string> read_record(Json& value,
                                                   const support::LocatedJson* document) {
  const auto fail = [document](jr::Problem problem) {
    return std::unexpected(jr::placed(document, std::move(problem)));
  };
  if (!value.is_object()) {
    return fail({jr::invalid_type(value, "struct TaskRecord"), &value});
  }
  TaskRecord record;
  auto id = jr::required_string(value, "id");
  if (!id) {
    return fail(std::move(id.error()));
  }
  record.id = std::move(*id);
  auto prompt = jr::required_string(value, "prompt");
  if (!prompt) {
    return fail(std::move(prompt.error()));
  }
  record.prompt = std::move(*prompt);
  auto status = jr::required_string(value, "status");
  if (!status) {
    return fail(std::move(status.error()));
  }
  const auto known = status_from_name(*status);
  if (!known) {
    return fail({jr::unknown_variant(*status, {"queued", "running", "done", "failed", "cancelled"}),
                 jr::member(value, "status")});
  }
  record.status = *known;
  const auto created_at = jr::required_u64(value, "created_at_unix");
  if (!created_at) {
    return fail(created_at.error());
  }
  record.created_at_unix = *created_at;
  const auto events = value.find("events");
  if (events == value.end()) {
    return fail({jr::missing_field("events"), &value});
  }
  if (!events->is_array()) {
    return fail({jr::invalid_type(*events, "a sequence"), &*events});
  }
  record.events.reserve(events->size());
  for (Json& item : *events) {
    auto event = read_event(item, document);
    if (!event) {
      return std::unexpected(std::move(event.error()));
    }
    record.events.push_back(std::move(*event));
  }
  auto scope = jr::optional_string(value, "scope");
  if (!scope) {
    return fail(std::move(scope.error()));
  }
  record.scope = std::move(*scope);
  if (const json* usage = jr::member(value, "usage")) {
    auto read =
        document != nullptr ? Usage::from_json(*usage, *document) : Usage::from_json(*usage);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    record.usage = *read;
  }
  auto model = jr::optional_string(value, "model");
  if (!model) {
    return fail(std::move(model.error()));
  }
  record.model = std::move(*model);
  return record;
}

// Reads a record straight from the parser's events, without building the value first, when
// the text is laid out as the store writes it: the record's known members, each at most once,
// events of "kind" and "text" only, usage of its four counters only. Anything else, valid or
// not, makes it give up, and the text is then read the general way, which also words the
// errors; a text it accepts reads the same both ways. Listing a folder of records is mostly
// this reading, and most of the general way's cost is the value's allocations.
class RecordReader {
 public:
  bool null() { return in_ == In::Record && (member_ == kScope || member_ == kModel); }
  bool boolean(bool) { return false; }
  bool number_integer(std::int64_t value) {
    // Only "-0" reads as a negative-signed integer that a u64 accepts.
    return value >= 0 && count(static_cast<std::uint64_t>(value));
  }
  bool number_unsigned(std::uint64_t value) { return count(value); }
  bool number_float(double, const std::string&) { return false; }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool string(std::string& value) {
    if (in_ == In::Event) {
      if (member_ == kKind) {
        return event_kind(value);
      }
      event_.text = std::move(value);
      return true;
    }
    if (in_ != In::Record) {
      return false;
    }
    switch (member_) {
      case kId:
        record_.id = std::move(value);
        return true;
      case kPrompt:
        record_.prompt = std::move(value);
        return true;
      case kStatus: {
        const auto status = status_from_name(value);
        record_.status = status.value_or(TaskStatus::Queued);
        return status.has_value();
      }
      case kScope:
        record_.scope = std::move(value);
        return true;
      case kModel:
        record_.model = std::move(value);
        return true;
      default:
        return false;
    }
  }

  bool start_object(std::size_t) {
    switch (in_) {
      case In::Start:
        in_ = In::Record;
        return true;
      case In::Record:
        if (member_ != kUsage) {
          return false;
        }
        in_ = In::Usage;
        seen_usage_ = 0;
        return true;
      case In::Events:
        in_ = In::Event;
        seen_event_ = 0;
        event_ = TaskEvent{};
        return true;
      default:
        return false;
    }
  }

  bool end_object() {
    switch (in_) {
      case In::Record:
        in_ = In::Done;
        return (seen_ & kRequired) == kRequired;
      case In::Usage:
        in_ = In::Record;
        return true;
      case In::Event:
        if (seen_event_ != 0b11) {
          return false;
        }
        record_.events.push_back(std::move(event_));
        in_ = In::Events;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (in_ != In::Record || member_ != kEvents) {
      return false;
    }
    in_ = In::Events;
    return true;
  }

  bool end_array() {
    if (in_ != In::Events) {
      return false;
    }
    in_ = In::Record;
    return true;
  }

  bool key(std::string& name) {
    switch (in_) {
      case In::Record:
        return take(kRecordMembers, name, seen_);
      case In::Event:
        return take(kEventMembers, name, seen_event_);
      case In::Usage:
        return take(kUsageMembers, name, seen_usage_);
      default:
        return false;
    }
  }

  TaskRecord& record() { return record_; }

 private:
  enum class In : std::uint8_t { Start, Record, Events, Event, Usage, Done };
  // Members of the record, an event and the usage, by their index in these lists.
  static constexpr std::string_view kRecordMembers[] = {
      "id", "prompt", "status", "created_at_unix", "events", "scope", "usage", "model"};
  static constexpr std::string_view kEventMembers[] = {"kind", "text"};
  static constexpr std::string_view kUsageMembers[] = {
      "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
  enum : std::size_t { kId, kPrompt, kStatus, kCreatedAt, kEvents, kScope, kUsage, kModel };
  enum : std::size_t { kKind, kText };
  static constexpr unsigned kRequired =
      (1u << kId) | (1u << kPrompt) | (1u << kStatus) | (1u << kCreatedAt) | (1u << kEvents);

  // Notes the member `name` of the open object; an unknown or repeated one gives up.
  template <std::size_t N>
  bool take(const std::string_view (&names)[N], std::string_view name, unsigned& seen) {
    for (std::size_t i = 0; i < N; ++i) {
      if (name == names[i]) {
        if ((seen & (1u << i)) != 0) {
          return false;
        }
        seen |= 1u << i;
        member_ = i;
        return true;
      }
    }
    return false;
  }

  bool count(std::uint64_t value) {
    if (in_ == In::Record && member_ == kCreatedAt) {
      record_.created_at_unix = value;
      return true;
    }
    if (in_ != In::Usage) {
      return false;
    }
    std::uint64_t* const counters[] = {&record_.usage.input_tokens, &record_.usage.output_tokens,
                                       &record_.usage.cache_read_input_tokens,
                                       &record_.usage.cache_creation_input_tokens};
    *counters[member_] = value;
    return true;
  }

  bool event_kind(std::string_view name) {
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(types::EventKind::Error); ++i) {
      const auto kind = static_cast<types::EventKind>(i);
      if (name == types::event_kind_name(kind)) {
        event_.kind = kind;
        return true;
      }
    }
    return false;
  }

  In in_ = In::Start;
  std::size_t member_ = 0;
  unsigned seen_ = 0;
  unsigned seen_event_ = 0;
  unsigned seen_usage_ = 0;
  TaskEvent event_;
  TaskRecord record_;
};

// The record when `text` has the store's layout (see RecordReader), none otherwise.
std::optional<TaskRecord> read_stored_layout(std::string_view text) {
  // The strict parser refuses a byte order mark that nlohmann skips.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  try {
    RecordReader reader;
    if (!json::sax_parse(text.data(), text.data() + text.size(), &reader,
                         json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
    return std::move(reader.record());
  } catch (const std::exception&) {
    // Running out of memory, say: the general way says what went wrong.
    return std::nullopt;
  }
}

}  // namespace

nlohmann::ordered_json TaskRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["prompt"] = prompt;
  out["status"] = status_name(status);
  out["created_at_unix"] = created_at_unix;
  nlohmann::ordered_json& list = out["events"] = nlohmann::ordered_json::array();
  for (const TaskEvent& event : events) {
    list.push_back(event.to_json());
  }
  out["scope"] = scope ? nlohmann::ordered_json(*scope) : nlohmann::ordered_json(nullptr);
  out["usage"] = usage.to_json();
  out["model"] = model ? nlohmann::ordered_json(*model) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<TaskRecord, std::string> TaskRecord::from_json(const json& value) {
  return read_record<const json>(value, nullptr);
}

std::expected<TaskRecord, std::string> TaskRecord::from_json(
    const json& value, const support::LocatedJson& document) {
  return read_record<const json>(value, &document);
}

std::expected<TaskRecord, std::string> TaskRecord::parse(std::string_view text) {
  if (auto record = read_stored_layout(text)) {
    return std::move(*record);
  }
  return jr::read_text(text, [](auto& value, const support::LocatedJson* document) {
    return read_record(value, document);
  });
}

}  // namespace agent_core::task
