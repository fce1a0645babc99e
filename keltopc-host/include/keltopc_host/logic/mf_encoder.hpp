// The sequencing of one Media Foundation H.264 encoder transform: the order of its set-up, the
// codec settings with the profile fallback, sample times, and the event dance of asynchronous
// (hardware) transforms, bounded so that a silent transform cannot hold the stream worker.
// The transform's calls come in through `TransformPort`, which words every failure itself.
// An `MfEncoder` belongs to the one thread that built it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "keltopc_host/logic/encode.hpp"

namespace keltopc_host::logic::mf {

using encode::HostError;

enum class CodecSetting : std::uint8_t {
  LowLatency,     // VT_BOOL
  RateControl,    // VT_UI4
  MeanBitRate,    // VT_UI4
  GopSize,        // VT_UI4
  BPictureCount,  // VT_UI4
  Profile,        // VT_UI4
};

inline constexpr std::uint32_t kProfileHigh = 100;
inline constexpr std::uint32_t kProfileMain = 77;
inline constexpr std::uint32_t kProfileBaseline = 66;

// A sample made by the port, handed back to it for input.
class Sample {
 public:
  virtual ~Sample() = default;
};

enum class TransformEvent : std::uint8_t { NeedInput, HaveOutput, Other };

struct NeedMoreInput {};
using PullResult = std::variant<support::Bytes, NeedMoreInput>;

class TransformPort {
 public:
  virtual ~TransformPort() = default;

  // Set-up, in the order the encoder calls them.
  [[nodiscard]] virtual std::expected<void, HostError> startup() = 0;
  [[nodiscard]] virtual std::expected<void, HostError> activate(bool hardware) = 0;
  // Unlocks an asynchronous transform; false leaves it driven synchronously.
  [[nodiscard]] virtual bool unlock_async() = 0;
  [[nodiscard]] virtual std::expected<void, HostError> set_output_type(
      const encode::EncoderConfig& config) = 0;
  [[nodiscard]] virtual std::expected<void, HostError> set_input_type(
      const encode::EncoderConfig& config) = 0;
  [[nodiscard]] virtual bool has_codec_api() = 0;
  [[nodiscard]] virtual bool set_codec_value(CodecSetting setting, std::uint32_t value) = 0;
  [[nodiscard]] virtual std::expected<void, HostError> begin_streaming() = 0;
  // The output buffer size to allocate when the transform does not provide samples.
  [[nodiscard]] virtual std::expected<void, HostError> read_output_info(std::uint32_t min_size) = 0;

  // Streaming.
  virtual void force_keyframe() = 0;  // failures are ignored
  [[nodiscard]] virtual std::expected<std::unique_ptr<Sample>, HostError> make_sample(
      support::ByteView nv12, std::uint64_t time, std::uint64_t duration) = 0;
  [[nodiscard]] virtual std::expected<void, HostError> process_input(Sample& sample) = 0;
  // One ProcessOutput; a stream change is accepted inside and reads as NeedMoreInput.
  [[nodiscard]] virtual std::expected<PullResult, HostError> pull_output() = 0;
  // The next queued event without waiting; nothing when none is queued.
  [[nodiscard]] virtual std::expected<std::optional<TransformEvent>, HostError> poll_event() = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void pause() = 0;  // a short wait between event polls

  // End of stream and shutdown; failures are ignored.
  virtual void finish() = 0;
};

class MfEncoder final : public encode::RawEncoder {
 public:
  static constexpr int kMaxEvents = 64;
  static constexpr std::chrono::seconds kEventBudget{1};

  [[nodiscard]] static std::expected<std::unique_ptr<MfEncoder>, HostError> create(
      std::unique_ptr<TransformPort> port, const encode::EncoderConfig& config, bool hardware);
  ~MfEncoder() override;

  [[nodiscard]] std::expected<std::vector<support::Bytes>, HostError> encode(
      support::ByteView nv12, bool force_keyframe) override;

  [[nodiscard]] std::uint64_t sample_duration() const { return duration_; }

 private:
  MfEncoder(std::unique_ptr<TransformPort> port, bool async, bool codec_api,
            std::uint64_t duration);

  std::expected<void, HostError> drain_sync(std::vector<support::Bytes>& out);

  std::unique_ptr<TransformPort> port_;
  bool async_;
  bool codec_api_;
  std::uint64_t duration_;
  std::uint64_t time_ = 0;
  int pending_input_requests_ = 0;  // NeedInput events not yet answered
};

}  // namespace keltopc_host::logic::mf
