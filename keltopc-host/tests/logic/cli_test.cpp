/*
 * Pins down how a command line becomes either settings to run with or a notice to end with, and
 * what the later ways of ending say. cli::plan takes the whole argument list and yields a CliArgs
 * or a Notice; CliArgs::parse and data_dir are also checked by themselves. Whole values are
 * compared, so a changed word, way of showing or code fails a test.
 */
#include "keltopc_host/logic/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace cli = keltopc_host::logic::cli;
using cli::CliArgs;
using cli::Notice;
using cli::Shown;

constexpr const char* kRelayNeedsUrl =
    "keltopc-host: --relay needs a URL, for example --relay wss://relay.example.com";

// The expected plan can be built from a CliArgs or from a Notice, so one table covers both
// outcomes.
struct PlanCase {
  const char* name;
  std::vector<std::string> arguments;
  cli::Plan expected;
};

// The last field, the sub-command, stays empty: rows that reach a sub-command expect a Notice
// instead.
CliArgs args(std::optional<std::string> relay, bool auto_pair = false) {
  return CliArgs{std::move(relay), auto_pair, std::nullopt};
}

TEST(CliTest, EveryArgumentListHasItsPlan) {
  // Arguments are read from the left and the first one that ends the parse decides. "bogus" after
  // --service is never reported, but before it, it is. An option after --relay is not taken as its
  // URL. Wrong usage has code 2 and an unbuilt sub-command code 1. The Unicode row trims U+2003
  // and U+00A0.
  const std::vector<PlanCase> cases = {
      {"nothing", {}, args(std::nullopt)},
      {"auto-pair alone", {"--auto-pair"}, args(std::nullopt, true)},
      {"relay trimmed", {"--relay", " \twss://r.example:443/ws \n"}, args("wss://r.example:443/ws")},
      {"later relay wins", {"--relay", "wss://a", "--auto-pair", "--relay", "wss://b"},
       args("wss://b", true)},
      {"relay trimmed of unicode spaces", {"--relay", "\xE2\x80\x83wss://r\xC2\xA0"}, args("wss://r")},
      {"relay last", {"--relay"}, Notice{kRelayNeedsUrl, Shown::ConsoleOrErrorBox, 2}},
      {"relay of spaces", {"--relay", "   "}, Notice{kRelayNeedsUrl, Shown::ConsoleOrErrorBox, 2}},
      {"relay of nothing", {"--relay", ""}, Notice{kRelayNeedsUrl, Shown::ConsoleOrErrorBox, 2}},
      {"relay then option", {"--relay", "--auto-pair"},
       Notice{kRelayNeedsUrl, Shown::ConsoleOrErrorBox, 2}},
      {"relay with equals", {"--relay=wss://r"},
       Notice{"keltopc-host: unknown option: --relay=wss://r", Shown::ConsoleOrErrorBox, 2}},
      {"case matters", {"--Auto-Pair"},
       Notice{"keltopc-host: unknown option: --Auto-Pair", Shown::ConsoleOrErrorBox, 2}},
      {"empty argument", {""}, Notice{"keltopc-host: unknown option: ", Shown::ConsoleOrErrorBox, 2}},
      {"sub-command stops parsing", {"--auto-pair", "--service", "bogus"},
       Notice{"keltopc-host --service: not built yet", Shown::ConsoleOnly, 1}},
      {"unknown word before a sub-command", {"bogus", "--service"},
       Notice{"keltopc-host: unknown option: bogus", Shown::ConsoleOrErrorBox, 2}},
      {"desktop helper", {"--desktop-helper"},
       Notice{"keltopc-host --desktop-helper: not built yet", Shown::ConsoleOnly, 1}},
      {"user", {"--user", "--relay"}, Notice{"keltopc-host --user: not built yet", Shown::ConsoleOnly, 1}},
      {"pair", {"--pair"}, Notice{"keltopc-host --pair: not built yet", Shown::ConsoleOnly, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::plan(c.arguments), c.expected) << c.name;
  }
}

TEST(CliTest, ParseKeepsTheSubCommandAndWhatCameBefore) {
  // Parsing stops at --pair, so --nonsense raises no error, and the relay read before it is kept.
  const std::vector<std::string> arguments = {"--relay", "wss://r", "--pair", "--nonsense"};
  EXPECT_EQ(CliArgs::parse(arguments), (CliArgs{"wss://r", false, "--pair"}));
}

TEST(CliTest, DataFolderNeedsAppData) {
  const std::string missing =
      "APPDATA is not set, so Kelto PC cannot tell where to keep its data. Sign in to Windows "
      "normally and start it again.";
  EXPECT_EQ(cli::data_dir(std::nullopt), std::unexpected(missing));
  // An empty value counts as unset; joined with the folder name it would give a path relative to
  // the current directory.
  EXPECT_EQ(cli::data_dir(""), std::unexpected(missing));

  const auto folder = cli::data_dir("/home/\xC3\xA9mile/AppData");
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->filename() == std::filesystem::path("SarvinMac"));
  // The expected path is built from a u8 literal, so the input bytes C3 A9 must be read as UTF-8
  // and not in the system's code page.
  EXPECT_TRUE(folder->parent_path() == std::filesystem::path(u8"/home/\u00e9mile/AppData"));
}

TEST(CliTest, LateEndsHaveTheirTextsAndCodes) {
  EXPECT_EQ(cli::runtime_failed("out of handles"),
            (Notice{"Kelto PC could not start.\n\nKelto PC could not start its network runtime: "
                    "out of handles",
                    Shown::ErrorBox, 1}));
  // A second start is no failure: it shows an information box and has code 0.
  EXPECT_EQ(cli::already_running(),
            (Notice{"Kelto PC is already running. Look for its icon in the notification area."
                    "\n\nTo start a newer copy instead, quit Kelto PC from that icon first, then "
                    "open the new one.",
                    Shown::InfoBox, 0}));
  // The braces must come through as they are, which shows that the message is not used as a format
  // string.
  EXPECT_EQ(cli::fatal("the host did not start: no {braces} here"),
            (Notice{"Kelto PC could not start.\n\nthe host did not start: no {braces} here",
                    Shown::ErrorBox, 1}));
}

}  // namespace
