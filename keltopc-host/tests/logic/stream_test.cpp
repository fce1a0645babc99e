/*
 * Tests the worker that captures a display, scales and encodes its frames and sends them on as
 * events, and the handle that runs this worker on a thread. FakePorts replaces the displays,
 * capture, encoders and time: scripted poll results go in, and the log and the events come out.
 * Scenario runs the worker on the test's own thread and stops it when the script is used up, so
 * the order of log lines is exact. Settings changes reach the worker through StreamShared, mostly
 * pushed by a hook at a chosen poll. The StreamHandle tests use real threads, and there promises
 * and futures fix the order of events.
 */
#include "keltopc_host/logic/stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>

#include "testing/temp_folder.hpp"

namespace keltopc_host::logic::stream {
namespace {

using namespace std::chrono_literals;
using capture::PollOutcome;
using encode::EncoderConfig;
using support::Bytes;
using Frame = ScreenEvent::Frame;

// FakeEncoder returns kIdr for a forced frame and kSlice for others, so the bytes of a sent frame
// show whether the worker asked for a key frame.
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x01};
const Bytes kSlice = {0, 0, 0, 1, 0x41, 0x02};

video::CapturedFrame frame_of(std::uint32_t w, std::uint32_t h) {
  // Four bytes a pixel and rows without padding, so the last field, the row length in bytes, is w
  // * 4.
  return {Bytes(std::size_t{w} * h * 4, 0x80), w, h, w * 4};
}

// Everything the worker did, in order, as text.
struct Log {
  // In the StreamHandle tests the worker adds lines from its own thread. The lock is not
  // recursive, so code that holds it must not call add().
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

class FakeEncoder final : public encode::RawEncoder {
 public:
  FakeEncoder(Log& log, std::optional<std::string> fail, std::shared_future<void> gate,
              std::shared_ptr<std::promise<void>> at_gate)
      : log_(log), fail_(std::move(fail)), gate_(std::move(gate)), at_gate_(std::move(at_gate)) {}
  std::expected<std::vector<Bytes>, encode::HostError> encode(support::ByteView nv12,
                                                              bool force) override {
    // A future without shared state is not valid, so tests that set no gate pass straight through.
    if (gate_.valid()) {
      if (at_gate_) {
        // A promise can be set once, so the pointer is cleared as it is used. Each encoder gets
        // its own copy of the pointer, so a test with a gate must reach it with a single encoder.
        std::exchange(at_gate_, nullptr)->set_value();
      }
      gate_.wait();
    }
    // Logged before the failure check, so a failing encode shows up in the log as well.
    log_.add(fmt::format("encode {} bytes{}", nv12.size(), force ? " forced" : ""));
    if (fail_) {
      return std::unexpected(encode::HostError::failed(*fail_));
    }
    return std::vector<Bytes>{force ? kIdr : kSlice};
  }

