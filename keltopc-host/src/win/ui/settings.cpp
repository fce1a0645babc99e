/*
 * Runs the settings window, from filling in the form to handing back what the user saved. `show`
 * parks the values in a shared state and creates the window; `wndproc` moves them into the
 * controls during WM_CREATE, and `save` reads the controls back into one submission for the
 * callback. `borrow()` on the state can come back empty, so the code copies handles out in a short
 * borrow and calls into the controls after it ends, because such calls can run `wndproc` again on
 * the same thread. Key text passes through buffers that are wiped, and WM_NCDESTROY resets the
 * state.
 */
#include "keltopc_host/win/ui/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "keltopc_host/logic/layout.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/ui/dpi.hpp"
#include "support/secret.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::ui::settings {

namespace {

using logic::layout::SettingsLayout;
using logic::settings::KeyDraft;
using logic::settings::KeyText;
using logic::settings::Provider;
using logic::settings::Settings;

// These styles serve for creating the window and for working out its outer size, at creation and
// on a DPI change. The uses must agree, or the client area would not match the layout.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;

// Indexes both the handle array and the rectangle array in `relayout`, so a new entry needs a
// rectangle at the same position there. `kControls` stays last because it is the count.
enum Control : std::size_t {
  kProviderLabel,
  kProviderList,
  kKeyLabel,
  kKeyField,
  kRelayLabel,
  kRelayField,
  kClipboard,
  kSave,
  kCancel,
  kControls
};

struct State {
  // Owned here because the controls are given just the handle; the font has to live as long as
  // they draw with it.
  std::optional<dpi::Font> font;
  // Filled by `show` and emptied by WM_CREATE, so it has a value just while the window is being
  // created.
  std::optional<Settings> initial;
  KeyDraft keys;
  std::array<HWND, kControls> controls{};
  std::uint32_t dpi = 0;
  // The provider whose key the key field is showing. Typed text is recorded under it, so it must
  // not change before the field has been read and recorded.
  Provider provider = Provider::ClaudeCode;
};

// Wipes a UTF-16 buffer when it goes.
class WideSecret {
 public:
  explicit WideSecret(std::size_t units) : text_(units, L'\0') {}
  ~WideSecret() {
    // The length is in bytes: five UTF-16 units of two bytes make ten.
    support::secure_zero(
        {reinterpret_cast<std::uint8_t*>(text_.data()), text_.size() * sizeof(wchar_t)});
  }
  // Deleting the copy operations also leaves the class without a move, which is why `show_key_for`
  // builds its buffer in place with `emplace`.
  WideSecret(const WideSecret&) = delete;
  WideSecret& operator=(const WideSecret&) = delete;
  // Callers write within the size they asked for. Growing the string could move it to new memory
  // and leave the old characters behind unwiped.
  std::wstring& text() { return text_; }

 private:
  std::wstring text_;
};

}  // namespace

// Held jointly by SettingsWindow and by the window itself, so a message handler can still use it
// while the window is being torn down. A non-null `window` is what counts as open.
struct Shared {
  std::function<void(SettingsSubmission)> submit;
  HWND window = nullptr;
  dpi::Guarded<State> state;

  void show_key_for(Provider provider);
  void relayout(HWND window, std::optional<std::uint32_t> dpi);
  void save();
};

namespace {

// Controls start with an empty rectangle, since `relayout` places them afterwards. For a child
// window the menu argument carries the control id, which comes back in the low word of
// WM_COMMAND's `wparam`; labels pass 0.
HWND create_control(HWND parent, const wchar_t* type, std::string_view text, DWORD style, int id,
                    DWORD ex_style = 0) {
  return CreateWindowExW(ex_style, type, support::win::wide(text).c_str(),
                         WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         GetModuleHandleW(nullptr), nullptr);
}

bool register_class() {
  // The static runs the registration once per process and keeps its result, a failure included.
  static const bool registered = dpi::register_window_class(kClassName, wndproc);
  return registered;
}

// Maps a list position to a provider. CB_GETCURSEL gives -1 when nothing is selected, which falls
// under the first test and yields no provider.
std::optional<Provider> provider_at(LRESULT index) {
  if (index < 0 || index >= static_cast<LRESULT>(logic::settings::kProviders.size())) {
    return std::nullopt;
  }
  return logic::settings::kProviders[static_cast<std::size_t>(index)];
}

}  // namespace

