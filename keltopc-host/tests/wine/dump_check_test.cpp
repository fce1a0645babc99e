// Checks the H.264 stream that the Windows stage's screen test dumped under Wine: decoded here by
// Debian's OpenH264, one picture per access unit, each of the size the stream announced.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <filesystem>
#include <fstream>

#include "keltopc_host/logic/video.hpp"

namespace {

using support::Bytes;

TEST(WineDump, DecodesOnePicturePerUnitAtTheFittedSize) {
  const std::filesystem::path dump = KELTO_WINE_DUMP;
  if (!std::filesystem::exists(dump)) {
    GTEST_SKIP() << "no stream from the Windows stage at " << dump;
  }
  std::ifstream file(dump, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(stream.empty());

  // The access units again: each starts with its parameter sets or with its first slice.
  std::vector<Bytes> access_units;
  bool has_slice = false;
  for (const auto unit : keltopc_host::logic::video::split_nals(stream)) {
    if (unit.empty()) {
      continue;
    }
    const auto type = keltopc_host::logic::video::nal_type(unit);
    const bool slice = type == 1 || type == 5;
    if (access_units.empty() || (type == 7 && has_slice) || (slice && has_slice)) {
      access_units.emplace_back();
      has_slice = false;
    }
    has_slice |= slice;
    Bytes& current = access_units.back();
    current.insert(current.end(), {0, 0, 0, 1});
    current.insert(current.end(), unit.begin(), unit.end());
  }

  ISVCDecoder* decoder = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&param), 0);
  int pictures = 0;
  for (const auto& unit : access_units) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const auto state =
        decoder->DecodeFrameNoDelay(unit.data(), static_cast<int>(unit.size()), planes, &info);
    EXPECT_EQ(state, dsErrorFree);
    if (info.iBufferStatus == 1) {
      ++pictures;
      // Xvfb's 1280 x 1024 screen fitted into 640.
      EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, 640);
      EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, 512);
    }
  }
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
  EXPECT_EQ(pictures, static_cast<int>(access_units.size()));
  EXPECT_GE(pictures, 10);
}

}  // namespace
