// The executable's command line and what the entry shows and returns before the tray exists:
// the parsed options, the data folder, and for every way the start can end early the text, how
// it is shown and the exit code. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace keltopc_host::logic::cli {

inline constexpr std::string_view kRelayOption = "--relay";
inline constexpr std::string_view kAutoPairOption = "--auto-pair";
// Sub-commands this build knows by name but does not offer.
inline constexpr std::string_view kSubCommands[] = {"--service", "--desktop-helper", "--user",
                                                    "--pair"};
inline constexpr std::string_view kDataFolderName = "SarvinMac";

struct CliArgs {
  std::optional<std::string> relay_override;  // trimmed
  bool auto_pair = false;                     // accepted; the tray does not act on it
  std::optional<std::string> command;         // one of kSubCommands

  // Parses the arguments after the program name, compared byte for byte. A sub-command ends
  // the parsing: what follows it is never looked at. The error is the text without the
  // "keltopc-host: " prefix.
  [[nodiscard]] static std::expected<CliArgs, std::string> parse(
      std::span<const std::string> arguments);

  bool operator==(const CliArgs&) const = default;
};

// The data folder under the folder named by APPDATA; an absent or empty value is an error with
// the text to show. The folder is not created.
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(
    std::optional<std::string_view> appdata);

// "keltopc-host --service: not built yet".
[[nodiscard]] std::string run_command(std::string_view name);

// How an early end is shown.
enum class Shown {
  ConsoleOrErrorBox,  // the parent console's standard error, else an error box
  ConsoleOnly,        // the parent console's standard error, else nothing
  ErrorBox,
  InfoBox,
};

// One early end of the run: what to say, where, and the process's exit code.
struct Notice {
  std::string text;
  Shown shown = Shown::ErrorBox;
  int exit_code = 0;

  bool operator==(const Notice&) const = default;
};

// What the entry does with its arguments: start the tray with them, or end with a notice.
using Plan = std::variant<CliArgs, Notice>;
[[nodiscard]] Plan plan(std::span<const std::string> arguments);

// The ends after the command line was accepted.
[[nodiscard]] Notice runtime_failed(std::string_view system_error);
[[nodiscard]] Notice already_running();
// Start-up or the message loop failed with `text` (also a host that did not start).
[[nodiscard]] Notice fatal(std::string_view text);

}  // namespace keltopc_host::logic::cli
