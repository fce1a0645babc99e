/*
 * Pins down how settings.json and provider.json are read, merged and written, and how typed API
 * keys turn into changes to store. Reading is forgiving: text that cannot be used gives the
 * defaults, or no provider, instead of an error. Writing goes through a temporary file that is
 * renamed over the old one, so a failed write leaves the old file as it was. The exact text is
 * compared in many places, so a change in member order, indentation or message wording shows up
 * here.
 */
#include "keltopc_host/logic/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = keltopc_host::logic::settings;
using ls::Provider;
using ls::Settings;

// A folder of this test's own.
class TempFolder : public keltopc_host::logic::test::TempFolder {
 public:
  TempFolder() : keltopc_host::logic::test::TempFolder("kelto-settings-") {}
};

// Two levels of leniency are covered: text that is not a valid JSON object gives the defaults as a
// whole, while a member of the wrong type or with an unknown value falls back alone.
TEST(SettingsTest, ReadingIsLenientMemberByMember) {
  const Settings defaults;
  struct Case {
    const char* text;
    Settings expected;
  };
  // Each field differs from its default, so a member the parser skipped would show in the last
  // case.
  Settings named = defaults;
  named.device_name = "Desk";
  named.relay_override = "wss://r.example";
  named.provider = Provider::Grok;
  named.clipboard_sharing = false;
  named.cmd_maps_to_ctrl = false;
  // The third text lacks its closing brace, so even its readable device name is dropped. In the
  // fifth, "false" is a string and 0 is a number; neither counts as a boolean, and both flags stay
  // true.
  const std::vector<Case> cases = {
      {"", defaults},
      {"[1, 2]", defaults},
      {"{\"deviceName\": \"Desk\"", defaults},
      {"{\"provider\": \"grok\", \"provider\": \"ollama\"}", defaults},  // duplicate key: invalid
      {"{\"clipboardSharing\": \"false\", \"relayOverride\": 7, \"cmdMapsToCtrl\": 0}", defaults},
      {"{\"deviceName\": null, \"relayOverride\": null}", defaults},
      {"{\"provider\": \"Grok\"}", defaults},
      {"{\"provider\": \"gpt\"}", defaults},
      {"{\"provider\": 2}", defaults},
      {"{\"deviceName\": \"Desk\", \"provider\": \"grok\", \"relayOverride\": \"wss://r.example\","
       " \"clipboardSharing\": false, \"cmdMapsToCtrl\": false, \"other\": [1]}",
       named},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Settings::parse(c.text), c.expected) << c.text;
  }
  // The table compares against this same object, so it would pass whatever the defaults were.
  // These lines fix their actual values.
  EXPECT_EQ(defaults.provider, Provider::ClaudeCode);
  EXPECT_TRUE(defaults.clipboard_sharing);
  EXPECT_TRUE(defaults.cmd_maps_to_ctrl);
  EXPECT_FALSE(defaults.device_name);
  EXPECT_FALSE(defaults.relay_override);
}

