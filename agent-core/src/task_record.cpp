#include <string>
#include <utility>

#include "agent_core/json_read.hpp"
#include "agent_core/task.hpp"

namespace agent_core::task {
namespace {

namespace jr = json_read;
using nlohmann::json;

// Reads a record; with a document, each problem is placed where it was found in the text: a
// missing member at its object's closing brace, a bad value at its last byte.
std::expected<TaskRecord, std::string> read_record(const json& value,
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
  const json* events = jr::member(value, "events");
  if (events == nullptr) {
    return fail({jr::missing_field("events"), &value});
  }
  if (!events->is_array()) {
    return fail({jr::invalid_type(*events, "a sequence"), events});
  }
  record.events.reserve(events->size());
  for (const json& item : *events) {
    auto event =
        document != nullptr ? TaskEvent::from_json(item, *document) : TaskEvent::from_json(item);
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
  return read_record(value, nullptr);
}

std::expected<TaskRecord, std::string> TaskRecord::from_json(
    const json& value, const support::LocatedJson& document) {
  return read_record(value, &document);
}

std::expected<TaskRecord, std::string> TaskRecord::parse(std::string_view text) {
  return jr::read_text(text, read_record);
}

}  // namespace agent_core::task