// Reads a control's text as UTF-8 and wipes both intermediate buffers. An empty field and a failed
// read look the same to the caller: an empty KeyText.
KeyText read_secret_text(HWND control) {
  const int length = GetWindowTextLengthW(control);
  if (length <= 0) {
    return KeyText();
  }
  // The extra unit is for the terminator GetWindowTextW writes. For a text of three units the
  // buffer has four, and the call returns 3.
  WideSecret buffer(static_cast<std::size_t>(length) + 1);
  const int copied = GetWindowTextW(control, buffer.text().data(), length + 1);
  if (copied <= 0) {
    return KeyText();
  }
  // The view stops at the copied units, leaving the terminator out. The cast relies on wchar_t
  // being 16 bits wide on Windows.
  const std::u16string_view units(reinterpret_cast<const char16_t*>(buffer.text().data()),
                                  static_cast<std::size_t>(copied));
  std::string utf8 = support::utf8::from_utf16_lossy(units);
  KeyText text(utf8);
  // Freeing a string does not clear its bytes, so they are wiped here, after KeyText has been
  // built from them.
  support::secure_zero({reinterpret_cast<std::uint8_t*>(utf8.data()), utf8.size()});
  return text;
}

// Puts the draft's key for this provider into the field, replacing what was there. A caller that
// wants to keep the typed text has to record it first, as the selection handler does.
void Shared::show_key_for(Provider provider) {
  HWND field = nullptr;
  HWND label = nullptr;
  // Optional because the size is known only inside the borrow, while the buffer is needed after
  // it.
  std::optional<WideSecret> key;
  if (auto state = this->state.borrow()) {
    field = state->controls[kKeyField];
    label = state->controls[kKeyLabel];
    const std::string_view text = state->keys.text(provider);
    auto utf16 = support::utf8::to_utf16(text);
    // If the conversion fails the buffer has no units, and the field is simply cleared. No unit is
    // added for the terminator, as `c_str()` supplies one.
    key.emplace(utf16 ? utf16->size() : 0);
    if (utf16) {
      std::copy(utf16->begin(), utf16->end(), key->text().begin());
      // The conversion's own buffer is wiped too.
      support::secure_zero(
          {reinterpret_cast<std::uint8_t*>(utf16->data()), utf16->size() * sizeof(char16_t)});
    }
  } else {
    return;
  }
  // An edit control notifies its parent while its text is being set, which re-enters `wndproc`; by
  // now the borrow is over.
  if (field != nullptr) {
    SetWindowTextW(field, key->text().c_str());
  }
  const bool takes_key = logic::settings::takes_key(provider);
  if (field != nullptr) {
    EnableWindow(field, takes_key ? TRUE : FALSE);
  }
  dpi::set_text(label, takes_key ? "API key (kept in Windows Credential Manager)"
                                 : "API key (not needed for this provider)");
}

// Places the controls and gives them a font for one DPI. WM_DPICHANGED passes the new value;
// WM_CREATE passes none, and the window is asked.
void Shared::relayout(HWND window, std::optional<std::uint32_t> dpi_override) {
  const std::uint32_t dpi = dpi_override.value_or(dpi::window_dpi(window));
  std::array<HWND, kControls> controls{};
  if (auto state = this->state.borrow()) {
    controls = state->controls;
  } else {
    return;
  }
  const SettingsLayout layout = SettingsLayout::compute(dpi);
  std::optional<dpi::Font> font = dpi::Font::message(dpi, 100, false);
  // Same order as the Control enum, because index `i` picks both the handle and its rectangle.
  const std::array<logic::layout::Rect, kControls> rects = {
      layout.provider_label, layout.provider_list, layout.key_label,
      layout.key_field,      layout.relay_label,   layout.relay_field,
      layout.clipboard_box,  layout.save_button,   layout.cancel_button};
  for (std::size_t i = 0; i < kControls; ++i) {
    dpi::place(controls[i], rects[i]);
  }
  if (font) {
    for (HWND control : controls) {
      dpi::set_font({control}, font->handle());
    }
  }
  // The old font is replaced only after the controls have been switched to the new one, so none is
  // left drawing with a deleted handle.
  if (auto state = this->state.borrow()) {
    if (font) {
      state->font = std::move(font);  // the previous font is deleted here
    }
    state->dpi = dpi;
  }
}

