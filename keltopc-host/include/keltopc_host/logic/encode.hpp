// The H.264 encoder front of the screen stream: tries the hardware transform, the software
// transform, then OpenH264, and makes every key frame self-contained by putting the cached
// parameter sets in front of an IDR picture that lacks them. The encoders themselves come in
// through `EncoderMakers`, so the chain runs the same against fakes. An `Encoder` belongs to the
// one thread that built it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keltopc_host_core/host_error.hpp"
#include "support/bytes.hpp"

namespace keltopc_host::logic::encode {

using keltopc_host_core::HostError;

// One access unit, Annex-B; `keyframe` when it holds an IDR slice.
struct EncodedOutput {
  support::Bytes data;
  bool keyframe = false;

  bool operator==(const EncodedOutput&) const = default;
};

// One encoder as it comes: whatever one call produced, in pieces.
class RawEncoder {
 public:
  virtual ~RawEncoder() = default;
  [[nodiscard]] virtual std::expected<std::vector<support::Bytes>, HostError> encode(
      support::ByteView nv12, bool force_keyframe) = 0;
};

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t fps = 30;
  std::uint32_t bitrate = 0;  // bit/s

  bool operator==(const EncoderConfig&) const = default;
};

class EncoderMakers {
 public:
  virtual ~EncoderMakers() = default;
  // A Media Foundation transform, hardware or Microsoft's software one.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RawEncoder>, HostError> media_foundation(
      const EncoderConfig& config, bool hardware) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RawEncoder>, HostError> openh264(
      const EncoderConfig& config) = 0;
};

inline constexpr std::string_view kMfHardware = "mf-hw";
inline constexpr std::string_view kMfSoftware = "mf-sw";
inline constexpr std::string_view kOpenH264 = "openh264";

// The parameter-set cache and IDR completion on their own, for the front and its fuzzer:
// units of type 7 and 8 in `unit` replace the cached ones; an IDR picture missing either set
// gets the cached one in front when both are known.
class ParameterSets {
 public:
  [[nodiscard]] EncodedOutput complete(support::Bytes unit);

 private:
  support::Bytes sps_;
  support::Bytes pps_;
};

class Encoder {
 public:
  Encoder(std::string name, std::unique_ptr<RawEncoder> raw);

  // The first encoder that can be set up, in the order mf-hw, mf-sw, openh264.
  [[nodiscard]] static std::expected<Encoder, HostError> create(EncoderMakers& makers,
                                                               const EncoderConfig& config);

  // One picture in; zero or one access unit out. Everything one call produced is joined into
  // one unit, so a key frame carries its parameter sets with it.
  [[nodiscard]] std::expected<std::vector<EncodedOutput>, HostError> encode(support::ByteView nv12,
                                                                            bool force_keyframe);

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<RawEncoder> raw_;
  ParameterSets parameter_sets_;
};

// The OpenH264 file among the names of the executable's folder: the first that begins with
// "openh264-" and ends with ".dll", in ASCII lower case.
[[nodiscard]] std::optional<std::string> pick_openh264_file(const std::vector<std::string>& names);

}  // namespace keltopc_host::logic::encode
