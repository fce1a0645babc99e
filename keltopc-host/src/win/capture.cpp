/*
 * Captures one display as BGRA pictures in one of three ways: Windows.Graphics.Capture, DXGI
 * desktop duplication or a GDI screen copy. WinTiers holds the Direct3D device and context and
 * hands them to the backend it builds, so create_device has to succeed before either of the first
 * two can be made. Those two get a GPU texture per frame and share map_texture_to_bgra to bring it
 * into memory; the GDI one needs no device. A poll yields a picture, an idle result or an error
 * text, and a GPU frame goes back to Windows once its pixels are copied.
 */
#include "keltopc_host/win/capture.hpp"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent_backend_desktop/win/system.hpp"
#include "keltopc_host/win/error.hpp"

namespace keltopc_host::win::capture {
namespace {

using logic::capture::Backend;
using logic::capture::PollOutcome;
using logic::video::CapturedFrame;
using Microsoft::WRL::ComPtr;

// A failed HRESULT is a negative number, so it is passed on as unsigned: E_ACCESSDENIED,
// -2147024891 when signed, becomes 0x80070005.
std::string hr_text(HRESULT hr) { return error_text(static_cast<std::uint32_t>(hr)); }

// --- The WinRT interfaces of Windows.Graphics.Capture, declared by hand: mingw-w64 10 ships
// no headers for them. Only the ABI (vtable order, IIDs) matters; unused slots are placeholders.
struct SizeInt32 {
  // Passed by value to the frame pool and filled in by get_Size, so it has to stay two 32-bit
  // integers, width first, with nothing added.
  INT32 Width;
  INT32 Height;
};
// The WinRT pixel formats share their numbers with DXGI_FORMAT, so this equals
// DXGI_FORMAT_B8G8R8A8_UNORM. The pool's textures thus have the format of the staging texture in
// map_texture_to_bgra, which CopyResource depends on.
constexpr INT32 kPixelFormatB8G8R8A8 = 87;

// A classic COM interface based on IUnknown, whose three methods fill slots 0 to 2.
// CreateForMonitor is therefore slot 4, and CreateForWindow must stay declared although it is not
// called.
MIDL_INTERFACE("3628E81B-3CAC-4C60-B7F4-23CE0E0C3356")
IGraphicsCaptureItemInterop : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND, REFIID, void**) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR, REFIID, void**) = 0;
};

// IInspectable takes six slots, 0 to 5, so get_DisplayName is slot 6 and get_Size slot 7. Removing
// or reordering a method would make get_Size call a different function, with no error from the
// compiler.
MIDL_INTERFACE("79C3F95B-31F7-4EC2-A464-632EF5D30760")
IGraphicsCaptureItem : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_Closed(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Closed(INT64) = 0;
};

MIDL_INTERFACE("A37624AB-8D5F-4650-9D3E-9EAE3D9BC670")
IDirect3DDevice : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// The way back from a WinRT surface to Direct3D: poll queries the surface for this interface and
// asks it for the ID3D11Texture2D behind it.
MIDL_INTERFACE("A9B3D012-3DF2-4EE3-B8D1-8695F457D3C1")
IDirect3DDxgiInterfaceAccess : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID, void**) = 0;
};

MIDL_INTERFACE("FA50C623-38DA-4B32-ACF3-FA9734AD800E")
IDirect3D11CaptureFrame : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32*) = 0;
};

MIDL_INTERFACE("814E42A9-F70F-4AD7-939B-FDDCC6EB880D")
IGraphicsCaptureSession : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

// A separate interface rather than more methods on IGraphicsCaptureSession: a system without the
// cursor switch fails the query for it, and make_wgc then carries on with the default.
MIDL_INTERFACE("2C39AE40-7D2E-5044-804E-8B6799D4CF9E")
IGraphicsCaptureSession2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean) = 0;
};

MIDL_INTERFACE("F2CDD966-22AE-5EA1-9596-3A289344C3BE")
IGraphicsCaptureSession3 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean) = 0;
};