void Shared::save() {
  HWND key_field = nullptr;
  HWND relay_field = nullptr;
  HWND clipboard = nullptr;
  if (auto state = this->state.borrow()) {
    key_field = state->controls[kKeyField];
    relay_field = state->controls[kRelayField];
    clipboard = state->controls[kClipboard];
  } else {
    return;
  }
  KeyText key = read_secret_text(key_field);
  KeyText relay = read_secret_text(relay_field);
  const bool sharing = SendMessageW(clipboard, BM_GETCHECK, 0, 0) == BST_CHECKED;
  SettingsSubmission submission;
  if (auto state = this->state.borrow()) {
    // The field may hold edits made since the last provider change, so they are recorded before
    // the changes are collected.
    state->keys.record(state->provider, key.view());
    submission.relay_override = std::string(relay.view());
    submission.clipboard_sharing = sharing;
    submission.provider = state->provider;
    submission.key_changes = state->keys.changes();
  } else {
    return;
  }
  // The callback runs with no borrow held, and the test matters because calling an empty
  // std::function throws.
  if (submit) {
    submit(std::move(submission));
  }
}

SettingsWindow::SettingsWindow(std::function<void(SettingsSubmission)> submit)
    : shared_(std::make_shared<Shared>()) {
  shared_->submit = std::move(submit);
}

SettingsWindow::~SettingsWindow() {
  close();
}

bool SettingsWindow::is_open() const {
  return shared_->window != nullptr;
}

HWND SettingsWindow::window() const {
  return shared_->window;
}

// DestroyWindow delivers WM_NCDESTROY before it returns, so the draft is reset by then. Windows
// lets only the thread that created a window destroy it.
void SettingsWindow::close() {
  if (HWND window = shared_->window; window != nullptr) {
    DestroyWindow(window);
  }
}

std::expected<void, std::string> SettingsWindow::show(logic::settings_command::FormValues values) {
  if (!register_class()) {
    return std::unexpected("failed to register the settings window class");
  }
  Shared& shared = *shared_;
  // A window that is already open is brought forward with its current contents, and the new values
  // are dropped.
  if (HWND window = shared.window; window != nullptr) {
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    return {};  // `values` and its keys are wiped as they go
  }
  {
    // The state has to be filled before CreateWindowExW, because WM_CREATE reads it before that
    // call returns. The provider is read before `settings` is moved from.
    auto state = shared.state.borrow();
    if (!state) {
      return std::unexpected("the settings window is busy");
    }
    state->provider = values.settings.provider;
    state->keys = KeyDraft(std::move(values.keys));
    state->initial = std::move(values.settings);
  }

  const dpi::Placement placement = dpi::Placement::under_cursor();
  const SettingsLayout layout = SettingsLayout::compute(placement.dpi);
  // CreateWindowExW takes the outer size, so the client size from the layout is enlarged by the
  // frame these styles give.
  const logic::layout::Rect outer =
      dpi::centered(placement, layout.client_width, layout.client_height, kStyle, kExStyle);
  // The window keeps a reference of its own from WM_NCCREATE to WM_NCDESTROY.
  HWND window = CreateWindowExW(kExStyle, kClassName, L"Kelto PC Settings", kStyle, outer.x,
                                outer.y, outer.width, outer.height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), &shared_);
  if (window == nullptr) {
    // Taken first, before another call can replace the thread's last error.
    const std::string error = last_error_text();
    if (auto state = shared.state.borrow()) {
      *state = State{};
    }
    return std::unexpected(fmt::format("could not create the settings window: {}", error));
  }
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
  HWND list = nullptr;
  if (auto state = shared.state.borrow()) {
    list = state->controls[kProviderList];
  }
  if (list != nullptr) {
    SetFocus(list);
  }
  return {};
}

