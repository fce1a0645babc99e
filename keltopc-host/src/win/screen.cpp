#include "keltopc_host/win/screen.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <thread>

#include "keltopc_host/win/capture.hpp"
#include "keltopc_host/win/displays.hpp"
#include "keltopc_host/win/encode.hpp"

namespace keltopc_host::win::screen {
namespace {

using logic::stream::Clock;
using logic::stream::StreamTarget;

class ChainCapturer final : public logic::stream::Capturer {
 public:
  explicit ChainCapturer(logic::capture::ChainedCapturer chain) : chain_(std::move(chain)) {}
  std::expected<logic::capture::PollOutcome, HostError> poll(
      std::chrono::nanoseconds limit) override {
    return chain_.poll(limit);
  }

 private:
  logic::capture::ChainedCapturer chain_;
};

class WinPorts final : public logic::stream::StreamPorts {
 public:
  WinPorts(std::filesystem::path folder, std::string sha256)
      : makers_(encode::make_encoder_makers(std::move(folder), std::move(sha256))) {}

  void enter_worker() override {
    // Not in mingw-w64 10's headers, nor in every kernel32: looked up.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
      if (auto set = reinterpret_cast<SetDescription>(
              reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))) {
        set(::GetCurrentThread(), L"keltopc-screen-stream");
      }
    }
  }
  std::expected<StreamTarget, HostError> resolve(std::uint32_t display) override {
    return resolve_target(display);
  }
  std::expected<std::unique_ptr<logic::stream::Capturer>, HostError> open_capture(
      const StreamTarget& target) override {
    auto chain = capture::open(target.monitor, target.rect);
    if (!chain) {
      return std::unexpected(std::move(chain.error()));
    }
    return std::make_unique<ChainCapturer>(std::move(*chain));
  }
  std::expected<logic::encode::Encoder, HostError> make_encoder(
      const logic::encode::EncoderConfig& config) override {
    return logic::encode::Encoder::create(*makers_, config);
  }
  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point when) override { std::this_thread::sleep_until(when); }

 private:
  std::unique_ptr<logic::encode::EncoderMakers> makers_;
};

class SystemStopClock final : public logic::stream::StopClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

std::optional<std::filesystem::path> dump_path() {
  const wchar_t* name = L"KELTOPC_DUMP_H264";
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring value(size, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(name, value.data(), size);
  if (written == 0 || written >= size) {
    return std::nullopt;
  }
  value.resize(written);
  // Unpaired surrogates: not a name this program can trust to mean what was set.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const wchar_t c = value[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 &&
        value[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return std::filesystem::path(value);  // path-check: wide text
}

}  // namespace

Result<StreamTarget> resolve_target(std::uint32_t display) {
  auto list = displays::list();
  if (!list) {
    return std::unexpected(std::move(list.error()));
  }
  const DisplayInfo* chosen = nullptr;
  for (const auto& entry : *list) {
    if (display != 0 ? entry.id == display : entry.primary) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr && display == 0) {
    chosen = &list->front();
  }
  if (chosen == nullptr) {
    return std::unexpected(HostError::not_found(fmt::format("no display with id {}", display)));
  }
  auto monitor = displays::find_hmonitor_by_device_name(chosen->name);
  if (!monitor) {
    return std::unexpected(std::move(monitor.error()));
  }
  return StreamTarget{chosen->name,     chosen->id,        keltopc_host_core::platform::DisplayGeom::of(*chosen),
                      chosen->scale,    chosen->primary,   chosen->streaming,
                      *monitor};
}

WinScreen::WinScreen(std::filesystem::path openh264_folder, std::string openh264_sha256)
    : openh264_folder_(std::move(openh264_folder)), openh264_sha256_(std::move(openh264_sha256)) {}

Result<std::vector<DisplayInfo>> WinScreen::displays() { return displays::list(); }

Result<std::unique_ptr<VideoStream>> WinScreen::start(const StreamRequest& request,
                                                      ScreenSink sink) {
  auto ports = std::make_shared<WinPorts>(
      openh264_folder_,
      openh264_sha256_.empty() ? encode::shipped_openh264_sha256() : openh264_sha256_);
  auto stream = logic::stream::StreamHandle::start(std::move(ports), request, std::move(sink),
                                                   dump_path(),
                                                   std::make_shared<SystemStopClock>());
  if (!stream) {
    return std::unexpected(std::move(stream.error()));
  }
  return std::unique_ptr<VideoStream>(std::move(*stream));
}

}  // namespace keltopc_host::win::screen
