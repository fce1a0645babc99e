#include "agent_policy/budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace budget = agent_policy::budget;
using agent_core::llm::Usage;
using agent_core::task::TaskRecord;

TEST(RatesFor, MatchesIdsAndDatedNamesOnly) {
  const budget::Rates opus{5.0, 25.0, 6.25, 0.5};
  const budget::Rates sonnet{3.0, 15.0, 3.75, 0.3};
  EXPECT_EQ(budget::rates_for("claude-opus-4-8"), opus);
  EXPECT_EQ(budget::rates_for("claude-opus-4-8-20261114"), opus);
  EXPECT_EQ(budget::rates_for("claude-opus-5-1"), opus);
  EXPECT_EQ(budget::rates_for("claude-sonnet-5"), sonnet);
  EXPECT_EQ(budget::rates_for("claude-sonnet-4-6"), sonnet);
  EXPECT_EQ(budget::rates_for("claude-fable-5"), (budget::Rates{10.0, 50.0, 12.5, 1.0}));
  for (const char* none : {"claude-opus-4-8-", "claude-opus-4-8-latest", "CLAUDE-OPUS-4-8",
                           "claude-opus-4-8x", "claude-opus", "gpt-5", "", "claude-opus-4-8-1a"}) {
    EXPECT_FALSE(budget::rates_for(none)) << none;
  }
}

TEST(CostOfModel, PricesPerMillionTokens) {
  EXPECT_EQ(budget::cost_of_model(Usage{1'000'000, 0, 0, 0}, "claude-haiku-4-5"), 1.0);
  EXPECT_EQ(budget::cost_of_model(Usage{0, 0, 1'000'000, 0}, "claude-opus-5"), 0.5);
  EXPECT_EQ(budget::cost_of_model(Usage{0, 2'000'000, 0, 0}, "claude-sonnet-5"), 30.0);
  EXPECT_EQ(budget::cost_of_model(Usage{0, 0, 0, 1'000'000}, "claude-sonnet-4-6"), 3.75);
  EXPECT_FALSE(budget::cost_of_model(Usage{1, 1, 1, 1}, "gpt-5"));
}

TEST(SpentUsd, SumsPricedTasksSinceTheGivenTime) {
  const auto record = [](std::uint64_t created, Usage usage, std::optional<std::string> model) {
    TaskRecord r;
    r.created_at_unix = created;
    r.usage = usage;
    r.model = std::move(model);
    return r;
  };
  const std::vector<TaskRecord> records = {
      record(1000, {1'000'000, 0, 0, 0}, "claude-haiku-4-5"),
      record(999, {1'000'000, 0, 0, 0}, "claude-haiku-4-5"),
      record(2000, {0, 0, 1'000'000, 0}, "claude-opus-5-20260101"),
      record(3000, {1'000'000, 0, 0, 0}, "gpt-5"),
      record(4000, {1'000'000, 0, 0, 0}, std::nullopt),
  };
  EXPECT_EQ(budget::spent_usd(records, 1000), 1.5);
  EXPECT_EQ(budget::spent_usd(records, 5000), 0.0);
  EXPECT_EQ(budget::spent_usd({}, 0), 0.0);
  EXPECT_EQ(budget::day_before(100'000), 13'600u);
  EXPECT_EQ(budget::day_before(86'399), 0u);
}

}  // namespace
