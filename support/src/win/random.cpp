#include <windows.h>
// <windows.h> first: the headers below rely on its types.
#include <bcrypt.h>
#include <ntstatus.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/random.hpp"

namespace support {
namespace {

// Both generators take a ULONG length: large requests go in pieces.
constexpr std::size_t kMaxChunk = 1u << 30;

// RtlGenRandom is exported as SystemFunction036 and has no import library entry under its own
// name; advapi32 is loaded already by every program that links it.
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

RtlGenRandomFn rtl_gen_random() {
  static const RtlGenRandomFn fn = [] {
    HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
    if (advapi == nullptr) {
      advapi = ::LoadLibraryW(L"advapi32.dll");
    }
    if (advapi == nullptr) {
      return RtlGenRandomFn{};
    }
    return reinterpret_cast<RtlGenRandomFn>(
        reinterpret_cast<void*>(::GetProcAddress(advapi, "SystemFunction036")));
  }();
  return fn;
}

std::string ntstatus_text(NTSTATUS status) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(status));
  return buf;
}

}  // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  while (done < out.size()) {
    const auto n = static_cast<ULONG>(std::min(out.size() - done, kMaxChunk));
    status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      break;
    }
    done += n;
  }
  if (done == out.size()) {
    return {};
  }

  // The system-preferred generator is missing on some stripped-down systems; the older
  // interface reaches the same kernel generator.
  const RtlGenRandomFn fallback = rtl_gen_random();
  if (fallback == nullptr) {
    return std::unexpected("BCryptGenRandom failed with status " + ntstatus_text(status) +
                           " and RtlGenRandom is unavailable");
  }
  while (done < out.size()) {
    const auto n = static_cast<ULONG>(std::min(out.size() - done, kMaxChunk));
    if (!fallback(out.data() + done, n)) {
      return std::unexpected("BCryptGenRandom failed with status " + ntstatus_text(status) +
                             " and RtlGenRandom failed");
    }
    done += n;
  }
  return {};
}

}  // namespace support
