/*
 * Drives the capture fallback chain and the desktop duplication back end from scripts, without a
 * graphics device. ChainedCapturer gets a CaptureTiers fake, asks it for a device, then for back
 * ends from tier 0 upward, and polls the one it got. The fakes append to a shared log, so the
 * tests can check the order of calls as well as the results. In the second half a
 * DuplicationBackend sits over a fake port, so one poll passes through chain, back end, port and
 * duplication. Logs and outputs are held by reference, so each is declared before the capturer
 * that uses it.
 */
#include "keltopc_host/logic/capture.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace keltopc_host::logic::capture {
namespace {

using namespace std::chrono_literals;

// A back end that answers from a script; it keeps answering its last line.
class ScriptedBackend final : public Backend {
 public:
  // The script must hold at least one entry, because poll() reads its front without a check;
  // make_backend adds an Idle where a plan gives none.
  ScriptedBackend(std::uint8_t tier, std::deque<std::expected<PollOutcome, std::string>> script,
                  std::vector<std::string>& log)
      : tier_(tier), script_(std::move(script)), log_(log) {}
  std::expected<PollOutcome, std::string> poll(std::chrono::nanoseconds) override {
    log_.push_back(fmt_poll());
    // The answer is copied, not moved out, because the last entry stays in the queue and is given
    // again on later polls.
    auto next = script_.front();
    if (script_.size() > 1) {
      script_.pop_front();
    }
    return next;
  }

 private:
  std::string fmt_poll() const { return "poll " + std::to_string(tier_); }
  std::uint8_t tier_;
  std::deque<std::expected<PollOutcome, std::string>> script_;
  std::vector<std::string>& log_;
};

struct Plan {
  // Both drivers succeed by default, so a plan names just what it wants to go wrong.
  bool hardware = true;
  bool warp = true;
  // Per tier: the creation failure, or the back end's script.
  std::map<std::uint8_t, std::string> refuse = {};
  std::map<std::uint8_t, std::deque<std::expected<PollOutcome, std::string>>> scripts = {};
};

class FakeTiers final : public CaptureTiers {
 public:
  FakeTiers(Plan plan, std::vector<std::string>& log) : plan_(std::move(plan)), log_(log) {}
  bool create_device(Driver driver) override {
    log_.push_back(driver == Driver::Hardware ? "device hardware" : "device warp");
    return driver == Driver::Hardware ? plan_.hardware : plan_.warp;
  }
  // The attempt is logged before the refusal is looked up, so a tier that cannot be built still
  // leaves its "make" line. A refusal wins over a script for the same tier.
  std::expected<std::unique_ptr<Backend>, std::string> make_backend(std::uint8_t tier) override {
    log_.push_back("make " + std::to_string(tier));
    if (auto refused = plan_.refuse.find(tier); refused != plan_.refuse.end()) {
      return std::unexpected(refused->second);
    }
    // Indexing gives an empty script for a tier the plan does not mention, which then becomes an
    // endless Idle. The copy leaves the plan's own script whole if the tier is built again.
    auto script = plan_.scripts[tier];
    if (script.empty()) {
      script.push_back(PollOutcome{Idle{}});
    }
    return std::make_unique<ScriptedBackend>(tier, std::move(script), log_);
  }

