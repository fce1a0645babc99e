/*
 * Shows Windows toast notifications by calling the WinRT interfaces directly. `init` registers the
 * app id and starts WinRT on the calling thread, and has to run before `notify` is used there.
 * `notify` turns title and body into XML, and `show_toast` loads that into a document, makes a
 * toast from it and hands it to a notifier for the app id. The first failing call ends the chain
 * with a text that names it; `notify` logs that and stops trying, while its false result tells the
 * caller that nothing was shown.
 */
#include "keltopc_host/win/ui/toast.hpp"

#include <fmt/format.h>
#include <inspectable.h>
#include <roapi.h>
#include <shobjidl.h>
#include <windows.h>
#include <winstring.h>

#include <cstdio>
#include <expected>
#include <string>

#include "keltopc_host/logic/toast.hpp"
#include "keltopc_host/win/error.hpp"
#include "keltopc_host/win/ui/dpi.hpp"
#include "support/win/text.hpp"

// The few WinRT interfaces a toast needs. The cross compiler's headers have no declarations of
// Windows.Data.Xml.Dom or Windows.UI.Notifications, so they are declared here as the system
// defines them: the interface ids and the vtable order after IInspectable.
namespace keltopc_host::win::ui::toast::abi {

// Based on int because `get_Setting` writes a 32-bit value through the pointer. `show_toast`
// treats each value other than Enabled as turned off.
enum NotificationSetting : int {
  Enabled = 0,
  DisabledForApplication = 1,
  DisabledForUser = 2,
  DisabledByGroupPolicy = 3,
  DisabledByManifest = 4,
};

// Windows.Data.Xml.Dom.IXmlDocumentIO
MIDL_INTERFACE("6cd0e74e-ee65-4489-9ebf-ca43e87ba637")
IXmlDocumentIO : public IInspectable {
 public:
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
  virtual HRESULT STDMETHODCALLTYPE LoadXmlWithSettings(HSTRING xml, IInspectable * settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveToFileAsync(IInspectable * file,
                                                    IInspectable * *action) = 0;
};

// Windows.UI.Notifications.IToastNotificationFactory; `content` is an IXmlDocument.
MIDL_INTERFACE("04124b20-82c6-4229-b109-fd9ed4662b53")
IToastNotificationFactory : public IInspectable {
 public:
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IInspectable * content,
                                                            IInspectable * *notification) = 0;
};

// Windows.UI.Notifications.IToastNotifier
MIDL_INTERFACE("75927b93-03f3-41ec-91d3-6e5bac1b38e7")
IToastNotifier : public IInspectable {
 public:
  virtual HRESULT STDMETHODCALLTYPE Show(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hide(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Setting(NotificationSetting * value) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddToSchedule(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveFromSchedule(IInspectable * notification) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetScheduledToastNotifications(IInspectable * *list) = 0;
};

// Windows.UI.Notifications.IToastNotificationManagerStatics
MIDL_INTERFACE("50ac103f-d235-4598-bbef-98fe4d1a3ad4")
IToastNotificationManagerStatics : public IInspectable {
 public:
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier * *notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING id,
                                                              IToastNotifier * *notifier) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTemplateContent(int type, IInspectable** content) = 0;
};

// Windows.Data.Xml.Dom.IXmlDocument, passed on without calling it.
inline constexpr IID kIidXmlDocument = {
    0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};

}  // namespace keltopc_host::win::ui::toast::abi

// These give `__uuidof` the ids under this compiler. They repeat the ids in the MIDL_INTERFACE
// lines and must agree with them: the tail 9ebf-ca43e87ba637 becomes the eight bytes 0x9e, 0xbf,
// 0xca and so on. The macro specializes a global template, so it stands outside the namespaces.
__CRT_UUID_DECL(keltopc_host::win::ui::toast::abi::IXmlDocumentIO, 0x6cd0e74e, 0xee65, 0x4489, 0x9e,
                0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37)
__CRT_UUID_DECL(keltopc_host::win::ui::toast::abi::IToastNotificationFactory, 0x04124b20, 0x82c6,
                0x4229, 0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53)
__CRT_UUID_DECL(keltopc_host::win::ui::toast::abi::IToastNotifier, 0x75927b93, 0x03f3, 0x41ec, 0x91,
                0xd3, 0x6e, 0x5b, 0xac, 0x1b, 0x38, 0xe7)
__CRT_UUID_DECL(keltopc_host::win::ui::toast::abi::IToastNotificationManagerStatics, 0x50ac103f,
                0xd235, 0x4598, 0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4)

namespace keltopc_host::win::ui::toast {

namespace {

// The same id ends the registry path below. The two must stay equal, or the display name is stored
// under an id the toasts do not use.
constexpr wchar_t kAppIdWide[] = L"Brackwel.KeltoPC";
// Kept as an array, not a pointer, because `init` takes its size with sizeof.
constexpr wchar_t kDisplayNameWide[] = L"Kelto PC";
constexpr wchar_t kAppIdKey[] = L"Software\\Classes\\AppUserModelId\\Brackwel.KeltoPC";

// An owned interface pointer, released when it goes.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_ != nullptr) {
      p_->Release();
    }
  }
  // A plain copy would hold the pointer without an AddRef, and the object would be released twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // For out parameters. It does not release a pointer already held, so it is meant for a Ref that
  // is still empty.
  T** put() { return &p_; }
  void** put_void() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// A string handle, deleted when it goes.
class HString {
 public:
  // A constructor cannot return the HRESULT, so it is kept, and `result()` has to be checked
  // before the handle is used. The length excludes the terminator.
  explicit HString(const std::wstring& text) {
    result_ = WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &handle_);
  }
  // WindowsDeleteString accepts a null handle, so a failed creation needs no test here.
  ~HString() { WindowsDeleteString(handle_); }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  [[nodiscard]] HRESULT result() const { return result_; }
  [[nodiscard]] HSTRING get() const { return handle_; }

 private:
  HSTRING handle_ = nullptr;
  HRESULT result_ = S_OK;
};

struct Failure {
  std::string text;
};

// Turns a failing HRESULT into a text that starts with the call's name. FAILED looks at the sign,
// so S_FALSE, which is 1, passes as success.
std::expected<void, Failure> check(HRESULT result, std::string_view call) {
  if (FAILED(result)) {
    return std::unexpected(
        Failure{fmt::format("{}: {}", call, error_text(static_cast<std::uint32_t>(result)))});
  }
  return {};
}

// True when shown, false when notifications are turned off for the app; a failure otherwise.
std::expected<bool, Failure> show_toast(const std::string& xml) {
  const HString document_class(L"Windows.Data.Xml.Dom.XmlDocument");
  const HString toast_class(L"Windows.UI.Notifications.ToastNotification");
  const HString manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
  const HString app_id(kAppIdWide);
  const HString content(support::win::wide(xml));
  // All five strings are checked before the first is used, so the calls below can take the handles
  // without further tests.
  for (const HString* text : {&document_class, &toast_class, &manager_class, &app_id, &content}) {
    if (auto ok = check(text->result(), "WindowsCreateString"); !ok) {
      return std::unexpected(ok.error());
    }
  }

  Ref<IInspectable> document;
  // Needs WinRT to be initialized already, which `init` does.
  if (auto ok = check(RoActivateInstance(document_class.get(), document.put()),
                      "RoActivateInstance(Windows.Data.Xml.Dom.XmlDocument)");
      !ok) {
    return std::unexpected(ok.error());
  }
  Ref<abi::IXmlDocumentIO> loader;
  // The document comes back as a bare IInspectable; loading text is on another interface of the
  // same object.
  if (auto ok = check(document->QueryInterface(__uuidof(abi::IXmlDocumentIO), loader.put_void()),
                      "IXmlDocumentIO");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check(loader->LoadXml(content.get()), "LoadXml"); !ok) {
    return std::unexpected(ok.error());
  }
  // CreateToastNotification is declared here with a loose parameter type but expects an
  // IXmlDocument. COM may give a different pointer for each interface, so `document` itself cannot
  // be passed in its place.
  Ref<IInspectable> xml_document;
  if (auto ok = check(document->QueryInterface(abi::kIidXmlDocument, xml_document.put_void()),
                      "IXmlDocument");
      !ok) {
    return std::unexpected(ok.error());
  }

  Ref<abi::IToastNotificationFactory> factory;
  // A toast is constructed from its content, so it is made through the class's factory and not by
  // RoActivateInstance.
  if (auto ok =
          check(RoGetActivationFactory(toast_class.get(), __uuidof(abi::IToastNotificationFactory),
                                       factory.put_void()),
                "RoGetActivationFactory(Windows.UI.Notifications.ToastNotification)");
      !ok) {
    return std::unexpected(ok.error());
  }
  Ref<IInspectable> toast;
  if (auto ok = check(factory->CreateToastNotification(xml_document.get(), toast.put()),
                      "CreateToastNotification");
      !ok) {
    return std::unexpected(ok.error());
  }

  Ref<abi::IToastNotificationManagerStatics> manager;
  if (auto ok = check(RoGetActivationFactory(manager_class.get(),
                                             __uuidof(abi::IToastNotificationManagerStatics),
                                             manager.put_void()),
                      "RoGetActivationFactory(Windows.UI.Notifications.ToastNotificationManager)");
      !ok) {
    return std::unexpected(ok.error());
  }
  Ref<abi::IToastNotifier> notifier;
  // Names the app id explicitly, the same one `init` gives to the process.
  if (auto ok = check(manager->CreateToastNotifierWithId(app_id.get(), notifier.put()),
                      "CreateToastNotifierWithId");
      !ok) {
    return std::unexpected(ok.error());
  }
  abi::NotificationSetting setting = abi::Enabled;
  if (auto ok = check(notifier->get_Setting(&setting), "get_Setting"); !ok) {
    return std::unexpected(ok.error());
  }
  // Notifications being turned off is not an error. Returning false keeps `notify` enabled, so the
  // setting is asked again next time.
  if (setting != abi::Enabled) {
    return false;
  }
  if (auto ok = check(notifier->Show(toast.get()), "Show"); !ok) {
    return std::unexpected(ok.error());
  }
  return true;
}

}  // namespace

