// What model calls cost: a fixed table of US dollar prices per million tokens for the models
// the agent knows, the cost of a usage, and what past tasks spent. A model that is not in the
// table has no price and never counts against a spending limit. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "agent_core/llm.hpp"
#include "agent_core/task.hpp"

namespace agent_policy::budget {

using agent_core::llm::Usage;

// US dollars per one million tokens.
struct Rates {
  double input = 0;
  double output = 0;
  double cache_write = 0;  // per cache creation token
  double cache_read = 0;

  friend bool operator==(const Rates&, const Rates&) = default;
};

// The rates of the first table row whose id equals `model`, or is followed in it by "-" and one
// or more ASCII digits only (a dated name). Case-sensitive.
[[nodiscard]] std::optional<Rates> rates_for(std::string_view model);

// US dollars for `usage` at `rates`.
[[nodiscard]] double cost_at(const Usage& usage, const Rates& rates);
// The same at the model's rates; none for a model without a price.
[[nodiscard]] std::optional<double> cost_of_model(const Usage& usage, std::string_view model);

// What the tasks created at or after `since` (Unix seconds) spent on priced models.
[[nodiscard]] double spent_usd(std::span<const agent_core::task::TaskRecord> records,
                               std::uint64_t since);

// The `since` of the last 24 hours at `now_unix`: 0 when the clock reads less than a day.
[[nodiscard]] std::uint64_t day_before(std::uint64_t now_unix);

}  // namespace agent_policy::budget
