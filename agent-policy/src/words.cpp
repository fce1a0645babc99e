#include "words.hpp"

#include "support/text.hpp"

namespace agent_policy::classify {
namespace {

// The word after its dash, which PowerShell takes at any width: hyphen, en dash, em dash or bar.
std::optional<std::string_view> after_dash(std::string_view word) {
  if (word.starts_with('-')) {
    return word.substr(1);
  }
  for (const std::string_view dash : {"\u2013", "\u2014", "\u2015"}) {
    if (word.starts_with(dash)) {
      return word.substr(dash.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return support::ascii_lower(c); });
  return out;
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(words[i]);
  }
  return out;
}

// Appends `word` to a line that will be split again, quoted as `quoting` says.
void append_word(std::string& line, std::string_view word, Quoting quoting) {
  if (!line.empty()) {
    line.push_back(' ');
  }
  const std::size_t blank = std::min(word.find_first_of(" \t\r"), word.find("\u00a0"));
  const auto is_program_path = [&] {
    const std::string lower =
        ascii_lower(word.substr(word.size() - std::min<std::size_t>(4, word.size())));
    return word.substr(0, blank).find_first_of("\\/") != std::string_view::npos &&
           one_of(lower, {".exe", ".com", ".bat", ".cmd"});
  };
  const bool quoted =
      blank != std::string_view::npos && (quoting == Quoting::Blanks || is_program_path());
  const char quote = word.find('"') == std::string_view::npos    ? '"'
                     : word.find('\'') == std::string_view::npos ? '\''
                                                                 : 0;
  if (!quoted || quote == 0) {
    line.append(word);
    return;
  }
  line.push_back(quote);
  line.append(word);
  line.push_back(quote);
}

std::string_view without_blanks_around(std::string_view text) {
  // A carriage return is a blank too: a line written with CRLF ends in one before its line feed;
  // so is a line feed, inside a value that a line break continues.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
}

std::optional<Parameter> parameter_at(const Invocation& command, std::size_t i, Values values,
                                      Dashes dashes) {
  const std::string_view lower = command.lower[i];
  std::optional<std::string_view> rest;
  if (dashes == Dashes::PowerShellExe && lower.starts_with("--")) {
    rest = lower.substr(2);
  } else if (dashes == Dashes::PowerShellExe && lower.starts_with('/')) {
    rest = lower.substr(1);
  } else {
    rest = after_dash(lower);
    if (rest && rest->empty() && dashes == Dashes::Cmdlet) {
      return std::nullopt;
    }
  }
  if (!rest) {
    return std::nullopt;
  }
  // The offsets are the same in the word as written and lower-cased.
  const auto word = [&](std::size_t at) {
    return values == Values::Written ? std::string_view(command.args[at]) : command.lower[at];
  };
  const std::size_t colon = rest->find(':');
  Parameter parameter{rest->substr(0, colon), std::nullopt,
                      i + 1 < command.lower.size() ? word(i + 1) : std::string_view()};
  if (colon != std::string_view::npos) {
    parameter.joined = word(i).substr(lower.size() - rest->size() + colon + 1);
  }
  return parameter;
}

}  // namespace agent_policy::classify
