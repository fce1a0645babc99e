/*
 * Turns token counts into US dollars: a model name picks a row of fixed rates, each kind of token
 * is multiplied by its own rate, and the costs of task records are summed from a start time on. A
 * model without a row has no cost, not a zero one, and the sum passes over it.
 */
#include "agent_policy/budget.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace agent_policy::budget {
namespace {

struct PriceRow {
  std::string_view model;
  Rates rates;
};

// Searched in this order.
constexpr std::array<PriceRow, 6> kPrices{{
    {"claude-opus-5", {5.0, 25.0, 6.25, 0.5}},
    {"claude-opus-4-8", {5.0, 25.0, 6.25, 0.5}},
    {"claude-sonnet-5", {3.0, 15.0, 3.75, 0.3}},
    {"claude-sonnet-4-6", {3.0, 15.0, 3.75, 0.3}},
    {"claude-haiku-4-5", {1.0, 5.0, 1.25, 0.1}},
    {"claude-fable-5", {10.0, 50.0, 12.5, 1.0}},
}};

constexpr std::uint64_t kDaySeconds = 86'400;

bool names(std::string_view model, std::string_view id) {
  if (!model.starts_with(id)) {
    return false;
  }
  const std::string_view rest = model.substr(id.size());
  if (rest.empty()) {
    return true;
  }
  // "claude-opus-5-20300101" passes, "claude-opus-5-fast" does not. The size check refuses a bare
  // trailing "-", for which all_of would see an empty range and answer true.
  return rest.size() >= 2 && rest.front() == '-' &&
         std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Rates> rates_for(std::string_view model) {
  for (const PriceRow& row : kPrices) {
    if (names(model, row.model)) {
      return row.rates;
    }
  }
  return std::nullopt;
}

double cost_at(const Usage& usage, const Rates& rates) {
  const double sum = static_cast<double>(usage.output_tokens) * rates.output +
                     static_cast<double>(usage.input_tokens) * rates.input +
                     static_cast<double>(usage.cache_creation_input_tokens) * rates.cache_write +
                     static_cast<double>(usage.cache_read_input_tokens) * rates.cache_read;
  // Rates are per million tokens: 10,000 input at 5.0 and 2,000 output at 25.0 sum to 100,000, so
  // 0.10 dollars.
  return sum / 1'000'000.0;
}

std::optional<double> cost_of_model(const Usage& usage, std::string_view model) {
  const auto rates = rates_for(model);
  if (!rates) {
    return std::nullopt;
  }
  return cost_at(usage, *rates);
}

double spent_usd(std::span<const agent_core::task::TaskRecord> records, std::uint64_t since) {
  double spent = 0;
  for (const auto& record : records) {
    // A record created exactly at `since` counts.
    if (record.created_at_unix < since || !record.model) {
      continue;
    }
    if (const auto cost = cost_of_model(record.usage, *record.model)) {
      spent += *cost;
    }
  }
  return spent;
}

std::uint64_t day_before(std::uint64_t now_unix) {
  // Unsigned subtraction would wrap to a huge time for the first day's values, so those give 0.
  return now_unix < kDaySeconds ? 0 : now_unix - kDaySeconds;
}

}  // namespace agent_policy::budget
