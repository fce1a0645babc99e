#include "keltopc_host_core/budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace {

using namespace keltopc_host_core::budget;
using nlohmann::json;

std::string nine_digit_numbers(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text += ',';
    }
    text += std::to_string(100000000 + i);
  }
  return text + "]";
}

// An array of `count` strings of `size` letters each, as compact JSON.
json strings(std::size_t count, std::size_t size, char letter = 'x') {
  json array = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    array.push_back(std::string(size, letter));
  }
  return array;
}

TEST(FitJson, TextThatFitsComesBackByteForByte) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      // Not parsed while it fits: layout, key order and even invalid JSON survive.
      {"{ \"b\": 1,\n  \"a\": [1, 2] }", 25, "{ \"b\": 1,\n  \"a\": [1, 2] }"},
      {"not json", 8, "not json"},
      {"", 0, ""},
      // One byte more and a text that is not JSON becomes the empty array.
      {"not json!", 8, "[]"},
      {"[1,2", 3, "[]"},
      // A scalar never shrinks.
      {"\"a long string\"", 10, "[]"},
      {"123456789", 5, "[]"},
      {"null", 3, "[]"},
      // A repeated key keeps its last value, as a model's reply means it; the text is kept.
      {"{\"a\":[1,2,3],\"a\":[4]}", 10, "{\"a\":[4]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_json(c.text, c.n), c.expected) << c.text << " / " << c.n;
  }
}

TEST(FitJson, ArraysKeepAPrefixOfWholeElements) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      // Every item alone is longer than n - 2: nothing can stay.
      {R"(["aaaa","bbbb"])", 7, "[]"},
      // Oversized items drop out wherever they are; the rest keep their order.
      {R"(["a","bbbbbbbbbbbb","c","d"])", 14, R"(["a","c","d"])"},
      // Pretty input whose compact form fits comes back compact and complete.
      {"[\n  1,\n  2,\n  3\n]", 7, "[1,2,3]"},
      // Nested arrays are elements like any other: kept or dropped whole, never cut inside.
      {"[[1,2,3],[4,5,6],[7,8,9]]", 20, "[[1,2,3],[4,5,6]]"},
      {"[[1,2,3,4,5,6,7,8,9,10],[1]]", 10, "[[1]]"},
      // Objects inside a shrunk array are written back with sorted keys. The guess keeps one
      // item (3 / (43 / 30) * 0.95 = 1.99) although two would fit.
      {R"([{"b":1,"a":2},{"d":3,"c":4},{"f":5,"e":6}])", 30, R"([{"a":2,"b":1}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_json(c.text, c.n), c.expected) << c.text << " / " << c.n;
  }
}

TEST(FitJson, ProportionalGuessIsNotTheLongestFittingPrefix) {
  const std::string text = nine_digit_numbers(10000);
  ASSERT_EQ(text.size(), 100001U);
  const std::string fitted = fit_json(text, kJsonBudget);
  EXPECT_EQ(fitted.size(), 61981U);
  EXPECT_EQ(fitted, nine_digit_numbers(6198));
}

TEST(FitJson, ObjectShrinksItsLargestArrayFirst) {
  // "big" is the longest array and is cut; "small" and the scalars are untouched.
  const json object = {
      {"small", strings(3, 5)}, {"big", strings(50, 20)}, {"name", "host"}, {"n", 7}};
  const std::string text = support::to_compact(object);
  const std::size_t n = 300;
  ASSERT_GT(text.size(), n);

  const auto fitted = support::parse_strict(fit_json(text, n));
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ((*fitted)["small"], object["small"]);
  EXPECT_EQ((*fitted)["name"], "host");
  EXPECT_EQ((*fitted)["n"], 7);
  const auto& big = (*fitted)["big"];
  ASSERT_GT(big.size(), 0U);
  ASSERT_LT(big.size(), 50U);
  for (std::size_t i = 0; i < big.size(); ++i) {
    EXPECT_EQ(big[i], object["big"][i]);  // a prefix, in order
  }
}

TEST(FitJson, ObjectCutsTheNextArrayWhenTheLongestIsNotEnough) {
  // 299 bytes. "b" (157) goes first: the rest (142) leaves it no budget, so it is emptied.
  // Then "a" (131) is the longest non-empty array and keeps 7 of its 10 items.
  const json object = {{"a", strings(10, 10, 'a')}, {"b", strings(12, 10, 'b')}};
  const json expected = {{"a", strings(7, 10, 'a')}, {"b", json::array()}};
  EXPECT_EQ(fit_json(support::to_compact(object), 120), support::to_compact(expected));
}

TEST(FitJson, EquallyLongArraysShrinkTheLaterKeyFirst) {
  const json object = {{"a", json::array({1, 2, 3})}, {"b", json::array({4, 5, 6})}};
  // {"a":[1,2,3],"b":[4,5,6]} is 25 bytes; one item less in one array fits 23.
  EXPECT_EQ(fit_json(support::to_compact(object), 23), R"({"a":[1,2,3],"b":[4,5]})");
}

