#include "keltopc_host/win/secrets.hpp"

#include <windows.h>
// <windows.h> first: the headers below rely on its types.
#include <dpapi.h>
#include <wincred.h>

#include <limits>
#include <string>

#include "keltopc_host/logic/secrets.hpp"
#include "keltopc_host/win/error.hpp"
#include "support/utf8.hpp"
#include "support/win/text.hpp"

namespace keltopc_host::win::secrets {

namespace {

namespace ls = keltopc_host::logic::secrets;
using keltopc_host_core::platform::Result;

DATA_BLOB entropy_blob() {
  return {static_cast<DWORD>(ls::kEntropy.size()),
          reinterpret_cast<BYTE*>(const_cast<char*>(ls::kEntropy.data()))};
}

DATA_BLOB input_blob(support::ByteView data) {
  return {static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
}

bool fits_dword(std::size_t size) {
  return size <= std::numeric_limits<DWORD>::max();
}

}  // namespace

Result<std::optional<support::SecretBytes>> WinSecrets::get(std::string_view name) {
  const std::wstring key = support::win::wide(name);
  PCREDENTIALW credential = nullptr;
  if (!::CredReadW(key.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    if (::GetLastError() == ls::kNotFound) {
      return std::nullopt;
    }
    return std::unexpected(ls::read_failed(name, last_error_text()));
  }
  support::SecretBytes secret(
      support::ByteView(credential->CredentialBlob, credential->CredentialBlobSize));
  if (credential->CredentialBlob != nullptr) {
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  }
  ::CredFree(credential);
  return secret;
}

Result<void> WinSecrets::put(std::string_view name, support::ByteView value) {
  if (!fits_dword(value.size())) {
    return std::unexpected(ls::write_failed(name, error_text(ERROR_INVALID_PARAMETER)));
  }
  std::wstring key = support::win::wide(name);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = key.data();
  credential.UserName = key.data();
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  credential.CredentialBlob = const_cast<BYTE*>(value.data());
  if (!::CredWriteW(&credential, 0)) {
    return std::unexpected(ls::write_failed(name, last_error_text()));
  }
  return {};
}

Result<void> WinSecrets::delete_(std::string_view name) {
  const std::wstring key = support::win::wide(name);
  if (!::CredDeleteW(key.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ls::kNotFound) {
    return std::unexpected(ls::delete_failed(name, last_error_text()));
  }
  return {};
}

Result<support::Bytes> WinSecrets::protect(support::ByteView data) {
  if (!fits_dword(data.size())) {
    return std::unexpected(ls::protect_failed(error_text(ERROR_INVALID_PARAMETER)));
  }
  DATA_BLOB in = input_blob(data);
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB out{};
  DWORD flags = CRYPTPROTECT_UI_FORBIDDEN;
  if (machine_scope_) {
    flags |= CRYPTPROTECT_LOCAL_MACHINE;
  }
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, flags, &out)) {
    return std::unexpected(ls::protect_failed(last_error_text()));
  }
  support::Bytes blob(out.pbData, out.pbData + out.cbData);
  ::LocalFree(out.pbData);
  return blob;
}

Result<support::SecretBytes> WinSecrets::unprotect(support::ByteView data) {
  if (!fits_dword(data.size())) {
    return std::unexpected(ls::unprotect_failed(error_text(ERROR_INVALID_PARAMETER)));
  }
  DATA_BLOB in = input_blob(data);
  DATA_BLOB entropy = entropy_blob();
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return std::unexpected(ls::unprotect_failed(last_error_text()));
  }
  support::SecretBytes secret(support::ByteView(out.pbData, out.cbData));
  if (out.pbData != nullptr) {
    ::SecureZeroMemory(out.pbData, out.cbData);
  }
  ::LocalFree(out.pbData);
  return secret;
}

}  // namespace keltopc_host::win::secrets