TEST(SettingsTest, SaveWritesTheExactBytesAndLoadReadsThemBack) {
  TempFolder dir;
  EXPECT_EQ(Settings::load(dir.path()), Settings{});  // no file: defaults

  // Neither level exists yet, so save has to create the whole path.
  const fs::path folder = dir.path() / "nested" / "SarvinMac";
  Settings settings;
  ASSERT_TRUE(settings.save(folder).has_value());
  const std::string expected =
      "{\n"
      "  \"deviceName\": null,\n"
      "  \"provider\": \"claude-code\",\n"
      "  \"relayOverride\": null,\n"
      "  \"clipboardSharing\": true,\n"
      "  \"cmdMapsToCtrl\": true\n"
      "}";
  // Read as raw bytes, so a line ending changed on the way to disk or an added final newline would
  // be noticed.
  auto bytes = support::read_file(folder / "settings.json");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);

  // The name holds a two-byte UTF-8 letter and quotes: the letter is written as it is, and the
  // quotes are escaped with a backslash.
  settings.device_name = "Caf\xC3\xA9 \"PC\"";
  settings.provider = Provider::Ollama;
  settings.relay_override = "wss://r";
  settings.clipboard_sharing = false;
  ASSERT_TRUE(settings.save(folder).has_value());
  EXPECT_EQ(settings.to_text(),
            "{\n"
            "  \"deviceName\": \"Caf\xC3\xA9 \\\"PC\\\"\",\n"
            "  \"provider\": \"ollama\",\n"
            "  \"relayOverride\": \"wss://r\",\n"
            "  \"clipboardSharing\": false,\n"
            "  \"cmdMapsToCtrl\": true\n"
            "}");
  EXPECT_EQ(Settings::load(folder), settings);
  // The temporary file became settings.json by the rename, so none is left after a successful
  // save.
  EXPECT_FALSE(fs::exists(folder / "settings.tmp"));
}

TEST(SettingsTest, SaveFailsWithoutTouchingTheOldFile) {
  TempFolder dir;
  dir.write("settings.json", "{\"deviceName\": \"Old\"}");
  // A folder where the temporary file would go makes the write fail before the rename.
  fs::create_directories(dir.path() / "settings.tmp" / "inside");
  EXPECT_FALSE(Settings{}.save(dir.path()).has_value());
  // Compared as text and not as parsed settings, which shows that the old file was not even
  // rewritten in another layout.
  EXPECT_EQ(dir.read("settings.json"), "{\"deviceName\": \"Old\"}");

  // A file where the folder should be cannot be made into one.
  dir.write("plain", "x");
  auto failed = Settings{}.save(dir.path() / "plain" / "SarvinMac");
  ASSERT_FALSE(failed.has_value());
  // Only the presence of an error text is checked, not its wording.
  EXPECT_FALSE(failed.error().text.empty());
}

// The window has no field for the device name or the key mapping, so with_form has to carry those
// over from the current settings.
TEST(SettingsTest, FormKeepsWhatTheWindowDoesNotEdit) {
  Settings current;
  current.device_name = "Desk";
  // Not the default, so a merge that started from fresh settings instead of current would be
  // caught.
  current.cmd_maps_to_ctrl = false;
  current.relay_override = "wss://old";

  ls::SettingsSubmission form;
  // Spaces, a tab and a newline cover the kinds of blank that are trimmed from the ends.
  form.relay_override = " \t wss://new \n";
  form.clipboard_sharing = false;
  form.provider = Provider::Claude;
  // The result is a new object and current keeps its values, which the last check relies on.
  Settings merged = current.with_form(form);
  EXPECT_EQ(merged.device_name, "Desk");
  EXPECT_FALSE(merged.cmd_maps_to_ctrl);
  EXPECT_EQ(merged.relay_override, "wss://new");
  EXPECT_FALSE(merged.clipboard_sharing);
  EXPECT_EQ(merged.provider, Provider::Claude);

  // Only blanks means no override: the old relay in current is cleared, not kept.
  form.relay_override = "   ";
  EXPECT_FALSE(current.with_form(form).relay_override.has_value());
}

