/*
 * Runs the open and save paths of the settings window against a real temporary folder, an
 * in-memory secret store and a form that records what it is shown. Opening gathers the settings,
 * the provider named in provider.json and the stored keys into one set of form values. Saving goes
 * in a fixed order: settings.json, provider.json, the settings in memory, then the keys. A file
 * that cannot be written ends the save at that point, while a key that cannot be stored is
 * reported after the other changes have been tried.
 */
#include "keltopc_host/logic/settings_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "temp_folder.hpp"
#include "testing/fake_platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = keltopc_host::logic::settings;
namespace sc = keltopc_host::logic::settings_command;
using keltopc_host_core::platform::HostError;
using ls::KeyChange;
using ls::Provider;
using ls::Settings;
using ls::SettingsSubmission;
using sc::Notification;

// A folder of the case's own; a folder where the temporary file goes makes that file's write fail.
class Folder : public keltopc_host::logic::test::TempFolder {
 public:
  explicit Folder(std::string_view name)
      : TempFolder("kelto-settings-command-" + std::string(name) + "-") {}
  // The child folder matters: a folder with something in it cannot be cleared away by a plain
  // remove, so the obstacle stays for the whole case.
  void block(std::string_view temp_name) const {
    fs::create_directories(path() / temp_name / "inside");
  }
};

