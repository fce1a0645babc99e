#include "agent_core/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "support/json.hpp"

namespace agent_core::types {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json parse(std::string_view text) {
  auto value = support::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json();
}

constexpr std::string_view kAllTags =
    "expected one of `screenshot`, `wait`, `cursor_position`, `mouse_move`, `left_click`, "
    "`right_click`, `middle_click`, `double_click`, `triple_click`, `left_click_drag`, `scroll`, "
    "`key`, `hold_key`, `type`";

TEST(Action, Reads) {
  struct Case {
    std::string_view input;
    std::string expected;  // the debug text, or the error
    bool ok;
  };
  const Case cases[] = {
      {R"({"action":"screenshot"})", "Screenshot", true},
      {R"({"action":"screenshot","coordinate":[1,2]})", "Screenshot", true},
      {R"({"action":"cursor_position","coordinate":[1,2]})", "CursorPosition", true},
      {R"({"action":"wait","duration":2})", "Wait { duration: 2.0 }", true},
      {R"({"action":"wait","duration":-1.5})", "Wait { duration: -1.5 }", true},
      {R"({"action":"mouse_move","coordinate":[5,-3]})", "MouseMove { coordinate: [5, -3] }", true},
      {R"({"action":"left_click","coordinate":[10,20],"text":null})",
       "LeftClick { coordinate: [10, 20], text: None }", true},
      {R"({"action":"left_click","coordinate":[10,20]})",
       "LeftClick { coordinate: [10, 20], text: None }", true},
      {R"({"action":"right_click","coordinate":[10,20],"text":"ctrl"})",
       R"(RightClick { coordinate: [10, 20], text: Some("ctrl") })", true},
      {R"({"action":"middle_click","coordinate":[-5,0]})",
       "MiddleClick { coordinate: [-5, 0], text: None }", true},
      {R"({"action":"double_click","coordinate":[2147483647,-2147483648]})",
       "DoubleClick { coordinate: [2147483647, -2147483648], text: None }", true},
      {R"({"action":"triple_click","coordinate":[0,0],"text":"shift"})",
       R"(TripleClick { coordinate: [0, 0], text: Some("shift") })", true},
      {R"({"coordinate":[300,40],"action":"left_click_drag","start_coordinate":[1,2]})",
       "LeftClickDrag { start_coordinate: [1, 2], coordinate: [300, 40] }", true},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"down","scroll_amount":-3})",
       R"(Scroll { coordinate: [1, 1], scroll_direction: "down", scroll_amount: -3, text: None })",
       true},
      {R"({"action":"key","text":"ctrl+c"})", R"(Key { text: "ctrl+c" })", true},
      {R"({"action":"hold_key","text":"shift"})", R"(HoldKey { text: "shift", duration: 0.0 })",
       true},
      {R"({"action":"hold_key","text":"a","duration":0.5})",
       R"(HoldKey { text: "a", duration: 0.5 })", true},
      {R"({"action":"type","text":"a\"b\\c\n\r\t\u0000\u0007\u00e9\u200b"})",
       R"(Type { text: "a\"b\\c\n\r\t\0\u{7}é\u{200b}" })", true},
      // Refused.
      {R"({"action":"left_click","coordinate":[10.0,20]})",
       "invalid type: floating point `10.0`, expected i32", false},
      {R"({"action":"left_click","coordinate":[10,20,30]})",
       "invalid length 3, expected 2 elements in sequence", false},
      {R"({"action":"left_click","coordinate":[10]})",
       "invalid length 1, expected an array of length 2", false},
      {R"({"action":"left_click","coordinate":"10,20"})",
       R"(invalid type: string "10,20", expected an array of length 2)", false},
      {R"({"action":"left_click","coordinate":[2147483648,0]})",
       "invalid value: integer `2147483648`, expected i32", false},
      {R"({"action":"left_click","coordinate":[-2147483649,0]})",
       "invalid value: integer `-2147483649`, expected i32", false},
      {R"({"action":"left_click","coordinate":[1e1,0]})",
       "invalid type: floating point `10.0`, expected i32", false},
      {R"({"action":"left_click"})", "missing field `coordinate`", false},
      {R"({"action":"left_click","coordinate":[1,2],"text":5})",
       "invalid type: integer `5`, expected a string", false},
      {R"({"action":"left_click_drag","coordinate":[1,2]})", "missing field `start_coordinate`",
       false},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_amount":3})",
       "missing field `scroll_direction`", false},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up"})",
       "missing field `scroll_amount`", false},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"up","scroll_amount":1.5})",
       "invalid type: floating point `1.5`, expected i32", false},
      {R"({"action":"wait"})", "missing field `duration`", false},
      {R"({"action":"wait","duration":"2"})", R"(invalid type: string "2", expected f64)", false},
      {R"({"action":"hold_key","text":"shift","duration":null})",
       "invalid type: null, expected f64", false},
      {R"({"action":"key"})", "missing field `text`", false},
      {R"({"action":"key","text":null})", "invalid type: null, expected a string", false},
      {R"({"action":"type"})", "missing field `text`", false},
      {R"({"action":"zoom"})", "unknown variant `zoom`, " + std::string(kAllTags), false},
      {R"({"action":"Screenshot"})", "unknown variant `Screenshot`, " + std::string(kAllTags),
       false},
      {R"({"coordinate":[1,2]})", "missing field `action`", false},
      {R"({"action":5})", "invalid type: integer `5`, expected variant identifier", false},
      {R"({"action":null})", "invalid type: null, expected variant identifier", false},
      {R"(["screenshot"])", "invalid type: sequence, expected internally tagged enum Action", false},
      {"null", "invalid type: null, expected internally tagged enum Action", false},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Action", false},
      {R"("screenshot")",
       R"(invalid type: string "screenshot", expected internally tagged enum Action)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto action = Action::from_json(parse(c.input));
    if (c.ok) {
      ASSERT_TRUE(action) << action.error();
      EXPECT_EQ(action->debug_text(), c.expected);
    } else {
      ASSERT_FALSE(action) << action->debug_text();
      EXPECT_EQ(action.error(), c.expected);
    }
  }
}