// The ids end up in the files and in the names of stored secrets, so changing one would orphan
// what users have already saved.
TEST(SettingsTest, ProvidersHaveTheirIdsLabelsAndSecretEntries) {
  struct Case {
    Provider provider;
    const char* id;
    const char* label;
    bool takes_key;
  };
  const Case cases[] = {
      {Provider::Claude, "claude", "Claude API", true},
      {Provider::ClaudeCode, "claude-code", "Claude Code (subscription, no key)", false},
      {Provider::Grok, "grok", "Grok", true},
      {Provider::Ollama, "ollama", "Ollama (local)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ls::id(c.provider), c.id);
    EXPECT_EQ(ls::label(c.provider), c.label);
    EXPECT_EQ(ls::takes_key(c.provider), c.takes_key);
    // The way back from the id must give the same provider, since files hold the id and not the
    // label.
    EXPECT_EQ(ls::provider_from_id(c.id), c.provider);
    // The entry name is a fixed prefix followed by the id, and it exists even for a provider that
    // takes no key.
    EXPECT_EQ(ls::secret_key(c.provider), std::string("com.brackwel.sarvinmac.helper:") + c.id);
  }
  // Matching is exact: a capital letter makes the id unknown, and so does empty text.
  EXPECT_EQ(ls::provider_from_id("Ollama"), std::nullopt);
  EXPECT_EQ(ls::provider_from_id(""), std::nullopt);
}

// The message depends on the difference between two settings, so the variants are built step by
// step from one starting point.
TEST(SettingsTest, SavedMessageNamesWhatChanged) {
  const Settings before;
  Settings provider = before;
  provider.provider = Provider::Grok;
  Settings clipboard = before;
  clipboard.clipboard_sharing = false;
  Settings relay_and_clipboard = clipboard;
  relay_and_clipboard.relay_override = "wss://r";
  Settings everything = relay_and_clipboard;
  everything.provider = Provider::Grok;
  // A changed device name adds nothing to the message; the text expected below speaks of the other
  // three changes only.
  everything.device_name = "not shown";

  EXPECT_EQ(ls::saved_message(before, before), "Your changes are saved.");
  EXPECT_EQ(ls::saved_message(before, provider), "Grok is used from the next task.");
  EXPECT_EQ(ls::saved_message(before, clipboard),
            "Quit and reopen Kelto PC to apply the change to clipboard sharing.");
  EXPECT_EQ(ls::saved_message(before, relay_and_clipboard),
            "Quit and reopen Kelto PC to apply the change to the relay and clipboard sharing.");
  // The provider comes first because it applies from the next task; the relay and clipboard
  // sharing share one sentence because both wait for a restart.
  EXPECT_EQ(ls::saved_message(before, everything),
            "Grok is used from the next task. Quit and reopen Kelto PC to apply the change to "
            "the relay and clipboard sharing.");
  // Clipboard sharing is off on both sides of this comparison, so it is no change and only the
  // relay is named.
  Settings other_relay = relay_and_clipboard;
  other_relay.relay_override = "wss://other";
  EXPECT_EQ(ls::saved_message(relay_and_clipboard, other_relay),
            "Quit and reopen Kelto PC to apply the change to the relay.");
}

// The model and key in provider.json belong to the provider named there. They survive when the
// same provider is written again and are dropped otherwise, while other members stay in both
// cases.
TEST(SettingsTest, ProviderFileKeepsOrDropsModelAndKey) {
  struct Case {
    const char* name;
    // Null stands for a file that does not exist, as opposed to one with unusable content.
    std::optional<std::string_view> current;
    Provider provider;
    const char* expected;
  };
  // Members come out sorted by name: provider, model, key, zeta, alpha goes in and alpha, key,
  // model, provider, zeta comes out. Text without a provider member is treated like a change of
  // provider, and text that is no JSON object is replaced entirely.
  const Case cases[] = {
      {"no file", std::nullopt, Provider::ClaudeCode, "{\n  \"provider\": \"claude-code\"\n}"},
      {"same provider keeps model and key",
       R"({"provider":"grok","model":"grok-4","key":"k","zeta":1,"alpha":[true]})", Provider::Grok,
       "{\n  \"alpha\": [\n    true\n  ],\n  \"key\": \"k\",\n  \"model\": \"grok-4\",\n"
       "  \"provider\": \"grok\",\n  \"zeta\": 1\n}"},
      {"another provider drops them",
       R"({"provider":"grok","model":"grok-4","key":"k","zeta":1})", Provider::Claude,
       "{\n  \"provider\": \"claude\",\n  \"zeta\": 1\n}"},
      {"no provider member drops them", R"({"model":"m","keep":"me"})", Provider::Ollama,
       "{\n  \"keep\": \"me\",\n  \"provider\": \"ollama\"\n}"},
      {"not an object", "[\"provider\"]", Provider::Grok, "{\n  \"provider\": \"grok\"\n}"},
      {"not JSON", "{\"provider\": ", Provider::Grok, "{\n  \"provider\": \"grok\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ls::provider_text(c.current, c.provider), c.expected) << c.name;
  }

  // From here the same rules are checked through real files.
  TempFolder dir;
  const fs::path folder = dir.path() / "SarvinMac";
  // The folder itself does not exist yet; that reads as no provider, and the write below creates
  // it.
  EXPECT_EQ(ls::active_provider(folder), std::nullopt);
  ASSERT_TRUE(ls::write_provider(folder, Provider::Grok).has_value());
  EXPECT_EQ(ls::active_provider(folder), Provider::Grok);
  EXPECT_EQ(ls::provider_json_path(folder), folder / "provider.json");
  EXPECT_FALSE(fs::exists(folder / "provider.tmp"));

  // The stream is a temporary, so it is closed at the end of this statement, before write_provider
  // reads the file.
  std::ofstream(folder / "provider.json", std::ios::binary)
      << R"({"provider":"grok","model":"grok-4","key":"secret","extra":{"a":1}})";
  ASSERT_TRUE(ls::write_provider(folder, Provider::Grok).has_value());
  EXPECT_EQ(ls::active_provider(folder), Provider::Grok);
  // Switching away from Grok drops the model and the key from the file, while the nested extra
  // member is kept.
  ASSERT_TRUE(ls::write_provider(folder, Provider::Ollama).has_value());
  auto bytes = support::read_file(folder / "provider.json");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()),
            "{\n  \"extra\": {\n    \"a\": 1\n  },\n  \"provider\": \"ollama\"\n}");
}