 private:
  Log& log_;
  std::optional<std::string> fail_;
  std::shared_future<void> gate_;
  std::shared_ptr<std::promise<void>> at_gate_;  // told once the first encode waits at the gate
};

// Captures of each monitor held open at the moment. The system duplicates an output only once
// per process: a second capture of a monitor is refused while the first is held.
using HeldMonitors = std::multiset<std::uintptr_t>;

class FakeCapturer final : public Capturer {
 public:
  FakeCapturer(std::string name, std::uintptr_t monitor, HeldMonitors& held,
               std::deque<std::expected<PollOutcome, HostError>>& script, Log& log,
               std::atomic<bool>* stop_at_end, std::deque<std::function<void()>>& before_poll)
      : name_(std::move(name)),
        monitor_(monitor),
        held_(held),
        script_(script),
        log_(log),
        stop_at_end_(stop_at_end),
        before_poll_(before_poll) {
    held_.insert(monitor_);
  }
  ~FakeCapturer() override {
    // Erasing by iterator removes one entry, where erasing by value would remove every entry for
    // this monitor.
    held_.erase(held_.find(monitor_));
    log_.add("close " + name_);
  }
  std::expected<PollOutcome, HostError> poll(std::chrono::nanoseconds limit) override {
    // The hook runs before the result is handed out, so a request pushed here arrives during this
    // poll. The frame of this poll still goes out under the old settings, and the worker takes up
    // the request afterwards.
    if (!before_poll_.empty()) {
      auto hook = std::move(before_poll_.front());
      before_poll_.pop_front();
      hook();
    }
    log_.add(fmt::format("poll {} {}ms", name_,
                         std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    // An empty script sets the stop flag and reports Idle, so the worker ends after one extra
    // poll. Without a flag, as in the StreamHandle tests, it goes on polling until the handle
    // stops it, and the yield lets other threads run meanwhile.
    if (script_.empty()) {
      if (stop_at_end_ != nullptr) {
        stop_at_end_->store(true);
      }
      std::this_thread::yield();
      return PollOutcome{capture::Idle{}};
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

 private:
  std::string name_;
  std::uintptr_t monitor_;
  HeldMonitors& held_;
  // A reference to the script in FakePorts, so a capture that is opened later continues where the
  // last one left off.
  std::deque<std::expected<PollOutcome, HostError>>& script_;
  Log& log_;
  std::atomic<bool>* stop_at_end_;
  std::deque<std::function<void()>>& before_poll_;
};

class FakePorts final : public StreamPorts {
 public:
  std::map<std::uint32_t, StreamTarget> displays;
  std::deque<std::expected<PollOutcome, HostError>> script;
  std::optional<std::string> capture_error;
  // Builds count from 0 and a failed build counts too: key 0 is the first encoder, key 1 the first
  // rebuild.
  std::map<int, std::string> encoder_build_errors;  // by build number
  std::optional<std::string> encode_error;
  std::shared_future<void> encode_gate;
  std::shared_ptr<std::promise<void>> at_encode_gate;  // set once an encode waits at the gate
  std::atomic<bool>* stop_at_end = nullptr;  // set when the script runs out
  std::deque<std::function<void()>> before_poll;  // one per poll, in order
  Log log;
  HeldMonitors held;
  Clock::time_point time{};
  std::promise<void> destroyed;

  // Tells a test that the last owner has let go of the ports. A test must take the future before
  // it drops its own pointer, because the promise lives in this object.
  ~FakePorts() override { destroyed.set_value(); }

  // Looks the display up at the time of the call, so a hook can change a display while the stream
  // runs.
  std::expected<StreamTarget, HostError> resolve(std::uint32_t display) override {
    log.add(fmt::format("resolve {}", display));
    if (auto it = displays.find(display); it != displays.end()) {
      return it->second;
    }
    return std::unexpected(HostError::not_found(fmt::format("no display with id {}", display)));
  }
  std::expected<std::unique_ptr<Capturer>, HostError> open_capture(
      const StreamTarget& target) override {
    log.add("open " + target.name);
    if (capture_error) {
      return std::unexpected(HostError::failed(*capture_error));
    }
    // Refuses as the system would, so a worker that opens a monitor again before closing it fails
    // the test with an error event.
    if (held.contains(target.monitor)) {
      return std::unexpected(HostError::failed(
          "every capture backend failed; last error: DuplicateOutput failed: The parameter is "
          "incorrect. (0x80070057)"));
    }
    return std::make_unique<FakeCapturer>(target.name, target.monitor, held, script, log,
                                          stop_at_end, before_poll);
  }
  std::expected<encode::Encoder, HostError> make_encoder(const EncoderConfig& c) override {
    const int number = builds++;
    log.add(fmt::format("encoder {}x{} {}fps {}bps", c.width, c.height, c.fps, c.bitrate));
    if (auto it = encoder_build_errors.find(number); it != encoder_build_errors.end()) {
      return std::unexpected(HostError::failed(it->second));
    }
    // The names alternate with the build number, so encoder() tells a test whether the first
    // encoder or its replacement is in use.
    return encode::Encoder(number % 2 == 0 ? "openh264" : "mf-sw",
                           std::make_unique<FakeEncoder>(log, encode_error, encode_gate,
                                                         at_encode_gate));
  }
  Clock::time_point now() override { return time; }
  void sleep_until(Clock::time_point when) override {
    log.add(fmt::format("sleep {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                          when - time).count()));
    // Time moves here and nowhere else in this fake, without any real waiting, and it never runs
    // backwards.
    time = std::max(time, when);
  }

  int builds = 0;
};

// Each display on a monitor of its own.
StreamTarget display(std::string name, std::uint32_t id, std::uint32_t w, std::uint32_t h) {
  // The monitor handle follows from the id: 11 gives 0x100B and 22 gives 0x1016.
  return {std::move(name), id, DisplayGeom{0, 0, w, h}, 1.0F, true, false, 0x1000U + id};
}

// Runs the worker on this thread until the script has run out or it failed.
struct Scenario {
  explicit Scenario(StreamRequest request = {}) : request(request) {
    ports.displays[0] = display("one", 11, 2560, 1440);
    // A copy, so ids 0 and 11 share a name and a monitor handle: 0 stands for the primary display,
    // 11 is its own id.
    ports.displays[11] = ports.displays[0];
    ports.displays[22] = display("two", 22, 1280, 720);
    ports.stop_at_end = &shared.stop;
  }
  // Returns once the script has run out or the worker has failed. The requested display must be in
  // the map, since operator[] would otherwise add an empty target.
  void go() {
    run(ports, ports.displays[request.display], request, shared,
        [this](ScreenEvent event) {
          // This borrows the log's lock, so the callback must not add a log line.
          std::lock_guard lock(ports.log.mutex);
          events.push_back(std::move(event));
        },
        dump);
  }
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    for (const auto& event : events) {
      if (const auto* frame = std::get_if<Frame>(&event)) {
        out.push_back(*frame);
      }
    }
    return out;
  }

  StreamRequest request;
  FakePorts ports;
  StreamShared shared{DisplayGeom{0, 0, 2560, 1440}};
  std::vector<ScreenEvent> events;
  std::optional<std::filesystem::path> dump;
};

TEST(StreamSettings, FromRequests) {
  struct Case {
    StreamRequest request;
    StreamSettings want;
  };
  // The frame rate is held between 1 and 60, and the interval is 1000 / fps in whole milliseconds:
  // 200 becomes 60, hence 16 ms. The bitrate is multiplied by 1000 and stops at the 32-bit
  // maximum: 4'294'967 still fits, 4'294'968 does not. Of a width and height given together the
  // greater is the size limit; a width alone leaves it at 1600.
  const Case cases[] = {
      {{}, {30, 6'000'000, 1600, 33ms}},
      {{.fps = 200}, {60, 6'000'000, 1600, 16ms}},
      {{.fps = 1}, {1, 6'000'000, 1600, 1000ms}},
      {{.bitrate = 2500}, {30, 2'500'000, 1600, 33ms}},
      {{.bitrate = 4'294'967}, {30, 4'294'967'000, 1600, 33ms}},
      {{.bitrate = 4'294'968}, {30, 4'294'967'295, 1600, 33ms}},
      {{.max_width = 1280, .max_height = 2532}, {30, 6'000'000, 2532, 33ms}},
      {{.max_width = 1280}, {30, 6'000'000, 1600, 33ms}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_of(c.request), c.want) << ::testing::PrintToString(c.request.fps);
  }
}

TEST(StreamWorker, FirstFrameIsKeyAndFramesArePaced) {
  Scenario s;
  s.ports.script = {PollOutcome{frame_of(2560, 1440)}, PollOutcome{capture::Idle{}},
                      PollOutcome{frame_of(2560, 1440)}};
  s.go();
  EXPECT_EQ(s.frames(), (std::vector<Frame>{{kIdr, 1600, 900, true}, {kSlice, 1600, 900, false}}));
  EXPECT_EQ(s.shared.encoder(), "openh264");
  // 2560x1440 is scaled to 1600x900, which makes 1600 * 900 * 3 / 2 = 2160000 bytes of NV12. A
  // sent frame is followed by a sleep of the full 33 ms, because fake time does not move during
  // capture or encoding. An idle poll has no sleep after it, since the poll itself does the
  // waiting.
  const std::vector<std::string> want = {
      "open one",         "encoder 1600x900 30fps 6000000bps",
      "poll one 33ms",    "encode 2160000 bytes forced",
      "sleep 33ms",       "poll one 33ms",
      "poll one 33ms",    "encode 2160000 bytes",
      "sleep 33ms",       "poll one 33ms",
      "close one",
  };
  EXPECT_EQ(s.ports.log.lines, want);
}

TEST(StreamWorker, OnlyTheLastQueuedRequestCountsAndTheEncoderIsRebuiltOnce) {
  Scenario s;
  s.ports.script = {PollOutcome{frame_of(2560, 1440)}, PollOutcome{frame_of(2560, 1440)}};
  // All three requests are queued before the worker starts, so it finds them together.
  ASSERT_TRUE(s.shared.push({.fps = 10}));
  ASSERT_TRUE(s.shared.push({.bitrate = 900}));
  ASSERT_TRUE(s.shared.push({.bitrate = 1000, .max_width = 800, .max_height = 600, .fps = 5}));
  s.go();
  const auto& log = s.ports.log.lines;
  // One encoder is built at the start and one for the three requests. A rebuild for each request
  // would make four.
  EXPECT_EQ(std::ranges::count_if(log, [](const auto& l) { return l.starts_with("encoder"); }), 2);
  EXPECT_EQ(log[2], "encoder 800x450 5fps 1000000bps");
  // 1000 / 5 gives the 200 ms limit, so the new rate already applies to the first poll.
  EXPECT_EQ(log[3], "poll one 200ms");
  EXPECT_EQ(s.frames().front(), (Frame{kIdr, 800, 450, true}));
}

TEST(StreamWorker, ADisplayChangeReopensCaptureAndForcesAKeyFrame) {
  Scenario s;
  s.ports.script = {PollOutcome{frame_of(2560, 1440)}, PollOutcome{frame_of(2560, 1440)},
                    PollOutcome{frame_of(1280, 720)}};
  // The first hook is empty, so the change arrives during the second poll. That frame is still
  // sent from the old display as an ordinary one, and the third comes from the new display.
  s.ports.before_poll = {[] {}, [&] { ASSERT_TRUE(s.shared.push({.display = 22})); }};
  s.go();
  EXPECT_EQ(s.frames(), (std::vector<Frame>{{kIdr, 1600, 900, true},
                                             {kSlice, 1600, 900, false},
                                             {kIdr, 1280, 720, true}}));
  EXPECT_EQ(s.shared.geometry(), (DisplayGeom{0, 0, 1280, 720}));
  EXPECT_EQ(s.shared.encoder(), "mf-sw");
  const auto& log = s.ports.log.lines;
  // The new capture opens before the old one closes; the new encoder comes after.
  const auto at = [&](std::string_view line) {
    return std::ranges::find(log, line) - log.begin();
  };
  EXPECT_LT(at("resolve 22"), at("open two"));
  EXPECT_LT(at("open two"), at("close one"));
  EXPECT_LT(at("close one"), at("encoder 1280x720 30fps 6000000bps"));
}

TEST(StreamWorker, AChangeToTheSameMonitorClosesTheOldCaptureFirst) {
  // "Primary" and the primary display's own id name one monitor; so does a handle that changed
  // with the display's mode, by its device name.
  struct Case {
    const char* name;
    std::function<void(Scenario&)> arrange;
    std::uint32_t display;
  };
  const Case cases[] = {
      {"by id", [](Scenario&) {}, 11},
      {"by name", [](Scenario& s) { s.ports.displays[11].monitor = 0x2000; }, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.arrange(s);
    s.ports.script = {PollOutcome{frame_of(2560, 1440)}, PollOutcome{frame_of(2560, 1440)}};
    s.ports.before_poll = {[&] { ASSERT_TRUE(s.shared.push({.display = c.display})); }};
    s.go();
    // The size stays the same, yet the encoder is rebuilt and the next frame is forced, because it
    // comes from a new capture.
    EXPECT_EQ(s.frames(), (std::vector<Frame>{{kIdr, 1600, 900, true}, {kIdr, 1600, 900, true}}));
    const std::vector<std::string> want = {
        "open one",
        "encoder 1600x900 30fps 6000000bps",
        "poll one 33ms",
        "encode 2160000 bytes forced",
        "sleep 33ms",
        fmt::format("resolve {}", c.display),
        "close one",
        "open one",
        "encoder 1600x900 30fps 6000000bps",
        "poll one 33ms",
        "encode 2160000 bytes forced",
        "sleep 33ms",
        "poll one 33ms",
        "close one",
    };
    EXPECT_EQ(s.ports.log.lines, want);
  }
}

TEST(StreamWorker, KeyFrameRequestsAndDesktopSwitches) {
  Scenario s;
  // A request made while the first frame is forced is honoured on the second.
  s.shared.keyframe_request.store(true);
  s.ports.script = {PollOutcome{frame_of(1600, 900)}, PollOutcome{frame_of(1600, 900)},
                      PollOutcome{frame_of(1600, 900)}, PollOutcome{capture::DesktopSwitched{true}},
                      PollOutcome{frame_of(1600, 900)}, PollOutcome{frame_of(1600, 900)}};
  s.go();
  const std::vector<ScreenEvent> want = {
      Frame{kIdr, 1600, 900, true},  Frame{kIdr, 1600, 900, true},
      Frame{kSlice, 1600, 900, false}, ScreenEvent::DesktopSwitched{true},
      Frame{kIdr, 1600, 900, true},  Frame{kSlice, 1600, 900, false},
  };
  // A desktop switch is passed on as an event in its place among the frames, and the frame after
  // it is a key frame.
  EXPECT_EQ(s.events, want);
  // Honouring the request has to clear the flag, or every later frame would be a key frame too.
  EXPECT_FALSE(s.shared.keyframe_request.load());
}

TEST(StreamWorker, ANewResolutionGetsANewEncoderAndTheDisplaysNewRectangle) {
  Scenario s;
  s.ports.script = {PollOutcome{frame_of(2560, 1440)}, PollOutcome{frame_of(1280, 720)}};
  // The stream was started with display 0, but the rectangle changes under id 11 alone. The new
  // geometry is therefore found by looking up the target's own id, not the requested one.
  s.ports.before_poll = {[] {}, [&] { s.ports.displays[11].rect = {0, 0, 1280, 720}; }};
  s.go();
  EXPECT_EQ(s.frames(), (std::vector<Frame>{{kIdr, 1600, 900, true}, {kIdr, 1280, 720, true}}));
  EXPECT_EQ(s.ports.builds, 2);
  EXPECT_EQ(s.shared.geometry(), (DisplayGeom{0, 0, 1280, 720}));

  // The first frame is already smaller than the display's rectangle. It goes out at its own
  // 1280x720, so the output size follows the frame.
  Scenario smaller;
  smaller.ports.script = {PollOutcome{frame_of(1280, 720)}};
  smaller.go();
  EXPECT_EQ(smaller.frames(), (std::vector<Frame>{{kIdr, 1280, 720, true}}));
}

TEST(StreamWorker, FailuresEndTheStreamWithOneErrorEvent) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"capture open", [](Scenario& r) { r.ports.capture_error = "every capture backend failed; last error: x"; },
       "capture: every capture backend failed; last error: x"},
      {"first encoder", [](Scenario& r) { r.ports.encoder_build_errors[0] = "no H.264 encoder available"; },
       "encode: no H.264 encoder available"},
      {"poll",
       [](Scenario& r) {
         r.ports.script = {std::unexpected(HostError::failed("capture backend 'gdi' failed"))};
       },
       "capture: capture backend 'gdi' failed"},
      {"encode",
       [](Scenario& r) {
         r.ports.script = {PollOutcome{frame_of(64, 64)}};
         r.ports.encode_error = "ISVCEncoder::EncodeFrame failed: rc=1";
       },
       "encode: ISVCEncoder::EncodeFrame failed: rc=1"},
      {"unknown new display",
       [](Scenario& r) {
         r.ports.script = {PollOutcome{capture::Idle{}}};
         // The push itself succeeds. The unknown id comes to light when the worker looks it up,
         // and that ends the stream instead of keeping the old display.
         r.ports.before_poll = {[&r] { (void)r.shared.push({.display = 42}); }};
       },
       "capture: no display with id 42"},
      {"rebuild after parameters",
       [](Scenario& r) {
         r.ports.script = {PollOutcome{capture::Idle{}}};
         r.ports.before_poll = {[&r] { (void)r.shared.push({.fps = 5}); }};
         // The first encoder is built without trouble, and build 1, made for the new frame rate,
         // fails.
         r.ports.encoder_build_errors[1] = "MFStartup failed";
       },
       "encode: MFStartup failed"},
  };
  for (const auto& c : cases) {
    Scenario s;
    c.arrange(s);
    s.go();
    ASSERT_FALSE(s.events.empty()) << c.name;
    // The error must be the last event, so a receiver can treat it as the end of the stream.
    EXPECT_EQ(s.events.back(), ScreenEvent(ScreenEvent::Error{c.error})) << c.name;
    EXPECT_EQ(std::ranges::count_if(s.events,
                                    [](const auto& e) {
                                      return std::holds_alternative<ScreenEvent::Error>(e);
                                    }),
              1)
        << c.name;
    // The queue is closed: updates now fail.
    EXPECT_FALSE(s.shared.push({})) << c.name;
  }
}

TEST(StreamWorker, DumpsExactlyWhatItSends) {
  // Made first, gone last: Windows refuses to delete a file that is open.
  const ::testing::TempFolder temp("kelto-stream-dump-");
  const std::filesystem::path& folder = temp.path();
  Scenario s;
  s.dump = folder / "stream.h264";
  s.ports.script = {PollOutcome{frame_of(64, 64)}, PollOutcome{frame_of(64, 64)}};
  s.go();
  Bytes written;
  {
    // Closed before the folder goes: Windows refuses to delete a file that is open.
    std::ifstream file(*s.dump, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  Bytes sent;
  for (const auto& frame : s.frames()) {
    sent.insert(sent.end(), frame.data.begin(), frame.data.end());
  }
  EXPECT_EQ(written, sent);
  // Without this check the comparison above would also pass if nothing had been sent or written.
  EXPECT_EQ(s.frames().size(), 2U);

  // A folder in place of the file: the stream goes on, nothing is written.
  Scenario into_folder;
  into_folder.dump = folder;
  into_folder.ports.script = {PollOutcome{frame_of(64, 64)}};
  into_folder.go();
  EXPECT_EQ(into_folder.frames().size(), 1U);
}

class FakeStopClock final : public StopClock {
 public:
  Clock::time_point now() override { return time; }
  // Adds the duration to the fake time at once, so a long wait costs a test nothing. The hook runs
  // before the time moves on and may block.
  void sleep_for(std::chrono::milliseconds duration) override {
    ++sleeps;
    if (on_sleep) {
      on_sleep();
    }
    time += duration;
  }
  std::function<void()> on_sleep;
  Clock::time_point time{};
  int sleeps = 0;
};

TEST(StreamHandle, UnknownDisplayFailsStart) {
  auto ports = std::make_shared<FakePorts>();
  // No displays are set up, so the lookup fails inside start(). The caller gets the error as the
  // result and there is no handle to stop.
  auto handle = StreamHandle::start(ports, {.display = 42}, [](ScreenEvent) {}, std::nullopt,
                                    std::make_shared<FakeStopClock>());
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), HostError::not_found("no display with id 42"));
}

TEST(StreamHandle, StreamsOnItsThreadAndKeepsItsStateAfterTheWorkerEnded) {
  auto ports = std::make_shared<FakePorts>();
  ports->displays[0] = display("one", 11, 640, 480);
  ports->script = {PollOutcome{frame_of(640, 480)}};
  // Build 0 succeeds and build 1 fails, so the update below is what ends the worker.
  ports->encoder_build_errors[1] = "no H.264 encoder available";
  std::promise<void> ended;
  std::vector<ScreenEvent> events;
  auto handle = StreamHandle::start(
      ports, {}, [&](ScreenEvent event) {
        const bool last = std::holds_alternative<ScreenEvent::Error>(event);
        events.push_back(std::move(event));
        if (last) {
          // The events vector has no lock. The worker sets the promise after adding its last
          // event, and the test reads the vector after waiting for it. A second error would set
          // the promise twice, which throws.
          ended.set_value();
        }
      },
      std::nullopt, std::make_shared<FakeStopClock>());
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->geometry(), (DisplayGeom{0, 0, 640, 480}));
  // The worker has no stop flag from the script here and keeps polling, so it is still there to
  // take this request.
  ASSERT_TRUE((*handle)->update({.fps = 12}));
  ended.get_future().wait();
  ASSERT_EQ(events.back(), ScreenEvent(ScreenEvent::Error{"encode: no H.264 encoder available"}));
  const auto exited = (*handle)->update({});
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), HostError::failed("the capture thread has already exited"));
  // The failed rebuild did not replace the name of the last encoder that worked, and the handle
  // can still read it with the worker gone.
  EXPECT_EQ((*handle)->encoder(), "openh264");
  (*handle)->request_keyframe();
}

TEST(StreamHandle, StopWaitsTwoSecondsThenLeavesAStuckWorker) {
  auto ports = std::make_shared<FakePorts>();
  ports->displays[0] = display("one", 11, 640, 480);
  ports->script = {PollOutcome{frame_of(640, 480)}};
  std::promise<void> release;
  ports->encode_gate = release.get_future().share();
  ports->at_encode_gate = std::make_shared<std::promise<void>>();
  // Both futures are taken here because ports.reset() below gives up the test's access to the
  // promises.
  auto stuck = ports->at_encode_gate->get_future();
  auto gone = ports->destroyed.get_future();
  auto clock = std::make_shared<FakeStopClock>();
  {
    // The worker outlives this block, so its callback captures nothing from the test.
    auto handle = StreamHandle::start(ports, {}, [](ScreenEvent) {}, std::nullopt, clock);
    ASSERT_TRUE(handle);
    ports.reset();
    // Stopped before it has reached the encoder, the worker would end by itself.
    stuck.wait();
  }
  // 100 checks of 20 ms, then one more look.
  EXPECT_EQ(clock->sleeps, 100);
  // Opens the gate. Until then the worker sits in encode() and holds the ports, so waiting for
  // gone first would never return.
  release.set_value();
  gone.wait();  // the worker ended on its own and let go of its ports
}

TEST(StreamHandle, StopJoinsAWorkerThatEnds) {
  auto ports = std::make_shared<FakePorts>();
  ports->displays[0] = display("one", 11, 640, 480);
  auto clock = std::make_shared<FakeStopClock>();
  // Shared, because the hook keeps one copy and the check at the end uses another.
  auto gone = ports->destroyed.get_future().share();
  // Holds the first check until the worker has wound up completely.
  clock->on_sleep = [gone] { gone.wait(); };
  {
    auto handle = StreamHandle::start(ports, {}, [](ScreenEvent) {}, std::nullopt, clock);
    ASSERT_TRUE(handle);
    // The ports are destroyed once the worker drops them, provided that neither the test nor the
    // handle holds on to them. Otherwise the hook would wait for ever.
    ports.reset();
  }
  EXPECT_EQ(gone.wait_for(0s), std::future_status::ready);
  // The count may be 0 if the worker had ended before the first check. Reaching 100 would mean
  // that the stop had run into its time limit.
  EXPECT_LT(clock->sleeps, 100);
}

}  // namespace
}  // namespace keltopc_host::logic::stream
