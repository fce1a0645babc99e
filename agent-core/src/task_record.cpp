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
  return jr::read_text(text, [](auto& value, const support::LocatedJson* document) {
    return read_record(value, document);
  });
}

}  // namespace agent_core::task
