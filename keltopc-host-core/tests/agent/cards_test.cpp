/*
 * Feeds card JSON to the two functions that read it: one words a yes-or-no question for the user,
 * the other extracts the card's id and deadline. Both tests are tables of input and expected
 * result, where an empty optional means the text was refused, and the input is printed when a row
 * fails.
 */
#include "keltopc_host_core/agent/cards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace keltopc_host_core::agent::cards;

TEST(CardFallback, NamesTheClassThePlaceAndTheEvidence) {
  struct Case {
    const char* card;
    std::optional<std::string> question;
  };
  // The place is the app if it is not empty, else the tool, else "this computer". Underscores turn
  // into spaces one for one, so "_a__b_" keeps its outer and double gaps. An array is read by
  // position as class, app, tool, evidence and needs all four; a repeated member or a wrong type
  // refuses the card.
  const Case cases[] = {
      {R"({"class":"new_tool_server","app":null,"tool":"fs__write","evidence":"Write a file","id":"x"})",
       "Approve new tool server in fs__write: Write a file? Answer on a newer app."},
      {R"({"class":"new_tool_server","app":"Mail","tool":"fs__write","evidence":"Send"})",
       "Approve new tool server in Mail: Send? Answer on a newer app."},
      {R"({"class":"external_send","app":"","tool":"","evidence":"Send"})",
       "Approve external send in this computer: Send? Answer on a newer app."},
      {R"({"class":"external_send","app":null,"tool":null,"evidence":"Send"})",
       "Approve external send in this computer: Send? Answer on a newer app."},
      {R"({"class":"_a__b_","evidence":"E"})", "Approve  a  b  in this computer: E? Answer on a newer app."},
      {R"(["money_movement","Bank",null,"Pay"])",
       "Approve money movement in Bank: Pay? Answer on a newer app."},
      {R"({"class":"x","evidence":"\u00e9"})", "Approve x in this computer: \u00e9? Answer on a newer app."},
      // Not cards.
      {"not json", std::nullopt},
      {R"({"class":"x"})", std::nullopt},
      {R"({"evidence":"x"})", std::nullopt},
      {R"({"class":"x","evidence":"e","evidence":"f"})", std::nullopt},
      {R"({"class":1,"evidence":"e"})", std::nullopt},
      {R"({"class":"x","evidence":"e","app":3})", std::nullopt},
      {R"(["x","a","t"])", std::nullopt},
      {R"("x")", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_from_card_json(c.card), c.question) << c.card;
  }
}

TEST(CardKey, ReadsTheIdAndItsDeadline) {
  struct Case {
    const char* card;
    std::optional<CardKey> key;
  };
  // A deadline that is absent, negative or not a number becomes 0 and the card keeps its key,
  // while a bad or repeated id refuses it. Arrays are refused here, unlike in the fallback.
  const Case cases[] = {
      {R"({"id":"a","expires":1700000000})", CardKey{"a", 1700000000}},
      {R"({"id":"a"})", CardKey{"a", 0}},
      {R"({"id":"a","expires":-5})", CardKey{"a", 0}},
      {R"({"id":"a","expires":"soon"})", CardKey{"a", 0}},
      {R"({"id":7})", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"({"id":"a","id":"b"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_key(c.card), c.key) << c.card;
  }
}

}  // namespace
