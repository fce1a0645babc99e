// The encoders of the screen stream on Windows: Media Foundation transforms (hardware, then
// Microsoft's software one) and OpenH264 loaded at run time from the DLL shipped beside the
// executable, checked against the build's SHA-256 before it is loaded. Encoders belong to the
// thread that built them.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "keltopc_host/logic/encode.hpp"

namespace keltopc_host::win::encode {

using keltopc_host_core::HostError;

// The SHA-256 of the OpenH264 DLL this program was built with.
[[nodiscard]] std::string shipped_openh264_sha256();

// The makers for `Encoder::create`. OpenH264 is looked for in `folder` (the executable's own
// when empty) and must hash to `openh264_sha256` (lower-case hex).
[[nodiscard]] std::unique_ptr<logic::encode::EncoderMakers> make_encoder_makers(
    std::filesystem::path folder = {}, std::string openh264_sha256 = shipped_openh264_sha256());

// The encoder chain with the shipped makers.
[[nodiscard]] std::expected<logic::encode::Encoder, HostError> new_encoder(
    const logic::encode::EncoderConfig& config);

}  // namespace keltopc_host::win::encode
