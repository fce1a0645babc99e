#include "keltopc_host/logic/capture.hpp"

#include <fmt/format.h>

namespace keltopc_host::logic::capture {

std::string_view tier_name(std::uint8_t tier) {
  switch (tier) {
    case kTierWgc:
      return "wgc";
    case kTierDxgi:
      return "dxgi";
    default:
      return "gdi";
  }
}

ChainedCapturer::ChainedCapturer(std::unique_ptr<CaptureTiers> tiers,
                                 std::unique_ptr<Backend> backend, std::uint8_t tier)
    : tiers_(std::move(tiers)), backend_(std::move(backend)), tier_(tier) {}

std::expected<ChainedCapturer, HostError> ChainedCapturer::open(
    std::unique_ptr<CaptureTiers> tiers) {
  if (!tiers->create_device(Driver::Hardware) && !tiers->create_device(Driver::Warp)) {
    return std::unexpected(
        HostError::failed("D3D11CreateDevice failed for both hardware and WARP"));
  }
  std::string last_error;
  for (std::uint8_t tier = kTierWgc; tier <= kTierGdi; ++tier) {
    auto backend = tiers->make_backend(tier);
    if (backend) {
      return ChainedCapturer(std::move(tiers), std::move(*backend), tier);
    }
    last_error = std::move(backend.error());
  }
  return std::unexpected(HostError::failed(
      fmt::format("every capture backend failed; last error: {}", last_error)));
}

std::expected<PollOutcome, HostError> ChainedCapturer::poll(std::chrono::nanoseconds limit) {
  for (;;) {
    auto outcome = backend_->poll(limit);
    if (outcome) {
      return std::move(*outcome);
    }
    const unsigned next = tier_ + 1U;
    if (next > kTierGdi) {
      return std::unexpected(
          HostError::failed(fmt::format("capture backend '{}' failed and no fallback remains: {}",
                                        tier_name(tier_), outcome.error())));
    }
    auto backend = tiers_->make_backend(static_cast<std::uint8_t>(next));
    if (!backend) {
      return std::unexpected(
          HostError::failed(fmt::format("fallback to tier {} failed: {}", next, backend.error())));
    }
    backend_ = std::move(*backend);
    tier_ = static_cast<std::uint8_t>(next);
  }
}

}  // namespace keltopc_host::logic::capture
