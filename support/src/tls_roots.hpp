// The web-PKI root certificates TLS clients trust, in PEM; generated from Debian's
// ca-certificates bundle by tools/gen_roots.py and committed, so no build reads a system store.
#pragma once

#include <span>
#include <string_view>

namespace support::tls::detail {

[[nodiscard]] std::span<const std::string_view> builtin_roots();

}  // namespace support::tls::detail
