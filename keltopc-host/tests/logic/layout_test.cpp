#include "keltopc_host/logic/layout.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using keltopc_host::logic::layout::centered;
using keltopc_host::logic::layout::PairingLayout;
using keltopc_host::logic::layout::Rect;
using keltopc_host::logic::layout::scale;
using keltopc_host::logic::layout::SettingsLayout;

TEST(LayoutScaleTest, RoundsHalvesAwayFromZeroAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t value;
    std::uint32_t dpi;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {460, 0, 460},      // 0 means 96
      {460, 96, 460},     //
      {460, 144, 690},    //
      {460, 120, 575},    //
      {1, 144, 2},        // 1.5 rounds up
      {-1, 144, -2},      // -1.5 rounds away from zero
      {1, 120, 1},        // 1.25
      {3, 120, 4},        // 3.75
      {-3, 120, -4},      //
      {5, 48, 3},         // 2.5
      {kMax, 192, kMax},  // saturated
      {std::int64_t{kMin}, 192, kMin},
      {std::numeric_limits<std::int64_t>::max(), 0xFFFFFFFFu, kMax},
      {std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFFu, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scale(c.value, c.dpi), c.expected) << c.value << " at " << c.dpi;
  }
}

TEST(PairingLayoutTest, PlacesTheDesignAtEachDpi) {
  // A 33-module code with its quiet zone: 41 modules of 7 pixels in the 320-pixel square.
  const PairingLayout at96 = PairingLayout::compute(96, 41);
  EXPECT_EQ(at96.module_px, 7u);
  EXPECT_EQ(at96.qr, (Rect{86, 94, 287, 287}));
  EXPECT_EQ(at96.client_width, 460);
  EXPECT_EQ(at96.client_height, 540);
  EXPECT_EQ(at96.title, (Rect{20, 16, 420, 28}));
  EXPECT_EQ(at96.host_label, (Rect{20, 44, 420, 24}));
  EXPECT_EQ(at96.code_label, (Rect{20, 412, 420, 40}));
  EXPECT_EQ(at96.countdown_label, (Rect{20, 452, 420, 24}));
  EXPECT_EQ(at96.copy_button, (Rect{208, 490, 110, 32}));
  EXPECT_EQ(at96.cancel_button, (Rect{330, 490, 110, 32}));
  EXPECT_EQ(PairingLayout::compute(0, 41), at96);

  // At 144 DPI the square is 480 pixels: 11 of 41 fit, 451 a side, centred in it.
  const PairingLayout at144 = PairingLayout::compute(144, 41);
  EXPECT_EQ(at144.client_width, 690);
  EXPECT_EQ(at144.client_height, 810);
  EXPECT_EQ(at144.module_px, 11u);
  EXPECT_EQ(at144.qr, (Rect{(690 - 451) / 2, 117 + (480 - 451) / 2, 451, 451}));
  EXPECT_EQ(at144.cancel_button, (Rect{495, 735, 165, 48}));
}

TEST(PairingLayoutTest, CodeSizesAtTheLimits) {
  // No image: an empty square at the centre of the design square's top.
  const PairingLayout none = PairingLayout::compute(96, 0);
  EXPECT_EQ(none.module_px, 1u);
  EXPECT_EQ(none.qr, (Rect{230, 78 + 160, 0, 0}));

  // More modules than pixels: 1-pixel modules, the code wider than the square, pinned to its
  // top and still centred across the window.
  const PairingLayout big = PairingLayout::compute(96, 401);
  EXPECT_EQ(big.module_px, 1u);
  EXPECT_EQ(big.qr, (Rect{(460 - 401) / 2, 78, 401, 401}));

  // Exactly as many pixels as modules.
  EXPECT_EQ(PairingLayout::compute(96, 320).qr, (Rect{70, 78, 320, 320}));
}

TEST(SettingsLayoutTest, ScalesTheDesign) {
  const SettingsLayout at96 = SettingsLayout::compute(96);
  EXPECT_EQ(at96.client_width, 460);
  EXPECT_EQ(at96.client_height, 272);
  EXPECT_EQ(at96.provider_list, (Rect{20, 38, 420, 200}));
  EXPECT_EQ(at96.key_field, (Rect{20, 96, 420, 26}));
  EXPECT_EQ(at96.clipboard_box, (Rect{20, 188, 420, 24}));
  EXPECT_EQ(at96.save_button, (Rect{246, 226, 92, 30}));
  EXPECT_EQ(at96.cancel_button, (Rect{348, 226, 92, 30}));

  const SettingsLayout at120 = SettingsLayout::compute(120);
  EXPECT_EQ(at120.client_width, 575);
  EXPECT_EQ(at120.client_height, 340);
  EXPECT_EQ(at120.relay_field, (Rect{25, 190, 525, 33}));   // 32.5 rounds up
  EXPECT_EQ(at120.save_button, (Rect{308, 283, 115, 38}));  // 307.5 and 37.5 round up
}

TEST(CenteredTest, CentresInTheWorkAreaOrPinsToItsCorner) {
  struct Case {
    Rect work;
    std::int32_t width;
    std::int32_t height;
    Rect expected;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1024, 768}, 476, 579, {274, 94, 476, 579}},
      {{1920, 40, 1280, 984}, 300, 201, {2410, 431, 300, 201}},  // odd spare: truncated
      {{-1280, 0, 1280, 1024}, 200, 100, {-740, 462, 200, 100}},
      {{0, 0, 640, 480}, 700, 900, {0, 0, 700, 900}},  // larger than the work area
  };
  for (const auto& c : cases) {
    EXPECT_EQ(centered(c.work, c.width, c.height), c.expected) << c.work.x;
  }
}

}  // namespace
