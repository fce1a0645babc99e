#include "keltopc_host/logic/windows_filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.hpp"
#include "testing/image.hpp"
#include "testing/window_table.hpp"

namespace {

namespace wf = keltopc_host::logic::windows_filter;
using keltopc_host_core::HostError;
using keltopc_host_core::platform::AppInfo;
using sarvin_wire::ThumbnailKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeDesktop;
using testing::FakeIcon;
using testing::FakeWindow;

constexpr std::uint64_t kBudget = 60000;
const std::u16string kEditor = u"C:\\Apps\\editor.exe";
const std::u16string kPlayer = u"C:\\Apps\\player.exe";
constexpr std::string_view kPackaged = "Contoso.Notes_8wekyb3d8bbwe!App";

// A picture whose pixel (x, y) reads (x mod 256, y mod 256, x / 256, 255).
wf::Picture coordinates(std::uint32_t width, std::uint32_t height) {
  wf::Picture picture{support::Bytes(static_cast<std::size_t>(width) * height * 4), width, height};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = picture.bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x / 256);
      p[3] = 255;
    }
  }
  return picture;
}

std::vector<std::uint32_t> window_ids(const std::vector<wf::WindowInfo>& windows) {
  std::vector<std::uint32_t> out;
  for (const auto& window : windows) {
    out.push_back(window.id);
  }
  return out;
}

// Two windows of the editor (process 7), one of the player (process 8).
class SwitcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop.set_image(7, kEditor);
    desktop.set_image(8, kPlayer);
    desktop.add({.handle = 10, .title = u"Notes.txt - Editor", .pid = 7});
    desktop.add({.handle = 20, .title = u"Player", .pid = 8});
    desktop.add({.handle = 11, .title = u"Todo.txt - Editor", .pid = 7});
  }

  FakeDesktop desktop;
};

TEST_F(SwitcherTest, WindowsOfOneProgramMakeOneEntryNamedAfterTheFirstInTheOrderMet) {
  desktop.set_foreground(11);
  const auto apps = wf::apps(desktop);
  ASSERT_EQ(apps.size(), 2U);
  EXPECT_EQ(apps[0], (AppInfo{.id = "C:\\Apps\\editor.exe",
                              .name = "Notes.txt - Editor",
                              .pid = 7,
                              .active = true,
                              .hidden = false,
                              .windows = 2}));
  EXPECT_EQ(apps[1], (AppInfo{.id = "C:\\Apps\\player.exe", .name = "Player", .pid = 8, .windows = 1}));
}

TEST_F(SwitcherTest, AnAppIsHiddenOnlyWhenEveryListedWindowIsMinimised) {
  desktop.window(20).minimized = true;
  desktop.window(10).minimized = true;
  auto apps = wf::apps(desktop);
  EXPECT_FALSE(apps[0].hidden);  // 11 is not minimised
  EXPECT_TRUE(apps[1].hidden);
  EXPECT_FALSE(apps[0].active);

  desktop.window(11).minimized = true;
  apps = wf::apps(desktop);
  EXPECT_TRUE(apps[0].hidden);
}

TEST_F(SwitcherTest, WindowsThatCannotBeSwitchedToAreInNeitherList) {
  struct Case {
    const char* what;
    FakeWindow window;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"plain", {.pid = 9}, true},
      {"hidden", {.pid = 9, .visible = false}, false},
      {"cloaked", {.pid = 9, .cloaked = true}, false},
      {"untitled", {.title = u"", .pid = 9}, false},
      {"tool window", {.pid = 9, .extended_style = wf::kToolWindowStyle}, false},
      {"tool and app window",
       {.pid = 9, .extended_style = wf::kToolWindowStyle | wf::kAppWindowStyle},
       true},
      {"owned by the editor", {.pid = 9, .owner = 10}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop table;
    table.set_image(7, kEditor);
    table.add({.handle = 10, .title = u"Editor", .pid = 7});
    FakeWindow window = c.window;
    window.handle = 30;
    table.add(window);
    const auto apps = wf::apps(table);
    const auto windows = wf::windows(table, "");
    EXPECT_EQ(apps.size(), c.listed ? 2U : 1U);
    EXPECT_EQ(window_ids(windows), (c.listed ? std::vector<std::uint32_t>{10, 30}
                                             : std::vector<std::uint32_t>{10}));
    EXPECT_EQ(wf::windows_for_app(table, "pid:9").size(), c.listed ? 1U : 0U);
  }
}

