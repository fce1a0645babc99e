// Feeds arbitrary file contents to the readers of settings.json and provider.json, as anything
// may be left in the data folder. Reading never fails; what the settings reader returns is
// written and read back unchanged; a rewritten provider.json names the chosen provider and
// keeps a model and key only when it already named it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keltopc_host/logic/settings.hpp"
#include "support/json.hpp"

namespace {

namespace ls = keltopc_host::logic::settings;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "settings_file_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ls::Settings settings = ls::Settings::parse(text);
  if (ls::Settings::parse(settings.to_text()) != settings) {
    fail("settings changed on their way through the file");
  }

  const auto before = ls::provider_in(text);
  for (const ls::Provider provider : ls::kProviders) {
    const std::string rewritten = ls::provider_text(text, provider);
    if (ls::provider_in(rewritten) != provider) {
      fail("the rewritten file does not name the provider");
    }
    auto value = support::parse_strict(rewritten);
    if (!value || !value->is_object()) {
      fail("the rewritten file is not an object");
    }
    if (before != provider && (value->contains("model") || value->contains("key"))) {
      fail("a model or key carried over to another provider");
    }
  }
  return 0;
}