TEST(FitJson, ShrunkObjectIsCompactWithSortedKeys) {
  const std::string text = "{\n  \"zeta\": [1, 2, 3, 4, 5, 6, 7, 8, 9],\n  \"alpha\": true\n}";
  EXPECT_EQ(fit_json(text, 30), R"({"alpha":true,"zeta":[1,2,3]})");
  // The compact form (41 bytes) fits: everything stays, written back compact and sorted.
  EXPECT_EQ(fit_json(text, 41), R"({"alpha":true,"zeta":[1,2,3,4,5,6,7,8,9]})");
}

TEST(FitJson, ObjectWithNothingToCutBecomesEmptyObject) {
  struct Case {
    std::string text;
    std::size_t n;
  };
  const Case cases[] = {
      // No array members at all.
      {R"({"name":"a rather long name","other":"text"})", 20},
      // An array inside an object member is not looked into.
      {R"({"inner":{"list":[1,2,3,4,5,6,7,8,9]}})", 20},
      // Arrays emptied and the rest still too long.
      {R"({"list":[1,2,3],"name":"a rather long name"})", 20},
      // Empty arrays are not candidates.
      {R"({"list":[],"name":"a rather long name"})", 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_json(c.text, c.n), "{}") << c.text;
  }
}

TEST(FitJson, BudgetBelowTwoGivesFallbacksLongerThanTheBudget) {
  EXPECT_EQ(fit_json("[1,2]", 1), "[]");
  EXPECT_EQ(fit_json(R"({"a":[1]})", 0), "{}");
}

// Random documents of arrays, objects and scalars at random budgets: the result always parses
// and never exceeds the budget.
TEST(FitJson, OutputAlwaysFitsAndIsValidJson) {
  std::mt19937 random(20261214);
  auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  std::function<json(int)> value = [&](int depth) -> json {
    switch (depth > 3 ? pick(3) : pick(5)) {
      case 0:
        return pick(100000);
      case 1:
        return std::string(static_cast<std::size_t>(pick(40)), static_cast<char>('a' + pick(26)));
      case 2:
        return pick(2) == 0 ? json(nullptr) : json(pick(2) == 0);
      case 3: {
        json array = json::array();
        for (int i = pick(30); i > 0; --i) {
          array.push_back(value(depth + 1));
        }
        return array;
      }
      default: {
        json object = json::object();
        for (int i = pick(8); i > 0; --i) {
          object[std::string(1, static_cast<char>('a' + pick(26)))] = value(depth + 1);
        }
        return object;
      }
    }
  };
  for (int round = 0; round < 400; ++round) {
    const json document = pick(2) == 0 ? json::array({value(1), value(1), value(1)})
                                       : json::object({{"x", value(1)}, {"y", value(1)}});
    const std::string text =
        pick(2) == 0 ? support::to_compact(document) : support::to_pretty(document);
    const std::size_t n = 2 + static_cast<std::size_t>(pick(static_cast<int>(text.size()) + 10));
    const std::string fitted = fit_json(text, n);
    EXPECT_LE(fitted.size(), n) << text << " / " << n;
    EXPECT_TRUE(support::parse_strict(fitted).has_value()) << fitted;
    if (text.size() <= n) {
      EXPECT_EQ(fitted, text);
    }
  }
}

TEST(WithoutOversize, KeepsItemsThatFitAloneInBrackets) {
  std::vector<json> items = {"ab", "abcd", 1, "abc"};
  // n = 7 leaves 5 bytes inside the brackets: "abc" (5) fits, "abcd" (6) does not.
  EXPECT_EQ(without_oversize(items, 7), (std::vector<json>{"ab", 1, "abc"}));
  EXPECT_EQ(without_oversize(items, 8), items);
  EXPECT_EQ(without_oversize(items, 1), std::vector<json>{});
}

TEST(FittingPrefix, ShrinksByTheMeasuredRatio) {
  const std::vector<json> none;
  EXPECT_EQ(fitting_prefix(none, 0), 0U);
  const std::vector<json> digits = {1, 2, 3, 4, 5};  // [1,2,3,4,5] is 11 bytes
  EXPECT_EQ(fitting_prefix(digits, 11), 5U);
  // 5 / (11 / 10) * 0.95 = 4.3: four items, 9 bytes.
  EXPECT_EQ(fitting_prefix(digits, 10), 4U);
  // 5 / (11 / 2) * 0.95 = 0.86: nothing, even though "[1]" would not fit anyway.
  EXPECT_EQ(fitting_prefix(digits, 2), 0U);
  // A budget of 0 makes the guess 0 at once.
  EXPECT_EQ(fitting_prefix(digits, 0), 0U);
}

TEST(FitText, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"h\xC3\xA9llo", 2, "h"},  // é is two bytes: cutting inside keeps "h"
      {"h\xC3\xA9llo", 3, "h\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},  // € is three bytes
      {"\xF0\x9F\x98\x80", 3, ""},                      // a four-byte character that cannot fit
      {"", 0, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_text(c.text, c.n), c.expected) << c.text << " / " << c.n;
  }
}

}  // namespace
