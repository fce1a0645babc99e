#include "line_reading.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace agent_policy::classify {
namespace {

// How many commands of a line are read as the start info they start: each copies its program and
// arguments, which may be most of the line.
constexpr std::size_t kMaxStartsRead = 16;

constexpr std::string_view kProcessStart = "[Diagnostics.Process]::Start";

}  // namespace

std::optional<LineReading::Given> LineReading::given(const shell::TypedCommands& split,
                                                     std::size_t i,
                                                     std::span<const std::string> typed) {
  const std::size_t at = split.spans[i].first;
  std::optional<Given> given;
  if (const auto expanded = splats_.expanded(typed, at)) {
    if (!*expanded) {
      given = unreadable();
    } else if (shell::TypedCommands splatted = shell::typed_words(**expanded);
               splatted.typed.size() == 1) {
      given = Given{std::move(splatted.typed[0]), split.built[i], false, {}};
    }
  } else {
    given = started(typed, at);
  }
  // What a pipeline hands on from a variable: "$psi | % { [Diagnostics.Process]::Start($_) }".
  if (typed.size() == 1 && typed[0].starts_with('$') && i + 1 < split.fed.size() &&
      split.fed[i + 1]) {
    piped_ = typed[0];
  }
  return given;
}

std::optional<LineReading::Given> LineReading::started(std::span<const std::string> command,
                                                       std::size_t at) {
  if (command.empty()) {
    return std::nullopt;
  }
  const auto calls_on_result = [&](std::size_t from) {
    return std::all_of(command.begin() + static_cast<std::ptrdiff_t>(from), command.end(),
                       [](const std::string& word) { return word.starts_with('.'); });
  };
  const StartInfos::Described* info = nullptr;
  if (command.size() >= 2 && shell::is_process_start(command.front()) &&
      command[1].starts_with('$') && calls_on_result(2)) {
    std::string_view variable = command[1];
    if (!piped_.empty() && (support::equals_ignoring_ascii_case(variable, "$_") ||
                            support::equals_ignoring_ascii_case(variable, "$psitem"))) {
      variable = piped_;
    }
    info = starts_.find(variable, at);
  } else if (const std::string_view front = command.front();
             front.size() > 7 && front.starts_with('$') && calls_on_result(1) &&
             support::equals_ignoring_ascii_case(front.substr(front.size() - 6), ".start") &&
             front.substr(1, front.size() - 7).find_first_of(".[({") == std::string_view::npos) {
    info = starts_.find(front.substr(0, front.size() - 6), at);
    if (info != nullptr && !info->process) {
      info = nullptr;
    }
  }
  if (info == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> program =
      info->program ? StartInfos::written(*info->program) : std::nullopt;
  if (!program || starts_read_ == kMaxStartsRead) {
    return unreadable();
  }
  ++starts_read_;
  Given given{{std::string(kProcessStart), std::move(*program)}, false, false, {}};
  if (info->arguments) {
    std::optional<std::string> arguments = StartInfos::written(*info->arguments);
    given.built = !arguments;
    given.words.push_back(arguments ? std::move(*arguments) : std::string(*info->arguments));
  }
  given.shown = given.words;
  given.shown.front() = command.front();
  return given;
}

}  // namespace agent_policy::classify