TEST_F(SwitcherTest, AMainWindowWithAnOpenDialogIsListedAndTheDialogIsNot) {
  desktop.add({.handle = 12, .title = u"Save as", .pid = 7, .owner = 10});
  desktop.window(10).last_active_popup = 12;
  EXPECT_THAT(window_ids(wf::windows(desktop, "")), ElementsAre(10, 20, 11));
  EXPECT_EQ(wf::apps(desktop)[0].windows, 2U);

  // A last active popup that is hidden carries the walk on past its owner: the owner is no
  // longer the top, and the hidden popup is not listed either.
  desktop.window(12).visible = false;
  EXPECT_THAT(window_ids(wf::windows(desktop, "")), ElementsAre(20, 11));
}

TEST_F(SwitcherTest, TheOwnerChainIsWalkedToItsRootAndAnEndlessOneStops) {
  desktop.add({.handle = 12, .pid = 7, .owner = 13});
  desktop.add({.handle = 13, .pid = 7, .owner = 14});
  desktop.add({.handle = 14, .pid = 7, .owner = 12});  // a loop no real desktop has
  const auto stopped = wf::root_owner(desktop, 12);  // ends after the limit, wherever it is
  EXPECT_TRUE(stopped == 12 || stopped == 13 || stopped == 14);
  EXPECT_EQ(wf::root_owner(desktop, 11), 11U);
  desktop.window(14).owner = 0;
  EXPECT_EQ(wf::root_owner(desktop, 12), 14U);
}

TEST_F(SwitcherTest, AFrameWindowIsItsPackagedAppAndOtherWindowsTheirImagePath) {
  desktop.add({.handle = 30,
               .title = u"Notes",
               .class_name = std::u16string(wf::kFrameWindowClass),
               .pid = 9,
               .app_user_model_id = u"Contoso.Notes_8wekyb3d8bbwe!App"});
  EXPECT_EQ(wf::resolve_app_id(desktop, 30, 9), kPackaged);
  EXPECT_THAT(desktop.calls(), ElementsAre("app_user_model_id 30"));

  // Only frame windows are asked.
  EXPECT_EQ(wf::resolve_app_id(desktop, 10, 7), "C:\\Apps\\editor.exe");
  EXPECT_EQ(desktop.calls().size(), 1U);

  // A frame window without a readable id, or with one that is not text, falls back to the
  // process; a process that cannot be opened gives its number.
  desktop.window(30).app_user_model_id = std::nullopt;
  EXPECT_EQ(wf::resolve_app_id(desktop, 30, 9), "pid:9");
  desktop.window(30).app_user_model_id = std::u16string{u'A', 0xD800, u'!'};
  desktop.set_image(9, std::u16string{u'C', u':', u'\\', 0xDC00, u'.', u'e', u'x', u'e'});
  EXPECT_EQ(wf::resolve_app_id(desktop, 30, 9), "C:\\\xEF\xBF\xBD.exe");
  desktop.window(30).app_user_model_id = u"";
  EXPECT_EQ(wf::resolve_app_id(desktop, 30, 9), "");  // an empty id is still an id
}

TEST_F(SwitcherTest, TheWindowListFiltersByAppAndFillsEveryField) {
  desktop.set_foreground(20);
  desktop.window(11).minimized = true;
  desktop.window(11).monitor = std::nullopt;
  desktop.window(20).title = std::u16string{u'P', 0xD83D};  // an unpaired surrogate
  const auto all = wf::windows(desktop, "");
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0], (wf::WindowInfo{.id = 10,
                                    .app_id = "C:\\Apps\\editor.exe",
                                    .title = "Notes.txt - Editor",
                                    .display = wf::display_id("\\\\.\\DISPLAY1")}));
  EXPECT_EQ(all[1].title, "P\xEF\xBF\xBD");
  EXPECT_TRUE(all[1].active);
  EXPECT_TRUE(all[2].minimized);
  EXPECT_EQ(all[2].display, wf::kUnknownDisplay);

  EXPECT_THAT(window_ids(wf::windows(desktop, "C:\\Apps\\editor.exe")), ElementsAre(10, 11));
  EXPECT_THAT(wf::windows(desktop, "c:\\apps\\editor.exe"), IsEmpty());  // bytes, no case folding
  EXPECT_THAT(wf::windows(desktop, "C:\\Apps\\unknown.exe"), IsEmpty());
  EXPECT_THAT(wf::windows_for_app(desktop, "C:\\Apps\\editor.exe"), ElementsAre(10, 11));
}

