/*
 * Reads approval cards from JSON text, either whole, to phrase them as a plain question, or just
 * for their id and expiry. Both paths start from the strict parser and answer malformed input with
 * an empty optional, so callers choose what to do instead.
 */
#include "keltopc_host_core/agent/cards.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace keltopc_host_core::agent::cards {

namespace {

constexpr std::string_view kThisComputer = "this computer";

// A text, or nothing for null; anything else fails.
std::optional<std::optional<std::string>> text_or_null(const nlohmann::json& value) {
  if (value.is_null()) {
    return std::optional<std::string>();
  }
  if (value.is_string()) {
    return std::optional<std::string>(value.get<std::string>());
  }
  return std::nullopt;
}

std::optional<CardV2> from_values(const nlohmann::json* class_, const nlohmann::json* app,
                                  const nlohmann::json* tool, const nlohmann::json* evidence) {
  if (class_ == nullptr || evidence == nullptr || !class_->is_string() || !evidence->is_string()) {
    return std::nullopt;
  }
  CardV2 card;
  card.class_ = class_->get<std::string>();
  card.evidence = evidence->get<std::string>();
  // App and tool are optional: a missing or null value leaves the field empty, while any other
  // non-text value fails the whole card.
  for (auto [value, slot] : {std::pair{app, &card.app}, std::pair{tool, &card.tool}}) {
    if (value == nullptr) {
      continue;
    }
    auto read = text_or_null(*value);
    if (!read) {
      return std::nullopt;
    }
    *slot = std::move(*read);
  }
  return card;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<CardV2> CardV2::read(std::string_view text) {
  // The strict reader refuses a repeated member.
  auto parsed = support::parse_strict(text);
  if (!parsed) {
    return std::nullopt;
  }
  const nlohmann::json& value = *parsed;
  if (value.is_object()) {
    return from_values(member(value, "class"), member(value, "app"), member(value, "tool"),
                       member(value, "evidence"));
  }
  // The array form is positional, in the order class, app, tool, evidence, and needs exactly four
  // elements; null may stand for app or tool.
  if (value.is_array() && value.size() == 4) {
    return from_values(&value[0], &value[1], &value[2], &value[3]);
  }
  return std::nullopt;
}

std::optional<std::string> fallback_from_card_json(std::string_view text) {
  auto card = CardV2::read(text);
  if (!card) {
    return std::nullopt;
  }
  // Class delete_file with an empty app, tool shell and evidence old.txt reads: Approve delete
  // file in shell: old.txt? Answer on a newer app.
  std::string class_text = card->class_;
  std::replace(class_text.begin(), class_text.end(), '_', ' ');
  std::string_view place = kThisComputer;
  if (card->app && !card->app->empty()) {
    place = *card->app;
  } else if (card->tool && !card->tool->empty()) {
    place = *card->tool;
  }
  std::string out = "Approve ";
  out += class_text;
  out += " in ";
  out += place;
  out += ": ";
  out += card->evidence;
  out += "? Answer on a newer app.";
  return out;
}

std::optional<CardKey> card_key(std::string_view text) {
  auto parsed = support::parse_strict(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const auto* id = member(*parsed, "id");
  if (id == nullptr || !id->is_string()) {
    return std::nullopt;
  }
  CardKey key{id->get<std::string>(), 0};
  // An expiry that is missing, negative, fractional or not a number leaves 0, which the
  // coordinator treats as never expiring. The card itself is still accepted, since only the id is
  // required.
  if (const auto* expires = member(*parsed, "expires");
      expires != nullptr && expires->is_number_unsigned()) {
    key.expires = expires->get<std::uint64_t>();
  }
  return key;
}

}  // namespace keltopc_host_core::agent::cards
