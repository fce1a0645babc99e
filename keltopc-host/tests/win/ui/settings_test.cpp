// The settings window on the system's window manager (Wine's here, on an X server).
#include "keltopc_host/win/ui/settings.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "ui_harness.hpp"

namespace {

namespace sw = keltopc_host::win::ui::settings;
namespace ls = keltopc_host::logic::settings;
namespace sc = keltopc_host::logic::settings_command;
using ls::Provider;

// Records what the window submits, so a test can tell saving, which adds an entry to `submitted`,
// from closing without saving, which adds none.
class SettingsWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui_test::become_dpi_aware(); }

  // The callback keeps only `this`, so it can name `submitted` although that member is constructed
  // later. It must not run before the fixture is complete.
  sw::SettingsWindow window{
      [this](ls::SettingsSubmission s) { submitted.push_back(std::move(s)); }};
  std::vector<ls::SettingsSubmission> submitted;

  // Only Claude has a stored key, whichever provider is selected, so a key showing up under
  // another provider would be a mix-up.
  static sc::FormValues values(Provider provider) {
    sc::FormValues out;
    out.settings.provider = provider;
    out.settings.relay_override = "wss://relay.test";
    out.settings.clipboard_sharing = false;
    out.keys.emplace(Provider::Claude, ls::KeyText("sk-stored"));
    return out;
  }
  HWND item(int id) const { return GetDlgItem(window.window(), id); }
  // The label above the key field: the third control.
  HWND key_label() const { return ui_test::children(window.window()).at(2); }
  // CB_SETCURSEL does not notify the parent, so the CBN_SELCHANGE a user's choice would cause is
  // sent by hand. The provider's enum value doubles as its index in the list: Claude is 0 and Grok
  // is 2. Both messages are sent, not posted, so the form has reacted when this returns.
  void choose(Provider provider) {
    SendMessageW(item(sw::kProviderListId), CB_SETCURSEL, static_cast<WPARAM>(provider), 0);
    SendMessageW(window.window(), WM_COMMAND, MAKEWPARAM(sw::kProviderListId, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(item(sw::kProviderListId)));
  }
};

