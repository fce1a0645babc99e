#include "agent_policy/shell.hpp"

#include <algorithm>
#include <array>

namespace agent_policy::shell {
namespace {

// Options of git itself that take the following word as their value.
constexpr std::array<std::string_view, 9> kGitValueOptions{
    "-c",          "-C",           "--git-dir",     "--work-tree",   "--namespace",
    "--exec-path", "--config-env", "--attr-source", "--super-prefix"};

// Words that open or continue a compound statement: the command after one is read as a command
// of its own ("then rm -rf x" is rm).
constexpr std::array<std::string_view, 8> kCompoundKeywords{"then", "do",    "else",  "elif",
                                                            "if",   "while", "until", "!"};

bool ends_word(char c) {
  return c == '\t' || c == '\r' || c == ' ';
}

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

// Collects words and simple commands; with `keep_typed` also each word as typed (quote
// characters dropped, escaping backslashes kept).
class Splitter {
 public:
  explicit Splitter(bool keep_typed) : keep_typed_(keep_typed) {}

  void append(char c) {
    word_.push_back(c);
    if (keep_typed_) {
      typed_word_.push_back(c);
    }
    in_word_ = true;
  }
  void append(std::string_view text) {
    word_.append(text);
    if (keep_typed_) {
      typed_word_.append(text);
    }
    in_word_ = true;
  }
  // A backslash and the character it takes literally.
  void append_escaped(char c) {
    if (keep_typed_) {
      typed_word_.push_back('\\');
    }
    append(c);
  }
  void mark_word() { in_word_ = true; }
  void mark_quoted() {
    in_word_ = true;
    quoted_ = true;
  }

  [[nodiscard]] bool at_word_start() const { return !in_word_; }
  [[nodiscard]] bool has_words() const { return !command_.empty(); }
  // The word so far ends in "$" or "@", which a brace after it joins: "${x}", "@{a=1}",
  // "stash@{0}".
  [[nodiscard]] bool brace_joins_word() const {
    return !word_.empty() && (word_.back() == '$' || word_.back() == '@');
  }

  void append_open_brace() {
    append('{');
    ++open_braces_;
  }
  // Appends a closing brace that ends a brace taken into a word; false when there is none.
  bool append_close_brace() {
    if (open_braces_ == 0) {
      return false;
    }
    append('}');
    --open_braces_;
    return true;
  }

  void end_word() {
    if (in_word_ && (quoted_ || !command_.empty() ||
                     std::find(kCompoundKeywords.begin(), kCompoundKeywords.end(), word_) ==
                         kCompoundKeywords.end())) {
      command_.push_back(std::move(word_));
      if (keep_typed_) {
        typed_command_.push_back(std::move(typed_word_));
      }
    }
    word_.clear();
    typed_word_.clear();
    in_word_ = false;
    quoted_ = false;
  }
  void end_command() {
    end_word();
    open_braces_ = 0;
    if (!command_.empty()) {
      out_.commands.push_back(std::move(command_));
      command_.clear();
      if (keep_typed_) {
        out_.typed.push_back(std::move(typed_command_));
        typed_command_.clear();
      }
    }
  }
  TypedCommands finish() && {
    end_command();
    return std::move(out_);
  }

 private:
  bool keep_typed_;
  std::string word_;
  std::string typed_word_;
  bool in_word_ = false;
  bool quoted_ = false;
  // Braces taken into words ("${", "@{"), whose closing braces are part of the words too.
  std::size_t open_braces_ = 0;
  Words command_;
  Words typed_command_;
  TypedCommands out_;
};

TypedCommands split(std::string_view text, bool unquote, bool keep_typed) {
  Splitter split(keep_typed);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      split.mark_quoted();
      if (unquote) {
        const std::size_t close = text.find(c, i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        split.append(text.substr(i + 1, end - i - 1));
        i = end;  // the closing quote, or the end of the text
      }
    } else if (c == '{') {
      // "{}" (find's placeholder), a brace joined to "$" or "@", and a braced argument such as
      // "{current}" are words; any other brace opens a block, whose commands are read alone.
      std::size_t close = i + 1;
      while (close < text.size() && text[close] != '}' && text[close] != '{' &&
             text[close] != '"' && text[close] != '\'' && !ends_word(text[close]) &&
             !ends_command(text[close])) {
        ++close;
      }
      const bool braced_word =
          close < text.size() && text[close] == '}' &&
          (close == i + 1 || (split.at_word_start() && split.has_words())) &&
          (close + 1 == text.size() || ends_word(text[close + 1]) || ends_command(text[close + 1]));
      if (braced_word) {
        split.append(text.substr(i, close + 1 - i));
        i = close;
      } else if (split.brace_joins_word()) {
        split.append_open_brace();
      } else {
        split.end_command();
      }
    } else if (c == '}') {
      if (!split.append_close_brace()) {
        split.end_command();
      }
    } else if (c == '\\' && unquote) {
      if (i + 1 < text.size()) {
        split.append_escaped(text[++i]);
      } else {
        split.append(c);
      }
    } else if (ends_word(c)) {
      split.end_word();
    } else if (ends_command(c)) {
      split.end_command();
    } else {
      split.append(c);
    }
  }
  return std::move(split).finish();
}

}  // namespace

std::vector<Words> shell_commands(std::string_view text, bool unquote) {
  return split(text, unquote, false).commands;
}

TypedCommands typed_commands(std::string_view text) {
  return split(text, true, true);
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