// CreateCaptureSession is the fifth method after IInspectable's six, which makes it slot 10. The
// event methods before it take untyped pointers because frames are polled here, not delivered to a
// handler.
MIDL_INTERFACE("24EB6D22-1975-422E-82E7-780DBD8DDF24")
IDirect3D11CaptureFramePool : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice*, INT32, INT32, SizeInt32) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame**) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(void*, INT64*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem*,
                                                         IGraphicsCaptureSession**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable**) = 0;
};

// The static side of the frame pool class, reached through its activation factory. A free-threaded
// pool needs no DispatcherQueue on the creating thread, so no message loop is required for
// polling.
MIDL_INTERFACE("589B103F-6BBC-5DF5-A991-02E28B3B66D5")
IDirect3D11CaptureFramePoolStatics2 : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IDirect3DDevice*, INT32, INT32, SizeInt32,
                                                       IDirect3D11CaptureFramePool**) = 0;
};

MIDL_INTERFACE("30D5A829-7FA4-4026-83BB-D75BAE4EA99E")
IClosable : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

}  // namespace
}  // namespace keltopc_host::win::capture

// GCC ignores the uuid attribute that MIDL_INTERFACE gives: __uuidof needs these.
__CRT_UUID_DECL(keltopc_host::win::capture::IGraphicsCaptureItemInterop, 0x3628e81b, 0x3cac, 0x4c60, 0xb7, 0xf4, 0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56)
__CRT_UUID_DECL(keltopc_host::win::capture::IGraphicsCaptureItem, 0x79c3f95b, 0x31f7, 0x4ec2, 0xa4, 0x64, 0x63, 0x2e, 0xf5, 0xd3, 0x07, 0x60)
__CRT_UUID_DECL(keltopc_host::win::capture::IDirect3DDevice, 0xa37624ab, 0x8d5f, 0x4650, 0x9d, 0x3e, 0x9e, 0xae, 0x3d, 0x9b, 0xc6, 0x70)
__CRT_UUID_DECL(keltopc_host::win::capture::IDirect3DDxgiInterfaceAccess, 0xa9b3d012, 0x3df2, 0x4ee3, 0xb8, 0xd1, 0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1)
__CRT_UUID_DECL(keltopc_host::win::capture::IDirect3D11CaptureFrame, 0xfa50c623, 0x38da, 0x4b32, 0xac, 0xf3, 0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e)
__CRT_UUID_DECL(keltopc_host::win::capture::IGraphicsCaptureSession, 0x814e42a9, 0xf70f, 0x4ad7, 0x93, 0x9b, 0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d)
__CRT_UUID_DECL(keltopc_host::win::capture::IGraphicsCaptureSession2, 0x2c39ae40, 0x7d2e, 0x5044, 0x80, 0x4e, 0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e)
__CRT_UUID_DECL(keltopc_host::win::capture::IGraphicsCaptureSession3, 0xf2cdd966, 0x22ae, 0x5ea1, 0x95, 0x96, 0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe)
__CRT_UUID_DECL(keltopc_host::win::capture::IDirect3D11CaptureFramePool, 0x24eb6d22, 0x1975, 0x422e, 0x82, 0xe7, 0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24)
__CRT_UUID_DECL(keltopc_host::win::capture::IDirect3D11CaptureFramePoolStatics2, 0x589b103f, 0x6bbc, 0x5df5, 0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5)
__CRT_UUID_DECL(keltopc_host::win::capture::IClosable, 0x30d5a829, 0x7fa4, 0x4026, 0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e)

namespace keltopc_host::win::capture {
namespace {

// Neither mingw's import library nor every d3d11.dll has it: looked up at run time.
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);

// Turns a class name into an HSTRING for the lookup and deletes it whether or not the lookup
// worked. The caller owns the reference put in factory and must ask for an interface that the
// class's factory implements.
HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** factory) {
  HSTRING name = nullptr;
  // The length counts characters without the closing zero, as WindowsCreateString expects.
  HRESULT hr = ::WindowsCreateString(class_name, static_cast<UINT32>(std::wcslen(class_name)),
                                     &name);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ::RoGetActivationFactory(name, iid, factory);
  ::WindowsDeleteString(name);
  return hr;
}