 private:
  Plan plan_;
  std::vector<std::string>& log_;
};

// The width sets both the byte count and the last field: width 3 gives 12 bytes of value 7 and a
// last field of 12. Different widths let a test tell by comparison which script a frame came from.
CapturedFrame frame_of(std::uint32_t width) {
  return {support::Bytes(std::size_t{width} * 4, 7), width, 1, width * 4};
}

// The log shows how the tier was reached: WARP is asked for after hardware is refused, and the
// tiers are tried in rising order until one is built.
TEST(CaptureChain, OpensAtTheBestTierThatCanBeBuilt) {
  struct Case {
    Plan plan;
    std::uint8_t tier;
    std::vector<std::string> log;
  };
  // In the second row hardware fails and WARP succeeds, then tier 0 is refused and tier 1 is
  // built, which gives four log lines and tier 1.
  const Case cases[] = {
      {{}, 0, {"device hardware", "make 0"}},
      {{.hardware = false, .refuse = {{0, "Windows.Graphics.Capture factory unavailable: x"}}},
       1,
       {"device hardware", "device warp", "make 0", "make 1"}},
      {{.refuse = {{0, "a"}, {1, "DuplicateOutput failed: b"}}},
       2,
       {"device hardware", "make 0", "make 1", "make 2"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto capturer = ChainedCapturer::open(std::make_unique<FakeTiers>(c.plan, log));
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->tier(), c.tier);
    EXPECT_EQ(log, c.log);
  }
}

TEST(CaptureChain, OpenFailures) {
  std::vector<std::string> log;
  // With neither driver there is no device to build a back end on, so opening ends with an error
  // about the device and not about a tier.
  auto no_device = ChainedCapturer::open(
      std::make_unique<FakeTiers>(Plan{.hardware = false, .warp = false}, log));
  ASSERT_FALSE(no_device);
  EXPECT_EQ(no_device.error(),
            HostError::failed("D3D11CreateDevice failed for both hardware and WARP"));

  // When all three tiers refuse, the error carries the text of the last one; "a" and "b" do not
  // appear in it.
  auto none = ChainedCapturer::open(std::make_unique<FakeTiers>(
      Plan{.refuse = {{0, "a"}, {1, "b"}, {2, "GDI backend needs a nonzero display size"}}}, log));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), HostError::failed("every capture backend failed; last error: GDI "
                                            "backend needs a nonzero display size"));
}

// Tier 0 is refused at opening, so the chain starts on tier 1. Idle and a desktop switch are
// ordinary answers that keep the tier; an error moves the chain down one tier.
TEST(CaptureChain, FallsDownwardInTheSamePoll) {
  std::vector<std::string> log;
  Plan plan;
  plan.refuse[0] = "WGC unavailable";
  plan.scripts[1] = {PollOutcome{Idle{}}, PollOutcome{DesktopSwitched{true}},
                     std::unexpected(std::string("AcquireNextFrame failed: gone"))};
  plan.scripts[2] = {PollOutcome{frame_of(3)}, std::unexpected(std::string("BitBlt failed: 5"))};
  auto capturer = ChainedCapturer::open(std::make_unique<FakeTiers>(plan, log));
  ASSERT_TRUE(capturer);
  // Drops the device and make lines of the opening, so that the comparison below covers the polls
  // alone.
  log.clear();

  EXPECT_EQ(capturer->poll(33ms), PollOutcome{Idle{}});
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{DesktopSwitched{true}});
  // A DXGI failure builds GDI and returns its frame from the same call.
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(3)});
  EXPECT_EQ(capturer->tier(), 2);
  // Three polls by the caller give five lines: the third one fails on tier 1, builds tier 2 and
  // polls it before returning.
  EXPECT_EQ(log, (std::vector<std::string>{"poll 1", "poll 1", "poll 1", "make 2", "poll 2"}));

  // Tier 2 has nothing below it, so its failure reaches the caller with the back end's name and
  // its own text.
  auto ended = capturer->poll(33ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), HostError::failed("capture backend 'gdi' failed and no fallback "
                                             "remains: BitBlt failed: 5"));
}

// The poll fails on tier 0 and tier 1 refuses to be built. The caller then gets the refusal's text
// instead of "Surface failed", and the chain does not go on to tier 2, although this plan would
// allow it.
TEST(CaptureChain, AFailedFallbackKeepsTheOldTier) {
  std::vector<std::string> log;
  Plan plan;
  plan.scripts[0] = {std::unexpected(std::string("Surface failed"))};
  plan.refuse[1] = "no IDXGIOutput matches the requested monitor";
  auto capturer = ChainedCapturer::open(std::make_unique<FakeTiers>(plan, log));
  ASSERT_TRUE(capturer);
  auto failed = capturer->poll(1ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), HostError::failed("fallback to tier 1 failed: no IDXGIOutput matches "
                                              "the requested monitor"));
  EXPECT_EQ(capturer->tier(), 0);
}

