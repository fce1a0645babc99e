// Feeds arbitrary menu item ids to the tray's command lookup and revoke-id parser, as the ids
// of the device rows carry peer ids read from peers.dat. A revoke id names a device only when
// its text, trimmed, is exactly 64 hexadecimal digits, and then spells that device's id.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keltopc_host/logic/tray_actions.hpp"
#include "support/utf8.hpp"

namespace {

namespace la = keltopc_host::logic::tray_actions;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "revoke_id_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const auto command = la::command_of(id);
  if (id.starts_with(la::kRevokePrefix)) {
    const auto* revoke = command ? std::get_if<la::Revoke>(&*command) : nullptr;
    if (revoke == nullptr || revoke->id_text != id.substr(la::kRevokePrefix.size())) {
      fail("a revoke id lost its text");
    }
  }

  const auto target = la::revoke_target(id);
  const std::string_view trimmed = support::utf8::trim_white_space(id);
  if (target) {
    if (trimmed.size() != 64) {
      fail("a device id of the wrong length was accepted");
    }
    std::string lower(trimmed);
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (target->to_hex() != lower) {
      fail("the device id does not spell its text");
    }
  } else if (trimmed.size() == 64) {
    for (const char c : trimmed) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
        return 0;
      }
    }
    fail("64 hexadecimal digits were refused");
  }
  return 0;
}