Toaster::Toaster(Log log) : log_(std::move(log)) {}

void Toaster::init() {
  HKEY key = nullptr;
  // Opens the key or creates it. If that fails, just the display name is skipped and the remaining
  // steps still run.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kAppIdKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    // The size of REG_SZ data is in bytes and includes the terminator: eight characters and a zero
    // at two bytes each make 18.
    RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDisplayNameWide),
                   sizeof(kDisplayNameWide));
    RegCloseKey(key);
  }
  SetCurrentProcessExplicitAppUserModelID(kAppIdWide);
  // The apartment belongs to the calling thread, so toasts are to be sent from the thread that ran
  // `init`.
  RoInitialize(RO_INIT_SINGLETHREADED);
}

// True means the toast was handed over to Windows. False covers an earlier failure, notifications
// being turned off, and a failure now; only the last changes `enabled_`.
bool Toaster::notify(std::string_view title, std::string_view body) {
  if (!enabled_) {
    return false;
  }
  auto shown = show_toast(logic::toast::toast_xml(title, body));
  // Tests whether there is a result at all, not the bool inside; a toast that was turned off also
  // takes this branch and returns false.
  if (shown) {
    return *shown;
  }
  const std::string line = fmt::format(
      "keltopc-toast: WinRT toast failed, falling back to the tray for the rest of this run: {}",
      shown.error().text);
  if (log_) {
    log_(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // Later calls return at the first check, so the failure is logged once and not for each
  // notification.
  enabled_ = false;
  return false;
}

}  // namespace keltopc_host::win::ui::toast