TEST(Action, NullTextIsTheSameAsNoText) {
  auto with_null = Action::from_json(parse(R"({"action":"left_click","coordinate":[10,20],"text":null})"));
  auto without = Action::from_json(parse(R"({"action":"left_click","coordinate":[10,20]})"));
  ASSERT_TRUE(with_null && without);
  EXPECT_EQ(*with_null, *without);
  EXPECT_EQ(with_null->kind, (Action::Kind{action::LeftClick{{10, 20}, std::nullopt}}));
  EXPECT_EQ(with_null->tag(), "left_click");
}

TEST(Action, DurationDebugText) {
  struct Case {
    double seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {0.5, "0.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e-5, "1e-5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456.789, "123456.789"},
      {-2.5e-7, "-2.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Action{action::Wait{c.seconds}}.debug_text(),
              "Wait { duration: " + std::string(c.text) + " }")
        << c.seconds;
  }
}

TEST(SafeSecs, BoundsTheWait) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double secs;
    double cap;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {100, 3, 3s},
      {0.25, 3, 250ms},
      {-1, 3, 0ns},
      {0, 5, 0ns},
      {nan, 3, 0ns},
      {inf, 3, 0ns},
      {-inf, 3, 0ns},
      {1, nan, 0ns},
      {1, 0, 0ns},
      {1, -3, 0ns},
      {1, inf, 0ns},
      {4e-10, 3, 0ns},
      {6e-10, 3, 1ns},
      {1.0000000004, 3, 1s},
      {2.9999999996, 3, 3s},
      {5e-324, 3, 0ns},
      {1e300, 1e300, std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_secs(c.secs, c.cap), c.expected) << c.secs << " capped at " << c.cap;
  }
}

TEST(TaskEvent, WritesKindThenText) {
  const TaskEvent event{EventKind::NeedsPin, R"({"id":"a"})"};
  EXPECT_EQ(support::to_compact(event.to_json()), R"({"kind":"needs_pin","text":"{\"id\":\"a\"}"})");
  auto back = TaskEvent::from_json(parse(support::to_compact(event.to_json())));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, event);
  EXPECT_EQ(static_cast<int>(back->kind), 3);
  const std::string_view names[] = {"started", "thinking", "action", "needs_pin", "done", "error"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(event_kind_name(static_cast<EventKind>(i)), names[i]);
  }
}

