#include "keltopc_host/win/ui/pairing.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "keltopc_host/logic/layout.hpp"
#include "keltopc_host/logic/qr.hpp"
#include "keltopc_host/logic/status.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/ui/dpi.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::ui::pairing {

namespace {

using logic::layout::PairingLayout;
using std::chrono::steady_clock;

constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;
constexpr UINT kTimerPeriodMs = 1000;

constexpr std::string_view kTitleText = "Scan with the Kelto PC app";
constexpr std::string_view kPreparing = "Preparing the pairing link\u2026";

enum Control : std::size_t { kTitle, kHost, kCode, kCountdown, kCopy, kCancel, kControls };

struct Fonts {
  std::optional<dpi::Font> body;
  std::optional<dpi::Font> title;
  std::optional<dpi::Font> code;
};

struct State {
  Fonts fonts;
  std::optional<PairingView> view;
  std::optional<logic::qr::QrImage> qr;
  std::optional<steady_clock::time_point> deadline;
  std::array<HWND, kControls> controls{};
  std::uint32_t dpi = 0;
};

}  // namespace

struct Shared {
  std::function<void(std::string)> copy;
  std::function<void()> cancel;
  Clock clock;
  HWND window = nullptr;
  dpi::Guarded<State> state;
  bool closed_by_app = false;

  steady_clock::time_point now() const { return clock ? clock() : steady_clock::now(); }
  std::uint64_t seconds_left() {
    std::optional<steady_clock::time_point> deadline;
    if (auto state = this->state.borrow()) {
      deadline = state->deadline;
    }
    if (!deadline) {
      return 0;
    }
    const auto left = *deadline - now();
    return left <= steady_clock::duration::zero()
               ? 0
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(left).count());
  }

  void update_texts();
  void relayout(HWND window, std::optional<std::uint32_t> dpi);
  void cancel_window(HWND window);
  void paint(HWND window, HDC dc);
};

