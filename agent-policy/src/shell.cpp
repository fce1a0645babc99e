#include "agent_policy/shell.hpp"

#include <algorithm>
#include <array>

namespace agent_policy::shell {
namespace {

// Options of git itself that take the following word as their value.
constexpr std::array<std::string_view, 9> kGitValueOptions{
    "-c",          "-C",           "--git-dir",     "--work-tree",   "--namespace",
    "--exec-path", "--config-env", "--attr-source", "--super-prefix"};

bool ends_command(char c) {
  switch (c) {
    case '\n':
    case '&':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
    case '`':
    case '|':
      return true;
    default:
      return false;
  }
}

class Splitter {
 public:
  void append(char c) {
    word_.push_back(c);
    in_word_ = true;
  }
  void append(std::string_view text) {
    word_.append(text);
    in_word_ = true;
  }
  void mark_word() { in_word_ = true; }

  void end_word() {
    if (in_word_) {
      command_.push_back(std::move(word_));
      word_.clear();
    }
    in_word_ = false;
  }
  void end_command() {
    end_word();
    if (!command_.empty()) {
      commands_.push_back(std::move(command_));
      command_.clear();
    }
  }
  std::vector<Words> finish() && {
    end_command();
    return std::move(commands_);
  }

 private:
  std::string word_;
  bool in_word_ = false;
  Words command_;
  std::vector<Words> commands_;
};

}  // namespace

std::vector<Words> shell_commands(std::string_view text, bool unquote) {
  Splitter split;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      split.mark_word();
      if (unquote) {
        const std::size_t close = text.find(c, i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        split.append(text.substr(i + 1, end - i - 1));
        i = end;  // the closing quote, or the end of the text
      }
    } else if (c == '\\' && unquote) {
      if (i + 1 < text.size()) {
        ++i;
      }
      split.append(text[i]);
    } else if (c == '\t' || c == '\r' || c == ' ') {
      split.end_word();
    } else if (ends_command(c)) {
      split.end_command();
    } else {
      split.append(c);
    }
  }
  return std::move(split).finish();
}

std::string_view basename(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::vector<Words> git_subcommand_args(std::span<const std::string> words,
                                       std::string_view subcommand) {
  std::vector<Words> found;
  for (std::size_t g = 0; g < words.size(); ++g) {
    if (basename(words[g]) != "git") {
      continue;
    }
    for (std::size_t i = g + 1; i < words.size(); ++i) {
      const std::string& word = words[i];
      if (!word.empty() && word.front() == '-') {
        if (std::find(kGitValueOptions.begin(), kGitValueOptions.end(), word) !=
            kGitValueOptions.end()) {
          ++i;
        }
        continue;
      }
      if (word == subcommand) {
        found.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      }
      break;
    }
  }
  return found;
}

}  // namespace agent_policy::shell
