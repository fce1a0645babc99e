// The screen stream worker and its handle: one thread per stream captures the display, fits
// and converts each frame, encodes it and hands every access unit, desktop switch and final
// failure to the session's sink. The system comes in through `StreamPorts` (display lookup,
// capture, encoders, clock), so the whole loop runs the same against fakes.
// `StreamHandle` may be used from any thread; discarding it stops the stream and waits at most
// about 2 s for the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keltopc_host/logic/capture.hpp"
#include "keltopc_host/logic/encode.hpp"
#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::logic::stream {

using keltopc_host_core::HostError;
using keltopc_host_core::platform::DisplayGeom;
using keltopc_host_core::platform::ScreenEvent;
using keltopc_host_core::platform::ScreenSink;
using keltopc_host_core::platform::StreamRequest;
using Clock = std::chrono::steady_clock;

// What a request asks of the worker.
struct StreamSettings {
  std::uint8_t fps = 30;
  std::uint32_t bitrate = 0;  // bit/s
  std::uint32_t limit = 0;    // long side of the picture, pixels
  std::chrono::milliseconds interval{0};

  bool operator==(const StreamSettings&) const = default;
};
[[nodiscard]] StreamSettings settings_of(const StreamRequest& request);

// The display a stream captures.
struct StreamTarget {
  std::string name;
  std::uint32_t id = 0;
  DisplayGeom rect;
  float scale = 1.0F;
  bool primary = false;
  bool streaming = false;
  std::uintptr_t monitor = 0;  // the system's handle of the monitor

  bool operator==(const StreamTarget&) const = default;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  [[nodiscard]] virtual std::expected<capture::PollOutcome, HostError> poll(
      std::chrono::nanoseconds limit) = 0;
};

// Everything the worker asks of the system. Called on the worker's thread only, except
// `resolve`, which `start` also calls.
class StreamPorts {
 public:
  virtual ~StreamPorts() = default;
  // Runs first on the worker's thread (its name, COM).
  virtual void enter_worker() {}
  [[nodiscard]] virtual std::expected<StreamTarget, HostError> resolve(std::uint32_t display) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<Capturer>, HostError> open_capture(
      const StreamTarget& target) = 0;
  [[nodiscard]] virtual std::expected<encode::Encoder, HostError> make_encoder(
      const encode::EncoderConfig& config) = 0;
  [[nodiscard]] virtual Clock::time_point now() = 0;
  virtual void sleep_until(Clock::time_point when) = 0;
};

// The state the handle and the worker share; it lives until both have let go of it.
class StreamShared {
 public:
  explicit StreamShared(DisplayGeom geometry) : geometry_(geometry) {}

  std::atomic<bool> keyframe_request{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};  // the worker's body has returned

  [[nodiscard]] DisplayGeom geometry() const;
  void set_geometry(DisplayGeom geometry);
  [[nodiscard]] std::string encoder() const;
  void set_encoder(std::string name);

  // The request queue: never waits. `push` fails once the worker has closed it.
  [[nodiscard]] bool push(const StreamRequest& request);
  [[nodiscard]] std::deque<StreamRequest> drain();
  void close_requests();

 private:
  mutable std::mutex geometry_mutex_;
  DisplayGeom geometry_;
  mutable std::mutex encoder_mutex_;
  std::string encoder_ = std::string(encode::kMfHardware);
  std::mutex requests_mutex_;
  std::deque<StreamRequest> requests_;
  bool requests_closed_ = false;
};

// The worker's body: returns when the stream has failed (after its one Error event) or been
// stopped.
void run(StreamPorts& ports, StreamTarget target, StreamRequest request, StreamShared& shared,
         const ScreenSink& sink, std::optional<std::filesystem::path> dump_path);

// How the handle waits for its worker when it is discarded.
class StopClock {
 public:
  virtual ~StopClock() = default;
  [[nodiscard]] virtual Clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class StreamHandle final : public keltopc_host_core::platform::VideoStream {
 public:
  // Resolves the display, then starts the worker; failures of capture and encoding arrive later
  // as the Error event.
  [[nodiscard]] static std::expected<std::unique_ptr<StreamHandle>, HostError> start(
      std::shared_ptr<StreamPorts> ports, const StreamRequest& request, ScreenSink sink,
      std::optional<std::filesystem::path> dump_path, std::shared_ptr<StopClock> stop_clock);
  ~StreamHandle() override;

  void request_keyframe() override;
  [[nodiscard]] keltopc_host_core::platform::Result<void> update(
      const StreamRequest& request) override;
  [[nodiscard]] DisplayGeom geometry() const override;
  [[nodiscard]] std::string encoder() const override;

 private:
  StreamHandle(std::shared_ptr<StreamShared> shared, std::shared_ptr<StopClock> stop_clock);

  std::shared_ptr<StreamShared> shared_;
  std::shared_ptr<StopClock> stop_clock_;
  std::thread worker_;
};

}  // namespace keltopc_host::logic::stream
