/*
 * Checks the coordinator's snapshot JSON against hand-written strings and against a slow, plain
 * model of the same fitting. The helpers build an Inner, render it through the JSON library and
 * shorten texts by bisection. The model tries the whole state first, then a clipped prompt beside
 * as many of the newest events as fit, and last the newest event alone, with event and prompt cut
 * to the room left. Fixed cases pin each of these stages, and random small budgets compare both
 * results byte for byte.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "keltopc_host_core/agent/coordinator.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

namespace coord = keltopc_host_core::agent::coordinator;
using coord::Inner;
using coord::RecordedEvent;
using nlohmann::json;

// Three bytes in UTF-8, which each cut text pays on top of the prefix it keeps.
const std::string kEllipsis = "\u2026";

// The queue is filled with default runs because the snapshot shows only how many wait, not what
// they are.
Inner running(std::string prompt, std::vector<RecordedEvent> events, std::size_t queued = 0) {
  Inner inner;
  inner.running = true;
  inner.prompt = std::move(prompt);
  inner.events = std::move(events);
  for (std::size_t i = 0; i < queued; ++i) {
    inner.queue.push_back(coord::PendingRun{});
  }
  return inner;
}

// A parse failure is recorded but does not end the test; the caller goes on with a null value.
json parsed(const std::string& text) {
  auto value = support::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text.substr(0, 200);
  return value ? *value : json();
}

// The fitting written out plainly: every candidate rendered by the JSON library and searched
// by bisection. The fast fitting must agree with it byte for byte.
std::string reference_render(const std::string& prompt, std::size_t queued,
                             const std::vector<RecordedEvent>& events) {
  // The ordered type writes keys as inserted, so the order of these assignments is part of the
  // byte-for-byte comparison.
  nlohmann::ordered_json object;
  // Set even without events, so that an empty list is written as [] and the key is not missing.
  object["events"] = nlohmann::ordered_json::array();
  for (const auto& event : events) {
    nlohmann::ordered_json e;
    e["kind"] = event.kind;
    e["text"] = event.text;
    object["events"].push_back(e);
  }
  object["prompt"] = prompt;
  object["queued"] = queued;
  object["running"] = true;
  return support::to_compact(object);
}

// Finds the longest prefix that fits with the ellipsis added. It relies on `fits` turning from
// true to false only once as the prefix grows. The uncut text is no candidate, so callers try that
// first; an empty result means the text was empty or not even the ellipsis fitted.
std::string reference_clip(const std::string& text,
                           const std::function<bool(const std::string&)>& fits) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes look like 10xxxxxx and start no character. For "aéb" the starts are 0, 1
    // and 3, giving the candidates "…", "a…" and "aé…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      starts.push_back(i);
    }
  }
  auto candidate = [&](std::size_t index) { return text.substr(0, starts[index]) + kEllipsis; };
  if (starts.empty() || !fits(candidate(0))) {
    return "";
  }
  // candidate(low) is known to fit, while `high` is known to fail or is one past the last start
  // and never rendered. With five starts of which the first three fit, (0, 5) becomes (2, 5), then
  // (2, 3), and index 2 wins.
  std::size_t low = 0;
  std::size_t high = starts.size();
  while (high - low > 1) {
    const std::size_t mid = (low + high) / 2;
    (fits(candidate(mid)) ? low : high) = mid;
  }
  return candidate(low);
}

std::string reference_snapshot(const Inner& inner, std::size_t budget) {
  if (!inner.running) {
    return "{}";
  }
  const std::string prompt = inner.prompt.value_or("");
  const std::size_t queued = inner.queue.size();
  const auto& events = inner.events;
  auto fits = [&](const std::string& text) { return text.size() <= budget; };
  std::string whole = reference_render(prompt, queued, events);
  if (fits(whole)) {
    return whole;
  }
  // The clip comes from the code under test, so the model shares this step and does not check it
  // independently.
  const std::string clipped = coord::clip_text(prompt, 4000);
  // Counts down from all events, so the first text that fits holds the longest run of newest ones.
  for (std::size_t taken = events.size(); taken > 0; --taken) {
    std::vector<RecordedEvent> newest(events.end() - static_cast<std::ptrdiff_t>(taken),
                                      events.end());
    std::string text = reference_render(clipped, queued, newest);
    if (fits(text)) {
      return text;
    }
  }
  std::vector<RecordedEvent> chosen;
  if (!events.empty()) {
    RecordedEvent newest = events.back();
    // The last event is measured beside an empty prompt: it gets the room first and the prompt
    // takes what remains.
    if (!fits(reference_render("", queued, {newest}))) {
      newest.text = reference_clip(newest.text, [&](const std::string& candidate) {
        return fits(reference_render("", queued, {{candidate, newest.kind}}));
      });
    }
    chosen.push_back(newest);
  }
  std::string final_prompt = clipped;
  if (!fits(reference_render(clipped, queued, chosen))) {
    final_prompt = reference_clip(clipped, [&](const std::string& candidate) {
      return fits(reference_render(candidate, queued, chosen));
    });
  }
  // Returned without a last check: if the budget is below the bare frame, the text is longer than
  // the budget.
  return reference_render(final_prompt, queued, chosen);
}

TEST(Snapshot, IsEmptyObjectWhileNothingRuns) {
  Inner idle = running("was running", {{"left over", 2}});
  idle.running = false;
  // The flag alone decides; the prompt and event left over from the last run must not show.
  EXPECT_EQ(coord::snapshot_json(idle, 65249), "{}");
  EXPECT_EQ(coord::snapshot_json(Inner{}, 0), "{}");
}

TEST(Snapshot, HoldsEverythingWhenItFits) {
  const Inner inner = running("open \"notes\"", {{"Started", 0}, {"Clicked\nOK", 2}}, 0);
  // The raw string holds a backslash and an n, the JSON escape for the real newline in the event.
  EXPECT_EQ(coord::snapshot_json(inner, 65249),
            R"({"events":[{"kind":0,"text":"Started"},{"kind":2,"text":"Clicked\nOK"}],)"
            R"("prompt":"open \"notes\"","queued":0,"running":true})");
  EXPECT_EQ(coord::snapshot_json(running("", {}, 3), 65249),
            R"({"events":[],"prompt":"","queued":3,"running":true})");
}

TEST(Snapshot, KeepsTheNewestEventsBesideAClippedPrompt) {
  std::vector<RecordedEvent> events;
  for (int i = 0; i < 120; ++i) {
    events.push_back({std::to_string(i) + ":" + std::string(1000, 'x'), 2});
  }
  // Each event adds 20 bytes of JSON and a comma to its text of about 1003 bytes. Beside the
  // prompt, cut to 4003 bytes, 59 of the 120 fit.
  const Inner inner = running(std::string(5000, 'p'), events, 1);
  const std::string text = coord::snapshot_json(inner, 65249);
  EXPECT_LE(text.size(), 65249U);
  const json snap = parsed(text);
  const std::string prompt = snap["prompt"];
  EXPECT_EQ(prompt, std::string(4000, 'p') + kEllipsis);
  const auto& kept = snap["events"];
  ASSERT_FALSE(kept.empty());
  // The kept events are a suffix, so entry i is events[first + i]. Stepping back to first - 1
  // below needs `first` above 0, which holds because 120 such events far exceed the budget.
  const std::size_t first = 120 - kept.size();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]["text"], events[first + i].text);
  }
  // One more event would not have fitted.
  std::vector<RecordedEvent> more(events.begin() + static_cast<std::ptrdiff_t>(first) - 1,
                                  events.end());
  EXPECT_GT(coord::render_snapshot(std::string(4000, 'p') + kEllipsis, 1, more).size(), 65249U);
  EXPECT_EQ(text, reference_snapshot(inner, 65249));
}

TEST(Snapshot, CutsOneHugeEventAndThePromptToFit) {
  std::string huge;
  while (huge.size() < 200000) {
    huge += "\u20ac\"";  // three bytes, then one that is written escaped
  }
  const Inner inner = running(std::string(3000, 'q'), {{"small", 1}, {huge, 2}});
  const std::string text = coord::snapshot_json(inner, 65249);
  EXPECT_LE(text.size(), 65249U);
  // The next character would take at most three bytes, so no more than two stay unused. The
  // prompt's ellipsis alone needs three, which is why the prompt ends up empty.
  EXPECT_GE(text.size(), 65249U - 8);
  const json snap = parsed(text);
  ASSERT_EQ(snap["events"].size(), 1U);
  const std::string kept = snap["events"][0]["text"];
  ASSERT_TRUE(kept.ends_with(kEllipsis));
  EXPECT_TRUE(huge.starts_with(kept.substr(0, kept.size() - kEllipsis.size())));
  EXPECT_EQ(snap["prompt"], "");  // the event took the room
  EXPECT_EQ(text, reference_snapshot(inner, 65249));
}

TEST(Snapshot, NeverCutsInsideACharacter) {
  std::string prompt;
  while (prompt.size() < 300) {
    prompt += "\u00e9\U0001F600";
  }
  const Inner inner = running(prompt, {{std::string(50, 'e') + "\u4e2d\u6587\u4e2d\u6587", 5}});
  // The frame with both texts empty takes 71 bytes and the uncut state 433. The range thus runs
  // from budgets that cannot be met, through cuts at each byte offset, to ones where nothing is
  // cut.
  for (std::size_t budget = 40; budget < 500; ++budget) {
    const std::string text = coord::snapshot_json(inner, budget);
    ASSERT_TRUE(support::utf8::is_valid(text)) << budget;
    const json snap = parsed(text);
    ASSERT_TRUE(snap.is_object()) << budget;
    EXPECT_EQ(text, reference_snapshot(inner, budget)) << budget;
  }
}

TEST(Snapshot, SmallBudgetsAgreeWithThePlainFitting) {
  // A fixed seed repeats the same rounds, so a reported round number can be run again.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\u00e9", "\u20ac",
                                           "\U0001F600", "\x7f", "zz"};
  auto text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) {
      out += pieces[random() % pieces.size()];
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<RecordedEvent> events(random() % 5);
    for (auto& event : events) {
      event = {text(40), static_cast<std::uint8_t>(random() % 6)};
    }
    const Inner inner = running(text(60), events, random() % 12);
    const std::size_t budget = random() % 400;
    const std::string got = coord::snapshot_json(inner, budget);
    ASSERT_EQ(got, reference_snapshot(inner, budget)) << round;

    const json snap = parsed(got);
    // The only result allowed to exceed the budget: the newest event, if there is one, with its
    // text emptied, and an empty prompt.
    const std::string smallest = coord::render_snapshot(
        "", inner.queue.size(),
        events.empty() ? std::vector<RecordedEvent>{}
                       : std::vector<RecordedEvent>{{"", events.back().kind}});
    EXPECT_TRUE(got.size() <= budget || got == smallest) << round;
    // The events are the newest, in order; only a lone one may be shortened.
    const auto& kept = snap["events"];
    ASSERT_LE(kept.size(), events.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const auto& original = events[events.size() - kept.size() + i];
      EXPECT_EQ(kept[i]["kind"], original.kind);
      const std::string kept_text = kept[i]["text"];
      // An emptied lone text passes without a further check, since it means that not even the
      // ellipsis fitted.
      if (kept.size() > 1 || kept_text == original.text) {
        EXPECT_EQ(kept_text, original.text) << round;
      } else if (!kept_text.empty()) {
        ASSERT_TRUE(kept_text.ends_with(kEllipsis)) << round;
        EXPECT_TRUE(original.text.starts_with(
            kept_text.substr(0, kept_text.size() - kEllipsis.size())));
      }
    }
  }
}

TEST(Snapshot, RendersWhatTheJsonLibraryWrites) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) {
    every_byte += static_cast<char>(c);
  }
  const std::vector<RecordedEvent> events = {{every_byte, 3}, {"\u00e9\U0001F600", 4}};
  EXPECT_EQ(coord::render_snapshot(every_byte, 5, events),
            reference_render(every_byte, 5, events));
  EXPECT_EQ(coord::snapshot_event(2, "a\"b"), R"({"kind":2,"text":"a\"b"})");
  // Ill-formed UTF-8 is written as replacement characters.
  EXPECT_EQ(coord::snapshot_json(running("a\xff", {}), 65249),
            R"({"events":[],"prompt":"a)" "\xef\xbf\xbd" R"(","queued":0,"running":true})");
}

}  // namespace