// Ends a WinRT object's work now rather than when its last reference goes. Null and objects
// without IClosable are passed over, so cleanup paths can call it unconditionally; the caller
// still holds its own reference afterwards.
void close(IUnknown* object) {
  ComPtr<IClosable> closable;
  if (object != nullptr && SUCCEEDED(object->QueryInterface(__uuidof(IClosable), &closable))) {
    closable->Close();
  }
}

// --- Texture to BGRA ------------------------------------------------------------------------

std::expected<CapturedFrame, std::string> map_texture_to_bgra(ID3D11Device* device,
                                                              ID3D11DeviceContext* context,
                                                              ID3D11Texture2D* texture) {
  D3D11_TEXTURE2D_DESC desc{};
  texture->GetDesc(&desc);
  // The GPU texture can't be read by the CPU directly, so its pixels go through a staging copy.
  // CopyResource demands equal dimensions and compatible formats, hence the size taken from the
  // source; the source must itself be a BGRA texture with one mip level and one array slice.
  D3D11_TEXTURE2D_DESC staging_desc{};
  staging_desc.Width = desc.Width;
  staging_desc.Height = desc.Height;
  staging_desc.MipLevels = 1;
  staging_desc.ArraySize = 1;
  staging_desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  staging_desc.SampleDesc = {1, 0};
  staging_desc.Usage = D3D11_USAGE_STAGING;
  staging_desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  ComPtr<ID3D11Texture2D> staging;
  if (HRESULT hr = device->CreateTexture2D(&staging_desc, nullptr, &staging); FAILED(hr)) {
    return std::unexpected(fmt::format("CreateTexture2D (staging) failed: {}", hr_text(hr)));
  }
  if (!staging) {
    return std::unexpected(std::string("CreateTexture2D produced no texture"));
  }
  context->CopyResource(staging.Get(), texture);
  ComPtr<ID3D11Resource> resource;
  if (HRESULT hr = staging.As(&resource); FAILED(hr)) {
    return std::unexpected(fmt::format("staging texture as a resource: {}", hr_text(hr)));
  }
  D3D11_MAPPED_SUBRESOURCE mapped{};
  // Map with these flags waits until the GPU has finished the copy, so the rows read below are
  // complete. From here on the function has no early return, which keeps Map and Unmap paired.
  if (HRESULT hr = context->Map(resource.Get(), 0, D3D11_MAP_READ, 0, &mapped); FAILED(hr)) {
    return std::unexpected(fmt::format("Map (staging) failed: {}", hr_text(hr)));
  }
  CapturedFrame frame;
  frame.width = desc.Width;
  frame.height = desc.Height;
  // Rows are packed without padding, 4 bytes a pixel: at 1920x1080 the stride is 7680 and the
  // buffer 8,294,400 bytes. The product is computed as size_t.
  frame.stride = desc.Width * 4;
  frame.bgra.resize(std::size_t{frame.stride} * frame.height);
  const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
  // Copied row by row because the driver may pad its rows. With a width of 1366 the stride is
  // 5464, but RowPitch could be 5632; row 2 would then be read at 11264 and written at 10928. One
  // single copy would shear the picture.
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    std::memcpy(frame.bgra.data() + std::size_t{y} * frame.stride,
                rows + std::size_t{y} * mapped.RowPitch, frame.stride);
  }
  context->Unmap(resource.Get(), 0);
  return frame;
}

// --- Tier 0: Windows.Graphics.Capture ------------------------------------------------------

class WgcBackend final : public Backend {
 public:
  WgcBackend(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
             ComPtr<IDirect3D11CaptureFramePool> pool, ComPtr<IGraphicsCaptureItem> item,
             ComPtr<IGraphicsCaptureSession> session)
      : device_(std::move(device)),
        context_(std::move(context)),
        pool_(std::move(pool)),
        item_(std::move(item)),
        session_(std::move(session)) {}
  // The session is closed before the pool it delivers into, so capture stops before its buffers
  // go. The smart pointers drop the references afterwards.
  ~WgcBackend() override {
    close(session_.Get());
    close(pool_.Get());
  }

