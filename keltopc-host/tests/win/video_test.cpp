// The video pipeline against the real system (Wine with Xvfb here): displays, the capture chain,
// the encoder chain with the shipped OpenH264 and a whole stream into a dump file.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "keltopc_host/logic/stream.hpp"
#include "keltopc_host/logic/video.hpp"
#include "keltopc_host/logic/windows_filter.hpp"
#include "keltopc_host/win/capture.hpp"
#include "keltopc_host/win/displays.hpp"
#include "keltopc_host/win/encode.hpp"
#include "keltopc_host/win/screen.hpp"
#include "test_window.hpp"
#include "testing/temp_folder.hpp"

namespace keltopc_host::win {
namespace {

using keltopc_host_core::platform::ScreenEvent;
using keltopc_host_core::platform::StreamRequest;

// The program's own files are looked up beside the running executable, whatever the current
// directory is. `n` leaves out the terminator, so exactly the path's characters are taken; a
// failed call gives 0 and thus an empty path.
std::filesystem::path program_folder() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

TEST(WinDisplays, OnePrimaryDisplayWithItsId) {
  auto list = displays::list();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1U);
  const auto& display = list->front();
  EXPECT_TRUE(display.primary);
  EXPECT_FALSE(display.streaming);
  EXPECT_GT(display.width, 0U);
  EXPECT_GT(display.height, 0U);
  // The id has to be computable from the device name alone, so that it means the same display on a
  // later listing.
  EXPECT_EQ(display.id, logic::windows_filter::display_id(display.name));
  auto monitor = displays::find_hmonitor_by_device_name(display.name);
  EXPECT_TRUE(monitor);
  // Swapping the case of the letters turns a name such as \\.\DISPLAY1 into \\.\display1, which
  // must not be found: the lookup compares names exactly.
  std::string other_case = display.name;
  for (char& c : other_case) {
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                     : std::tolower(c));
  }
  auto missing = displays::find_hmonitor_by_device_name(other_case);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no monitor currently named " + other_case);
}

TEST(WinCapture, TheChainLandsOnGdiAndCopiesTheScreen) {
  auto target = screen::resolve_target(0);
  ASSERT_TRUE(target) << target.error().text();
  auto chain = capture::open(target->monitor, target->rect);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ(chain->tier(), logic::capture::kTierGdi);
  auto polled = chain->poll(std::chrono::milliseconds(33));
  ASSERT_TRUE(polled) << polled.error().text();
  // A poll can yield something other than a picture, for which `get_if` gives null; here the first
  // poll has to bring one.
  const auto* frame = std::get_if<logic::video::CapturedFrame>(&*polled);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, target->rect.width);
  EXPECT_EQ(frame->height, target->rect.height);
  // Rows are counted by stride, not by width, so padding at the end of a row is allowed. Widening
  // the stride first makes the product a `size_t`.
  EXPECT_EQ(frame->bgra.size(), std::size_t{frame->stride} * frame->height);

  auto unknown = screen::resolve_target(42);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no display with id 42");
}

TEST(WinEncode, TheChainEndsAtTheShippedOpenH264) {
  auto encoder = encode::new_encoder({320, 240, 30, 1'000'000});
  ASSERT_TRUE(encoder) << encoder.error().text();
  EXPECT_EQ(encoder->name(), "openh264");
  // NV12 is a full luma plane and a half-size interleaved chroma plane: 76,800 + 38,400 = 115,200
  // bytes, all mid-grey.
  const support::Bytes nv12(320 * 240 * 3 / 2, 0x80);
  auto out = encoder->encode(nv12, true);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 1U);
  EXPECT_TRUE(out->front().keyframe);
}

