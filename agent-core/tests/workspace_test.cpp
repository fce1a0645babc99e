/*
 * Checks how a workspace registry is read from JSON text and how it decides whether automation may
 * run for a given slug. One test parses a single registry and puts a table of slugs to it; the
 * other parses a table of small texts and compares the exact error wording and position. Each test
 * keeps its own data, so neither depends on the other having run.
 */
#include "agent_core/workspace.hpp"

#include <gtest/gtest.h>

namespace agent_core::workspace {
namespace {

using Verdict = std::expected<void, std::string>;
// A default-constructed `std::expected<void, std::string>` holds success, so this equals a verdict
// that carries no refusal text.
const Verdict kPermitted{};
Verdict refused(std::string text) { return std::unexpected(std::move(text)); }

TEST(Workspaces, MayAutomate) {
  auto registry = Registry::from_json_text(R"({
  "version": 2,
  "workspaces": [
    {"slug": "payroll", "name": "Payroll", "automation": false, "reason": "Payroll is done by hand."},
    {"slug": "blog", "name": "Blog", "notes": ["x"]},
    {"slug": "Site", "name": "Site", "automation": false},
    {"slug": "blog", "name": "Blog again", "automation": false},
    {"slug": "quiet", "name": "Quiet", "automation": false, "reason": ""},
    {"slug": "open", "name": "Open", "automation": true, "reason": "ignored while allowed"},
    {"slug": "nul", "name": "Null reason", "automation": false, "reason": null}
  ]
})");
  // The stop on failure matters: the lines below dereference `registry`, which is undefined when
  // it holds an error.
  ASSERT_TRUE(registry) << registry.error();
  ASSERT_EQ(registry->workspaces.size(), 7u);
  // The unknown key `notes` is ignored, and a missing `automation` reads as true, so leaving the
  // key out permits the workspace.
  EXPECT_EQ(registry->workspaces[1], (Workspace{"blog", "Blog", true, std::nullopt}));

  struct Case {
    std::optional<std::string> slug;
    Verdict expected;
  };
  // Slugs match exactly, including case and trailing spaces. A refusal uses the entry's reason,
  // even an empty one; when that is absent or null, the default text quotes the name, so "nul"
  // gives "Null reason".
  const Case cases[] = {
      {std::nullopt, kPermitted},
      {"payroll", refused("Payroll is done by hand.")},
      {"blog", kPermitted},  // the first entry decides
      {"Site", refused("automation is disabled for Site")},
      {"site", refused("'site' is not a known workspace")},
      {"quiet", refused("")},
      {"open", kPermitted},
      {"nul", refused("automation is disabled for Null reason")},
      {"blog ", refused("'blog ' is not a known workspace")},
      {"", refused("'' is not a known workspace")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry->may_automate(c.slug), c.expected) << c.slug.value_or("(none)");
  }

  // Without entries, a run that names no workspace is still permitted, while any named slug is
  // unknown and refused.
  const Registry empty;
  EXPECT_EQ(empty.may_automate(std::nullopt), kPermitted);
  EXPECT_EQ(empty.may_automate("blog"), refused("'blog' is not a known workspace"));
}

TEST(Workspaces, Reads) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"{}", ""},
      {" {\"workspaces\": []}\n", ""},
      {R"({"workspaces":[{"slug":"a","name":"A","automation":true,"reason":"r","x":{}}]})", ""},
      {"{\"workspaces\": [\n  {\"slug\": \"a\"}\n]}", "missing field `name` at line 2 column 15"},
      {"{\"workspaces\": [{\"name\": \"A\"}]}", "missing field `slug` at line 1 column 29"},
      {R"({"workspaces":[{"slug":"a","name":"A","automation":"no"}]})",
       R"(invalid type: string "no", expected a boolean at line 1 column 55)"},
      {R"({"workspaces":[{"slug":"a","name":"A","automation":null}]})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      {R"({"workspaces":[{"slug":"a","name":"A","reason":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 48"},
      {R"({"workspaces":[{"slug":1,"name":"A"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"workspaces":{"slug":"a"}})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"workspaces":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"workspaces":["a"]})", R"(invalid type: string "a", expected struct Workspace at line 1 column 18)"},
      {"[]", "invalid type: sequence, expected struct Registry at line 1 column 2"},
      {R"({"workspaces":[{"slug":"a","name":"A","slug":"b"}]})", "duplicate field `slug` at line 1 column 39"},
      {R"({"workspaces":[]} x)", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 19"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto registry = Registry::from_json_text(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so `error()` is not called on
      // a registry that was read.
      EXPECT_TRUE(registry) << c.text << ": " << registry.error();
    } else {
      ASSERT_FALSE(registry) << c.text;
      EXPECT_EQ(registry.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace agent_core::workspace