// --- Desktop duplication -----------------------------------------------------------------

// One monitor's output as the system duplicates it: once per process at a time. A second
// DuplicateOutput while a duplication is held is refused with E_INVALIDARG, as Windows does.
struct FakeOutput {
  // Raised and lowered by the life of each FakeDuplication; while it is above zero, duplicate()
  // refuses.
  int held = 0;
  // Counts successful duplications and so supplies their numbers; a refused attempt uses up no
  // number.
  int made = 0;
  std::optional<std::string> refuse;  // every duplication, with this text
  int refuse_as_secure = 0;           // the next duplications, refused as on the secure desktop
  // The answer of input_desktop_is_winlogon(), set separately from the denials so that a test can
  // make the two disagree.
  bool winlogon = false;
  // What each duplication's acquire answers, by duplication number (1, 2, ...); Idle after.
  std::map<int, std::deque<std::expected<Acquired, std::string>>> scripts;
  std::vector<std::string> log;
};

class FakeDuplication final : public Duplication {
 public:
  FakeDuplication(FakeOutput& output, int number) : output_(output), number_(number) {
    ++output_.held;
  }
  // The release line puts the moment of destruction into the log, where its order against the next
  // "duplicate" line can be checked.
  ~FakeDuplication() override {
    --output_.held;
    output_.log.push_back(fmt::format("release {}", number_));
  }
  // Entries are used up, and an empty script answers Idle from then on, unlike ScriptedBackend,
  // which repeats its last entry.
  std::expected<Acquired, std::string> acquire(std::uint32_t wait_ms) override {
    output_.log.push_back(fmt::format("acquire {} {}ms", number_, wait_ms));
    auto& script = output_.scripts[number_];
    if (script.empty()) {
      return Idle{};
    }
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }

 private:
  FakeOutput& output_;
  int number_;
};

