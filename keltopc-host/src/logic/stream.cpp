/*
 * Runs one screen stream on its own thread: each captured frame is scaled, turned into NV12,
 * encoded and passed to a sink, until a stop flag is set or a step fails. StreamHandle::start
 * resolves the display and spawns the thread; from then on the handle and the worker meet only in
 * StreamShared, with its request queue, geometry, encoder name and flags. Updates wait in the
 * queue until the next pass begins, so settings do not change in the middle of a frame. Destroying
 * the handle asks the worker to stop and waits a limited time for it.
 */
#include "keltopc_host/logic/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <system_error>

#include "keltopc_host/logic/video.hpp"

namespace keltopc_host::logic::stream {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDefaultBitrate = 6'000'000;
constexpr std::uint64_t kBitsPerKilobit = 1000;
constexpr auto kStopCheck = 20ms;
constexpr auto kStopWait = 2s;

void append_to_dump(const std::filesystem::path& path, const support::Bytes& data) {
  // A dump that cannot be written is skipped; the next unit tries again.
  std::error_code ignored;
  // This overload reports errors through its argument instead of throwing; on an error it returns
  // false and the open below decides.
  if (std::filesystem::is_directory(path, ignored)) {
    return;
  }
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (file) {
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
}

// A monitor's handle can change with its mode; its device name names it as well.
bool same_monitor(const StreamTarget& a, const StreamTarget& b) {
  return a.monitor == b.monitor || a.name == b.name;
}

// Holds the ports, the shared state and the sink by reference, so all three must outlive it.
// Everything else it owns is used by the capture thread alone and needs no lock.
class Worker {
 public:
  Worker(StreamPorts& ports, StreamTarget target, StreamRequest request, StreamShared& shared,
         const ScreenSink& sink, std::optional<std::filesystem::path> dump_path)
      : ports_(ports),
        target_(std::move(target)),
        request_(request),
        settings_(settings_of(request)),
        shared_(shared),
        sink_(sink),
        dump_path_(std::move(dump_path)) {}

  // Returns without a word when a step gives false, because fail() has already sent the error by
  // then.
  void run() {
    auto capturer = ports_.open_capture(target_);
    if (!capturer) {
      fail("capture", capturer.error());
      return;
    }
    capturer_ = std::move(*capturer);
    const auto size = video::fit_size(target_.rect.width, target_.rect.height, settings_.limit);
    if (!rebuild_encoder(size)) {
      return;
    }
    // The flag is read only between passes, so a stop can take as long as one poll, encode and
    // sleep together.
    while (!shared_.stop.load()) {
      if (!pass()) {
        return;
      }
    }
  }

 private:
  bool pass() {
    // Read before the poll, so the sleep at the end of the pass makes up only what capture and
    // encoding left of the interval.
    const Clock::time_point started = ports_.now();
    bool display_changed = false;
    bool params_changed = false;
    // The last queued request wins, but each one is compared with its predecessor. With display 1
    // running and 2 then 1 queued, both comparisons differ, so the capture is reopened although
    // the display ends up the same.
    for (const StreamRequest& next : shared_.drain()) {
      display_changed |= next.display != request_.display;
      params_changed |= next.bitrate != request_.bitrate || next.max_width != request_.max_width ||
                        next.max_height != request_.max_height || next.fps != request_.fps;
      request_ = next;
    }
    if (display_changed) {
      auto target = ports_.resolve(request_.display);
      if (!target) {
        fail("capture", target.error());
        return false;
      }
      // The new capture opens while the old one is still open, unless both are of the same
      // monitor: the system duplicates an output once per process, so the old one goes first.
      if (same_monitor(*target, target_)) {
        capturer_.reset();
      }
      auto capturer = ports_.open_capture(*target);
      if (!capturer) {
        fail("capture", capturer.error());
        return false;
      }
      capturer_ = std::move(*capturer);
      // Replaced only after the new capture is open, since same_monitor above still needs the old
      // target.
      target_ = std::move(*target);
      shared_.set_geometry(target_.rect);
    }
    if (display_changed || params_changed) {
      // Must come before fit_size and rebuild_encoder, which read the limit, frame rate and
      // bitrate from settings_.
      settings_ = settings_of(request_);
      const auto size = video::fit_size(target_.rect.width, target_.rect.height, settings_.limit);
      if (!rebuild_encoder(size)) {
        return false;
      }
    }

    auto outcome = capturer_->poll(settings_.interval);
    if (!outcome) {
      fail("capture", outcome.error());
      return false;
    }
    if (auto* switched = std::get_if<capture::DesktopSwitched>(&*outcome)) {
      sink_(ScreenEvent::DesktopSwitched{switched->secure});
      // The picture after a switch starts from a keyframe, whatever was encoded before.
      need_key_ = true;
      return true;
    }
    auto* frame = std::get_if<video::CapturedFrame>(&*outcome);
    // No picture this time: go straight back to the stop flag and the queue, without the pacing
    // sleep.
    if (frame == nullptr) {
      return true;
    }
    if (!encode(*frame)) {
      return false;
    }
    // GDI answers at once: without this wait the stream would ignore its frame rate.
    ports_.sleep_until(started + settings_.interval);
    return true;
  }

  bool encode(const video::CapturedFrame& frame) {
    // The picture size follows the frame itself, not the monitor's rectangle. A 1920 x 1080 frame
    // with a limit of 1280 gives 1280 x 720, and the encoder is rebuilt only when that result
    // differs from its current size.
    const auto size = video::fit_size(frame.width, frame.height, settings_.limit);
    if (size != encoder_size_) {
      // The display changed resolution: the pointer must map onto its new rectangle.
      if (auto target = ports_.resolve(target_.id)) {
        target_.rect = target->rect;
        shared_.set_geometry(target_.rect);
      }
      if (!rebuild_encoder(size)) {
        return false;
      }
    }
    // Both buffers are members, so their memory is reused from frame to frame.
    video::scale_bgra_into(frame, size.width, size.height, scaled_);
    video::bgra_to_nv12_into(scaled_, size.width, size.height, nv12_);
    // A request made while need-key forces this frame stays pending for the next one.
    const bool force = need_key_ || shared_.keyframe_request.exchange(false);
    auto outputs = encoder_->encode(nv12_, force);
    if (!outputs) {
      fail("encode", outputs.error());
      return false;
    }
    // One input may yield several outputs or none. The dump has to read the data before the event
    // below moves it away.
    for (auto& output : *outputs) {
      if (dump_path_) {
        append_to_dump(*dump_path_, output.data);
      }
      sink_(ScreenEvent::Frame{std::move(output.data), static_cast<std::uint16_t>(size.width),
                               static_cast<std::uint16_t>(size.height), output.keyframe});
    }
    // Reached only after a successful encode, so a forced keyframe is not forgotten on the way.
    need_key_ = false;
    return true;
  }

  // The new encoder is built while the old one still exists.
  bool rebuild_encoder(video::PictureSize size) {
    auto encoder =
        ports_.make_encoder({size.width, size.height, settings_.fps, settings_.bitrate});
    if (!encoder) {
      fail("encode", encoder.error());
      return false;
    }
    encoder_.emplace(std::move(*encoder));
    encoder_size_ = size;
    shared_.set_encoder(encoder_->name());
    // A new encoder has no earlier picture to refer to, so its first frame must stand alone.
    need_key_ = true;
    return true;
  }

  // The queue closes first: once the session has seen the error, updates fail.
  void fail(std::string_view stage, const HostError& error) {
    shared_.close_requests();
    sink_(ScreenEvent::Error{fmt::format("{}: {}", stage, error.text())});
  }

  StreamPorts& ports_;
  StreamTarget target_;
  StreamRequest request_;
  StreamSettings settings_;
  StreamShared& shared_;
  const ScreenSink& sink_;
  std::optional<std::filesystem::path> dump_path_;
  // Members are destroyed in reverse order, so the encoder goes before the capturer.
  std::unique_ptr<Capturer> capturer_;
  std::optional<encode::Encoder> encoder_;
  video::PictureSize encoder_size_;
  bool need_key_ = true;
  support::Bytes scaled_;
  support::Bytes nv12_;
};

}  // namespace

// A request's bitrate is in kilobits: 8000 becomes 8,000,000 bits, and 0 selects the default. The
// product is formed in 64 bits and capped, so 5,000,000 kilobits gives 4,294,967,295 instead of
// wrapping. The interval is whole milliseconds, 33 for 30 frames per second; the frame rate must
// not be zero, as it is the divisor.
StreamSettings settings_of(const StreamRequest& request) {
  StreamSettings settings;
  settings.fps = request.frames_per_second();
  const std::uint64_t bits = std::uint64_t{request.bitrate} * kBitsPerKilobit;
  settings.bitrate =
      request.bitrate == 0
          ? kDefaultBitrate
          : static_cast<std::uint32_t>(
                std::min<std::uint64_t>(bits, std::numeric_limits<std::uint32_t>::max()));
  settings.limit = request.long_side();
  settings.interval = std::chrono::milliseconds(1000 / settings.fps);
  return settings;
}

DisplayGeom StreamShared::geometry() const {
  std::lock_guard lock(geometry_mutex_);
  return geometry_;
}

void StreamShared::set_geometry(DisplayGeom geometry) {
  std::lock_guard lock(geometry_mutex_);
  geometry_ = geometry;
}

std::string StreamShared::encoder() const {
  std::lock_guard lock(encoder_mutex_);
  return encoder_;
}

void StreamShared::set_encoder(std::string name) {
  std::lock_guard lock(encoder_mutex_);
  encoder_ = std::move(name);
}

bool StreamShared::push(const StreamRequest& request) {
  // The closed check and the insertion share one lock, so no request can slip in after
  // close_requests().
  std::lock_guard lock(requests_mutex_);
  if (requests_closed_) {
    return false;
  }
  requests_.push_back(request);
  return true;
}

// Swaps the whole queue out, so the worker goes through the requests without holding the lock.
std::deque<StreamRequest> StreamShared::drain() {
  std::lock_guard lock(requests_mutex_);
  return std::exchange(requests_, {});
}

// May be called twice: after an error, fail() has closed the queue already and run() closes it
// again.
void StreamShared::close_requests() {
  std::lock_guard lock(requests_mutex_);
  requests_closed_ = true;
  requests_.clear();
}

void run(StreamPorts& ports, StreamTarget target, StreamRequest request, StreamShared& shared,
         const ScreenSink& sink, std::optional<std::filesystem::path> dump_path) {
  {
    Worker worker(ports, std::move(target), request, shared, sink, std::move(dump_path));
    worker.run();
    // The encoder and the capturer close here, on the worker's thread.
  }
  shared.close_requests();
}

StreamHandle::StreamHandle(std::shared_ptr<StreamShared> shared,
                           std::shared_ptr<StopClock> stop_clock)
    : shared_(std::move(shared)), stop_clock_(std::move(stop_clock)) {}

// An unknown display is reported to the caller here. Capture and encoder errors happen later on
// the thread and reach the sink as events, so a returned handle does not yet mean that frames will
// come.
std::expected<std::unique_ptr<StreamHandle>, HostError> StreamHandle::start(
    std::shared_ptr<StreamPorts> ports, const StreamRequest& request, ScreenSink sink,
    std::optional<std::filesystem::path> dump_path, std::shared_ptr<StopClock> stop_clock) {
  auto target = ports->resolve(request.display);
  if (!target) {
    return std::unexpected(std::move(target.error()));
  }
  auto shared = std::make_shared<StreamShared>(target->rect);
  // Made before the thread: if spawning throws, the handle is destroyed with no joinable worker
  // and its destructor returns at once.
  std::unique_ptr<StreamHandle> handle(new StreamHandle(shared, std::move(stop_clock)));
  try {
    // The thread keeps its own references: it may outlive the handle after a stop that timed
    // out.
    handle->worker_ = std::thread([ports, target = std::move(*target), request, shared,
                                   sink = std::move(sink), dump = std::move(dump_path)] {
      ports->enter_worker();
      run(*ports, target, request, *shared, sink, dump);
      // Set last, when the capturer and encoder are gone, so that a join after seeing it has next
      // to nothing to wait for.
      shared->finished.store(true);
    });
  } catch (const std::system_error& error) {
    return std::unexpected(
        HostError::failed(fmt::format("failed to spawn capture thread: {}", error.what())));
  }
  return handle;
}

StreamHandle::~StreamHandle() {
  if (!worker_.joinable()) {
    return;
  }
  // The stop flag must be set before the wait. The loop then looks every 20 ms for up to 2 s, and
  // a worker still busy after that is let go instead of blocking the caller.
  shared_->stop.store(true);
  const Clock::time_point began = stop_clock_->now();
  while (!shared_->finished.load() && stop_clock_->now() - began < kStopWait) {
    stop_clock_->sleep_for(kStopCheck);
  }
  if (shared_->finished.load()) {
    worker_.join();
  } else {
    // Stuck in a long encoder call: it ends on its own at its next stop check.
    worker_.detach();
  }
}

// A flag and not a count: several requests before the next frame yield one keyframe.
void StreamHandle::request_keyframe() { shared_->keyframe_request.exchange(true); }

// Success means queued, not applied. If the change later fails, the sink gets an error event and
// further updates are refused.
keltopc_host_core::platform::Result<void> StreamHandle::update(const StreamRequest& request) {
  if (!shared_->push(request)) {
    return std::unexpected(HostError::failed("the capture thread has already exited"));
  }
  return {};
}

DisplayGeom StreamHandle::geometry() const { return shared_->geometry(); }

std::string StreamHandle::encoder() const { return shared_->encoder(); }

}  // namespace keltopc_host::logic::stream
