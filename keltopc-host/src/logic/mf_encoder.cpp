#include "keltopc_host/logic/mf_encoder.hpp"

namespace keltopc_host::logic::mf {
namespace {

constexpr std::uint64_t kHundredNanosecondsPerSecond = 10'000'000;
constexpr std::uint32_t kRateControlCbr = 0;
constexpr std::uint32_t kGopSeconds = 2;

}  // namespace

std::expected<std::unique_ptr<MfEncoder>, HostError> MfEncoder::create(
    std::unique_ptr<TransformPort> port, const encode::EncoderConfig& config, bool hardware) {
  if (auto started = port->startup(); !started) {
    return std::unexpected(started.error());
  }
  // From here on the port shuts Media Foundation down again when it goes.
  auto fail = [&](HostError error) -> std::expected<std::unique_ptr<MfEncoder>, HostError> {
    port->finish();
    return std::unexpected(std::move(error));
  };
  if (auto activated = port->activate(hardware); !activated) {
    return fail(activated.error());
  }
  const bool async = port->unlock_async();
  // The output type goes first: encoders derive what input they accept from it.
  if (auto output = port->set_output_type(config); !output) {
    return fail(output.error());
  }
  if (auto input = port->set_input_type(config); !input) {
    return fail(input.error());
  }
  const bool codec_api = port->has_codec_api();
  if (codec_api) {
    // Best effort: a transform that refuses a setting encodes with its own default.
    (void)port->set_codec_value(CodecSetting::LowLatency, 1);
    (void)port->set_codec_value(CodecSetting::RateControl, kRateControlCbr);
    (void)port->set_codec_value(CodecSetting::MeanBitRate, config.bitrate);
    (void)port->set_codec_value(CodecSetting::GopSize, kGopSeconds * config.fps);
    (void)port->set_codec_value(CodecSetting::BPictureCount, 0);
    for (const std::uint32_t profile : {kProfileHigh, kProfileMain, kProfileBaseline}) {
      if (port->set_codec_value(CodecSetting::Profile, profile)) {
        break;
      }
    }
  }
  if (auto streaming = port->begin_streaming(); !streaming) {
    return fail(streaming.error());
  }
  const auto picture = static_cast<std::uint64_t>(config.width) * config.height * 3 / 2;
  if (auto info = port->read_output_info(static_cast<std::uint32_t>(
          std::min<std::uint64_t>(picture, UINT32_MAX)));
      !info) {
    return fail(info.error());
  }
  const std::uint64_t duration = kHundredNanosecondsPerSecond / std::max<std::uint8_t>(config.fps, 1);
  return std::unique_ptr<MfEncoder>(new MfEncoder(std::move(port), async, codec_api, duration));
}

MfEncoder::MfEncoder(std::unique_ptr<TransformPort> port, bool async, bool codec_api,
                     std::uint64_t duration)
    : port_(std::move(port)), async_(async), codec_api_(codec_api), duration_(duration) {}

MfEncoder::~MfEncoder() { port_->finish(); }

std::expected<void, HostError> MfEncoder::drain_sync(std::vector<support::Bytes>& out) {
  for (;;) {
    auto pulled = port_->pull_output();
    if (!pulled) {
      return std::unexpected(pulled.error());
    }
    auto* bytes = std::get_if<support::Bytes>(&*pulled);
    if (bytes == nullptr) {
      return {};
    }
    out.push_back(std::move(*bytes));
  }
}

std::expected<std::vector<support::Bytes>, HostError> MfEncoder::encode(support::ByteView nv12,
                                                                        bool force_keyframe) {
  if (force_keyframe && codec_api_) {
    port_->force_keyframe();
  }
  auto sample = port_->make_sample(nv12, time_, duration_);
  if (!sample) {
    return std::unexpected(sample.error());
  }
  time_ += duration_;
  std::vector<support::Bytes> out;
  if (!async_) {
    if (auto given = port_->process_input(**sample); !given) {
      return std::unexpected(given.error());
    }
    sample->reset();
    if (auto drained = drain_sync(out); !drained) {
      return std::unexpected(drained.error());
    }
    return out;
  }

  // An input request left over from an earlier picture takes this one at once.
  bool given = false;
  auto give = [&]() -> std::expected<void, HostError> {
    auto result = port_->process_input(**sample);
    sample->reset();
    given = true;
    return result;
  };
  if (pending_input_requests_ > 0) {
    --pending_input_requests_;
    if (auto result = give(); !result) {
      return std::unexpected(result.error());
    }
  }
  const auto deadline = port_->now() + kEventBudget;
  std::size_t collected = 0;
  for (int events = 0; events < kMaxEvents;) {
    auto event = port_->poll_event();
    if (!event) {
      return std::unexpected(event.error());
    }
    if (!*event) {
      if (port_->now() >= deadline) {
        return std::unexpected(
            HostError::failed("the encoder transform sent no event within 1 s"));
      }
      port_->pause();
      continue;
    }
    ++events;
    switch (**event) {
      case TransformEvent::HaveOutput: {
        auto pulled = port_->pull_output();
        if (!pulled) {
          return std::unexpected(pulled.error());
        }
        if (auto* bytes = std::get_if<support::Bytes>(&*pulled); bytes != nullptr) {
          collected += bytes->size();
          out.push_back(std::move(*bytes));
        }
        break;
      }
      case TransformEvent::NeedInput:
        if (!given) {
          if (auto result = give(); !result) {
            return std::unexpected(result.error());
          }
        } else {
          ++pending_input_requests_;
        }
        break;
      case TransformEvent::Other:
        break;
    }
    if (given && collected > 0) {
      break;
    }
  }
  return out;
}

}  // namespace keltopc_host::logic::mf