TEST(NameStemTest, TheLastComponentWithoutItsLastExtension) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"C:\\Apps\\editor.exe", "editor"},
      {"/opt/tool/archive.tar.gz", "archive.tar"},
      {"C:\\mixed/sep\\name.exe", "name"},
      {"C:\\Users\\me\\.profile", ".profile"},
      {"C:\\bin\\make", "make"},
      {"trailing.", "trailing"},
      {"pid:12", "pid:12"},
      {kPackaged, "Contoso"},
      {"C:\\folder\\", ""},
      {"", ""},
  };
  for (const auto& [path, stem] : cases) {
    EXPECT_EQ(wf::name_stem(path), stem) << path;
  }
  EXPECT_EQ(wf::app_name("Title", "C:\\a.exe"), "Title");
  EXPECT_EQ(wf::app_name("", "C:\\Apps\\editor.exe"), "editor");
  EXPECT_EQ(wf::app_name("", "C:\\folder\\"), "C:\\folder\\");
}

TEST(WindowKeyTest, AnOptionalPlusThenDigitsThatFitIn32Bits) {
  const std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> cases = {
      {"12", 12},
      {"+12", 12},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295U},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(wf::parse_window_key(key), value) << key;
  }
}

TEST(DownscaleTest, NearestNeighbourToTheLargestWidth) {
  const auto big = wf::downscale_bgra(coordinates(1920, 1080), 320);
  ASSERT_EQ(big.width, 320U);
  ASSERT_EQ(big.height, 180U);
  ASSERT_EQ(big.bgra.size(), 320U * 180U * 4U);
  // Target (x, y) samples source (x * 6, y * 6).
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = big.bgra.data() + (static_cast<std::size_t>(y) * 320 + x) * 4;
    return std::pair<std::uint32_t, std::uint32_t>{p[0] + 256U * p[2], p[1]};
  };
  EXPECT_EQ(at(0, 0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(at(319, 179), (std::pair<std::uint32_t, std::uint32_t>{1914, 1074 % 256}));
  EXPECT_EQ(at(100, 50), (std::pair<std::uint32_t, std::uint32_t>{600, 300 % 256}));

  const auto narrow = coordinates(200, 100);
  EXPECT_EQ(wf::downscale_bgra(narrow, 320), narrow);
  EXPECT_EQ(wf::downscale_bgra(narrow, 200), narrow);

  const auto line = wf::downscale_bgra(coordinates(1000, 1), 320);
  EXPECT_EQ(line.height, 1U);
  const auto sliver = wf::downscale_bgra(coordinates(1000, 2), 320);  // 320 x 2 / 1000 rounds to 0
  EXPECT_EQ(sliver.height, 1U);
  EXPECT_EQ(sliver.bgra.size(), 320U * 4U);
}

TEST(JpegLadderTest, QualityStepsDownUntilThePictureFits) {
  const wf::Picture picture = coordinates(320, 180);
  std::vector<int> tried;
  const auto sized = [&](std::size_t fits_at) {
    return [&tried, fits_at](const wf::Picture&, int quality) -> std::expected<support::Bytes, std::string> {
      tried.push_back(quality);
      return support::Bytes(quality <= static_cast<int>(fits_at) ? 100 : 101);
    };
  };
  EXPECT_EQ(wf::fit_jpeg(picture, 100, sized(55))->size(), 100U);
  EXPECT_THAT(tried, ElementsAre(85, 70, 55));

  tried.clear();
  EXPECT_EQ(wf::fit_jpeg(picture, 100, sized(0)).error(),
            HostError::failed("could not fit 320x180 thumbnail under 100 bytes"));
  EXPECT_THAT(tried, ElementsAre(85, 70, 55, 40, 25));

  const auto broken = [](const wf::Picture&, int) -> std::expected<support::Bytes, std::string> {
    return std::unexpected(std::string("out of memory"));
  };
  EXPECT_EQ(wf::fit_jpeg(picture, 100, broken).error(),
            HostError::failed("jpeg encode: out of memory"));

  // The real encoder: a flat picture at quality 85 is small; a budget of 10 bytes fits nothing.
  const auto jpeg = wf::fit_jpeg(picture, kBudget);
  ASSERT_TRUE(jpeg);
  const auto decoded = testing::decode_image(*jpeg);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 180);
  EXPECT_EQ(decoded.channels, 3);
  EXPECT_EQ(wf::fit_jpeg(picture, 10).error().text(),
            "could not fit 320x180 thumbnail under 10 bytes");
}

