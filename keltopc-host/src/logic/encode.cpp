#include "keltopc_host/logic/encode.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "keltopc_host/logic/video.hpp"
#include "support/text.hpp"

namespace keltopc_host::logic::encode {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void append_unit(support::Bytes& out, const support::Bytes& unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

EncodedOutput ParameterSets::complete(support::Bytes unit) {
  bool has_sps = false;
  bool has_pps = false;
  bool has_idr = false;
  for (const auto nal : video::split_nals(unit)) {
    if (nal.empty()) {
      continue;
    }
    switch (video::nal_type(nal)) {
      case video::kNalSps:
        // A new sequence replaces the old one: later IDR pictures refer to it.
        if (!has_sps) {
          sps_.assign(nal.begin(), nal.end());
        }
        has_sps = true;
        break;
      case video::kNalPps:
        if (!has_pps) {
          pps_.assign(nal.begin(), nal.end());
        }
        has_pps = true;
        break;
      case video::kNalIdr:
        has_idr = true;
        break;
      default:
        break;
    }
  }
  if (has_idr && (!has_sps || !has_pps) && !sps_.empty() && !pps_.empty()) {
    support::Bytes completed;
    completed.reserve(unit.size() + sps_.size() + pps_.size() + 2 * sizeof kStartCode);
    if (!has_sps) {
      append_unit(completed, sps_);
    }
    if (!has_pps) {
      append_unit(completed, pps_);
    }
    completed.insert(completed.end(), unit.begin(), unit.end());
    return {std::move(completed), true};
  }
  return {std::move(unit), has_idr};
}

Encoder::Encoder(std::string name, std::unique_ptr<RawEncoder> raw)
    : name_(std::move(name)), raw_(std::move(raw)) {}

std::expected<Encoder, HostError> Encoder::create(EncoderMakers& makers,
                                                  const EncoderConfig& config) {
  // The Media Foundation failures are not worth reporting: OpenH264 is the last word.
  if (auto hardware = makers.media_foundation(config, true)) {
    return Encoder(std::string(kMfHardware), std::move(*hardware));
  }
  if (auto software = makers.media_foundation(config, false)) {
    return Encoder(std::string(kMfSoftware), std::move(*software));
  }
  auto openh264 = makers.openh264(config);
  if (!openh264) {
    return std::unexpected(HostError::failed(fmt::format(
        "no H.264 encoder available (mf-hw, mf-sw, openh264 all failed); last error: {}",
        openh264.error().text())));
  }
  return Encoder(std::string(kOpenH264), std::move(*openh264));
}

std::expected<std::vector<EncodedOutput>, HostError> Encoder::encode(support::ByteView nv12,
                                                                     bool force_keyframe) {
  auto pieces = raw_->encode(nv12, force_keyframe);
  if (!pieces) {
    return std::unexpected(std::move(pieces.error()));
  }
  std::vector<EncodedOutput> outputs;
  if (pieces->empty()) {
    return outputs;
  }
  support::Bytes unit = std::move(pieces->front());
  for (std::size_t i = 1; i < pieces->size(); ++i) {
    unit.insert(unit.end(), (*pieces)[i].begin(), (*pieces)[i].end());
  }
  if (!unit.empty()) {
    outputs.push_back(parameter_sets_.complete(std::move(unit)));
  }
  return outputs;
}

std::optional<std::string> pick_openh264_file(const std::vector<std::string>& names) {
  constexpr std::string_view kPrefix = "openh264-";
  constexpr std::string_view kSuffix = ".dll";
  for (const auto& name : names) {
    std::string lower(name.size(), '\0');
    std::ranges::transform(name, lower.begin(), support::ascii_lower);
    if (lower.starts_with(kPrefix) && lower.ends_with(kSuffix)) {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace keltopc_host::logic::encode
