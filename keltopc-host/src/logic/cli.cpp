#include "keltopc_host/logic/cli.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "support/files.hpp"
#include "support/utf8.hpp"

namespace keltopc_host::logic::cli {

namespace {

constexpr std::string_view kRelayNeedsUrl =
    "--relay needs a URL, for example --relay wss://relay.example.com";
constexpr std::string_view kPrefix = "keltopc-host: ";
constexpr std::string_view kNoAppData =
    "APPDATA is not set, so Kelto PC cannot tell where to keep its data. Sign in to Windows "
    "normally and start it again.";
constexpr std::string_view kCouldNotStart = "Kelto PC could not start.\n\n{}";
constexpr std::string_view kAlreadyRunning =
    "Kelto PC is already running. Look for its icon in the notification area.\n\nTo start a "
    "newer copy instead, quit Kelto PC from that icon first, then open the new one.";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

bool is_sub_command(std::string_view argument) {
  return std::ranges::find(kSubCommands, argument) != std::end(kSubCommands);
}

}  // namespace

std::expected<CliArgs, std::string> CliArgs::parse(std::span<const std::string> arguments) {
  CliArgs args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == kRelayOption) {
      if (i + 1 == arguments.size()) {
        return std::unexpected(std::string(kRelayNeedsUrl));
      }
      const std::string& value = arguments[++i];
      const std::string_view trimmed = support::utf8::trim_white_space(value);
      if (trimmed.empty() || value.starts_with("--")) {
        return std::unexpected(std::string(kRelayNeedsUrl));
      }
      args.relay_override = std::string(trimmed);
    } else if (argument == kAutoPairOption) {
      args.auto_pair = true;
    } else if (is_sub_command(argument)) {
      args.command = argument;
      return args;
    } else {
      return std::unexpected(fmt::format("unknown option: {}", argument));
    }
  }
  return args;
}

std::expected<std::filesystem::path, std::string> data_dir(
    std::optional<std::string_view> appdata) {
  if (!appdata || appdata->empty()) {
    return std::unexpected(std::string(kNoAppData));
  }
  // From UTF-8 explicitly: a narrow string would go through the ANSI code page on Windows.
  return support::path_from_utf8(*appdata) / std::string_view(kDataFolderName);
}

std::string run_command(std::string_view name) {
  return fmt::format("keltopc-host {}: not built yet", name);
}

Plan plan(std::span<const std::string> arguments) {
  auto parsed = CliArgs::parse(arguments);
  if (!parsed) {
    return Notice{fmt::format("{}{}", kPrefix, parsed.error()), Shown::ConsoleOrErrorBox,
                  kExitUsage};
  }
  if (parsed->command) {
    return Notice{run_command(*parsed->command), Shown::ConsoleOnly, kExitFailure};
  }
  return std::move(*parsed);
}

Notice runtime_failed(std::string_view system_error) {
  return fatal(fmt::format("Kelto PC could not start its network runtime: {}", system_error));
}

Notice already_running() {
  return Notice{std::string(kAlreadyRunning), Shown::InfoBox, 0};
}

Notice fatal(std::string_view text) {
  return Notice{fmt::format(fmt::runtime(kCouldNotStart), text), Shown::ErrorBox, kExitFailure};
}

}  // namespace keltopc_host::logic::cli