// An absent entry becomes a marker, so a failed comparison tells "no key stored" apart from "an
// empty key stored".
std::string as_text(const std::optional<support::Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// The view borrows the characters and copies nothing, so the text must outlive it. The callers
// here pass string literals, which do.
support::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Stands in for the window. Nothing here sets open back to false, so a case that wants the window
// closed again has to do that itself.
class FakeForm final : public sc::SettingsForm {
 public:
  bool open = false;
  std::optional<std::string> failure;
  std::vector<sc::FormValues> shown;

  bool is_open() const override { return open; }
  std::expected<void, std::string> show(sc::FormValues values) override {
    // Recorded before the failure check, so an attempt that fails still counts in shown.
    shown.push_back(std::move(values));
    if (failure) {
      return std::unexpected(*failure);
    }
    open = true;
    return {};
  }
};

// Opens the form four times on one store: closed, already open, closed without provider.json, and
// failing to show. The entries of shown add up across the steps, so each index belongs to one
// step.
TEST(SettingsCommandTest, OpensWithStoredKeysAndTheAgentsProvider) {
  Folder dir("open");
  // Names another provider than the settings below (Grok against Claude), which shows which of the
  // two wins.
  dir.write("provider.json", R"({"provider": "grok", "model": "m"})");
  testing::MemorySecretStore secrets;
  secrets.set_stored(ls::secret_key(Provider::Claude), bytes_of("sk-claude"));
  // 0xC3 announces a two-byte sequence but 0x28 cannot continue one, so this stored value is not
  // valid UTF-8 and the key is left out of the form.
  secrets.set_stored(ls::secret_key(Provider::Grok), bytes_of("\xC3\x28 not utf-8"));
  secrets.set_stored(ls::secret_key(Provider::Ollama), bytes_of("never read"));
  Settings current;
  current.device_name = "Desk";
  current.provider = Provider::Claude;

  FakeForm form;
  EXPECT_EQ(sc::open_settings(form, current, dir.path(), secrets), std::nullopt);
  ASSERT_EQ(form.shown.size(), 1u);
  Settings expected = current;
  expected.provider = Provider::Grok;
  EXPECT_EQ(form.shown[0].settings, expected);
  // Three entries are stored and one arrives: Grok's is not text, and Ollama takes no key, so its
  // entry is ignored.
  ASSERT_EQ(form.shown[0].keys.size(), 1u);
  EXPECT_EQ(form.shown[0].keys.at(Provider::Claude).view(), "sk-claude");

  // Open already: a placeholder, and the store is not read (the scripted failure is still
  // waiting for the next read, which then leaves the Claude key out).
  secrets.fail_get(HostError::failed("CredReadW: locked"));
  EXPECT_EQ(sc::open_settings(form, current, dir.path(), secrets), std::nullopt);
  ASSERT_EQ(form.shown.size(), 2u);
  EXPECT_EQ(form.shown[1].settings, Settings{});
  EXPECT_TRUE(form.shown[1].keys.empty());

  // Closed by hand, so the next call gathers real values again instead of the placeholder.
  form.open = false;
  fs::remove(dir.path() / "provider.json");
  EXPECT_EQ(sc::open_settings(form, current, dir.path(), secrets), std::nullopt);
  ASSERT_EQ(form.shown.size(), 3u);
  EXPECT_EQ(form.shown[2].settings, current);  // no provider.json: the settings' own
  // Claude's read uses up the scripted failure and Grok's bytes are still invalid. Neither stops
  // the form from opening; the keys are just absent.
  EXPECT_TRUE(form.shown[2].keys.empty());

  form.open = false;
  form.failure = "could not create the settings window: Access is denied.";
  // The form's own error text becomes the body unchanged, under a fixed title.
  EXPECT_EQ(sc::open_settings(form, current, dir.path(), secrets),
            (Notification{"Could not open Settings",
                          "could not create the settings window: Access is denied."}));
}

// Builds a fresh submission on each call, because apply_submission consumes the one it is given.
// The same values also serve to compute expected settings through with_form. The spaces around the
// relay are there to be trimmed, and the two key changes cover one store and one removal.
SettingsSubmission submission(Provider provider) {
  SettingsSubmission form;
  form.relay_override = " wss://relay.test ";
  form.clipboard_sharing = false;
  form.provider = provider;
  form.key_changes.emplace_back(Provider::Claude, KeyChange::set("sk-new"));
  form.key_changes.emplace_back(Provider::Grok, KeyChange::clear());
  return form;
}

TEST(SettingsCommandTest, SavesFilesThenKeysAndConfirms) {
  Folder dir("saved");
  testing::MemorySecretStore secrets;
  Settings current;
  current.device_name = "Desk";
  // Copied first because apply_submission updates current in place; the expected result is worked
  // out from this copy.
  Settings before = current;

  auto form = submission(Provider::Grok);
  // The Grok key was never stored: removing it counts as done.
  const Notification told = sc::apply_submission(current, dir.path(), secrets, std::move(form));
  // The default provider is Claude Code, so the move to Grok is a change as well as the relay and
  // clipboard sharing, and the body carries both sentences.
  EXPECT_EQ(told, (Notification{"Settings saved",
                                "Grok is used from the next task. Quit and reopen Kelto PC to "
                                "apply the change to the relay and clipboard sharing."}));
  EXPECT_EQ(current, before.with_form(submission(Provider::Grok)));
  EXPECT_EQ(current.device_name, "Desk");
  // Reading the file back gives what is in memory, so the trimmed relay was saved and not the
  // typed one.
  EXPECT_EQ(Settings::load(dir.path()), current);
  EXPECT_EQ(ls::active_provider(dir.path()), Provider::Grok);
  EXPECT_EQ(as_text(secrets.stored(ls::secret_key(Provider::Claude))), "sk-new");
  EXPECT_EQ(secrets.stored(ls::secret_key(Provider::Grok)), std::nullopt);
  // The typed keys are gone from the caller's submission: they were wiped with its copy.
  EXPECT_TRUE(form.key_changes.empty());  // NOLINT(bugprone-use-after-move)

  // Saving the same values again changes nothing that needs saying.
  EXPECT_EQ(sc::apply_submission(current, dir.path(), secrets, submission(Provider::Grok)),
            (Notification{"Settings saved", "Your changes are saved."}));
}

// Blocks one temporary file at a time and checks how far the save got on disk, in memory and in
// the secret store.
TEST(SettingsCommandTest, AFailedFileStopsEverythingAfterIt) {
  struct Case {
    const char* name;
    const char* blocked;  // the temporary file whose write fails
    const char* title;
    // True where the blocked write comes after settings.json: by then the new settings are already
    // on disk, though the save as a whole fails.
    bool settings_written;
  };
  const std::vector<Case> cases = {
      {"settings", "settings.tmp", "Could not save settings", false},
      {"provider", "provider.tmp", "Could not set the agent's provider", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder dir(c.name);
    dir.write("settings.json", R"({"deviceName": "Old"})");
    dir.write("provider.json", R"({"provider": "claude"})");
    dir.block(c.blocked);
    testing::MemorySecretStore secrets;
    secrets.set_stored(ls::secret_key(Provider::Grok), bytes_of("sk-grok"));
    Settings current = Settings::load(dir.path());
    const Settings before = current;

    auto form = submission(Provider::Ollama);
    const Notification told = sc::apply_submission(current, dir.path(), secrets, std::move(form));
    EXPECT_EQ(told.title, c.title);
    EXPECT_FALSE(told.body.empty());
    EXPECT_EQ(current, before);  // the running settings stay
    if (c.settings_written) {
      // Disk and memory differ here: the file holds the submitted values while current keeps the
      // old ones.
      EXPECT_EQ(Settings::load(dir.path()), before.with_form(submission(Provider::Ollama)));
    } else {
      EXPECT_EQ(dir.read("settings.json"), R"({"deviceName": "Old"})");
    }
    EXPECT_EQ(dir.read("provider.json"), R"({"provider": "claude"})");
    // The submission also asks to remove Grok's key, so both checks are needed: no put was made,
    // and the stored key below is still there. Filling the store with set_stored does not count as
    // a put.
    EXPECT_EQ(secrets.put_calls(), 0u);
    EXPECT_EQ(as_text(secrets.stored(ls::secret_key(Provider::Grok))), "sk-grok");
    EXPECT_TRUE(form.key_changes.empty());  // NOLINT(bugprone-use-after-move)
  }
}

// A key failure does not undo the files and does not stop the next key change, unlike a file
// failure.
TEST(SettingsCommandTest, EveryKeyChangeIsTriedAndFailuresAreJoined) {
  Folder dir("keys");
  testing::MemorySecretStore secrets;
  secrets.set_stored(ls::secret_key(Provider::Grok), bytes_of("sk-grok"));
  secrets.fail_put(HostError::failed("CredWriteW(com.brackwel.sarvinmac.helper:claude): denied"));
  secrets.fail_delete(
      HostError::failed("CredDeleteW(com.brackwel.sarvinmac.helper:grok): Access is denied."));
  Settings current;

  const Notification told =
      sc::apply_submission(current, dir.path(), secrets, submission(Provider::Claude));
  // The parts follow the order of key_changes, each led by the provider's label and joined with ";
  // ".
  EXPECT_EQ(told, (Notification{"Settings saved, but an API key was not",
                                "Claude API: CredWriteW(com.brackwel.sarvinmac.helper:claude): "
                                "denied; Grok: CredDeleteW(com.brackwel.sarvinmac.helper:grok): "
                                "Access is denied."}));
  EXPECT_EQ(current.provider, Provider::Claude);  // the files were saved and are in use
  EXPECT_EQ(ls::active_provider(dir.path()), Provider::Claude);
  EXPECT_EQ(as_text(secrets.stored(ls::secret_key(Provider::Grok))), "sk-grok");

  // One of two failing: only that one is named, and the other change went through.
  secrets.fail_put(HostError::failed("CredWriteW(com.brackwel.sarvinmac.helper:claude): full"));
  // Only the put is scripted to fail again. The earlier delete failure was used up by the first
  // save, so this time Grok's removal succeeds.
  EXPECT_EQ(sc::apply_submission(current, dir.path(), secrets, submission(Provider::Claude)),
            (Notification{"Settings saved, but an API key was not",
                          "Claude API: CredWriteW(com.brackwel.sarvinmac.helper:claude): full"}));
  EXPECT_EQ(secrets.stored(ls::secret_key(Provider::Grok)), std::nullopt);
}

}  // namespace