TEST(PngLadderTest, AnIconOverTheBudgetIsHalvedDownToEightPixels) {
  std::vector<std::uint32_t> widths;
  const auto over = [&](const wf::Picture& picture) -> std::expected<support::Bytes, std::string> {
    widths.push_back(picture.width);
    EXPECT_EQ(picture.bgra.size(), std::size_t{picture.width} * picture.height * 4);
    return support::Bytes(1000);
  };
  const auto png = wf::fit_png(coordinates(256, 256), 999, over);
  EXPECT_EQ(png->size(), 1000U);  // still over: the last one is returned
  EXPECT_THAT(widths, ElementsAre(256, 128, 64, 32, 16, 8));

  widths.clear();
  EXPECT_TRUE(wf::fit_png(coordinates(9, 9), 999, over));
  EXPECT_THAT(widths, ElementsAre(9, 8));
  widths.clear();
  EXPECT_TRUE(wf::fit_png(coordinates(256, 8), 999, over));  // too short to halve
  EXPECT_THAT(widths, ElementsAre(256));

  const auto broken = [](const wf::Picture&) -> std::expected<support::Bytes, std::string> {
    return std::unexpected(std::string("no room"));
  };
  EXPECT_EQ(wf::fit_png(coordinates(16, 16), 999, broken).error(),
            HostError::failed("png data: no room"));

  // The real encoder: a 256-pixel icon of noise does not fit in 2000 bytes until it is small.
  wf::Picture noise = coordinates(256, 256);
  std::uint32_t state = 1;
  for (auto& byte : noise.bgra) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const auto fitted = wf::fit_png(noise, 2000);
  ASSERT_TRUE(fitted);
  EXPECT_LE(fitted->size(), 2000U);
  const auto decoded = testing::decode_image(*fitted);
  EXPECT_EQ(decoded.channels, 4);
  EXPECT_LT(decoded.width, 256);
  EXPECT_EQ(decoded.width, decoded.height);
}

TEST(IconPixelsTest, OnlyAColourBitmapThatReadsGivesPixelsAndBothBitmapsAreAlwaysDeleted) {
  struct Case {
    const char* what;
    FakeIcon icon;
    bool pixels;
  };
  const std::vector<Case> cases = {
      {"colour", {}, true},
      {"unreadable", {.readable = false}, false},
      {"monochrome", {.monochrome = true}, false},
      {"no size", {.sized = false}, false},
      {"zero width", {.width = 0}, false},
      {"no rows read", {.rows = 0}, false},
      {"absurd size", {.width = 100000, .height = 100000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDesktop desktop;
    desktop.add_icon(5, c.icon);
    const auto pixels = wf::hicon_to_bgra(desktop, 5);
    EXPECT_EQ(pixels.has_value(), c.pixels);
    if (pixels) {
      EXPECT_EQ(pixels->width, 32U);
      EXPECT_EQ(pixels->bgra, support::Bytes(32 * 32 * 4, 0x80));
    }
    EXPECT_THAT(desktop.live_bitmaps(), IsEmpty());
  }
}

TEST_F(SwitcherTest, AWindowPictureIsAJpegOfTheListedWindowAtMost320Wide) {
  desktop.window(10).picture = coordinates(1920, 1080);
  const auto big = wf::thumbnail(desktop, ThumbnailKind::Window, "+10", kBudget);
  ASSERT_TRUE(big) << big.error().text();
  auto decoded = testing::decode_image(*big);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 180);

  desktop.window(20).picture = coordinates(200, 150);
  decoded = testing::decode_image(*wf::thumbnail(desktop, ThumbnailKind::Window, "20", kBudget));
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 150);
}

