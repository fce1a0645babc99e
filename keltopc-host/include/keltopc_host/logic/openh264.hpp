// The OpenH264 encoder driven through its `ISVCEncoder` interface: real-time camera usage,
// bit-rate control, I420 input made from the stream's NV12. Where the library comes from is
// the caller's business (a DLL loaded at run time on Windows, the linked library elsewhere):
// it hands over the two entry points and an owner that keeps the code loaded.
// One encoder belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "keltopc_host/logic/encode.hpp"

class ISVCEncoder;

namespace keltopc_host::logic::openh264 {

using CreateEncoder = int (*)(ISVCEncoder** encoder);
using DestroyEncoder = void (*)(ISVCEncoder* encoder);

// Keeps the library's code in memory; released after the encoder is destroyed.
class Library {
 public:
  virtual ~Library() = default;
};

struct Entry {
  CreateEncoder create = nullptr;
  DestroyEncoder destroy = nullptr;
};

class OpenH264Encoder final : public encode::RawEncoder {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<OpenH264Encoder>, encode::HostError> create(
      std::unique_ptr<Library> library, Entry entry, const encode::EncoderConfig& config);
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  // One output per layer that holds NAL units, in the order the library reports them.
  [[nodiscard]] std::expected<std::vector<support::Bytes>, encode::HostError> encode(
      support::ByteView nv12, bool force_keyframe) override;

  // Milliseconds stamped on the next picture: 0, 33, 66, ... whatever the frame rate.
  [[nodiscard]] std::uint64_t next_timestamp() const { return timestamp_; }

 private:
  OpenH264Encoder(std::unique_ptr<Library> library, DestroyEncoder destroy, ISVCEncoder* encoder,
                  std::uint32_t width, std::uint32_t height);

  std::unique_ptr<Library> library_;  // declared first: released last
  DestroyEncoder destroy_;
  ISVCEncoder* encoder_;
  std::uint64_t timestamp_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
  support::Bytes i420_;
};

}  // namespace keltopc_host::logic::openh264