TEST(WinEncode, RefusesAnotherBuildAndAMissingFile) {
  // Only the last maker's reason ends the message, so the OpenH264 failures below can be told
  // apart by what follows this prefix.
  const std::string prefix =
      "no H.264 encoder available (mf-hw, mf-sw, openh264 all failed); last error: ";
  auto wrong = encode::make_encoder_makers(program_folder(), std::string(64, '0'));
  auto refused = logic::encode::Encoder::create(*wrong, {64, 64, 30, 100'000});
  ASSERT_FALSE(refused);
  // Only the two ends are compared, as the text between them depends on the machine.
  EXPECT_TRUE(refused.error().text().starts_with(prefix + "failed to load "))
      << refused.error().text();
  EXPECT_TRUE(refused.error().text().ends_with(
      "not the OpenH264 build shipped with this program"))
      << refused.error().text();

  const ::testing::TempFolder empty("kelto-no-openh264-");
  auto none = encode::make_encoder_makers(empty.path());
  auto missing = logic::encode::Encoder::create(*none, {64, 64, 30, 100'000});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), prefix + "no openh264-*.dll next to the executable");
}

// The stream of the test window's pattern over the whole screen, dumped for a native check that
// decodes it (keltopc-host/tests/wine): the dump, and beside it one line "width height limit
// frames" giving the screen's size, the long-side limit and how many frames were sent.
TEST(WinScreen, StreamsTheTestWindowIntoTheDumpFile) {
  // Both files need the same stem: the native check finds the facts by replacing the dump's
  // extension with .txt.
  const auto dump = program_folder() / "keltopc-stream.h264";
  const auto facts = program_folder() / "keltopc-stream.txt";
  // Without this, a run that fails early would leave the last run's files for the native check to
  // judge.
  std::filesystem::remove(dump);
  std::filesystem::remove(facts);
  test_window::TestWindow window;
  ASSERT_TRUE(window.running());
  // The pattern must be up before streaming starts, as the native check compares the last picture
  // with it.
  ASSERT_TRUE(window.next("ready ")) << "the test window did not start";
  ::SetEnvironmentVariableW(L"KELTOPC_DUMP_H264", dump.c_str());
  screen::WinScreen source;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ScreenEvent> events;
  const StreamRequest request{.bitrate = 2000, .max_width = 640, .max_height = 640, .fps = 30};
  {
    auto stream = source.start(request, [&](ScreenEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
      changed.notify_all();
    });
    ASSERT_TRUE(stream) << stream.error().text();
    // Declared after `stream`, the lock is released first when the block ends, so a callback
    // waiting for the mutex can finish while the stream is torn down.
    std::unique_lock lock(mutex);
    // Ten is a minimum, which the native check also demands. More frames may arrive before the
    // stream ends, so later steps use `events.size()`.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= 10; }));
    EXPECT_EQ((*stream)->encoder(), "openh264");
  }
  ::SetEnvironmentVariableW(L"KELTOPC_DUMP_H264", nullptr);
  auto target = screen::resolve_target(0);
  ASSERT_TRUE(target);
  const auto size = logic::video::fit_size(target->rect.width, target->rect.height,
                                           logic::stream::settings_of(request).limit);
  std::size_t bytes = 0;
  // Reading without the lock relies on no callback running once the block above has destroyed the
  // stream.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto* frame = std::get_if<ScreenEvent::Frame>(&events[i]);
    ASSERT_NE(frame, nullptr) << "event " << i;
    EXPECT_EQ(frame->width, size.width);
    EXPECT_EQ(frame->height, size.height);
    // Exactly the first frame is a keyframe; an extra one later fails too.
    EXPECT_EQ(frame->keyframe, i == 0) << "event " << i;
    bytes += frame->data.size();
  }
  // Equal sizes mean that the dump holds as many bytes as were sent, with nothing left unwritten.
  EXPECT_EQ(std::filesystem::file_size(dump), bytes);
  // The temporary stream closes the file at the end of the statement. The native check reads these
  // four numbers in this order and expects as many access units as the last one says.
  std::ofstream(facts) << target->rect.width << ' ' << target->rect.height << ' '
                       << logic::stream::settings_of(request).limit << ' ' << events.size() << '\n';
}

}  // namespace
}  // namespace keltopc_host::win
