// The readings of a line by the shells that treat some of its characters their own way: cmd's
// carets, PowerShell's backticks and typographic quotes; and a terminal's, which ends a line at a
// carriage return.
#include "agent_policy/classify.hpp"
#include "agent_policy/shell.hpp"

namespace agent_policy::classify {

std::optional<std::string> cmd_reading(std::string_view command) {
  if (command.find('^') == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  bool changed = false;
  bool quoted = false;  // cmd takes a caret inside double quotes as it stands
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '^' && !quoted && i + 1 < command.size()) {
      changed = true;
      // The caret and a line break after it are removed; any other character after it is taken
      // as it stands, a quote included.
      if (command.substr(i + 1).starts_with("\r\n")) {
        i += 2;
      } else if (command[++i] != '\n') {
        out.push_back(command[i]);
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\n') {
      quoted = false;
    }
    out.push_back(c);
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

namespace {

bool has_typographic_quote(std::string_view text) {
  for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos;
       at = text.find("\xE2\x80", at + 1)) {
    if (shell::typographic_quote(text, at) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> powershell_reading(std::string_view command) {
  if (command.find('`') == std::string_view::npos && !has_typographic_quote(command)) {
    return std::nullopt;
  }
  std::string out;
  bool changed = false;
  bool single = false;  // inside single quotes a backtick is an ordinary character
  bool double_ = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '`' && !single && i + 1 < command.size()) {
      changed = true;
      // A backtick and a line break after it become a blank. In double quotes "`n" and "`r" are
      // line ends and "`t" a tab, which a line handed on to a shell ends or splits at. Any other
      // character after it is taken as it stands, a quote included (a typographic one stays as
      // typed).
      const char next = command[i + 1];
      if (command.substr(i + 1).starts_with("\r\n")) {
        out.push_back(' ');
        i += 2;
      } else if (next == '\n') {
        out.push_back(' ');
        ++i;
      } else if (double_ && (next == 'n' || next == 'r')) {
        out.push_back('\n');
        ++i;
      } else if (double_ && next == 't') {
        out.push_back('\t');
        ++i;
      } else {
        out.push_back(command[++i]);
      }
      continue;
    }
    if (const char plain = shell::typographic_quote(command, i); plain != 0) {
      changed = true;
      c = plain;
      i += 2;
    }
    if (c == '\'' && !double_) {
      single = !single;
    } else if (c == '"' && !single) {
      double_ = !double_;
    }
    out.push_back(c);
  }
  if (!changed) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> terminal_reading(std::string_view command) {
  std::optional<std::string> out;
  for (std::size_t at = command.find('\r'); at != std::string_view::npos;
       at = command.find('\r', at + 1)) {
    if (at + 1 < command.size() && command[at + 1] == '\n') {
      continue;
    }
    if (!out) {
      out.emplace(command);
    }
    (*out)[at] = '\n';
  }
  return out;
}

}  // namespace agent_policy::classify