TEST(TaskEvent, Reads) {
  const std::string all_kinds =
      "expected one of `started`, `thinking`, `action`, `needs_pin`, `done`, `error`";
  struct Case {
    std::string_view input;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind":"done","text":"x","extra":1})", ""},
      {R"({"text":"x","kind":"error"})", ""},
      {R"({"kind":"Done","text":"x"})", "unknown variant `Done`, " + all_kinds},
      {R"({"text":"x"})", "missing field `kind`"},
      {R"({"kind":"done"})", "missing field `text`"},
      {R"({"kind":3,"text":"x"})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":{"done":null},"text":"x"})", "invalid type: map, expected variant identifier"},
      {R"({"kind":"done","text":null})", "invalid type: null, expected a string"},
      {R"(["done","x"])", "invalid type: sequence, expected struct TaskEvent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto event = TaskEvent::from_json(parse(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(event) << event.error();
    } else {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error(), c.error);
    }
  }
}

TEST(AgentError, Texts) {
  struct Case {
    AgentError error;
    std::string_view display;
    std::string_view plain;
  };
  const Case cases[] = {
      {AgentError::llm("timeout"), "llm error: timeout", "The model request failed: timeout"},
      {AgentError::backend("no display"), "backend error: no display",
       "Couldn't control this computer: no display"},
      {AgentError::tool("x: boom"), "tool error: x: boom", "A tool failed: x: boom"},
      {AgentError::store("disk full"), "store error: disk full",
       "Couldn't save the task history: disk full"},
      {AgentError::cancelled(), "cancelled", "Stopped."},
      {AgentError::step_limit(), "step limit reached", "Reached the step limit."},
      {AgentError::halted("The task used its token budget."),
       "halted: The task used its token budget.", "The task used its token budget."},
      {AgentError::llm(""), "llm error: ", "The model request failed: "},
      {AgentError::llm("{}"), "llm error: {}", "The model request failed: {}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display_text(), c.display);
    EXPECT_EQ(c.error.plain_words(), c.plain);
  }
  EXPECT_EQ(AgentError::cancelled().text(), "");
  EXPECT_NE(AgentError::llm("a"), AgentError::tool("a"));
}

}  // namespace
}  // namespace agent_core::types

namespace agent_core::types {
namespace {

TEST(TaskEvent, ProblemsInATextArePlaced) {
  const std::string all_kinds =
      "expected one of `started`, `thinking`, `action`, `needs_pin`, `done`, `error`";
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":"x"})", "missing field `kind` at line 1 column 12"},
      {R"({"kind":"Done","text":"x"})", "unknown variant `Done`, " + all_kinds + " at line 1 column 14"},
      {"{\n  \"kind\": 5,\n  \"text\": \"x\"\n}", "invalid type: integer `5`, expected variant identifier at line 2 column 11"},
      {"{\n  \"kind\": \"done\"\n}", "missing field `text` at line 3 column 1"},
      {"{\"kind\":\"done\",\"text\":[\n1]}", "invalid type: sequence, expected a string at line 2 column 2"},
      {R"({"kind":"done","kind":"done","text":"x"})", "duplicate field `kind` at line 1 column 16"},
      {R"(["done","x"])", "invalid type: sequence, expected struct TaskEvent at line 1 column 12"},
      {"  \n  null", "invalid type: null, expected struct TaskEvent at line 2 column 6"},
  };
  for (const auto& c : cases) {
    auto event = TaskEvent::from_json_text(c.text);
    ASSERT_FALSE(event) << c.text;
    EXPECT_EQ(event.error(), c.error);
  }
  // Syntax errors carry the parser's place.
  auto broken = TaskEvent::from_json_text("{\"kind\":\"done\",}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().ends_with(" at line 1 column 16")) << broken.error();

  auto event = TaskEvent::from_json_text("{\"kind\":\"thinking\",\"text\":\"hm\"}\n");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(*event, (TaskEvent{EventKind::Thinking, "hm"}));
}

}  // namespace
}  // namespace agent_core::types
