#include "keltopc_host/logic/qr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "sarvin_wire/pairing.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using keltopc_host::logic::qr::fit_module_px;
using keltopc_host::logic::qr::QrImage;
using keltopc_host::logic::qr::render;

#ifndef _WIN32
// What zbarimg reads from `image` drawn `scale` pixels a module, as a grey PGM file; its
// output with the line end removed, or "<exit N>" when it found nothing.
std::string zbar_read(const QrImage& image, std::uint32_t scale, const std::string& case_name) {
  const ::testing::TempFolder dir("kelto-qr-" + case_name + "-");
  const fs::path file = dir / "code.pgm";
  {
    std::ofstream out(file, std::ios::binary);
    const std::uint32_t side = image.side * scale;
    out << "P5\n" << side << ' ' << side << "\n255\n";
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y / scale) * image.side + x / scale) * 4;
        out.put(static_cast<char>(image.bgra[at + 1]));
      }
    }
  }
  const std::string command =
      "zbarimg --nodbus --quiet --raw -Sbinary '" + file.string() + "' 2>/dev/null";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) {
      output.append(buffer.data(), n);
    }
    const int status = pclose(pipe);
    if (status != 0) {
      output = "<exit " + std::to_string(status) + "> " + output;
    }
  }
  if (output.ends_with('\n')) {
    output.pop_back();
  }
  return output;
}

#endif

std::string pairing_link(std::string host_name) {
  sarvin_wire::identity::PublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  std::vector<std::uint8_t> token(sarvin_wire::pairing::kTokenSize, 0xA5);
  return sarvin_wire::pairing::PairingPayload::create(key, std::move(host_name),
                                                      support::SecretBytes(token), "042917")
      .to_url();
}

TEST(QrImageTest, DecodesToTheLinkWithAQuietZone) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"link", pairing_link("Desk-PC")},
      {"accented", pairing_link("Bäckerei Küche & Büro <2>")},
      {"short", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = render(c.text);
    ASSERT_TRUE(image.has_value());
    // A version-v code is 17 + 4v modules wide, plus four modules of quiet zone on each side.
    ASSERT_EQ((image->side - 8 - 17) % 4, 0u);
    ASSERT_EQ(image->bgra.size(), std::size_t{image->side} * image->side * 4);
    for (std::size_t i = 0; i < image->bgra.size(); i += 4) {
      const bool black = image->bgra[i] == 0 && image->bgra[i + 1] == 0 && image->bgra[i + 2] == 0;
      const bool white =
          image->bgra[i] == 255 && image->bgra[i + 1] == 255 && image->bgra[i + 2] == 255;
      ASSERT_TRUE(black || white) << "pixel " << i / 4;
      ASSERT_EQ(image->bgra[i + 3], 255);
    }
    for (std::uint32_t i = 0; i < image->side; ++i) {
      for (const std::uint32_t edge : {0u, 3u, image->side - 4, image->side - 1}) {
        EXPECT_EQ(image->bgra[(std::size_t{edge} * image->side + i) * 4], 255);
        EXPECT_EQ(image->bgra[(std::size_t{i} * image->side + edge) * 4], 255);
      }
    }
    // The finder pattern's corner sits just inside the quiet zone.
    EXPECT_EQ(image->bgra[(4 * std::size_t{image->side} + 4) * 4], 0);
#ifndef _WIN32
    // zbarimg runs on the build machine; under Wine the image is checked above only (the
    // windows' tests decode what the pairing window paints, through the host).
    EXPECT_EQ(zbar_read(*image, 4, c.name), c.text);
#endif
  }
}

TEST(QrImageTest, ALinkTooLongForAnyVersionGivesNoImage) {
  // Level M holds at most 2331 bytes.
  EXPECT_TRUE(render(std::string(2331, 'a')).has_value());
  EXPECT_FALSE(render(std::string(2332, 'a')).has_value());
  EXPECT_FALSE(render(std::string_view()).has_value());
}

TEST(QrImageTest, ModuleSizeFitsTheRoom) {
  struct Case {
    std::uint32_t modules;
    std::int32_t available;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0, 320, 1}, {41, 320, 7},  {41, 480, 11},
      {41, 41, 1}, {41, 40, 1},   {41, -5, 1},
      {41, 0, 1},  {1, 320, 320}, {1, std::numeric_limits<std::int32_t>::max(), 2147483647u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_module_px(c.modules, c.available), c.expected)
        << c.modules << " in " << c.available;
  }
}

}  // namespace
