#include "keltopc_host/win/encode.hpp"

#include <windows.h>
// The codec API property GUIDs have no import library: defined here.
#include <initguid.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>
#include <wrl/client.h>

#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "keltopc_host/logic/mf_encoder.hpp"
#include "keltopc_host/logic/openh264.hpp"
#include "keltopc_host/win/error.hpp"
#include "support/crypto.hpp"
#include "support/encoding.hpp"
#include "support/utf8.hpp"

#ifndef KELTO_OPENH264_SHA256
#error "KELTO_OPENH264_SHA256 names the shipped OpenH264 build"
#endif

// mingw-w64 declares ICodecAPI without the IID that __uuidof needs.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace keltopc_host::win::encode {
namespace {

using logic::encode::EncoderConfig;
using logic::encode::RawEncoder;
using Microsoft::WRL::ComPtr;

std::string hr_text(HRESULT hr) { return error_text(static_cast<std::uint32_t>(hr)); }

HostError failed(std::string_view what, HRESULT hr) {
  return HostError::failed(fmt::format("{}: {}", what, hr_text(hr)));
}

// --- OpenH264 ------------------------------------------------------------------------------

class LoadedLibrary final : public logic::openh264::Library {
 public:
  explicit LoadedLibrary(HMODULE module) : module_(module) {}
  ~LoadedLibrary() override { ::FreeLibrary(module_); }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  [[nodiscard]] HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

std::filesystem::path executable_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    if (n < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string utf8_of(const std::filesystem::path& path) {
  const auto& wide = path.native();
  return support::utf8::from_utf16(std::u16string(wide.begin(), wide.end()))
      .value_or(std::string());
}

std::string proc_failure() {
  const DWORD error = ::GetLastError();
  return error == 0 ? "GetProcAddress failed, but system did not report the error"
                    : "GetProcAddress failed";
}

std::expected<std::unique_ptr<RawEncoder>, HostError> load_openh264(
    const std::filesystem::path& folder_hint, const std::string& want_sha256,
    const EncoderConfig& config) {
  const std::filesystem::path folder = folder_hint.empty() ? executable_folder() : folder_hint;
  const HostError missing = HostError::failed("no openh264-*.dll next to the executable");
  if (folder.empty()) {
    return std::unexpected(missing);
  }
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) {
    return std::unexpected(missing);
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) {
      break;
    }
    const std::wstring wide = it->path().filename().native();
    if (auto name = support::utf8::from_utf16(std::u16string(wide.begin(), wide.end()))) {
      names.push_back(std::move(*name));
    }
  }
  const auto picked = logic::encode::pick_openh264_file(names);
  if (!picked) {
    return std::unexpected(missing);
  }
  const std::filesystem::path path =
      folder / std::filesystem::path(std::u8string(picked->begin(), picked->end()));
  const std::string shown = utf8_of(path);

  // Only the build shipped with this program is loaded: loading runs the file's code.
  // (Reading through istreambuf_iterator never sets the stream's state: read by size instead.)
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = file ? static_cast<std::streamoff>(file.tellg()) : -1;
  support::Bytes content(size > 0 ? static_cast<std::size_t>(size) : 0);
  if (size > 0) {
    file.seekg(0);
    file.read(reinterpret_cast<char*>(content.data()), size);
  }
  if (size <= 0 || !file || support::hex_encode(support::sha256(content)) != want_sha256) {
    return std::unexpected(HostError::failed(fmt::format(
        "failed to load {}: not the OpenH264 build shipped with this program", shown)));
  }

  DWORD old_mode = 0;
  ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
  ::SetLastError(0);
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  const DWORD load_error = ::GetLastError();
  ::SetThreadErrorMode(old_mode, nullptr);
  if (module == nullptr) {
    return std::unexpected(HostError::failed(fmt::format(
        "failed to load {}: {}", shown,
        load_error == 0 ? "LoadLibraryExW failed, but system did not report the error"
                        : "LoadLibraryExW failed")));
  }
  auto library = std::make_unique<LoadedLibrary>(module);

