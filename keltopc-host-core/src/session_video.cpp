// The session's video stream: start, update in place, stop, and the pump that carries encoded
// frames from the capture thread to the session's video lane.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "inner.hpp"
#include "keltopc_host_core/session.hpp"
#include "sarvin_wire/video.hpp"
#include "support/blocking.hpp"
#include "support/channel.hpp"
#include "support/utf8.hpp"

namespace keltopc_host_core::session {

namespace {

// Data bytes of one video chunk.
constexpr std::size_t kVideoChunkBytes = 60000;
// Capability bit of a device that wants the status pushed when the capture changes.
constexpr std::uint32_t kStatusPushCapability = 1U << 1;

using Events = support::Channel<platform::ScreenEvent>;

// Held by the sink the capture calls; when the capture lets go of the sink, the pump sees the
// channel close after the last event.
struct SinkEnd {
  explicit SinkEnd(std::shared_ptr<Events> events) : events(std::move(events)) {}
  SinkEnd(const SinkEnd&) = delete;
  SinkEnd& operator=(const SinkEnd&) = delete;
  ~SinkEnd() { events->close(); }
  std::shared_ptr<Events> events;
};

// A capture may join its thread when it is destroyed: never on a runtime thread, never under a
// session lock. The session waits for it, so that a device starting and stopping streams in a
// loop waits for the captures it ends instead of piling them up.
boost::asio::awaitable<void> dispose(std::optional<VideoState> state) {
  if (!state) {
    co_return;
  }
  state->pump.abort();
  if (state->stream) {
    auto release = [stream = std::move(state->stream)]() mutable { stream.reset(); };
    co_await support::run_blocking(std::move(release));
  }
}

std::string capture_failed(std::string_view detail) {
  return "screen capture failed: " + support::utf8::replace_invalid(detail);
}

// Closes the channel when the pump ends, so that events the capture still delivers are dropped
// rather than kept.
struct CloseOnExit {
  ~CloseOnExit() { events->close(); }
  std::shared_ptr<Events> events;
};

boost::asio::awaitable<void> pump(std::shared_ptr<SessionCtx> ctx, std::shared_ptr<Events> events,
                                  std::uint64_t stream_id) {
  const CloseOnExit closer{events};
  std::uint32_t counter = 0;
  for (;;) {
    auto event = co_await events->receive();
    if (!event) {
      co_return;
    }
    if (auto* frame = std::get_if<platform::ScreenEvent::Frame>(&*event)) {
      ++counter;
      auto chunks = sarvin_wire::video::chunk(counter, frame->data, frame->keyframe, frame->width,
                                              frame->height, kVideoChunkBytes);
      // A frame too large to number its chunks is dropped like one the lane had no room for.
      if (!chunks || ctx->sender.push_video(std::move(*chunks))) {
        // The lane now waits for a key frame; ask for one rather than wait for the next.
        ctx->request_keyframe();
      }
    } else if (std::holds_alternative<platform::ScreenEvent::DesktopSwitched>(*event)) {
      ctx->request_keyframe();
      if ((ctx->caps() & kStatusPushCapability) != 0) {
        ctx->send(sarvin_wire::control::Status{ctx->status_json()});
      }
    } else {
      const auto& error = std::get<platform::ScreenEvent::Error>(*event);
      ctx->send(error_frame(platform::kErrorCodeFailed, capture_failed(error.message)));
      // Only this pump's own stream: a newer one may have replaced it meanwhile.
      co_await ctx->stop_video(stream_id);
      co_return;
    }
  }
}

}  // namespace

platform::StreamRequest SessionCtx::stream_request(
    std::uint8_t rate, const std::optional<sarvin_wire::StreamParams>& params) {
  platform::StreamRequest request;
  if (params) {
    request.display = params->display;
    request.bitrate = params->bitrate_kbps;
    request.max_width = params->max_width;
    request.max_height = params->max_height;
  }
  if (rate == 0) {
    request.fps = platform::StreamRequest::kDefaultFps;
  } else {
    request.fps = std::min(rate, platform::StreamRequest::kMaxFps);
  }
  return request;
}

boost::asio::awaitable<void> SessionCtx::start_video(
    std::uint8_t rate, std::optional<sarvin_wire::StreamParams> params) {
  const platform::StreamRequest request = stream_request(rate, params);
  std::optional<VideoState> failed;
  {
    auto state = video.lock();
    if (*state) {
      if ((*state)->stream->update(request)) {
        (*state)->request = request;
        (*state)->stream->request_keyframe();
        co_return;
      }
      // The capture is gone; a fresh start follows.
      failed = std::exchange(*state, std::nullopt);
    }
  }
  co_await dispose(std::move(failed));

  auto events = std::make_shared<Events>(std::numeric_limits<std::size_t>::max());
  platform::ScreenSink sink = [end = std::make_shared<SinkEnd>(events)](platform::ScreenEvent e) {
    (void)end->events->try_send(std::move(e));
  };
  auto started = inner->platform.screen->start(request, std::move(sink));
  if (!started) {
    const std::uint8_t code = started.error().kind == HostError::Reserved
                                  ? platform::kErrorCodeReserved
                                  : platform::kErrorCodeFailed;
    send(error_frame(code, capture_failed(started.error().text())));
    co_return;
  }
  const std::uint64_t id = next_stream_id.fetch_add(1);
  {
    auto state = video.lock();
    failed = std::exchange(*state, VideoState{std::move(*started), {}, request, id});
  }
  co_await dispose(std::move(failed));
  // The pump starts only once its stream is in place, so a capture error it reports at once
  // stops this stream and not an older one or none.
  auto task =
      support::spawn(inner->runtime, "video pump", pump(shared_from_this(), events, id));
  bool orphaned = false;
  {
    auto state = video.lock();
    if (*state && (*state)->id == id) {
      (*state)->pump = task.abort_handle();
    } else {
      orphaned = true;
    }
  }
  if (orphaned) {
    task.abort();
  }
}

boost::asio::awaitable<void> SessionCtx::stop_video(std::optional<std::uint64_t> only) {
  std::optional<VideoState> taken;
  {
    auto state = video.lock();
    if (only && !(*state && (*state)->id == *only)) {
      co_return;
    }
    taken = std::exchange(*state, std::nullopt);
  }
  sender.clear_video();
  co_await dispose(std::move(taken));
}

void SessionCtx::request_keyframe() {
  auto state = video.lock();
  if (*state) {
    (*state)->stream->request_keyframe();
  }
}

}  // namespace keltopc_host_core::session