  // Asks the pool for a frame every 2 ms or so until the limit has passed. A limit of 5 ms gives
  // tries at about 0, 2, 4 and 6 ms, then Idle, so the wait can overrun by one sleep.
  std::expected<PollOutcome, std::string> poll(std::chrono::nanoseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ComPtr<IDirect3D11CaptureFrame> frame;
    for (;;) {
      frame.Reset();
      // Success with a null frame means that nothing new has arrived. A failed call is treated the
      // same way and tried again until the deadline.
      if (SUCCEEDED(pool_->TryGetNextFrame(&frame)) && frame) {
        break;
      }
      // Checked after the attempt, so even a limit of zero takes a frame that is already waiting.
      if (std::chrono::steady_clock::now() >= deadline) {
        return PollOutcome{logic::capture::Idle{}};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ComPtr<IInspectable> surface;
    if (HRESULT hr = frame->get_Surface(&surface); FAILED(hr) || !surface) {
      return std::unexpected(fmt::format("Direct3D11CaptureFrame::Surface failed: {}", hr_text(hr)));
    }
    ComPtr<IDirect3DDxgiInterfaceAccess> access;
    if (HRESULT hr = surface.As(&access); FAILED(hr)) {
      return std::unexpected(fmt::format(
          "IDirect3DSurface->IDirect3DDxgiInterfaceAccess cast failed: {}", hr_text(hr)));
    }
    ComPtr<ID3D11Texture2D> texture;
    if (HRESULT hr = access->GetInterface(__uuidof(ID3D11Texture2D), &texture);
        FAILED(hr) || !texture) {
      return std::unexpected(
          fmt::format("GetInterface<ID3D11Texture2D> failed: {}", hr_text(hr)));
    }
    auto copied = map_texture_to_bgra(device_.Get(), context_.Get(), texture.Get());
    // Gives the buffer back to the pool, which has just two. It must come after the copy, since
    // the pool may then draw a new frame into the texture, and before the check of the result, so
    // a failed copy returns the buffer as well.
    close(frame.Get());
    if (!copied) {
      return std::unexpected(std::move(copied.error()));
    }
    return PollOutcome{std::move(*copied)};
  }

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDirect3D11CaptureFramePool> pool_;
  ComPtr<IGraphicsCaptureItem> item_;
  ComPtr<IGraphicsCaptureSession> session_;
};

// Builds the chain that the API requires: D3D11 device to DXGI device to WinRT device, then the
// monitor as a capture item, a pool sized to it and a session joining the two. Each step returns
// its own error text, and the device must not be null.
std::expected<std::unique_ptr<Backend>, std::string> make_wgc(
    HMONITOR monitor, const ComPtr<ID3D11Device>& device,
    const ComPtr<ID3D11DeviceContext>& context) {
  ComPtr<IDXGIDevice> dxgi;
  if (HRESULT hr = device.As(&dxgi); FAILED(hr)) {
    return std::unexpected(fmt::format("D3D11->DXGI cast failed: {}", hr_text(hr)));
  }
  // GetModuleHandleW finds a library that is already loaded and adds no reference, so there is
  // nothing to free. The D3D11 device passed in shows that d3d11.dll is in the process.
  HMODULE d3d11 = ::GetModuleHandleW(L"d3d11.dll");
  auto create = d3d11 == nullptr ? nullptr
                                 : reinterpret_cast<CreateDirect3D11DeviceFromDXGIDeviceFn>(
                                       reinterpret_cast<void*>(::GetProcAddress(
                                           d3d11, "CreateDirect3D11DeviceFromDXGIDevice")));
  if (create == nullptr) {
    return std::unexpected(fmt::format("CreateDirect3D11DeviceFromDXGIDevice failed: {}",
                                       last_error_text()));
  }
  ComPtr<IInspectable> inspectable;
  if (HRESULT hr = create(dxgi.Get(), &inspectable); FAILED(hr) || !inspectable) {
    return std::unexpected(
        fmt::format("CreateDirect3D11DeviceFromDXGIDevice failed: {}", hr_text(hr)));
  }
  ComPtr<IDirect3DDevice> winrt_device;
  if (HRESULT hr = inspectable.As(&winrt_device); FAILED(hr)) {
    return std::unexpected(fmt::format("IInspectable->IDirect3DDevice cast failed: {}", hr_text(hr)));
  }
  ComPtr<IGraphicsCaptureItemInterop> interop;
  if (HRESULT hr = activation_factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                      __uuidof(IGraphicsCaptureItemInterop), &interop);
      FAILED(hr) || !interop) {
    return std::unexpected(
        fmt::format("Windows.Graphics.Capture factory unavailable: {}", hr_text(hr)));
  }
  ComPtr<IGraphicsCaptureItem> item;
  if (HRESULT hr = interop->CreateForMonitor(monitor, __uuidof(IGraphicsCaptureItem), &item);
      FAILED(hr) || !item) {
    return std::unexpected(fmt::format("CreateForMonitor failed: {}", hr_text(hr)));
  }
  // The pool's buffers get the size the item has at this moment; poll doesn't compare later frames
  // with it.
  SizeInt32 size{};
  if (HRESULT hr = item->get_Size(&size); FAILED(hr)) {
    return std::unexpected(fmt::format("GraphicsCaptureItem::Size failed: {}", hr_text(hr)));
  }
  ComPtr<IDirect3D11CaptureFramePoolStatics2> statics;
  ComPtr<IDirect3D11CaptureFramePool> pool;
  // One hr runs through both steps: if the factory can't be had, creation is skipped and the
  // message below carries the factory's error.
  HRESULT hr = activation_factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                  __uuidof(IDirect3D11CaptureFramePoolStatics2), &statics);
  if (SUCCEEDED(hr)) {
    hr = statics->CreateFreeThreaded(winrt_device.Get(), kPixelFormatB8G8R8A8, 2, size, &pool);
  }
  if (FAILED(hr) || !pool) {
    return std::unexpected(
        fmt::format("Direct3D11CaptureFramePool::CreateFreeThreaded failed: {}", hr_text(hr)));
  }
  ComPtr<IGraphicsCaptureSession> session;
  if (hr = pool->CreateCaptureSession(item.Get(), &session); FAILED(hr) || !session) {
    // No WgcBackend exists yet whose destructor would close the pool, so the failure paths from
    // here on do it themselves.
    close(pool.Get());
    return std::unexpected(fmt::format("CreateCaptureSession failed: {}", hr_text(hr)));
  }
  // Both session options are optional. If the system lacks the interface the query fails and the
  // step is skipped, and the results of the setters are ignored too, so neither option can stop
  // capture from starting.
  if (ComPtr<IGraphicsCaptureSession2> cursor; SUCCEEDED(session.As(&cursor))) {
    cursor->put_IsCursorCaptureEnabled(true);
  }
  if (ComPtr<IGraphicsCaptureSession3> border; SUCCEEDED(session.As(&border))) {
    border->put_IsBorderRequired(false);
  }
  // Comes after the options, so that the first frame is already taken with them.
  if (hr = session->StartCapture(); FAILED(hr)) {
    close(session.Get());
    close(pool.Get());
    return std::unexpected(
        fmt::format("GraphicsCaptureSession::StartCapture failed: {}", hr_text(hr)));
  }
  return std::make_unique<WgcBackend>(device, context, std::move(pool), std::move(item),
                                      std::move(session));
}

