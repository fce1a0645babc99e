/*
 * Tests the agent's configuration and the limits derived from it. A configuration's reach, tool
 * list and headless flag become a Bounds, which can be narrowed by another Bounds and then asked
 * about a tool by name. The remaining tests cover reading a reach from JSON and the text that
 * describes the machine. Most tests run a table of cases and stream the input into the failure
 * message, so a failing row can be told from its neighbours.
 */
#include "agent_core/agent.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/json.hpp"

namespace agent_core {
namespace {

using agent::AgentConfig;
using bounds::Bounds;
using bounds::Reach;
using Names = std::vector<std::string>;
using Verdict = std::expected<void, std::string>;

// A default-constructed expected<void> holds success, so this is the verdict without an error.
const Verdict kPermitted{};
Verdict refused(std::string text) { return std::unexpected(std::move(text)); }

TEST(AgentConfig, Defaults) {
  const AgentConfig config = AgentConfig::default_();
  EXPECT_EQ(config.model, "claude-opus-4-8");
  EXPECT_EQ(config.beta, "computer-use-2025-11-24");
  EXPECT_EQ(config.max_tokens, 4096u);
  EXPECT_EQ(config.max_steps, 60u);
  EXPECT_EQ(config.keep_images, 3u);
  EXPECT_EQ(config.approval_wait, std::chrono::seconds(120));
  // For allowed_tools and reach this checks presence, so even an empty list would fail it: an
  // empty list permits no listed tool, while no list sets no limit.
  EXPECT_FALSE(config.max_input_tokens || config.persona || config.environment ||
               config.allowed_tools || config.scope || config.task_id || config.reach);
  EXPECT_FALSE(config.headless || config.attended);
}

TEST(AgentConfig, ApprovalWaitSaturates) {
  EXPECT_EQ(AgentConfig::approval_wait_from_secs(0), std::chrono::seconds(0));
  EXPECT_EQ(AgentConfig::approval_wait_from_secs(120), std::chrono::seconds(120));
  const auto most = AgentConfig::approval_wait_from_secs(UINT64_MAX);
  // The largest signed 64-bit count of nanoseconds is 9223372036854775807, which holds 9223372036
  // whole seconds. One second more would overflow once converted, so 9223372037 and UINT64_MAX
  // both give this cap.
  EXPECT_EQ(most, std::chrono::seconds(9223372036));
  EXPECT_EQ(AgentConfig::approval_wait_from_secs(9223372037), most);
  // A deadline that far away still fits a nanosecond clock.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(most).count(), 0);
}

TEST(Bounds, FromTheConfiguration) {
  const Names vault_and_memory = {"remember", "vault__list", "vault__read", "vault__search"};
  struct Case {
    std::optional<Reach> reach;
    std::optional<Names> allowed_tools;
    bool headless;
    Bounds expected;
  };
  // Without a reach, the list and the flag pass through unchanged. Quiet forces headless and cuts
  // the list to its own names: computer and remember become remember alone. ScreenOnly does the
  // same with its list, and the result follows the reach's order, so remember, computer comes back
  // as computer, remember. Tools adds no list of its own.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, {std::nullopt, false, std::nullopt}},
      {std::nullopt, Names{}, false, {Names{}, false, std::nullopt}},
      {std::nullopt, Names{"a"}, true, {Names{"a"}, true, std::nullopt}},
      {Reach::Quiet, std::nullopt, false, {vault_and_memory, true, Reach::Quiet}},
      {Reach::Quiet, Names{"computer", "remember"}, false, {Names{"remember"}, true, Reach::Quiet}},
      {Reach::ScreenOnly, Names{"remember", "computer"}, false,
       {Names{"computer", "remember"}, false, Reach::ScreenOnly}},
      {Reach::ScreenOnly, std::nullopt, true,
       {Names{"computer", "remember", "vault__list", "vault__read", "vault__search"}, true,
        Reach::ScreenOnly}},
      {Reach::Tools, Names{"vault__read"}, false, {Names{"vault__read"}, false, Reach::Tools}},
      {Reach::Tools, std::nullopt, false, {std::nullopt, false, Reach::Tools}},
      {Reach::Tools, std::nullopt, true, {std::nullopt, true, Reach::Tools}},
  };
  for (const auto& c : cases) {
    AgentConfig config;
    config.reach = c.reach;
    config.allowed_tools = c.allowed_tools;
    config.headless = c.headless;
    EXPECT_EQ(config.bounds(), c.expected)
        << (c.reach ? bounds::reach_name(*c.reach) : "no reach") << " headless " << c.headless;
  }
}

TEST(Bounds, NarrowedBy) {
  const Bounds a{Names{"x", "y", "x", "z"}, false, Reach::Tools};
  // Narrowing filters the receiver's list in place of building a set: x, y, x, z against x, z
  // gives x, x, z, with order and duplicates kept.
  EXPECT_EQ(Bounds(a).narrowed_by({Names{"x", "z"}, false, std::nullopt}),
            (Bounds{Names{"x", "x", "z"}, false, Reach::Tools}));
  // No list means no limit, so the other side's list is taken whole, its repeated x included.
  EXPECT_EQ(Bounds{}.narrowed_by(a), (Bounds{a.allowed, false, Reach::Tools}));
  // Headless on either side makes the result headless, and the narrower reach wins.
  EXPECT_EQ(Bounds(a).narrowed_by({std::nullopt, true, Reach::Quiet}),
            (Bounds{a.allowed, true, Reach::Quiet}));
  // Narrowing with a wider reach must not widen: Quiet stays Quiet against Tools, as ScreenOnly
  // does below.
  EXPECT_EQ((Bounds{std::nullopt, false, Reach::Quiet}).narrowed_by({std::nullopt, false, Reach::Tools}),
            (Bounds{std::nullopt, false, Reach::Quiet}));
  EXPECT_EQ((Bounds{std::nullopt, false, Reach::ScreenOnly}).narrowed_by({std::nullopt, false, Reach::Tools}),
            (Bounds{std::nullopt, false, Reach::ScreenOnly}));
}

TEST(Bounds, Permits) {
  const Bounds everything{};
  const Bounds quiet = Bounds::for_reach(Reach::Quiet);
  const Bounds none{Names{}, false, std::nullopt};
  const Bounds headless_tools{std::nullopt, true, Reach::Tools};
  // Each case points at one of the locals above, which must outlive the table.
  struct Case {
    const Bounds* bounds;
    std::string_view tool;
    Verdict expected;
  };
  const std::string no_screen = "this task was sent without the screen in reach";
  // The computer tool depends on headless and not on the list, so an empty list still permits it
  // while headless Tools refuses it. Other tools are matched against the list by exact name, which
  // is why Remember with a capital is refused.
  const Case cases[] = {
      {&everything, "computer", kPermitted},
      {&everything, "notes__search", kPermitted},
      {&quiet, "computer", refused(no_screen)},
      {&quiet, "remember", kPermitted},
      {&quiet, "vault__search", kPermitted},
      {&quiet, "Remember", refused("'Remember' is outside this task's reach")},
      {&quiet, "notes__search", refused("'notes__search' is outside this task's reach")},
      {&none, "computer", kPermitted},
      {&none, "remember", refused("'remember' is outside this task's reach")},
      {&headless_tools, "computer", refused(no_screen)},
      {&headless_tools, "anything", kPermitted},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bounds->permits(c.tool), c.expected) << c.tool;
    // The boolean form must agree with the verdict in every row.
    EXPECT_EQ(c.bounds->permits_tool(c.tool), c.expected.has_value()) << c.tool;
  }
  // The computer tool is governed by the screen alone, even when a list names it.
  AgentConfig config;
  // The refusal must give the screen as its cause, not the wording used for a tool missing from
  // the list.
  config.reach = Reach::Quiet;
  config.allowed_tools = Names{"computer"};
  EXPECT_EQ(config.bounds().permits("computer"), refused(no_screen));
}

