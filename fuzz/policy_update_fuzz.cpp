// Parses arbitrary text as a policy update command and applies what parses to a policy store
// in a folder of this process. A command that is refused for what it asks must leave both
// files as they were; whatever happens, the settings file stays readable once it was.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "agent_policy/store.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = agent_policy::store;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy_update_fuzz: %s\n", what);
  __builtin_trap();
}

// Never destroyed, so that the clean-up at exit still finds it.
const fs::path& home() {
  static const fs::path* const folder = [] {
    std::random_device random;
    auto* made = new fs::path(fs::temp_directory_path() /
                              ("kelto-policy-update-fuzz-" + std::to_string(random())));
    fs::create_directories(*made);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(home(), ignored);
    });
    return made;
  }();
  return *folder;
}

std::string content(const fs::path& path) {
  const auto bytes = support::read_file(path);
  return bytes ? std::string(support::as_text(*bytes)) : std::string("<none>");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto update = store::Update::parse(text);
  if (!update) {
    if (!update.error().starts_with("update: ")) {
      fail("a parse error without its prefix");
    }
    return 0;
  }
  store::FsPolicyStore policies(home());
  // Now and then a revocation that names an entry which exists.
  if (std::holds_alternative<store::update::Revoke>(update->kind) && size % 3 == 0) {
    (void)policies.grant({store::GrantKind::App, std::string(text.substr(0, 8))},
                         store::ApprovalClass::NewApp, std::nullopt, "fuzz");
  }
  const std::string settings_before = content(home() / store::kSettingsFile);
  const std::string approvals_before = content(home() / store::kApprovalsFile);
  const bool readable_before = policies.read_settings().has_value();
  const auto applied = policies.update(*update);
  if (!applied && applied.error().kind == store::UpdateError::Kind::Request &&
      (content(home() / store::kSettingsFile) != settings_before ||
       content(home() / store::kApprovalsFile) != approvals_before)) {
    fail("a refused command changed a file");
  }
  if (readable_before && !policies.read_settings()) {
    fail("an update left the settings unreadable");
  }
  if (applied && std::holds_alternative<store::update::Pause>(update->kind) &&
      !policies.read_settings()->paused) {
    fail("a pause did not pause");
  }
  return 0;
}
