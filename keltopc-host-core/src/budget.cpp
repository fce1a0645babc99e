#include "keltopc_host_core/budget.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "support/json.hpp"

namespace keltopc_host_core::budget {

namespace {

constexpr std::string_view kEmptyArray = "[]";
constexpr std::string_view kEmptyObject = "{}";
constexpr std::size_t kBrackets = 2;
// The guess undershoots a little so that one pass usually suffices.
constexpr double kShrinkMargin = 0.95;

// The integer part of a proportional guess; not-a-number and negatives are 0, values past the
// unsigned 64-bit range saturate.
std::uint64_t whole_part(double x) {
  if (!(x >= 0.0)) {
    return 0;
  }
  constexpr double kPastMax = 18446744073709551616.0;  // 2^64
  if (x >= kPastMax) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(x);
}

std::string compact_prefix(std::vector<nlohmann::json> items, std::size_t count) {
  items.resize(std::min(count, items.size()));
  return support::to_compact(nlohmann::json(std::move(items)));
}

}  // namespace

std::vector<nlohmann::json> without_oversize(std::vector<nlohmann::json> items, std::size_t n) {
  const std::size_t limit = n < kBrackets ? 0 : n - kBrackets;
  std::vector<bool> fits(items.size());
  bool all_fit = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    fits[i] = support::to_compact(items[i]).size() <= limit;
    all_fit = all_fit && fits[i];
  }
  if (all_fit) {
    return items;
  }
  std::vector<nlohmann::json> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (fits[i]) {
      kept.push_back(std::move(items[i]));
    }
  }
  return kept;
}

std::size_t fitting_prefix(std::span<const nlohmann::json> items, std::size_t n) {
  // The compact array of the first i items is the brackets, the items' own texts and i - 1
  // commas, so each item is written once and every prefix is measured from the sums.
  std::vector<std::size_t> sums(items.size() + 1, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    sums[i + 1] = sums[i] + support::to_compact(items[i]).size();
  }
  std::size_t i = items.size();
  while (true) {
    const std::size_t s = i == 0 ? kBrackets : kBrackets + sums[i] + (i - 1);
    if (i == 0 || s <= n) {
      return i;
    }
    const double x =
        static_cast<double>(i) / (static_cast<double>(s) / static_cast<double>(n)) * kShrinkMargin;
    i = static_cast<std::size_t>(std::min<std::uint64_t>(i - 1, whole_part(x)));
  }
}

std::string fit_array(std::vector<nlohmann::json> items, std::size_t n) {
  std::vector<nlohmann::json> kept = without_oversize(std::move(items), n);
  const std::size_t k = fitting_prefix(kept, n);
  return compact_prefix(std::move(kept), k);
}

std::string fit_object(nlohmann::json object, std::size_t n) {
  while (true) {
    const std::string text = support::to_compact(object);
    if (text.size() <= n) {
      return text;
    }
    if (!object.is_object() || object.empty()) {
      return std::string(kEmptyObject);
    }
    // The longest non-empty array member; on a tie the later key, as members iterate in
    // ascending key order.
    nlohmann::json* chosen = nullptr;
    std::size_t chosen_size = 0;
    for (auto& [key, value] : object.items()) {
      if (!value.is_array() || value.empty()) {
        continue;
      }
      const std::size_t size = support::to_compact(value).size();
      if (chosen == nullptr || size >= chosen_size) {
        chosen = &value;
        chosen_size = size;
      }
    }
    if (chosen == nullptr) {
      return std::string(kEmptyObject);
    }
    const std::size_t rest = text.size() - chosen_size;
    const std::size_t member_budget = n > rest ? n - rest : 0;
    auto& array = chosen->get_ref<nlohmann::json::array_t&>();
    const std::size_t count = array.size();
    std::vector<nlohmann::json> kept = without_oversize(std::move(array), member_budget);
    // Every pass drops at least one item, so the loop ends.
    const std::size_t k = std::min(fitting_prefix(kept, member_budget), count - 1);
    kept.resize(std::min(k, kept.size()));
    *chosen = nlohmann::json(std::move(kept));
  }
}

std::string fit_json(std::string_view text, std::size_t n) {
  if (text.size() <= n) {
    return std::string(text);
  }
  // Lenient on repeated keys: an agent's reply that repeats one still keeps its elements.
  auto parsed = support::parse_lenient(text);
  if (!parsed) {
    return std::string(kEmptyArray);
  }
  if (parsed->is_array()) {
    return fit_array(std::move(parsed->get_ref<nlohmann::json::array_t&>()), n);
  }
  if (parsed->is_object()) {
    return fit_object(std::move(*parsed), n);
  }
  return std::string(kEmptyArray);
}

std::string fit_text(std::string_view text, std::size_t n) {
  if (text.size() <= n) {
    return std::string(text);
  }
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
    --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace keltopc_host_core::budget