namespace {

HWND create_static(HWND parent, std::string_view text, DWORD extra_style) {
  return CreateWindowExW(0, L"STATIC", support::win::wide(text).c_str(),
                         WS_CHILD | WS_VISIBLE | SS_NOPREFIX | extra_style, 0, 0, 0, 0, parent,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

HWND create_button(HWND parent, std::string_view text, int id, DWORD extra_style) {
  return CreateWindowExW(0, L"BUTTON", support::win::wide(text).c_str(),
                         WS_CHILD | WS_VISIBLE | WS_TABSTOP | extra_style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), nullptr);
}

bool register_class() {
  static const bool registered = dpi::register_window_class(kClassName, wndproc);
  return registered;
}

}  // namespace

void Shared::update_texts() {
  std::array<HWND, kControls> controls{};
  std::optional<PairingView> view;
  if (auto state = this->state.borrow()) {
    controls = state->controls;
    view = state->view;
  } else {
    return;
  }
  dpi::set_text(controls[kHost],
                view ? fmt::format("This computer: {}", view->host_name) : std::string(kPreparing));
  dpi::set_text(controls[kCode], view ? fmt::format("Code {}", view->code) : std::string());
  dpi::set_text(controls[kCountdown], logic::status::countdown(seconds_left()));
}

void Shared::relayout(HWND window, std::optional<std::uint32_t> dpi_override) {
  const std::uint32_t dpi = dpi_override.value_or(dpi::window_dpi(window));
  std::uint32_t side = 0;
  std::uint32_t fonts_dpi = 0;
  std::array<HWND, kControls> controls{};
  if (auto state = this->state.borrow()) {
    side = state->qr ? state->qr->side : 0;
    fonts_dpi = state->dpi;
    controls = state->controls;
  } else {
    return;
  }
  const PairingLayout layout = PairingLayout::compute(dpi, side);

  // Fonts are made once per DPI: a relayout at the same DPI keeps the ones the controls use.
  std::optional<Fonts> made;
  if (fonts_dpi != dpi) {
    made = Fonts{dpi::Font::message(dpi, 100, false), dpi::Font::message(dpi, 120, true),
                 dpi::Font::message(dpi, 220, true)};
  }

  dpi::place(controls[kTitle], layout.title);
  dpi::place(controls[kHost], layout.host_label);
  dpi::place(controls[kCode], layout.code_label);
  dpi::place(controls[kCountdown], layout.countdown_label);
  dpi::place(controls[kCopy], layout.copy_button);
  dpi::place(controls[kCancel], layout.cancel_button);

  if (made) {
    if (made->body) {
      dpi::set_font({controls[kHost], controls[kCountdown], controls[kCopy], controls[kCancel]},
                    made->body->handle());
    }
    if (made->title) {
      dpi::set_font({controls[kTitle]}, made->title->handle());
    }
    if (made->code) {
      dpi::set_font({controls[kCode]}, made->code->handle());
    }
    if (auto state = this->state.borrow()) {
      // The old fonts go now, after the controls have switched to the new ones.
      state->fonts = std::move(*made);
    } else {
      return;  // the new fonts are dropped; the controls keep the old ones
    }
  }
  if (auto state = this->state.borrow()) {
    state->dpi = dpi;
  }
  InvalidateRect(window, nullptr, TRUE);
}

void Shared::cancel_window(HWND window) {
  if (!closed_by_app) {
    closed_by_app = true;
    if (cancel) {
      cancel();
    }
  }
  DestroyWindow(window);
}

void Shared::paint(HWND window, HDC dc) {
  auto state = this->state.borrow();
  if (!state || !state->qr) {
    return;
  }
  const logic::qr::QrImage& image = *state->qr;
  const std::uint32_t dpi = state->dpi != 0 ? state->dpi : dpi::window_dpi(window);
  const PairingLayout layout = PairingLayout::compute(dpi, image.side);
  const std::size_t needed = std::size_t{image.side} * image.side * 4;
  if (image.side == 0 || layout.qr.width < 1 || image.bgra.size() < needed) {
    return;
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = static_cast<LONG>(image.side);
  info.bmiHeader.biHeight = -static_cast<LONG>(image.side);  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetStretchBltMode(dc, COLORONCOLOR);
  StretchDIBits(dc, layout.qr.x, layout.qr.y, layout.qr.width, layout.qr.height, 0, 0,
                static_cast<int>(image.side), static_cast<int>(image.side), image.bgra.data(),
                &info, DIB_RGB_COLORS, SRCCOPY);
}

PairingWindow::PairingWindow(std::function<void(std::string)> copy, std::function<void()> cancel,
                             Clock clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->copy = std::move(copy);
  shared_->cancel = std::move(cancel);
  shared_->clock = std::move(clock);
}

PairingWindow::~PairingWindow() {
  close_without_cancel();
}

HWND PairingWindow::window() const {
  return shared_->window;
}

std::expected<void, std::string> PairingWindow::show(PairingView view) {
  if (!register_class()) {
    return std::unexpected("failed to register the pairing window class");
  }
  Shared& shared = *shared_;
  shared.closed_by_app = false;
  std::optional<logic::qr::QrImage> image = logic::qr::render(view.link);
  const std::uint32_t side = image ? image->side : 0;
  {
    auto state = shared.state.borrow();
    if (!state) {
      return std::unexpected("the pairing window is busy");
    }
    const auto left = std::chrono::seconds(std::max<std::uint64_t>(view.seconds_left, 1));
    state->deadline = shared.now() + left;
    state->qr = std::move(image);
    state->view = std::move(view);
  }

  if (HWND window = shared.window; window != nullptr) {
    shared.relayout(window, std::nullopt);
    shared.update_texts();
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    return {};
  }

  const dpi::Placement placement = dpi::Placement::under_cursor();
  const PairingLayout layout = PairingLayout::compute(placement.dpi, side);
  const logic::layout::Rect outer =
      dpi::centered(placement, layout.client_width, layout.client_height, kStyle, kExStyle);
  // The window keeps a reference of its own from WM_NCCREATE to WM_NCDESTROY.
  HWND window = CreateWindowExW(kExStyle, kClassName, L"Pair New Device", kStyle, outer.x, outer.y,
                                outer.width, outer.height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), &shared_);
  if (window == nullptr) {
    const std::string error = last_error_text();
    return std::unexpected(fmt::format("could not create the pairing window: {}", error));
  }
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  std::array<HWND, kControls> controls{};
  if (auto state = shared.state.borrow()) {
    controls = state->controls;
  }
  if (controls[kCopy] != nullptr) {
    SetFocus(controls[kCopy]);
  }
  return {};
}

void PairingWindow::close_without_cancel() {
  if (HWND window = shared_->window; window != nullptr) {
    shared_->closed_by_app = true;
    DestroyWindow(window);
  }
}

LRESULT CALLBACK wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    dpi::attach_record<Shared>(window, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
  }
  Shared* shared = dpi::record_of<Shared>(window);
  if (shared == nullptr) {
    return DefWindowProcW(window, message, wparam, lparam);
  }

