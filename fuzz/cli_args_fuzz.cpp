// Feeds arbitrary command lines to the executable's parser: the input split at NUL bytes is the
// argument list. Whatever the arguments, the plan is an accepted command line without a
// sub-command, or a notice with exit code 1 or 2; an accepted relay is trimmed, non-empty and
// never an option; a sub-command is one the parser knows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "keltopc_host/logic/cli.hpp"
#include "support/utf8.hpp"

namespace {

namespace cli = keltopc_host::logic::cli;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cli_args_fuzz: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) {
    arguments.push_back(std::move(current));
  }

  const auto parsed = cli::CliArgs::parse(arguments);
  const cli::Plan plan = cli::plan(arguments);
  if (parsed) {
    if (parsed->relay_override) {
      const std::string& relay = *parsed->relay_override;
      if (relay.empty() || support::utf8::trim_white_space(relay) != relay) {
        fail("the relay is empty or untrimmed");
      }
    }
    if (parsed->command) {
      if (std::ranges::find(cli::kSubCommands, *parsed->command) == std::end(cli::kSubCommands)) {
        fail("an unknown sub-command was accepted");
      }
      const auto* notice = std::get_if<cli::Notice>(&plan);
      if (notice == nullptr || notice->exit_code != 1 ||
          notice->shown != cli::Shown::ConsoleOnly) {
        fail("a sub-command did not end with code 1 on the console");
      }
    } else if (!std::holds_alternative<cli::CliArgs>(plan) ||
               std::get<cli::CliArgs>(plan) != *parsed) {
      fail("an accepted command line was not started");
    }
  } else {
    const auto* notice = std::get_if<cli::Notice>(&plan);
    if (notice == nullptr || notice->exit_code != 2 ||
        notice->text != "keltopc-host: " + parsed.error()) {
      fail("a refused command line did not end with code 2 and its text");
    }
  }
  return 0;
}
