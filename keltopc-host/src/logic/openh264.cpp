#include "keltopc_host/logic/openh264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace keltopc_host::logic::openh264 {
namespace {

constexpr std::uint64_t kTimestampStepMs = 33;

}  // namespace

std::expected<std::unique_ptr<OpenH264Encoder>, encode::HostError> OpenH264Encoder::create(
    std::unique_ptr<Library> library, Entry entry, const encode::EncoderConfig& config) {
  ISVCEncoder* encoder = nullptr;
  const int created = entry.create(&encoder);
  if (created != 0 || encoder == nullptr) {
    return std::unexpected(
        encode::HostError::failed(fmt::format("WelsCreateSVCEncoder failed: rc={}", created)));
  }
  SEncParamBase param{};
  param.iUsageType = CAMERA_VIDEO_REAL_TIME;
  param.iPicWidth = static_cast<int>(config.width);
  param.iPicHeight = static_cast<int>(config.height);
  // The bit rate is an int in the library; larger rates are as good as unbounded.
  param.iTargetBitrate = static_cast<int>(std::min<std::uint32_t>(config.bitrate, INT32_MAX));
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = static_cast<float>(config.fps);
  const int initialised = encoder->Initialize(&param);
  if (initialised != 0) {
    entry.destroy(encoder);
    return std::unexpected(encode::HostError::failed(
        fmt::format("ISVCEncoder::Initialize failed: rc={}", initialised)));
  }
  return std::unique_ptr<OpenH264Encoder>(new OpenH264Encoder(
      std::move(library), entry.destroy, encoder, config.width, config.height));
}

OpenH264Encoder::OpenH264Encoder(std::unique_ptr<Library> library, DestroyEncoder destroy,
                                 ISVCEncoder* encoder, std::uint32_t width, std::uint32_t height)
    : library_(std::move(library)),
      destroy_(destroy),
      encoder_(encoder),
      width_(width),
      height_(height) {}

OpenH264Encoder::~OpenH264Encoder() {
  encoder_->Uninitialize();
  destroy_(encoder_);
}

std::expected<std::vector<support::Bytes>, encode::HostError> OpenH264Encoder::encode(
    support::ByteView nv12, bool force_keyframe) {
  const std::size_t luma = std::size_t{width_} * height_;
  const std::size_t quarter = std::size_t{width_ / 2} * (height_ / 2);
  if (nv12.size() < luma + 2 * quarter) {
    return std::unexpected(encode::HostError::failed(fmt::format(
        "ISVCEncoder::EncodeFrame: picture of {} bytes for {}x{}", nv12.size(), width_, height_)));
  }
  if (force_keyframe) {
    encoder_->ForceIntraFrame(true);
  }
  // NV12 to I420: the luma plane as it is, the interleaved chroma split into Cb and Cr.
  i420_.resize(luma + 2 * quarter);
  std::memcpy(i420_.data(), nv12.data(), luma);
  std::uint8_t* cb = i420_.data() + luma;
  std::uint8_t* cr = cb + quarter;
  const std::uint8_t* uv = nv12.data() + luma;
  for (std::size_t i = 0; i < quarter; ++i) {
    cb[i] = uv[2 * i];
    cr[i] = uv[2 * i + 1];
  }

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(width_);
  picture.iStride[1] = static_cast<int>(width_ / 2);
  picture.iStride[2] = static_cast<int>(width_ / 2);
  picture.pData[0] = i420_.data();
  picture.pData[1] = cb;
  picture.pData[2] = cr;
  picture.iPicWidth = static_cast<int>(width_);
  picture.iPicHeight = static_cast<int>(height_);
  picture.uiTimeStamp = static_cast<long long>(timestamp_);
  timestamp_ += kTimestampStepMs;

  SFrameBSInfo info{};
  const int rc = encoder_->EncodeFrame(&picture, &info);
  if (rc != 0) {
    return std::unexpected(
        encode::HostError::failed(fmt::format("ISVCEncoder::EncodeFrame failed: rc={}", rc)));
  }
  std::vector<support::Bytes> outputs;
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    if (layer.pBsBuf == nullptr || layer.iNalCount < 1 || layer.pNalLengthInByte == nullptr) {
      continue;
    }
    std::size_t size = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      size += static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
    }
    outputs.emplace_back(layer.pBsBuf, layer.pBsBuf + size);
  }
  return outputs;
}

}  // namespace keltopc_host::logic::openh264
