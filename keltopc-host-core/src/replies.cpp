/*
 * Builds the JSON texts of the host's replies. Display, app and window lists share one path that
 * keeps the member order of platform::to_json. Status and peer replies are built as
 * nlohmann::json, which stores object keys sorted, so the parts of the status that come from
 * platform::to_json are first rebuilt with sorted keys to match. Lists and peers pass through the
 * JSON budget before they are returned; the status text does not.
 */
#include "keltopc_host_core/replies.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "keltopc_host_core/budget.hpp"
#include "support/json.hpp"

namespace keltopc_host_core::replies {

namespace {

// The same value with its object keys sorted, as the replies built as dynamic values write them.
nlohmann::json sorted(const nlohmann::ordered_json& value) {
  // Works down through nested values: {"b":1,"a":{"d":2,"c":3}} comes out as
  // {"a":{"c":3,"d":2},"b":1}.
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = sorted(member);
    }
    return out;
  }
  // Elements keep their order; only the keys of objects inside them are sorted.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) {
      out.push_back(sorted(element));
    }
    return out;
  }
  // Signed and unsigned integers are read separately, so an unsigned value above the signed 64-bit
  // maximum keeps its value.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    // Null ends up here, and so does any kind without a case above.
    default:
      return nullptr;
  }
}

template <typename Record>
std::string list_text(const std::vector<Record>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& record : records) {
    array.push_back(platform::to_json(record));
  }
  return budget::fit_json(support::to_compact(array), budget::kJsonBudget);
}

// Anything but Owner reads as "member".
std::string_view role_text(peers::Role role) {
  return role == peers::Role::Owner ? "owner" : "member";
}

}  // namespace

std::string status_text(const StatusFacts& facts) {
  nlohmann::json streaming = nlohmann::json::object();
  if (facts.streaming) {
    streaming["active"] = true;
    streaming["displayId"] = facts.streaming->display;
    streaming["encoder"] = facts.streaming->encoder;
    streaming["fps"] = facts.streaming->fps;
    streaming["height"] = facts.streaming->geometry.height;
    streaming["width"] = facts.streaming->geometry.width;
  } else {
    // Without a stream this is the only key; the display, encoder and size keys are absent, not
    // null.
    streaming["active"] = false;
  }
  nlohmann::json permissions = nlohmann::json::array();
  for (const auto& permission : facts.permissions) {
    permissions.push_back(sorted(platform::to_json(permission)));
  }
  nlohmann::json status = nlohmann::json::object();
  status["agent"] = sorted(platform::to_json(facts.agent));
  status["appVersion"] = facts.app_version;
  status["hostName"] = facts.host_name;
  status["os"] = facts.os;
  status["osVersion"] = facts.os_version;
  status["path"] = facts.path;
  status["permissions"] = std::move(permissions);
  status["secureDesktop"] = facts.secure_desktop;
  status["session"] = sorted(platform::to_json(facts.console));
  status["streaming"] = std::move(streaming);
  status["v"] = 1;
  return support::to_compact(status);
}

// Takes the list by value, because the streaming flags are overwritten before it is written out.
std::string displays_text(std::vector<platform::DisplayInfo> displays,
                          std::optional<std::uint32_t> streamed) {
  for (auto& display : displays) {
    if (!streamed) {
      display.streaming = false;
    } else if (*streamed == 0) {
      // A streamed id of 0 stands for the primary display: with displays 1 (primary) and 2, 0
      // marks display 1, while 2 marks display 2.
      display.streaming = display.primary;
    } else {
      display.streaming = display.id == *streamed;
    }
  }
  return list_text(displays);
}

std::string peers_text(const std::vector<peers::PeerRecord>& records, const platform::PeerId& self,
                       const std::function<bool(const platform::PeerId&)>& connected) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& record : records) {
    if (record.is_revoked) {
      continue;
    }
    // A record whose id cannot be formed is still listed, with connected and self false and an
    // empty fingerprint; the connected callback is not called for it.
    const auto id = record.id();
    nlohmann::json object = nlohmann::json::object();
    object["connected"] = id ? connected(*id) : false;
    object["fingerprint"] = id ? id->fingerprint() : std::string();
    object["name"] = record.display_name;
    object["os"] = record.os ? nlohmann::json(*record.os) : nlohmann::json(nullptr);
    object["pairedAt"] = record.paired_at;
    object["peerId"] = record.peer_id;
    // False for each entry, as revoked records were skipped above; the key still appears in the
    // reply.
    object["revoked"] = record.is_revoked;
    object["role"] = role_text(record.role);
    object["self"] = id ? *id == self : false;
    array.push_back(std::move(object));
  }
  return budget::fit_json(support::to_compact(array), budget::kJsonBudget);
}

std::string apps_text(const std::vector<platform::AppInfo>& apps) {
  return list_text(apps);
}

std::string windows_text(const std::vector<platform::WindowInfo>& windows) {
  return list_text(windows);
}

}  // namespace keltopc_host_core::replies