TEST_F(SettingsWindowTest, ProviderSwitchKeepsTypedKeysAndEnterSaves) {
  ASSERT_TRUE(window.show(values(Provider::Claude)).has_value());
  ASSERT_TRUE(window.is_open());
  ui_test::pump(window.window());
  EXPECT_EQ(ui_test::text_of(window.window()), "Kelto PC Settings");
  EXPECT_EQ(ui_test::children(window.window()).size(), 9u);
  EXPECT_EQ(SendMessageW(item(sw::kProviderListId), CB_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(SendMessageW(item(sw::kProviderListId), CB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(ui_test::text_of(item(sw::kKeyFieldId)), "sk-stored");
  EXPECT_EQ(ui_test::text_of(key_label()), "API key (kept in Windows Credential Manager)");
  EXPECT_EQ(ui_test::text_of(item(sw::kRelayFieldId)), "wss://relay.test");
  EXPECT_EQ(SendMessageW(item(sw::kClipboardId), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  RECT client{};
  GetClientRect(window.window(), &client);
  EXPECT_EQ(client.right, 460);
  EXPECT_EQ(client.bottom, 272);

  ui_test::set_text(item(sw::kKeyFieldId), "sk-typed");
  // This provider takes no key: the field is emptied and disabled, while the window has to
  // remember "sk-typed" for the switch back.
  choose(Provider::ClaudeCode);
  EXPECT_EQ(ui_test::text_of(item(sw::kKeyFieldId)), "");
  EXPECT_FALSE(IsWindowEnabled(item(sw::kKeyFieldId)));
  EXPECT_EQ(ui_test::text_of(key_label()), "API key (not needed for this provider)");

  choose(Provider::Grok);
  EXPECT_TRUE(IsWindowEnabled(item(sw::kKeyFieldId)));
  // Grok has no stored key, so the field must be empty and not show what was typed for Claude.
  EXPECT_EQ(ui_test::text_of(item(sw::kKeyFieldId)), "");
  ui_test::set_text(item(sw::kKeyFieldId), "sk-grok");
  choose(Provider::Claude);
  EXPECT_EQ(ui_test::text_of(item(sw::kKeyFieldId)), "sk-typed");  // not the stored key

  // The spaces around the address are expected back unchanged in the submission: the window hands
  // over the text as typed.
  ui_test::set_text(item(sw::kRelayFieldId), " wss://other.test ");
  SendMessageW(item(sw::kClipboardId), BM_SETCHECK, BST_CHECKED, 0);
  // Kept in a local because Enter destroys the window, and the old handle is still needed to check
  // that.
  const HWND shown = window.window();
  ui_test::press_key(shown, item(sw::kRelayFieldId), VK_RETURN);
  EXPECT_FALSE(IsWindow(shown));
  EXPECT_FALSE(window.is_open());
  ASSERT_EQ(submitted.size(), 1u);
  const ls::SettingsSubmission& s = submitted[0];
  EXPECT_EQ(s.relay_override, " wss://other.test ");
  EXPECT_TRUE(s.clipboard_sharing);
  EXPECT_EQ(s.provider, Provider::Claude);
  // Claude and Grok had keys typed. ClaudeCode was selected in between but adds no entry, even
  // though its field was empty.
  ASSERT_EQ(s.key_changes.size(), 2u);
  EXPECT_EQ(s.key_changes[0].first, Provider::Claude);
  EXPECT_EQ(s.key_changes[0].second.text(), "sk-typed");
  EXPECT_EQ(s.key_changes[1].first, Provider::Grok);
  EXPECT_EQ(s.key_changes[1].second.text(), "sk-grok");
}

TEST_F(SettingsWindowTest, AWindowTheSystemWillNotCreateIsAnErrorAndTheNextShowWorks) {
  using When = ui_test::WindowCreationRefused::When;
  // The window's record, callback and all, belongs to the SettingsWindow whatever became of a
  // window: `alive` counts the copy its callback holds.
  const auto alive = std::make_shared<int>(0);
  sw::SettingsWindow own([alive](ls::SettingsSubmission) {});
  for (const When when : {When::BeforeTheWindowExists, When::AfterWmNcCreate}) {
    SCOPED_TRACE(static_cast<int>(when));
    {
      // The inner block ends the refusal before the next show, which has to succeed on the same
      // object.
      ui_test::WindowCreationRefused refusal(sw::kClassName, when);
      ASSERT_TRUE(refusal.installed());
      const auto shown = own.show(values(Provider::Claude));
      ASSERT_FALSE(shown.has_value());
      // Only the beginning is compared, since the rest gives a cause that differs between the two
      // kinds of refusal or between systems.
      EXPECT_TRUE(shown.error().starts_with("could not create the settings window: "))
          << shown.error();
      EXPECT_EQ(refusal.refused(), 1);
      EXPECT_FALSE(own.is_open());
      // One count is the local `alive`, the other the copy inside the callback. A count of 1 would
      // mean that the callback was destroyed with the window.
      EXPECT_EQ(alive.use_count(), 2) << "the failed window took the record with it";
    }
    ASSERT_TRUE(own.show(values(Provider::Claude)).has_value());
    ASSERT_TRUE(own.is_open());
    EXPECT_EQ(ui_test::text_of(GetDlgItem(own.window(), sw::kKeyFieldId)), "sk-stored");
    own.close();
    EXPECT_FALSE(own.is_open());
    // Closing must keep the callback as well, because the next round shows the same object again.
    EXPECT_EQ(alive.use_count(), 2);
  }
}

TEST_F(SettingsWindowTest, EscapeAndTheCloseBoxDiscardAndShowKeepsEdits) {
  ASSERT_TRUE(window.show(values(Provider::Grok)).has_value());
  HWND shown = window.window();
  EXPECT_EQ(SendMessageW(item(sw::kProviderListId), CB_GETCURSEL, 0, 0), 2);
  ui_test::set_text(item(sw::kRelayFieldId), "edited");
  // Open again: the window comes to the front with the edit in progress.
  ASSERT_TRUE(window.show(values(Provider::Claude)).has_value());
  EXPECT_EQ(window.window(), shown);
  EXPECT_EQ(ui_test::text_of(item(sw::kRelayFieldId)), "edited");
  // Index 2 is still Grok: the Claude values passed to the second show were not loaded over the
  // open form.
  EXPECT_EQ(SendMessageW(item(sw::kProviderListId), CB_GETCURSEL, 0, 0), 2);

  ui_test::press_key(shown, item(sw::kRelayFieldId), VK_ESCAPE);
  EXPECT_FALSE(IsWindow(shown));

  ASSERT_TRUE(window.show(values(Provider::Ollama)).has_value());
  shown = window.window();
  // The new window is filled from the values passed in, so the discarded "edited" is gone.
  EXPECT_EQ(ui_test::text_of(item(sw::kRelayFieldId)), "wss://relay.test");
  // Posted rather than sent, so the message goes through the queue and the pump as a click on the
  // close box would.
  PostMessageW(shown, WM_CLOSE, 0, 0);
  ui_test::pump(shown);
  EXPECT_FALSE(IsWindow(shown));

  ASSERT_TRUE(window.show(values(Provider::Ollama)).has_value());
  window.close();
  EXPECT_FALSE(window.is_open());
  // Covers all three ways of closing above: Escape, the close box and close().
  EXPECT_TRUE(submitted.empty());
}

// Run by its own CTest entry in a prefix whose screen is set to 144 DPI.
TEST_F(SettingsWindowTest, AtHighDpiScalesTheDesign) {
  ASSERT_TRUE(window.show(values(Provider::Claude)).has_value());
  ASSERT_EQ(GetDpiForWindow(window.window()), 144u);
  RECT client{};
  GetClientRect(window.window(), &client);
  // 144 DPI is 1.5 times the standard 96, so the 460 by 272 design becomes 690 by 408.
  EXPECT_EQ(client.right, 690);
  EXPECT_EQ(client.bottom, 408);
}

}  // namespace
