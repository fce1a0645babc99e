#include "keltopc_host/logic/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

std::uint32_t wait_milliseconds(std::chrono::nanoseconds limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

DuplicationBackend::DuplicationBackend(std::unique_ptr<DuplicationPort> port,
                                       std::unique_ptr<Duplication> duplication)
    : port_(std::move(port)), duplication_(std::move(duplication)) {}

std::expected<std::unique_ptr<Backend>, std::string> DuplicationBackend::open(
    std::unique_ptr<DuplicationPort> port) {
  auto duplication = port->duplicate();
  if (!duplication) {
    return std::unexpected(std::move(duplication.error().text));
  }
  return std::unique_ptr<Backend>(new DuplicationBackend(std::move(port), std::move(*duplication)));
}

std::expected<PollOutcome, std::string> DuplicationBackend::poll(std::chrono::nanoseconds limit) {
  if (!duplication_) {
    return duplicate_again(limit);
  }
  auto acquired = duplication_->acquire(wait_milliseconds(limit));
  if (!acquired) {
    return std::unexpected(std::move(acquired.error()));
  }
  if (auto* frame = std::get_if<CapturedFrame>(&*acquired)) {
    return PollOutcome{std::move(*frame)};
  }
  if (std::holds_alternative<Idle>(*acquired)) {
    return PollOutcome{Idle{}};
  }
  // The lost duplication goes first: while it is held, duplicating the output again is
  // refused as invalid.
  duplication_.reset();
  return duplicate_again(limit);
}

std::expected<PollOutcome, std::string> DuplicationBackend::duplicate_again(
    std::chrono::nanoseconds limit) {
  auto again = port_->duplicate();
  if (!again && again.error().secure_desktop) {
    // Only the secure desktop's owner may duplicate it: this process waits for its return,
    // which no lower tier could capture either.
    if (!on_secure_desktop_) {
      on_secure_desktop_ = true;
      return PollOutcome{DesktopSwitched{true}};
    }
    port_->pause(limit);
    return PollOutcome{Idle{}};
  }
  on_secure_desktop_ = false;
  if (!again) {
    return std::unexpected(
        fmt::format("re-duplicate after ACCESS_LOST failed: {}", again.error().text));
  }
  duplication_ = std::move(*again);
  return PollOutcome{DesktopSwitched{port_->input_desktop_is_winlogon()}};
}

}  // namespace keltopc_host::logic::capture