class FakeDuplicationPort final : public DuplicationPort {
 public:
  explicit FakeDuplicationPort(FakeOutput& output) : output_(output) {}
  // The order of the checks matters: a fixed refusal comes first, then an output still held, then
  // a secure desktop denial. A call made while a duplication is held therefore uses up no denial,
  // and it logs "duplicate refused", not "duplicate denied".
  std::expected<std::unique_ptr<Duplication>, DuplicateError> duplicate() override {
    if (output_.refuse) {
      output_.log.push_back("duplicate refused");
      return std::unexpected(DuplicateError{*output_.refuse});
    }
    if (output_.held > 0) {
      output_.log.push_back("duplicate refused");
      return std::unexpected(
          DuplicateError{"DuplicateOutput failed: The parameter is incorrect. (0x80070057)"});
    }
    if (output_.refuse_as_secure > 0) {
      --output_.refuse_as_secure;
      output_.log.push_back("duplicate denied");
      // The second field marks this refusal as one by the secure desktop. The back end waits such
      // a refusal out, while the others make the poll fail.
      return std::unexpected(
          DuplicateError{"DuplicateOutput failed: Access is denied. (0x80070005)", true});
    }
    const int number = ++output_.made;
    output_.log.push_back(fmt::format("duplicate {}", number));
    return std::make_unique<FakeDuplication>(output_, number);
  }
  bool input_desktop_is_winlogon() override { return output_.winlogon; }
  // Records the wait without sleeping, so the tests take no real time. The limit is cut to whole
  // milliseconds for the log.
  void pause(std::chrono::nanoseconds limit) override {
    output_.log.push_back(fmt::format(
        "pause {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  }

 private:
  FakeOutput& output_;
};

// Tier 0 is refused, tier 1 duplicates `output`, tier 2 is a GDI copy that gives a frame of
// width 9.
class DuplicationTiers final : public CaptureTiers {
 public:
  explicit DuplicationTiers(FakeOutput& output) : output_(output) {}
  bool create_device(Driver) override { return true; }
  std::expected<std::unique_ptr<Backend>, std::string> make_backend(std::uint8_t tier) override {
    // Refusing this tier makes the chain open on DXGI, which is where the duplication tests need
    // to start.
    if (tier == kTierWgc) {
      return std::unexpected(std::string("Windows.Graphics.Capture factory unavailable: x"));
    }
    if (tier == kTierDxgi) {
      return DuplicationBackend::open(std::make_unique<FakeDuplicationPort>(output_));
    }
    output_.log.push_back("gdi");
    // The GDI back end logs its polls to a log of its own, so output.log shows "gdi" once when it
    // is built and nothing per poll. That log is a member here, so this object must outlive the
    // polls of the back end.
    return std::make_unique<ScriptedBackend>(
        tier, std::deque<std::expected<PollOutcome, std::string>>{PollOutcome{frame_of(9)}},
        gdi_log_);
  }

 private:
  FakeOutput& output_;
  std::vector<std::string> gdi_log_;
};

// On the third poll the loss is met by releasing duplication 1, making duplication 2 and reporting
// the switch, all in one call. The frame of the new duplication comes with the next poll.
TEST(CaptureDuplication, ALostDuplicationIsReleasedBeforeTheOutputIsDuplicatedAgain) {
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure);
    FakeOutput output;
    // DesktopSwitched takes its flag from this answer when the output can be duplicated again at
    // once.
    output.winlogon = secure;
    output.scripts[1] = {Acquired{frame_of(2)}, Acquired{Idle{}}, Acquired{AccessLost{}}};
    output.scripts[2] = {Acquired{frame_of(4)}};
    auto capturer = ChainedCapturer::open(std::make_unique<DuplicationTiers>(output));
    ASSERT_TRUE(capturer);
    ASSERT_EQ(capturer->tier(), kTierDxgi);

    EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(2)});
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{Idle{}});
    // The lock screen, a UAC prompt or a mode change: the stream learns of the switch and goes
    // on duplicating, never falling to GDI.
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{DesktopSwitched{secure}});
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(4)});
    EXPECT_EQ(capturer->tier(), kTierDxgi);
    // "release 1" must stand before "duplicate 2". In the other order the output would still be
    // held, the second duplication would be refused and the chain would fall to GDI.
    EXPECT_EQ(output.log, (std::vector<std::string>{"duplicate 1", "acquire 1 33ms",
                                                    "acquire 1 33ms", "acquire 1 33ms", "release 1",
                                                    "duplicate 2", "acquire 2 33ms"}));
  }
}

TEST(CaptureDuplication, AFailedDuplicationAfterALossFallsToGdi) {
  FakeOutput output;
  output.scripts[1] = {Acquired{AccessLost{}}};
  auto capturer = ChainedCapturer::open(std::make_unique<DuplicationTiers>(output));
  ASSERT_TRUE(capturer);
  // Set after opening, because opening duplicates the output too and would already be refused.
  output.refuse = "no IDXGIOutput matches the requested monitor";
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(9)});
  EXPECT_EQ(capturer->tier(), kTierGdi);
  // The lost duplication is gone even though no new one replaced it. This also lets the output be
  // reset below while the first capturer still refers to it: no old duplication is left to lower
  // the new count.
  EXPECT_EQ(output.held, 0);
  EXPECT_EQ(output.log, (std::vector<std::string>{"duplicate 1", "acquire 1 33ms", "release 1",
                                                  "duplicate refused", "gdi"}));

  // The back end on its own: the text names the loss, and a later poll tries again.
  output = FakeOutput{};
  output.scripts[1] = {Acquired{AccessLost{}}};
  auto backend = DuplicationBackend::open(std::make_unique<FakeDuplicationPort>(output));
  ASSERT_TRUE(backend);
  output.refuse = "CreateDXGIFactory1 failed: x";
  auto lost = (*backend)->poll(33ms);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "re-duplicate after ACCESS_LOST failed: CreateDXGIFactory1 failed: x");
  // After a failed attempt the back end holds no duplication, so its next poll starts by
  // duplicating. That success is reported as a switch, and the new duplication stays held.
  output.refuse.reset();
  EXPECT_EQ((*backend)->poll(33ms), PollOutcome{DesktopSwitched{false}});
  EXPECT_EQ(output.held, 1);
}