  using VersionFn = void (*)(OpenH264Version*);
  auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(module, "WelsGetCodecVersionEx")));
  OpenH264Version got{};
  if (version != nullptr) {
    version(&got);
  }
  if (version == nullptr || got.uMajor != OPENH264_MAJOR || got.uMinor != OPENH264_MINOR ||
      got.uRevision != OPENH264_REVISION) {
    return std::unexpected(HostError::failed(fmt::format(
        "failed to load {}: not the OpenH264 build shipped with this program", shown)));
  }

  ::SetLastError(0);
  auto create = reinterpret_cast<logic::openh264::CreateEncoder>(
      reinterpret_cast<void*>(::GetProcAddress(module, "WelsCreateSVCEncoder")));
  if (create == nullptr) {
    return std::unexpected(
        HostError::failed(fmt::format("WelsCreateSVCEncoder not found: {}", proc_failure())));
  }
  ::SetLastError(0);
  auto destroy = reinterpret_cast<logic::openh264::DestroyEncoder>(
      reinterpret_cast<void*>(::GetProcAddress(module, "WelsDestroySVCEncoder")));
  if (destroy == nullptr) {
    return std::unexpected(
        HostError::failed(fmt::format("WelsDestroySVCEncoder not found: {}", proc_failure())));
  }
  auto encoder =
      logic::openh264::OpenH264Encoder::create(std::move(library), {create, destroy}, config);
  if (!encoder) {
    return std::unexpected(std::move(encoder.error()));
  }
  return std::unique_ptr<RawEncoder>(std::move(*encoder));
}

// --- Media Foundation ----------------------------------------------------------------------

class MfSample final : public logic::mf::Sample {
 public:
  explicit MfSample(ComPtr<IMFSample> sample) : sample(std::move(sample)) {}
  ComPtr<IMFSample> sample;
};

class WinTransform final : public logic::mf::TransformPort {
 public:
  std::expected<void, HostError> startup() override {
    if (HRESULT hr = ::MFStartup(MF_VERSION, MFSTARTUP_LITE); FAILED(hr)) {
      return std::unexpected(failed("MFStartup failed", hr));
    }
    started_ = true;
    return {};
  }