// The owner may edit settings.json and provider.json by hand, and Windows editors may save them
// with a UTF-8 byte order mark: each reads as without it, and provider.json is written back with
// the owner's members and without the mark. Saved as UTF-16 (PowerShell's ">"), neither is read,
// and a line says why.
TEST(SettingsTest, FilesSavedWithAByteOrderMarkReadAsWithout) {
  const std::string settings_text =
      R"({"deviceName": "Desk", "provider": "grok", "clipboardSharing": false})";
  const std::string provider_text = R"({"provider":"grok","model":"grok-4","key":"secret"})";
  Settings expected;
  expected.device_name = "Desk";
  expected.provider = Provider::Grok;
  expected.clipboard_sharing = false;
  // The empty prefix is the control: both rounds must give the same results, down to the rewritten
  // text.
  for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
    SCOPED_TRACE(prefix.empty() ? "without a mark" : "with a mark");
    TempFolder dir;
    dir.write("settings.json", prefix + settings_text);
    dir.write("provider.json", prefix + provider_text);
    EXPECT_EQ(Settings::load(dir.path()), expected);
    EXPECT_EQ(ls::active_provider(dir.path()), Provider::Grok);
    // Writing the same provider keeps model and key only if the existing text could be parsed, so
    // this also shows that the mark was skipped.
    ASSERT_TRUE(ls::write_provider(dir.path(), Provider::Grok).has_value());
    EXPECT_EQ(dir.read("provider.json"),
              "{\n  \"key\": \"secret\",\n  \"model\": \"grok-4\",\n  \"provider\": \"grok\"\n}");
  }

  // Adds a zero byte after each character, so "{" becomes 7B 00, behind the little-endian mark FF
  // FE. That is correct UTF-16 for ASCII text only, which both texts are.
  const auto utf16 = [](std::string_view text) {
    std::string wide = "\xFF\xFE";
    for (const char c : text) {
      wide += c;
      wide += '\0';
    }
    return wide;
  };
  TempFolder dir;
  dir.write("settings.json", utf16(settings_text));
  dir.write("provider.json", utf16(provider_text));
  ::testing::internal::CaptureStderr();
  // This call and the next must stay inside the capture and in this order: each prints one of the
  // two lines expected below.
  EXPECT_EQ(Settings::load(dir.path()), Settings{});
  EXPECT_EQ(ls::active_provider(dir.path()), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "keltopc-host: settings.json: the file is in UTF-16 LE; save it as UTF-8 (the default "
            "settings are used)\n"
            "keltopc-host: provider.json: the file is in UTF-16 LE; save it as UTF-8 (the provider "
            "in settings.json is used)\n");
}

