#include "keltopc_host/logic/mf_encoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace keltopc_host::logic::mf {
namespace {

using support::Bytes;

class FakeSample final : public Sample {
 public:
  explicit FakeSample(std::uint64_t time) : time(time) {}
  std::uint64_t time;
};

// Records every call as a line; events and outputs come from scripts.
class FakeTransform final : public TransformPort {
 public:
  std::vector<std::string>& log;
  bool async = false;
  bool codec_api = true;
  std::set<std::uint32_t> refused_profiles;
  std::optional<std::string> fail_at;  // the call that fails
  std::deque<std::optional<TransformEvent>> events;  // nullopt: nothing queued at that poll
  std::deque<PullResult> outputs;
  std::chrono::steady_clock::time_point time{};

  explicit FakeTransform(std::vector<std::string>& log) : log(log) {}

  std::expected<void, HostError> step(const std::string& name) {
    log.push_back(name);
    if (fail_at == name) {
      return std::unexpected(HostError::failed(name + " failed: x (0x80004005)"));
    }
    return {};
  }

  std::expected<void, HostError> startup() override { return step("startup"); }
  std::expected<void, HostError> activate(bool hardware) override {
    return step(hardware ? "activate hardware" : "activate software");
  }
  bool unlock_async() override {
    log.push_back("unlock");
    return async;
  }
  std::expected<void, HostError> set_output_type(const encode::EncoderConfig&) override {
    return step("output type");
  }
  std::expected<void, HostError> set_input_type(const encode::EncoderConfig&) override {
    return step("input type");
  }
  bool has_codec_api() override { return codec_api; }
  bool set_codec_value(CodecSetting setting, std::uint32_t value) override {
    log.push_back(fmt::format("set {} {}", static_cast<int>(setting), value));
    return !(setting == CodecSetting::Profile && refused_profiles.contains(value));
  }
  std::expected<void, HostError> begin_streaming() override { return step("begin"); }
  std::expected<void, HostError> read_output_info(std::uint32_t) override {
    return step("output info");
  }
  void force_keyframe() override { log.push_back("force"); }
  std::expected<std::unique_ptr<Sample>, HostError> make_sample(support::ByteView,
                                                                std::uint64_t t,
                                                                std::uint64_t d) override {
    log.push_back(fmt::format("sample {} {}", t, d));
    return std::make_unique<FakeSample>(t);
  }
  std::expected<void, HostError> process_input(Sample& sample) override {
    return step(fmt::format("input {}", static_cast<FakeSample&>(sample).time));
  }
  std::expected<PullResult, HostError> pull_output() override {
    log.push_back("pull");
    if (outputs.empty()) {
      return PullResult{NeedMoreInput{}};
    }
    auto next = std::move(outputs.front());
    outputs.pop_front();
    return next;
  }
  std::expected<std::optional<TransformEvent>, HostError> poll_event() override {
    if (events.empty()) {
      return std::optional<TransformEvent>{TransformEvent::Other};
    }
    auto next = events.front();
    events.pop_front();
    if (next) {
      log.push_back(*next == TransformEvent::NeedInput    ? "event need"
                    : *next == TransformEvent::HaveOutput ? "event have"
                                                          : "event other");
    }
    return next;
  }
  std::chrono::steady_clock::time_point now() override { return time; }
  void pause() override { time += std::chrono::milliseconds(2); }
  void finish() override { log.push_back("finish"); }
};

const encode::EncoderConfig kConfig{1600, 900, 30, 6'000'000};

TEST(MfEncoder, SetUpOrderAndProfileFallback) {
  struct Case {
    std::set<std::uint32_t> refused;
    std::vector<std::string> profiles;
  };
  const Case cases[] = {
      {{}, {"set 5 100"}},
      {{100, 77}, {"set 5 100", "set 5 77", "set 5 66"}},
      {{100, 77, 66}, {"set 5 100", "set 5 77", "set 5 66"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    auto port = std::make_unique<FakeTransform>(log);
    port->refused_profiles = c.refused;
    auto encoder = MfEncoder::create(std::move(port), kConfig, true);
    ASSERT_TRUE(encoder);
    std::vector<std::string> want = {"startup",     "activate hardware", "unlock",
                                     "output type", "input type",        "set 0 1",
                                     "set 1 0",     "set 2 6000000",     "set 3 60",
                                     "set 4 0"};
    want.insert(want.end(), c.profiles.begin(), c.profiles.end());
    want.insert(want.end(), {"begin", "output info"});
    EXPECT_EQ(log, want);
  }
}

TEST(MfEncoder, ASetUpFailureShutsDownAndKeepsItsText) {
  for (const std::string step : {"activate software", "output type", "input type", "begin"}) {
    std::vector<std::string> log;
    auto port = std::make_unique<FakeTransform>(log);
    port->fail_at = step;
    auto encoder = MfEncoder::create(std::move(port), kConfig, false);
    ASSERT_FALSE(encoder) << step;
    EXPECT_EQ(encoder.error().text(), step + " failed: x (0x80004005)");
    EXPECT_EQ(log.back(), "finish") << step;
  }
}

TEST(MfEncoder, SynchronousTransformCollectsEveryOutputAndStampsSamples) {
  std::vector<std::string> log;
  auto port = std::make_unique<FakeTransform>(log);
  FakeTransform* fake = port.get();
  auto encoder = MfEncoder::create(std::move(port), kConfig, true);
  ASSERT_TRUE(encoder);
  EXPECT_EQ((*encoder)->sample_duration(), 333'333U);
  log.clear();
  fake->outputs = {Bytes{1, 2}, Bytes{3}, NeedMoreInput{}, NeedMoreInput{}, Bytes{4}};
  auto first = (*encoder)->encode(Bytes(6), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<Bytes>{{1, 2}, {3}}));
  auto second = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());  // a stream change reads as no output for that pull
  auto third = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (std::vector<Bytes>{{4}}));
  EXPECT_EQ(log, (std::vector<std::string>{"force", "sample 0 333333", "input 0", "pull", "pull",
                                           "pull", "sample 333333 333333", "input 333333", "pull",
                                           "sample 666666 333333", "input 666666", "pull",
                                           "pull"}));
}

TEST(MfEncoder, SixtyFramesASecondAndNoCodecApi) {
  std::vector<std::string> log;
  auto port = std::make_unique<FakeTransform>(log);
  port->codec_api = false;
  auto encoder = MfEncoder::create(std::move(port), {64, 64, 60, 1'000}, false);
  ASSERT_TRUE(encoder);
  EXPECT_EQ((*encoder)->sample_duration(), 166'666U);
  EXPECT_EQ(std::ranges::count_if(log, [](const auto& l) { return l.starts_with("set"); }), 0);
  log.clear();
  ASSERT_TRUE((*encoder)->encode(Bytes(6), true));  // the request is dropped
  EXPECT_EQ(log.front(), "sample 0 166666");
}

TEST(MfEncoder, AsynchronousTransformGivesInputFirstAndStopsAtOutput) {
  std::vector<std::string> log;
  auto port = std::make_unique<FakeTransform>(log);
  port->async = true;
  FakeTransform* fake = port.get();
  auto encoder = MfEncoder::create(std::move(port), kConfig, true);
  ASSERT_TRUE(encoder);
  log.clear();
  using E = TransformEvent;
  fake->events = {E::NeedInput, std::nullopt, E::Other, E::NeedInput, E::HaveOutput,
                  E::HaveOutput};
  fake->outputs = {Bytes{9, 9}};
  auto first = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<Bytes>{{9, 9}}));
  EXPECT_EQ(log, (std::vector<std::string>{"sample 0 333333", "event need", "input 0",
                                           "event other", "event need", "event have", "pull"}));

  // The second request for input serves the next picture at once.
  log.clear();
  fake->outputs = {Bytes{7}};
  auto second = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(log, (std::vector<std::string>{"sample 333333 333333", "input 333333", "event have",
                                           "pull"}));
  EXPECT_EQ(*second, (std::vector<Bytes>{{7}}));
}

TEST(MfEncoder, SixtyFourEventsWithoutOutputGiveNothingAndTheNextPictureGoesOn) {
  std::vector<std::string> log;
  auto port = std::make_unique<FakeTransform>(log);
  port->async = true;
  FakeTransform* fake = port.get();
  auto encoder = MfEncoder::create(std::move(port), kConfig, true);
  ASSERT_TRUE(encoder);
  fake->events = {TransformEvent::NeedInput};  // then "other" without end
  auto silent = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->empty());
  EXPECT_EQ(fake->events.size(), 0U);
  fake->events = {TransformEvent::NeedInput, TransformEvent::HaveOutput};
  fake->outputs = {Bytes{5}};
  auto next = (*encoder)->encode(Bytes(6), false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (std::vector<Bytes>{{5}}));
}

TEST(MfEncoder, AStalledTransformTimesOut) {
  std::vector<std::string> log;
  auto port = std::make_unique<FakeTransform>(log);
  port->async = true;
  FakeTransform* fake = port.get();
  auto encoder = MfEncoder::create(std::move(port), kConfig, true);
  ASSERT_TRUE(encoder);
  fake->events.assign(600, std::nullopt);  // 2 ms apart: more than a second of silence
  auto stalled = (*encoder)->encode(Bytes(6), false);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "the encoder transform sent no event within 1 s");
  EXPECT_EQ(fake->time, std::chrono::steady_clock::time_point{} + std::chrono::seconds(1));
}

}  // namespace
}  // namespace keltopc_host::logic::mf