TEST(Reach, ReadsTheThreeNames) {
  const std::string choices = "expected one of `quiet`, `screen_only`, `tools`";
  struct Case {
    std::string_view json;
    std::expected<Reach, std::string> expected;
  };
  // Names match exactly, in case and in underscore. A value that is not a string is reported by
  // its type, and an object keyed by a valid name is refused too.
  const Case cases[] = {
      {R"("quiet")", Reach::Quiet},
      {R"("screen_only")", Reach::ScreenOnly},
      {R"("tools")", Reach::Tools},
      {R"("Screen_only")", std::unexpected("unknown variant `Screen_only`, " + choices)},
      {R"("screen-only")", std::unexpected("unknown variant `screen-only`, " + choices)},
      {"1", std::unexpected(std::string("invalid type: integer `1`, expected variant identifier"))},
      {R"({"quiet":null})", std::unexpected(std::string("invalid type: map, expected variant identifier"))},
      {"null", std::unexpected(std::string("invalid type: null, expected variant identifier"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounds::reach_from_json(support::parse_strict(c.json).value()), c.expected) << c.json;
  }
  // Each name written out must read back as the same reach.
  for (auto reach : {Reach::Quiet, Reach::ScreenOnly, Reach::Tools}) {
    EXPECT_EQ(bounds::reach_from_json(std::string(bounds::reach_name(reach))), reach);
  }
}

TEST(Environment, Describes) {
  const memory::Environment full{"windows", "11 Pro", "ada", "desk", 1280, 800};
  EXPECT_EQ(full.describe(),
            "- operating system: windows 11 Pro\n- signed in as: ada\n- machine: desk\n"
            "- screen: 1280x800 in the coordinate space you are given");
  const memory::Environment bare{"windows", "", "", "", 1024, 768};
  // Compared with the full form above, the version and the lines for the user and the machine are
  // gone, labels included, while the screen line stays.
  EXPECT_EQ(bare.describe(),
            "- operating system: windows\n- screen: 1024x768 in the coordinate space you are given");
  const auto detected = memory::Environment::detect(640, 480);
  EXPECT_EQ(detected.os, "windows");
  EXPECT_EQ(detected.os_version, "");
  EXPECT_EQ(detected.width, 640u);
  EXPECT_EQ(detected.height, 480u);
}

}  // namespace
}  // namespace agent_core