// --- Tier 1: DXGI desktop duplication ------------------------------------------------------

std::expected<ComPtr<IDXGIOutputDuplication>, logic::capture::DuplicateError> duplicate(
    HMONITOR monitor, ID3D11Device* device) {
  ComPtr<IDXGIFactory1> factory;
  if (HRESULT hr = ::CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory); FAILED(hr)) {
    return std::unexpected(
        logic::capture::DuplicateError{fmt::format("CreateDXGIFactory1 failed: {}", hr_text(hr))});
  }
  ComPtr<IDXGIOutput> match;
  ComPtr<IDXGIAdapter> adapter;
  // EnumAdapters and EnumOutputs fail once the index passes the last entry, and that ends each
  // loop. A hit breaks the inner loop, and the !match test then stops the outer one.
  for (UINT a = 0; !match && SUCCEEDED(factory->EnumAdapters(a, &adapter)); ++a) {
    ComPtr<IDXGIOutput> output;
    for (UINT o = 0; SUCCEEDED(adapter->EnumOutputs(o, &output)); ++o) {
      DXGI_OUTPUT_DESC desc{};
      if (SUCCEEDED(output->GetDesc(&desc)) && desc.Monitor == monitor) {
        match = output;
        break;
      }
      output.Reset();
    }
    adapter.Reset();
  }
  if (!match) {
    return std::unexpected(
        logic::capture::DuplicateError{"no IDXGIOutput matches the requested monitor"});
  }
  ComPtr<IDXGIOutput1> output1;
  if (HRESULT hr = match.As(&output1); FAILED(hr)) {
    return std::unexpected(logic::capture::DuplicateError{
        fmt::format("IDXGIOutput->IDXGIOutput1 cast failed: {}", hr_text(hr))});
  }
  ComPtr<IDXGIOutputDuplication> duplication;
  if (HRESULT hr = output1->DuplicateOutput(device, &duplication); FAILED(hr) || !duplication) {
    return std::unexpected(
        logic::capture::DuplicateError{fmt::format("DuplicateOutput failed: {}", hr_text(hr)),
                                       hr == E_ACCESSDENIED || hr == DXGI_ERROR_UNSUPPORTED});
  }
  return duplication;
}