  std::expected<void, HostError> activate(bool hardware) override {
    if (!hardware) {
      // CLSID_MSH264EncoderMFT
      constexpr GUID kSoftware = {0x6CA50344, 0x051A, 0x4DED,
                                  {0x97, 0x79, 0xA4, 0x33, 0x05, 0x16, 0x5E, 0x35}};
      if (HRESULT hr = ::CoCreateInstance(kSoftware, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_PPV_ARGS(&transform_));
          FAILED(hr)) {
        return std::unexpected(failed("CoCreateInstance(MSH264EncoderMFT) failed", hr));
      }
      return {};
    }
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    if (HRESULT hr = ::MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER,
                                 MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT |
                                     MFT_ENUM_FLAG_SORTANDFILTER,
                                 &input, &output, &activates, &count);
        FAILED(hr)) {
      return std::unexpected(failed("MFTEnumEx failed", hr));
    }
    IMFActivate* first = nullptr;
    for (UINT32 i = 0; i < count; ++i) {
      if (first == nullptr && activates[i] != nullptr) {
        first = activates[i];
      }
    }
    std::expected<void, HostError> result;
    if (first == nullptr) {
      result = std::unexpected(HostError::failed("no hardware H.264 encoder MFT found"));
    } else if (HRESULT hr = first->ActivateObject(IID_PPV_ARGS(&transform_)); FAILED(hr)) {
      result = std::unexpected(failed("ActivateObject<IMFTransform> failed", hr));
    }
    for (UINT32 i = 0; i < count; ++i) {
      if (activates[i] != nullptr) {
        activates[i]->Release();
      }
    }
    ::CoTaskMemFree(activates);
    return result;
  }

  bool unlock_async() override {
    ComPtr<IMFAttributes> attributes;
    UINT32 async = 0;
    if (FAILED(transform_->GetAttributes(&attributes)) || !attributes ||
        FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) || async == 0) {
      return false;
    }
    attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1);
    return SUCCEEDED(transform_.As(&events_));
  }

  std::expected<void, HostError> set_output_type(const EncoderConfig& c) override {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = ::MFCreateMediaType(&type); FAILED(hr)) {
      return std::unexpected(failed("MFCreateMediaType (output) failed", hr));
    }
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{c.width} << 32) | c.height);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{c.fps} << 32) | 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AVG_BITRATE, c.bitrate);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 0);
    if (FAILED(hr)) {
      return std::unexpected(HostError::failed(hr_text(hr)));
    }
    if (hr = transform_->SetOutputType(0, type.Get(), 0); FAILED(hr)) {
      return std::unexpected(failed("SetOutputType failed", hr));
    }
    return {};
  }

  std::expected<void, HostError> set_input_type(const EncoderConfig& c) override {
    ComPtr<IMFMediaType> type;
    if (HRESULT hr = ::MFCreateMediaType(&type); FAILED(hr)) {
      return std::unexpected(failed("MFCreateMediaType (input) failed", hr));
    }
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_SIZE, (UINT64{c.width} << 32) | c.height);
    if (SUCCEEDED(hr)) hr = type->SetUINT64(MF_MT_FRAME_RATE, (UINT64{c.fps} << 32) | 1);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (FAILED(hr)) {
      return std::unexpected(HostError::failed(hr_text(hr)));
    }
    if (hr = transform_->SetInputType(0, type.Get(), 0); FAILED(hr)) {
      return std::unexpected(failed("SetInputType failed", hr));
    }
    return {};
  }

  bool has_codec_api() override { return SUCCEEDED(transform_.As(&codec_)); }

  bool set_codec_value(logic::mf::CodecSetting setting, std::uint32_t value) override {
    using logic::mf::CodecSetting;
    VARIANT v;
    ::VariantInit(&v);
    const GUID* property = nullptr;
    if (setting == CodecSetting::LowLatency) {
      v.vt = VT_BOOL;
      v.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
      property = &CODECAPI_AVLowLatencyMode;
    } else {
      v.vt = VT_UI4;
      v.ulVal = value;
      switch (setting) {
        case CodecSetting::RateControl:
          property = &CODECAPI_AVEncCommonRateControlMode;
          break;
        case CodecSetting::MeanBitRate:
          property = &CODECAPI_AVEncCommonMeanBitRate;
          break;
        case CodecSetting::GopSize:
          property = &CODECAPI_AVEncMPVGOPSize;
          break;
        case CodecSetting::BPictureCount:
          property = &CODECAPI_AVEncMPVDefaultBPictureCount;
          break;
        default:
          property = &CODECAPI_AVEncMPVProfile;
          break;
      }
    }
    return SUCCEEDED(codec_->SetValue(property, &v));
  }

  std::expected<void, HostError> begin_streaming() override {
    if (HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0); FAILED(hr)) {
      return std::unexpected(failed("BEGIN_STREAMING failed", hr));
    }
    if (HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
        FAILED(hr)) {
      return std::unexpected(failed("START_OF_STREAM failed", hr));
    }
    return {};
  }

  std::expected<void, HostError> read_output_info(std::uint32_t min_size) override {
    MFT_OUTPUT_STREAM_INFO info{};
    if (HRESULT hr = transform_->GetOutputStreamInfo(0, &info); FAILED(hr)) {
      return std::unexpected(failed("GetOutputStreamInfo failed", hr));
    }
    output_size_ = std::max<std::uint32_t>(info.cbSize, min_size);
    provides_samples_ = (info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) != 0;
    return {};
  }

  void force_keyframe() override {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    codec_->SetValue(&CODECAPI_AVEncVideoForceKeyFrame, &v);
  }

  std::expected<std::unique_ptr<logic::mf::Sample>, HostError> make_sample(
      support::ByteView nv12, std::uint64_t time, std::uint64_t duration) override {
    ComPtr<IMFMediaBuffer> buffer;
    if (HRESULT hr = ::MFCreateMemoryBuffer(static_cast<DWORD>(nv12.size()), &buffer); FAILED(hr)) {
      return std::unexpected(failed("MFCreateMemoryBuffer failed", hr));
    }
    BYTE* data = nullptr;
    if (HRESULT hr = buffer->Lock(&data, nullptr, nullptr); FAILED(hr)) {
      return std::unexpected(failed("IMFMediaBuffer::Lock failed", hr));
    }
    std::memcpy(data, nv12.data(), nv12.size());
    buffer->Unlock();
    if (HRESULT hr = buffer->SetCurrentLength(static_cast<DWORD>(nv12.size())); FAILED(hr)) {
      return std::unexpected(failed("SetCurrentLength failed", hr));
    }
    ComPtr<IMFSample> sample;
    if (HRESULT hr = ::MFCreateSample(&sample); FAILED(hr)) {
      return std::unexpected(failed("MFCreateSample failed", hr));
    }
    if (HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) {
      return std::unexpected(failed("AddBuffer failed", hr));
    }
    if (HRESULT hr = sample->SetSampleTime(static_cast<LONGLONG>(time)); FAILED(hr)) {
      return std::unexpected(failed("SetSampleTime failed", hr));
    }
    if (HRESULT hr = sample->SetSampleDuration(static_cast<LONGLONG>(duration)); FAILED(hr)) {
      return std::unexpected(failed("SetSampleDuration failed", hr));
    }
    return std::make_unique<MfSample>(std::move(sample));
  }

  std::expected<void, HostError> process_input(logic::mf::Sample& sample) override {
    if (HRESULT hr = transform_->ProcessInput(0, static_cast<MfSample&>(sample).sample.Get(), 0);
        FAILED(hr)) {
      return std::unexpected(failed("ProcessInput failed", hr));
    }
    return {};
  }

  std::expected<logic::mf::PullResult, HostError> pull_output() override {
    ComPtr<IMFSample> sample;
    if (!provides_samples_) {
      ComPtr<IMFMediaBuffer> buffer;
      if (HRESULT hr = ::MFCreateMemoryBuffer(output_size_, &buffer); FAILED(hr)) {
        return std::unexpected(failed("MFCreateMemoryBuffer (output) failed", hr));
      }
      if (HRESULT hr = ::MFCreateSample(&sample); FAILED(hr)) {
        return std::unexpected(failed("MFCreateSample (output) failed", hr));
      }
      if (HRESULT hr = sample->AddBuffer(buffer.Get()); FAILED(hr)) {
        return std::unexpected(failed("AddBuffer (output) failed", hr));
      }
    }
    MFT_OUTPUT_DATA_BUFFER output{};
    output.dwStreamID = 0;
    output.pSample = sample.Get();
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
    if (output.pEvents != nullptr) {
      output.pEvents->Release();
    }
    // A sample the transform provided is ours to release.
    ComPtr<IMFSample> produced;
    if (output.pSample != nullptr) {
      if (provides_samples_) {
        produced.Attach(output.pSample);
      } else {
        produced = output.pSample;
      }
    }
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      ComPtr<IMFMediaType> type;
      if (SUCCEEDED(transform_->GetOutputAvailableType(0, 0, &type))) {
        transform_->SetOutputType(0, type.Get(), 0);
      }
      return logic::mf::PullResult{logic::mf::NeedMoreInput{}};
    }
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      return logic::mf::PullResult{logic::mf::NeedMoreInput{}};
    }
    if (FAILED(hr)) {
      return std::unexpected(failed("ProcessOutput failed", hr));
    }
    if (!produced) {
      return std::unexpected(HostError::failed("ProcessOutput succeeded with no sample"));
    }
    ComPtr<IMFMediaBuffer> contiguous;
    if (HRESULT c = produced->ConvertToContiguousBuffer(&contiguous); FAILED(c)) {
      return std::unexpected(failed("ConvertToContiguousBuffer failed", c));
    }
    BYTE* data = nullptr;
    DWORD length = 0;
    if (HRESULT l = contiguous->Lock(&data, nullptr, &length); FAILED(l)) {
      return std::unexpected(failed("IMFMediaBuffer::Lock (output) failed", l));
    }
    support::Bytes bytes(data, data + length);
    contiguous->Unlock();
    return logic::mf::PullResult{std::move(bytes)};
  }

  std::expected<std::optional<logic::mf::TransformEvent>, HostError> poll_event() override {
    ComPtr<IMFMediaEvent> event;
    const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (hr == MF_E_NO_EVENTS_AVAILABLE) {
      return std::optional<logic::mf::TransformEvent>{};
    }
    if (FAILED(hr)) {
      return std::unexpected(failed("IMFMediaEventGenerator::GetEvent failed", hr));
    }
    MediaEventType type = 0;
    if (HRESULT t = event->GetType(&type); FAILED(t)) {
      return std::unexpected(failed("IMFMediaEvent::GetType failed", t));
    }
    switch (type) {
      case METransformNeedInput:
        return std::optional{logic::mf::TransformEvent::NeedInput};
      case METransformHaveOutput:
        return std::optional{logic::mf::TransformEvent::HaveOutput};
      default:
        return std::optional{logic::mf::TransformEvent::Other};
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void pause() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

  void finish() override {
    if (transform_) {
      transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    }
    if (started_) {
      ::MFShutdown();
      started_ = false;
    }
  }

 private:
  bool started_ = false;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<ICodecAPI> codec_;
  std::uint32_t output_size_ = 0;
  bool provides_samples_ = false;
};

class WinMakers final : public logic::encode::EncoderMakers {
 public:
  WinMakers(std::filesystem::path folder, std::string sha256)
      : folder_(std::move(folder)), sha256_(std::move(sha256)) {}

  std::expected<std::unique_ptr<RawEncoder>, HostError> media_foundation(
      const EncoderConfig& config, bool hardware) override {
    auto encoder =
        logic::mf::MfEncoder::create(std::make_unique<WinTransform>(), config, hardware);
    if (!encoder) {
      return std::unexpected(std::move(encoder.error()));
    }
    return std::unique_ptr<RawEncoder>(std::move(*encoder));
  }

  std::expected<std::unique_ptr<RawEncoder>, HostError> openh264(
      const EncoderConfig& config) override {
    return load_openh264(folder_, sha256_, config);
  }

 private:
  std::filesystem::path folder_;
  std::string sha256_;
};

}  // namespace

std::string shipped_openh264_sha256() { return KELTO_OPENH264_SHA256; }

std::unique_ptr<logic::encode::EncoderMakers> make_encoder_makers(std::filesystem::path folder,
                                                                  std::string openh264_sha256) {
  return std::make_unique<WinMakers>(std::move(folder), std::move(openh264_sha256));
}

std::expected<logic::encode::Encoder, HostError> new_encoder(const EncoderConfig& config) {
  auto makers = make_encoder_makers();
  return logic::encode::Encoder::create(*makers, config);
}

}  // namespace keltopc_host::win::encode
