#include <windows.h>
// <windows.h> first: the headers below rely on its types.
#include <bcrypt.h>

#include "support/detail/random_chain.hpp"
#include "support/random.hpp"

namespace support {
namespace {

// Both generators take a ULONG length: large requests go in pieces.
constexpr std::size_t kMaxRandomChunk = 1u << 30;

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

class SystemGenerators final : public detail::RandomPorts {
 public:
  std::size_t max_chunk() const override { return kMaxRandomChunk; }
  std::int32_t preferred(std::span<std::uint8_t> out) override {
    return ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                             BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  }
  bool has_fallback() override { return rtl_gen_random() != nullptr; }
  bool fallback(std::span<std::uint8_t> out) override {
    return rtl_gen_random()(out.data(), static_cast<ULONG>(out.size())) != FALSE;
  }
};

}  // namespace

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  SystemGenerators generators;
  return detail::fill_random_chain(out, generators);
}

}  // namespace support