// True just when the desktop that now receives input could be opened and is named winlogon, in any
// letter case. A desktop that can't be opened or named gives false, so false doesn't prove that an
// ordinary desktop is showing.
bool input_desktop_is_winlogon() {
  HDESK desktop = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (desktop == nullptr) {
    return false;
  }
  WCHAR name[64] = {};
  // The size is in bytes, as the call requires: 64 wide characters make 128. A longer name makes
  // the call fail, which counts as no match.
  const BOOL read = ::GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof name, nullptr);
  ::CloseDesktop(desktop);
  return read && ::lstrcmpiW(name, L"winlogon") == 0;
}

// One duplication; ReleaseFrame follows every acquired frame, after its copy.
class WinDuplication final : public logic::capture::Duplication {
 public:
  WinDuplication(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                 ComPtr<IDXGIOutputDuplication> duplication)
      : device_(std::move(device)),
        context_(std::move(context)),
        duplication_(std::move(duplication)) {}

  std::expected<logic::capture::Acquired, std::string> acquire(std::uint32_t wait_ms) override {
    DXGI_OUTDUPL_FRAME_INFO info{};
    ComPtr<IDXGIResource> resource;
    const HRESULT hr = duplication_->AcquireNextFrame(wait_ms, &info, &resource);
    // A timeout means the screen didn't change within wait_ms. No frame was acquired, so there is
    // none to release.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      return logic::capture::Idle{};
    }
    // Windows ends a duplication for good on events such as a mode or desktop switch. This object
    // can't recover; a new one has to come from WinDuplicationPort::duplicate.
    if (hr == DXGI_ERROR_ACCESS_LOST) {
      return logic::capture::AccessLost{};
    }
    if (FAILED(hr)) {
      return std::unexpected(fmt::format("AcquireNextFrame failed: {}", hr_text(hr)));
    }
    if (!resource) {
      // The acquire itself succeeded, so a frame is held even though no resource came with it.
      // Unless it is released, the next AcquireNextFrame fails.
      duplication_->ReleaseFrame();
      return std::unexpected(std::string("AcquireNextFrame produced no resource"));
    }
    ComPtr<ID3D11Texture2D> texture;
    if (HRESULT cast = resource.As(&texture); FAILED(cast)) {
      duplication_->ReleaseFrame();
      return std::unexpected(
          fmt::format("IDXGIResource->ID3D11Texture2D cast failed: {}", hr_text(cast)));
    }
    auto copied = map_texture_to_bgra(device_.Get(), context_.Get(), texture.Get());
    duplication_->ReleaseFrame();
    if (!copied) {
      return std::unexpected(std::move(copied.error()));
    }
    return std::move(*copied);
  }

 private:
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutputDuplication> duplication_;
};

// Makes a fresh duplication on each call from the same monitor and device, which is what allows
// going on after AccessLost. Its references keep the device alive independently of WinTiers.
class WinDuplicationPort final : public logic::capture::DuplicationPort {
 public:
  WinDuplicationPort(HMONITOR monitor, ComPtr<ID3D11Device> device,
                     ComPtr<ID3D11DeviceContext> context)
      : monitor_(monitor), device_(std::move(device)), context_(std::move(context)) {}