// Messages can arrive before WM_NCCREATE has attached the record, WM_GETMINMAXINFO for one, and
// those go to the default handling.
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
      constexpr DWORD kLabel = SS_NOPREFIX;
      constexpr DWORD kField = WS_BORDER | WS_GROUP | WS_TABSTOP | ES_AUTOHSCROLL;
      // Creation order is also the Tab order, so moving these calls changes how the keyboard walks
      // through the form.
      std::array<HWND, kControls> controls{};
      controls[kProviderLabel] = create_control(window, L"STATIC", "Provider", kLabel, 0);
      controls[kProviderList] =
          create_control(window, L"COMBOBOX", "",
                         WS_VSCROLL | WS_GROUP | WS_TABSTOP | CBS_DROPDOWNLIST, kProviderListId);
      controls[kKeyLabel] = create_control(window, L"STATIC", "API key", kLabel, 0);
      controls[kKeyField] =
          create_control(window, L"EDIT", "", kField | ES_PASSWORD, kKeyFieldId, WS_EX_CLIENTEDGE);
      controls[kRelayLabel] =
          create_control(window, L"STATIC", "Relay override (optional)", kLabel, 0);
      controls[kRelayField] =
          create_control(window, L"EDIT", "", kField, kRelayFieldId, WS_EX_CLIENTEDGE);
      controls[kClipboard] =
          create_control(window, L"BUTTON", "Share clipboard text with paired devices",
                         WS_GROUP | WS_TABSTOP | BS_AUTOCHECKBOX, kClipboardId);
      controls[kSave] =
          create_control(window, L"BUTTON", "Save", WS_TABSTOP | BS_DEFPUSHBUTTON, kSaveId);
      controls[kCancel] = create_control(window, L"BUTTON", "Cancel", WS_TABSTOP, kCancelId);
      // The list has no sort style, so positions follow `kProviders`, which `provider_at` depends
      // on. Each temporary string lives until its SendMessageW call has returned.
      for (const Provider provider : logic::settings::kProviders) {
        SendMessageW(
            controls[kProviderList], CB_ADDSTRING, 0,
            reinterpret_cast<LPARAM>(support::win::wide(logic::settings::label(provider)).c_str()));
      }
      Settings initial;
      Provider provider = Provider::ClaudeCode;
      if (auto state = shared->state.borrow()) {
        state->controls = controls;
        if (state->initial) {
          initial = std::move(*state->initial);
          state->initial.reset();
        }
        provider = state->provider;
      }
      // Works on the handles just stored in the state, so it has to follow that block.
      shared->relayout(window, std::nullopt);
      // The enum value is used as the list position, so it must equal the provider's place in
      // `kProviders`. CB_SETCURSEL sends no CBN_SELCHANGE, hence the explicit `show_key_for` next.
      SendMessageW(controls[kProviderList], CB_SETCURSEL, static_cast<WPARAM>(provider), 0);
      shared->show_key_for(provider);
      dpi::set_text(controls[kRelayField], initial.relay_override.value_or(""));
      SendMessageW(controls[kClipboard], BM_SETCHECK,
                   initial.clipboard_sharing ? BST_CHECKED : BST_UNCHECKED, 0);
      return 0;
    }
    case WM_COMMAND: {
      // A code of 0 is a button click. IDOK and IDCANCEL are the ids that dialog keyboard handling
      // sends for Enter and Esc.
      const int id = LOWORD(wparam);
      const int code = HIWORD(wparam);
      if (id == kProviderListId && code == CBN_SELCHANGE) {
        HWND list = nullptr;
        HWND field = nullptr;
        if (auto state = shared->state.borrow()) {
          list = state->controls[kProviderList];
          field = state->controls[kKeyField];
        } else {
          return 0;
        }
        const KeyText typed = read_secret_text(field);
        const LRESULT index = SendMessageW(list, CB_GETCURSEL, 0, 0);
        Provider next = Provider::ClaudeCode;
        if (auto state = shared->state.borrow()) {
          // The typed text belongs to the provider being left, so it is recorded before `provider`
          // changes. With no valid selection the current provider stays.
          state->keys.record(state->provider, typed.view());
          state->provider = provider_at(index).value_or(state->provider);
          next = state->provider;
        } else {
          return 0;
        }
        shared->show_key_for(next);
      } else if ((id == kSaveId && code == 0) || id == IDOK) {
        // Destroying the window resets the draft and removes the controls, so saving comes first.
        shared->save();
        DestroyWindow(window);
      } else if ((id == kCancelId && code == 0) || id == IDCANCEL) {
        DestroyWindow(window);
      }
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DPICHANGED: {
      std::uint32_t dpi = LOWORD(wparam);
      if (dpi == 0) {
        dpi = logic::layout::kBaseDpi;
      }
      const SettingsLayout layout = SettingsLayout::compute(dpi);
      dpi::apply_dpi_change(window, reinterpret_cast<const RECT*>(lparam), layout.client_width,
                            layout.client_height, kStyle, kExStyle, dpi);
      // The DPI from the message is handed on, so size, positions and font all use one value.
      shared->relayout(window, dpi);
      return 0;
    }
    case WM_NCDESTROY: {
      if (auto state = shared->state.borrow()) {
        *state = State{};  // typed keys are wiped with the old draft
      }
      // Takes over the window's reference, so Shared lasts to the end of this case even if this
      // was the last one.
      const auto reference = dpi::detach_record<Shared>(window);
      return DefWindowProcW(window, message, wparam, lparam);  // before `reference` goes
    }
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace keltopc_host::win::ui::settings