// Works on text alone, without a file. The duplicate member makes the whole text invalid, so
// neither of its two values is picked, and the array fails although it contains a known id.
TEST(SettingsTest, ActiveProviderNeedsAnObjectNamingAKnownId) {
  const std::pair<const char*, std::optional<Provider>> cases[] = {
      {R"({"provider":"ollama"})", Provider::Ollama},
      {R"({"provider":"Ollama"})", std::nullopt},
      {R"({"provider":3})", std::nullopt},
      {R"({"model":"x"})", std::nullopt},
      {R"(["ollama"])", std::nullopt},
      {R"({"provider":"ollama","provider":"grok"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ls::provider_in(text), expected) << text;
  }
}

// A draft holds the saved keys and what was typed over them; changes() compares the two after
// trimming.
TEST(SettingsTest, KeyDraftReportsOnlyRealChanges) {
  std::map<Provider, ls::KeyText> saved;
  saved.emplace(Provider::Claude, ls::KeyText("sk-saved"));
  ls::KeyDraft draft(std::move(saved));
  // A provider without a saved key reads as empty text, so a field can be filled without asking
  // first.
  EXPECT_EQ(draft.text(Provider::Claude), "sk-saved");
  EXPECT_EQ(draft.text(Provider::Grok), "");
  EXPECT_TRUE(draft.changes().empty());

  // These two take no key, so text recorded for them is discarded.
  draft.record(Provider::ClaudeCode, "never kept");
  draft.record(Provider::Ollama, "never kept");
  EXPECT_EQ(draft.text(Provider::ClaudeCode), "");
  EXPECT_TRUE(draft.changes().empty());

  draft.record(Provider::Claude, "  sk-saved \t");  // retyped with spaces: no change
  draft.record(Provider::Grok, "   ");               // nothing saved, nothing typed
  // The draft keeps the text exactly as typed; trimming happens only when changes are worked out.
  EXPECT_EQ(draft.text(Provider::Claude), "  sk-saved \t");
  EXPECT_TRUE(draft.changes().empty());

  draft.record(Provider::Grok, " xai-new ");
  // Emptying a field that had a saved key is a request to remove it, unlike the blank Grok field
  // above, which had nothing to remove.
  draft.record(Provider::Claude, "");
  auto changes = draft.changes();
  ASSERT_EQ(changes.size(), 2U);
  // Claude comes first although Grok was recorded first: the order follows the provider, not the
  // typing.
  EXPECT_EQ(changes[0].first, Provider::Claude);
  EXPECT_FALSE(changes[0].second.is_set());
  EXPECT_EQ(changes[1].first, Provider::Grok);
  EXPECT_TRUE(changes[1].second.is_set());
  EXPECT_EQ(changes[1].second.text(), "xai-new");

  // Without saved keys, typing twice still gives one change, holding the last text. Asking for the
  // changes repeatedly does not use them up.
  ls::KeyDraft empty;
  empty.record(Provider::Claude, "sk-1");
  empty.record(Provider::Claude, "sk-2");
  ASSERT_EQ(empty.changes().size(), 1U);
  EXPECT_EQ(empty.changes()[0].second.text(), "sk-2");
}

}  // namespace
