// Checks the H.264 stream that the Windows stage's screen test dumped under Wine while the test
// window covered the screen: decoded here by Debian's OpenH264, one access unit per frame the
// stream sent, each one picture of the size `fit_size` gives for the screen, and the last picture
// showing the window's pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "h264_pictures.hpp"
#include "keltopc_host/logic/video.hpp"
#include "testing/built_path.hpp"

namespace {

namespace test_h264 = keltopc_host::test_h264;
namespace video = keltopc_host::logic::video;
using support::Bytes;

// The stream's access units: each starts with its parameter sets or with its first slice, and
// one picture has one slice here.
std::vector<Bytes> access_units_of(const Bytes& stream) {
  std::vector<Bytes> units;
  bool has_slice = false;
  for (const auto unit : video::split_nals(stream)) {
    if (unit.empty()) {
      continue;
    }
    const auto type = video::nal_type(unit);
    const bool slice = type == 1 || type == video::kNalIdr;
    if (units.empty() || (type == video::kNalSps && has_slice) || (slice && has_slice)) {
      units.emplace_back();
      has_slice = false;
    }
    has_slice |= slice;
    Bytes& current = units.back();
    current.insert(current.end(), {0, 0, 0, 1});
    current.insert(current.end(), unit.begin(), unit.end());
  }
  return units;
}

TEST(WineDump, OnePictureAFrameAtTheFittedSizeShowingTheTestWindow) {
  const std::filesystem::path dump = testing::built_path(KELTO_WINE_DUMP);
  if (!std::filesystem::exists(dump)) {
    GTEST_SKIP() << "no stream from the Windows stage at " << dump;
  }
  // "screen-width screen-height limit frames", written by the Windows test after the stream.
  std::ifstream facts(std::filesystem::path(dump).replace_extension(".txt"));
  std::uint32_t screen_width = 0;
  std::uint32_t screen_height = 0;
  std::uint32_t limit = 0;
  std::size_t frames = 0;
  ASSERT_TRUE(facts >> screen_width >> screen_height >> limit >> frames)
      << "the Windows test left no facts beside " << dump;
  const auto size = video::fit_size(screen_width, screen_height, limit);

  std::ifstream file(dump, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto units = access_units_of(stream);
  ASSERT_EQ(units.size(), frames);
  ASSERT_GE(frames, 10U);

  test_h264::Decoder decoder;
  ASSERT_TRUE(decoder.ready());
  test_h264::Picture last;
  int pictures = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto decoded = decoder.decode(units[i]);
    EXPECT_EQ(decoded.state, dsErrorFree) << "unit " << i;
    if (!decoded.picture) {
      ADD_FAILURE() << "unit " << i << " gave no picture";
      continue;
    }
    ++pictures;
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.picture->width), size.width) << "unit " << i;
    EXPECT_EQ(static_cast<std::uint32_t>(decoded.picture->height), size.height) << "unit " << i;
    last = std::move(*decoded.picture);
  }
  ASSERT_EQ(pictures, static_cast<int>(frames));
  for (const auto& fault : test_h264::pattern_mismatches(last)) {
    ADD_FAILURE() << fault;
  }
}

}  // namespace
