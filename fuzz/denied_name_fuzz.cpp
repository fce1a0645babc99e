// Feeds arbitrary bytes as a file name to the vault's deny test. The reason is one of three
// texts; the test ignores ASCII case; a name that holds a credential marker is always denied,
// and so is any name given a key-file extension.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/vault.hpp"
#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "denied_name_fuzz: %s\n", what);
  __builtin_trap();
}

std::optional<std::string> denied(std::string name) {
  return agent_core::vault::denied_name(std::filesystem::path(std::move(name)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One component: a separator would make only its last part the name.
  std::string name(reinterpret_cast<const char*>(data), size);
  for (char& c : name) {
    if (c == '/' || c == '\\' || c == '\0') {
      c = '_';
    }
  }
  const std::optional<std::string> reason = denied(name);
  if (reason && *reason != "that file is on the deny list" &&
      *reason != "that file's name suggests it holds a credential" &&
      *reason != "that file type holds keys") {
    fail("an unknown reason");
  }
  std::string upper = name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (denied(upper) != reason) {
    fail("ASCII case changed the verdict");
  }
  const std::string flat =
      agent_core::vault::flatten(support::utf8::to_lower(support::utf8::replace_invalid(name)));
  if (flat.find("secret") != std::string::npos && !reason) {
    fail("a name with a credential marker was let through");
  }
  if (!name.empty() && !denied(name + ".PEM")) {
    fail("a key-file extension was let through");
  }
  return 0;
}