  std::expected<std::unique_ptr<logic::capture::Duplication>, logic::capture::DuplicateError>
  duplicate() override {
    auto duplication = capture::duplicate(monitor_, device_.Get());
    if (!duplication) {
      return std::unexpected(std::move(duplication.error()));
    }
    return std::make_unique<WinDuplication>(device_, context_, std::move(*duplication));
  }

  // The capture:: prefix matters: without it the name would find this method and call itself
  // without end.
  bool input_desktop_is_winlogon() override { return capture::input_desktop_is_winlogon(); }

  void pause(std::chrono::nanoseconds limit) override {
    ::Sleep(logic::capture::wait_milliseconds(limit));
  }

 private:
  HMONITOR monitor_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

// --- Tier 2: GDI ---------------------------------------------------------------------------

class GdiBackend final : public Backend {
 public:
  explicit GdiBackend(DisplayGeom rect) : rect_(rect) {}

  // Ignores the limit: the screen is copied at once, changed or not, so this backend never reports
  // Idle and the pace is up to the caller.
  std::expected<PollOutcome, std::string> poll(std::chrono::nanoseconds) override {
    auto picture = agent_backend_desktop::win::copy_screen(
        {rect_.x, rect_.y, rect_.width, rect_.height});
    if (!picture) {
      return std::unexpected(std::move(picture.error()));
    }
    CapturedFrame frame;
    frame.width = picture->width;
    frame.height = picture->height;
    // Takes the rows from copy_screen to be unpadded: a picture 1280 wide is given a stride of
    // 5120.
    frame.stride = picture->width * 4;
    frame.bgra = std::move(picture->bgra);
    return PollOutcome{std::move(frame)};
  }

 private:
  DisplayGeom rect_;
};

class WinTiers final : public logic::capture::CaptureTiers {
 public:
  // Initialises COM on the constructing thread, which the WinRT factory lookups in make_wgc depend
  // on.
  WinTiers(HMONITOR monitor, DisplayGeom rect) : monitor_(monitor), rect_(rect) {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }

  // Feature level 11_0 is the sole level offered, so a GPU that stops at 10_1 fails here with
  // Hardware. Any other driver value picks WARP, the software renderer. The members are replaced
  // only on full success, so a failed call leaves an earlier device in place.
  bool create_device(logic::capture::Driver driver) override {
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    const HRESULT hr = ::D3D11CreateDevice(
        nullptr,
        driver == logic::capture::Driver::Hardware ? D3D_DRIVER_TYPE_HARDWARE
                                                   : D3D_DRIVER_TYPE_WARP,
        nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, &level, 1, D3D11_SDK_VERSION, &device, nullptr,
        &context);
    if (FAILED(hr) || !device || !context) {
      return false;
    }
    device_ = std::move(device);
    context_ = std::move(context);
    return true;
  }

  // The first two tiers use the device from create_device, which must have succeeded before. Any
  // other tier number gives GDI, which uses the rectangle alone and refuses one without width or
  // height.
  std::expected<std::unique_ptr<Backend>, std::string> make_backend(std::uint8_t tier) override {
    switch (tier) {
      case logic::capture::kTierWgc:
        return make_wgc(monitor_, device_, context_);
      case logic::capture::kTierDxgi:
        return logic::capture::DuplicationBackend::open(
            std::make_unique<WinDuplicationPort>(monitor_, device_, context_));
      default:
        if (rect_.width == 0 || rect_.height == 0) {
          return std::unexpected(std::string("GDI backend needs a nonzero display size"));
        }
        return std::make_unique<GdiBackend>(rect_);
    }
  }

 private:
  HMONITOR monitor_;
  DisplayGeom rect_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

}  // namespace

// The integer must hold an HMONITOR value; it is cast back unchecked.
std::unique_ptr<logic::capture::CaptureTiers> make_tiers(std::uintptr_t monitor,
                                                         DisplayGeom rect) {
  return std::make_unique<WinTiers>(reinterpret_cast<HMONITOR>(monitor), rect);
}

std::expected<logic::capture::ChainedCapturer, HostError> open(std::uintptr_t monitor,
                                                               DisplayGeom rect) {
  return logic::capture::ChainedCapturer::open(make_tiers(monitor, rect));
}

}  // namespace keltopc_host::win::capture