  switch (message) {
    case WM_CREATE: {
      std::array<HWND, kControls> controls{};
      controls[kTitle] = create_static(window, kTitleText, SS_LEFT);
      controls[kHost] = create_static(window, "", SS_LEFT);
      controls[kCode] = create_static(window, "", SS_CENTER);
      controls[kCountdown] = create_static(window, "", SS_CENTER);
      controls[kCopy] = create_button(window, "Copy link", kCopyId, BS_DEFPUSHBUTTON);
      controls[kCancel] = create_button(window, "Cancel", kCancelId, 0);
      if (auto state = shared->state.borrow()) {
        state->controls = controls;
      }
      shared->relayout(window, std::nullopt);
      shared->update_texts();
      SetTimer(window, kTimerId, kTimerPeriodMs, nullptr);
      return 0;
    }
    case WM_TIMER:
      if (wparam == kTimerId) {
        bool has_deadline = false;
        HWND countdown = nullptr;
        if (auto state = shared->state.borrow()) {
          has_deadline = state->deadline.has_value();
          countdown = state->controls[kCountdown];
        }
        const std::uint64_t left = has_deadline ? shared->seconds_left() : 0;
        if (left >= 1) {
          dpi::set_text(countdown, logic::status::countdown(left));
        } else {
          shared->cancel_window(window);
        }
        return 0;
      }
      break;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if ((id == kCopyId && code == 0) || id == IDOK) {
        std::optional<std::string> link;
        if (auto state = shared->state.borrow()) {
          if (state->view) {
            link = state->view->link;
          }
        }
        if (link && shared->copy) {
          shared->copy(std::move(*link));
        }
      } else if ((id == kCancelId && code == 0) || id == IDCANCEL) {
        shared->cancel_window(window);
      }
      return 0;
    }
    case WM_CLOSE:
      shared->cancel_window(window);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(window, &paint);
      if (dc != nullptr) {
        shared->paint(window, dc);
      }
      EndPaint(window, &paint);
      return 0;
    }
    case WM_DPICHANGED: {
      std::uint32_t dpi = LOWORD(wparam);
      if (dpi == 0) {
        dpi = logic::layout::kBaseDpi;
      }
      std::uint32_t side = 0;
      if (auto state = shared->state.borrow()) {
        side = state->qr ? state->qr->side : 0;
      }
      const PairingLayout layout = PairingLayout::compute(dpi, side);
      dpi::apply_dpi_change(window, reinterpret_cast<const RECT*>(lparam), layout.client_width,
                            layout.client_height, kStyle, kExStyle, dpi);
      shared->relayout(window, dpi);
      return 0;
    }
    case WM_DESTROY:
      KillTimer(window, kTimerId);
      return 0;
    case WM_NCDESTROY: {
      if (auto state = shared->state.borrow()) {
        *state = State{};
      }
      const auto reference = dpi::detach_record<Shared>(window);
      return DefWindowProcW(window, message, wparam, lparam);  // before `reference` goes
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace keltopc_host::win::ui::pairing
