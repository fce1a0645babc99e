#include "keltopc_host/logic/encode.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace keltopc_host::logic::encode {
namespace {

using support::Bytes;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};

// Hands out prepared results, one per call.
class ScriptedEncoder final : public RawEncoder {
 public:
  explicit ScriptedEncoder(std::deque<std::expected<std::vector<Bytes>, HostError>> script)
      : script_(std::move(script)) {}
  std::expected<std::vector<Bytes>, HostError> encode(support::ByteView, bool force) override {
    forced.push_back(force);
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  std::vector<bool> forced;

 private:
  std::deque<std::expected<std::vector<Bytes>, HostError>> script_;
};

class Makers final : public EncoderMakers {
 public:
  bool hardware = false;
  bool software = false;
  std::string openh264_error;
  std::vector<std::string> calls;

  std::expected<std::unique_ptr<RawEncoder>, HostError> media_foundation(const EncoderConfig&,
                                                                         bool hw) override {
    calls.emplace_back(hw ? "mf-hw" : "mf-sw");
    if (hw ? hardware : software) {
      return std::make_unique<ScriptedEncoder>(std::deque<std::expected<std::vector<Bytes>, HostError>>{});
    }
    return std::unexpected(HostError::failed(hw ? "no hardware H.264 encoder MFT found"
                                                : "CoCreateInstance(MSH264EncoderMFT) failed"));
  }
  std::expected<std::unique_ptr<RawEncoder>, HostError> openh264(const EncoderConfig&) override {
    calls.emplace_back("openh264");
    if (!openh264_error.empty()) {
      return std::unexpected(HostError::failed(openh264_error));
    }
    return std::make_unique<ScriptedEncoder>(std::deque<std::expected<std::vector<Bytes>, HostError>>{});
  }
};

TEST(EncoderChain, TakesTheFirstThatWorksAndReportsOnlyOpenH264) {
  struct Case {
    bool hardware, software;
    std::string openh264_error;
    std::string name;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, "", "mf-hw", {"mf-hw"}},
      {false, true, "", "mf-sw", {"mf-hw", "mf-sw"}},
      {false, false, "", "openh264", {"mf-hw", "mf-sw", "openh264"}},
      {false, false, "no openh264-*.dll next to the executable", "", {"mf-hw", "mf-sw", "openh264"}},
  };
  for (const auto& c : cases) {
    Makers makers;
    makers.hardware = c.hardware;
    makers.software = c.software;
    makers.openh264_error = c.openh264_error;
    auto encoder = Encoder::create(makers, {1600, 900, 30, 6'000'000});
    EXPECT_EQ(makers.calls, c.calls);
    if (c.name.empty()) {
      ASSERT_FALSE(encoder);
      EXPECT_EQ(encoder.error(),
                HostError::failed("no H.264 encoder available (mf-hw, mf-sw, openh264 all "
                                  "failed); last error: no openh264-*.dll next to the executable"));
    } else {
      ASSERT_TRUE(encoder);
      EXPECT_EQ(encoder->name(), c.name);
    }
  }
}

TEST(EncoderFront, JoinsOneCallIntoOneUnitAndCompletesKeyFrames) {
  auto raw = std::make_unique<ScriptedEncoder>(std::deque<std::expected<std::vector<Bytes>, HostError>>{
      std::vector<Bytes>{kIdr},                // before any parameter set: unchanged
      std::vector<Bytes>{kSps + kPps, kIdr},   // sets in a layer of their own, then the slice
      std::vector<Bytes>{kSlice},              // never changed
      std::vector<Bytes>{kIdr},                // the cached sets go in front
      std::vector<Bytes>{kPps + kIdr},         // only the missing SPS goes in front
      std::vector<Bytes>{},                    // nothing this time
      std::vector<Bytes>{Bytes{}},             // empty pieces give nothing either
      std::unexpected(HostError::failed("ISVCEncoder::EncodeFrame failed: rc=4")),
  });
  ScriptedEncoder* script = raw.get();
  Encoder encoder("openh264", std::move(raw));
  const std::vector<std::vector<EncodedOutput>> want = {
      {{kIdr, true}},
      {{kSps + kPps + kIdr, true}},
      {{kSlice, false}},
      {{kSps + kPps + kIdr, true}},
      {{kSps + kPps + kIdr, true}},
      {},
      {},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = encoder.encode(Bytes(6), i == 1);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, want[i]) << "call " << i;
  }
  auto failed = encoder.encode(Bytes(6), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ISVCEncoder::EncodeFrame failed: rc=4");
  EXPECT_EQ(script->forced, (std::vector<bool>{false, true, false, false, false, false, false, false}));
}

TEST(ParameterSets, NewSetsReplaceTheCachedOnes) {
  const Bytes new_sps = {0, 0, 1, 0x67, 0x64, 0x00, 0x28};
  const Bytes new_pps = {0, 0, 1, 0x68, 0xEE};
  ParameterSets sets;
  EXPECT_EQ(sets.complete(kSps + kPps), (EncodedOutput{kSps + kPps, false}));
  EXPECT_EQ(sets.complete(new_sps + new_pps), (EncodedOutput{new_sps + new_pps, false}));
  const Bytes idr_only = {0, 0, 1, 0x65, 0x11};
  EXPECT_EQ(sets.complete(idr_only),
            (EncodedOutput{Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xEE} +
                               idr_only,
                           true}));
  // Only one cached set: nothing to complete with.
  ParameterSets half;
  EXPECT_EQ(half.complete(kSps), (EncodedOutput{kSps, false}));
  EXPECT_EQ(half.complete(kIdr), (EncodedOutput{kIdr, true}));
}

TEST(OpenH264File, NeedsTheHyphenAndIgnoresAsciiCase) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"keltopc-host.exe", "OpenH264-2.4.1-win64.DLL"}, "OpenH264-2.4.1-win64.DLL"},
      {{"openh264.dll"}, std::nullopt},
      {{"openh264-2.3.1-win64.dll.bak", "xopenh264-1.dll"}, std::nullopt},
      {{"openh264-a.dll", "openh264-b.dll"}, "openh264-a.dll"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_openh264_file(c.names), c.want) << ::testing::PrintToString(c.names);
  }
}

}  // namespace
}  // namespace keltopc_host::logic::encode