TEST(CaptureDuplication, TheSecureDesktopIsReportedAndWaitedOutOnTheSameTier) {
  // One denial means the very next poll succeeds; three denials leave two polls that must wait in
  // between.
  for (const int denials : {1, 3}) {
    SCOPED_TRACE(denials);
    FakeOutput output;
    output.scripts[1] = {Acquired{frame_of(2)}, Acquired{AccessLost{}}};
    output.scripts[2] = {Acquired{frame_of(4)}};
    auto capturer = ChainedCapturer::open(std::make_unique<DuplicationTiers>(output));
    ASSERT_TRUE(capturer);
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(2)});

    // Win+L or a UAC prompt: the output cannot be duplicated while the secure desktop shows.
    output.refuse_as_secure = denials;
    output.winlogon = false;  // the input desktop cannot be read meanwhile either
    // The input desktop answers false here, so the true in the report can come only from the
    // denial itself.
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{DesktopSwitched{true}});
    std::vector<std::string> want{"duplicate 1", "acquire 1 33ms", "acquire 1 33ms", "release 1",
                                  "duplicate denied"};
    // Starts at 1 because the poll above used up the first denial. With three denials this runs
    // twice, and each poll is denied, pauses for its whole limit and answers Idle. Without the
    // pause a denied poll would return at once and a polling loop would spin.
    for (int poll = 1; poll < denials; ++poll) {
      EXPECT_EQ(capturer->poll(33ms), PollOutcome{Idle{}});
      want.insert(want.end(), {"duplicate denied", "pause 33ms"});
    }
    EXPECT_EQ(capturer->tier(), kTierDxgi);
    EXPECT_EQ(output.held, 0);

    // Back on the user's desktop: the switch is reported and frames come again from DXGI.
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{DesktopSwitched{false}});
    EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(4)});
    EXPECT_EQ(capturer->tier(), kTierDxgi);
    // Two polls give these two lines: the first duplicates and reports the switch without
    // acquiring, the second acquires from duplication 2.
    want.insert(want.end(), {"duplicate 2", "acquire 2 33ms"});
    EXPECT_EQ(output.log, want);
  }
}

// Waiting applies to secure desktop denials alone. The third poll meets a refusal of another kind,
// so the back end fails and the chain returns the GDI frame from that same call.
TEST(CaptureDuplication, AnotherRefusalWhileOnTheSecureDesktopFallsToGdi) {
  FakeOutput output;
  output.scripts[1] = {Acquired{AccessLost{}}};
  auto capturer = ChainedCapturer::open(std::make_unique<DuplicationTiers>(output));
  ASSERT_TRUE(capturer);
  output.refuse_as_secure = 2;
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{DesktopSwitched{true}});
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{Idle{}});
  output.refuse = "no IDXGIOutput matches the requested monitor";
  EXPECT_EQ(capturer->poll(33ms), PollOutcome{frame_of(9)});
  EXPECT_EQ(capturer->tier(), kTierGdi);
}

TEST(CaptureDuplication, OtherFailuresAndTheWait) {
  FakeOutput output;
  output.scripts[1] = {std::unexpected(std::string("AcquireNextFrame failed: y"))};
  auto backend = DuplicationBackend::open(std::make_unique<FakeDuplicationPort>(output));
  ASSERT_TRUE(backend);
  auto failed = (*backend)->poll(33ms);
  ASSERT_FALSE(failed);
  // A failure other than a lost access is passed on unchanged, without the "re-duplicate" prefix
  // and without a new attempt in that poll.
  EXPECT_EQ(failed.error(), "AcquireNextFrame failed: y");

  // Part milliseconds are dropped, so 1,999,999 ns gives 1. Fifty days are 4,320,000,000 ms, more
  // than 32 bits hold, and are held at the largest value instead of wrapping to a short wait.
  EXPECT_EQ(wait_milliseconds(1999999ns), 1U);
  EXPECT_EQ(wait_milliseconds(0ns), 0U);
  EXPECT_EQ(wait_milliseconds(std::chrono::hours(24 * 50)), 4294967295U);
}

}  // namespace
}  // namespace keltopc_host::logic::capture
