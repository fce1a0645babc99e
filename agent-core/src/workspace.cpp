/*
 * Reads a workspace registry from JSON text and answers whether a given workspace may be
 * automated. Reading runs from text to a parsed document, then down through the registry object to
 * each entry, and the first problem ends it. A problem carries a message and a pointer to the JSON
 * value at fault, which the outermost step combines with the document into one error string. The
 * automation check works on the finished list alone.
 */
#include "agent_core/workspace.hpp"

#include <fmt/format.h>

#include "agent_core/json_read.hpp"
#include "support/json.hpp"

namespace agent_core::workspace {

using nlohmann::json;
namespace jr = json_read;
using jr::Problem;

namespace {

// A missing field is blamed on the enclosing object, as there is no value to point at; a value of
// the wrong type, null included, is blamed itself.
std::expected<std::string, Problem> required_string(const json& object, std::string_view name) {
  const json* value = jr::member(object, name);
  if (value == nullptr) {
    return std::unexpected(Problem{jr::missing_field(name), &object});
  }
  if (!value->is_string()) {
    return std::unexpected(Problem{jr::invalid_type(*value, "a string"), value});
  }
  return value->get_ref<const std::string&>();
}

std::expected<Workspace, Problem> read_workspace(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(Problem{jr::invalid_type(value, "struct Workspace"), &value});
  }
  auto slug = required_string(value, "slug");
  if (!slug) {
    return std::unexpected(std::move(slug.error()));
  }
  auto name = required_string(value, "name");
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  // Automation starts as true, so an entry holding just a slug and a name may be automated. An
  // explicit null is an error for automation, while for reason it counts as absent.
  Workspace workspace{std::move(*slug), std::move(*name), true, std::nullopt};
  if (const json* automation = jr::member(value, "automation"); automation != nullptr) {
    if (!automation->is_boolean()) {
      return std::unexpected(Problem{jr::invalid_type(*automation, "a boolean"), automation});
    }
    workspace.automation = automation->get<bool>();
  }
  if (const json* reason = jr::member(value, "reason"); reason != nullptr && !reason->is_null()) {
    if (!reason->is_string()) {
      return std::unexpected(Problem{jr::invalid_type(*reason, "a string"), reason});
    }
    workspace.reason = reason->get_ref<const std::string&>();
  }
  return workspace;
}

std::expected<Registry, Problem> read_registry(const json& value) {
  if (!value.is_object()) {
    return std::unexpected(Problem{jr::invalid_type(value, "struct Registry"), &value});
  }
  Registry registry;
  const json* list = jr::member(value, "workspaces");
  // An object without the list reads as an empty registry, but a list that is present and not an
  // array is an error.
  if (list == nullptr) {
    return registry;
  }
  if (!list->is_array()) {
    return std::unexpected(Problem{jr::invalid_type(*list, "a sequence"), list});
  }
  registry.workspaces.reserve(list->size());
  for (const json& element : *list) {
    auto workspace = read_workspace(element);
    if (!workspace) {
      return std::unexpected(std::move(workspace.error()));
    }
    registry.workspaces.push_back(std::move(*workspace));
  }
  return registry;
}

}  // namespace

std::expected<Registry, std::string> Registry::from_json_text(std::string_view text) {
  auto document = support::parse_strict_located(text);
  if (!document) {
    return std::unexpected(jr::from_parse_error(document.error()));
  }
  auto registry = read_registry(document->value);
  if (!registry) {
    // The problem points into the document's value, so the document must still be alive here.
    return std::unexpected(jr::placed(*document, registry.error()));
  }
  return std::move(*registry);
}

std::expected<void, std::string> Registry::may_automate(
    const std::optional<std::string>& slug) const {
  if (!slug) {
    return {};
  }
  // The first entry with the slug decides, because reading does not reject duplicates. A slug that
  // matches no entry is refused.
  for (const auto& workspace : workspaces) {
    if (workspace.slug != *slug) {
      continue;
    }
    if (workspace.automation) {
      return {};
    }
    if (workspace.reason) {
      return std::unexpected(*workspace.reason);
    }
    return std::unexpected(fmt::format("automation is disabled for {}", workspace.name));
  }
  return std::unexpected(fmt::format("'{}' is not a known workspace", *slug));
}

}  // namespace agent_core::workspace