TEST_F(SwitcherTest, AWindowPictureIsRefusedForBadKeysUnlistedWindowsAndFailedCaptures) {
  desktop.add({.handle = 40, .pid = 7, .visible = false, .picture = coordinates(10, 10)});
  struct Case {
    std::string_view key;
    HostError error;
  };
  const std::vector<Case> cases = {
      {"12a", HostError::not_found("not a window id: 12a")},
      {"", HostError::not_found("not a window id: ")},
      {"99", HostError::not_found("no window 99")},  // closed, or never there
      {"40", HostError::not_found("no window 40")},  // there, but not one a phone is shown
      {"0", HostError::not_found("no window 0")},
      {"11", HostError::failed("could not capture window 11")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wf::thumbnail(desktop, ThumbnailKind::Window, c.key, kBudget).error(), c.error)
        << c.key;
  }
  EXPECT_THAT(desktop.calls(), ElementsAre("print 11"));  // no other window was drawn
}

TEST_F(SwitcherTest, AnAppIconComesFromItsWindowElseFromItsFileAndIsAPng) {
  // The editor's first window has an icon of its own: it is read and not destroyed.
  desktop.window(10).icon = 3;
  desktop.add_icon(3, {.width = 48, .height = 48});
  auto png = wf::thumbnail(desktop, ThumbnailKind::AppIcon, "C:\\Apps\\editor.exe", kBudget);
  ASSERT_TRUE(png) << png.error().text();
  auto decoded = testing::decode_image(*png);
  EXPECT_EQ(decoded.width, 48);
  EXPECT_EQ(decoded.channels, 4);
  EXPECT_THAT(desktop.calls(), ElementsAre("window_icon 10", "delete_bitmap 31", "delete_bitmap 32"));

  // The player's window has none: the file's icon is read and destroyed.
  desktop.set_file_icon(kPlayer, 4);
  desktop.add_icon(4, {});
  png = wf::thumbnail(desktop, ThumbnailKind::AppIcon, "C:\\Apps\\player.exe", kBudget);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(testing::decode_image(*png).width, 32);
  EXPECT_THAT(std::vector(desktop.calls().begin() + 3, desktop.calls().end()),
              ElementsAre("window_icon 20", "file_icon C:\\Apps\\player.exe", "delete_bitmap 41",
                          "delete_bitmap 42", "destroy_icon 4"));

  // A file icon that does not read is still destroyed.
  desktop.add_icon(4, {.monochrome = true});
  EXPECT_EQ(wf::thumbnail(desktop, ThumbnailKind::AppIcon, "C:\\Apps\\player.exe", kBudget).error(),
            HostError::not_found("no icon for app C:\\Apps\\player.exe"));
  EXPECT_EQ(desktop.calls().back(), "destroy_icon 4");
}

TEST_F(SwitcherTest, AnAppIconIsLookedUpByPathOnlyForARunningAppOnALocalDrive) {
  desktop.add({.handle = 30,
               .title = u"Notes",
               .class_name = std::u16string(wf::kFrameWindowClass),
               .pid = 9,
               .app_user_model_id = u"Contoso.Notes_8wekyb3d8bbwe!App"});
  // Every one of these runs (but the first) and has no window icon.
  const std::vector<std::u16string> images = {u"\\\\server\\share\\tool.exe",
                                              u"\\\\?\\C:\\Apps\\long.exe", u"\\\\.\\COM1",
                                              u"//server/share/tool.exe", u"relative\\tool.exe"};
  std::uint32_t pid = 50;
  for (const auto& image : images) {
    desktop.set_image(pid, image);
    desktop.add({.handle = pid * 10, .pid = pid});
    desktop.set_file_icon(image, 4);
    ++pid;
  }
  desktop.add_icon(4, {});
  desktop.set_file_icon(u"C:\\Apps\\absent.exe", 4);

  std::vector<std::string> keys = {"C:\\Apps\\absent.exe", std::string(kPackaged), "pid:77"};
  for (const auto& image : images) {
    keys.push_back(support::utf8::from_utf16_lossy(image));
  }
  for (const auto& key : keys) {
    EXPECT_EQ(wf::thumbnail(desktop, ThumbnailKind::AppIcon, key, kBudget).error(),
              HostError::not_found("no icon for app " + key))
        << key;
  }
  for (const auto& call : desktop.calls()) {
    EXPECT_FALSE(call.starts_with("file_icon")) << call;
  }
}

}  // namespace
