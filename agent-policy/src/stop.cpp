#include "agent_policy/stop.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "agent_policy/shell.hpp"
#include "evidence.hpp"
#include "support/fatal.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace agent_policy::stop {
namespace {

// RE2's \s and \w know only ASCII. The detectors mean Unicode white space and word
// characters, so those two escapes are written out as Unicode classes before compiling. \b
// stays ASCII: it then sees a boundary beside every non-ASCII letter, which finds a whole word
// wherever the Unicode boundary would, and more. The one miss would be an identity whose first
// or last letter is not ASCII (none is configured on this host).
constexpr std::string_view kUnicodeSpace = R"([\t\n\x0B\f\r\x{85}\p{Z}])";
constexpr std::string_view kUnicodeWord = R"([\p{L}\p{Nl}\p{M}\p{Nd}\p{Pc}])";

std::string with_unicode_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '\\' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    const char escaped = pattern[++i];
    if (escaped == 's') {
      out.append(kUnicodeSpace);
    } else if (escaped == 'w') {
      out.append(kUnicodeWord);
    } else {
      out.push_back('\\');
      out.push_back(escaped);
    }
  }
  return out;
}

// The group of a pattern that holds its evidence: the one named "evidence", else the whole
// match (group 0). A pattern that must look past the end of what it reports names that group.
constexpr int kMaxEvidenceGroup = 4;

int evidence_group(const re2::RE2& pattern) {
  const auto& groups = pattern.NamedCapturingGroups();
  const auto named = groups.find("evidence");
  return named == groups.end() ? 0 : named->second;
}

std::unique_ptr<re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<re2::RE2>(with_unicode_classes(pattern), options);
  if (!compiled->ok() || evidence_group(*compiled) > kMaxEvidenceGroup) {
    support::fatal("a detector pattern compiles");
  }
  return compiled;
}

Detector detector(std::initializer_list<std::string_view> patterns, std::string_view reason,
                  ApprovalClass class_) {
  std::vector<std::unique_ptr<re2::RE2>> compiled;
  compiled.reserve(patterns.size());
  for (const std::string_view pattern : patterns) {
    compiled.push_back(compile(pattern));
  }
  return Detector(std::move(compiled), reason, class_);
}

constexpr std::string_view kSends = "sends content outside this computer";
constexpr std::string_view kMovesMoney = "moves money";

// The outside services named by host: the chat webhook, the e-mail delivery service and the
// payment API.
constexpr std::string_view kChatWebhook = R"((?i)\bhooks\.slack\.com\b)";
constexpr std::string_view kDeliveryServices =
    R"((?i)\b(twilio|sendgrid|mailgun|postmark|resend\.com)\b)";
constexpr std::string_view kPaymentApi = R"((?i)\bapi\.stripe\.com\b)";

// The Windows twins of deleting the root of the file system are built from the pieces below.
// They must see what follows a path to know that the path ends there, so their evidence is the
// group named "evidence" rather than the whole match.
using support::concat;

// A blank, optionally followed by more of the same simple command and another blank.
constexpr std::string_view kGap = R"(\s(?:[^\n&();<>|\x60]*\s)?)";
// What ends a word: a blank, a command separator or the end of the text.
constexpr std::string_view kWordEnd = R"((?:\s|$|[&();<>|\x60]))";
// A drive root, the folder of all profiles or of one, or the profile by its variable, each also
// as "\*" (everything in it), possibly quoted.
constexpr std::string_view kRoot =
    R"(["']?(?:[a-z]:(?:[\\/](?:users(?:[\\/][^\\/ \t\r\n"'&();<>|\x60]+)?[\\/]?)?)?|[\\/])"
    R"(|%(?:userprofile|systemdrive|homedrive)%[\\/]?)"
    R"(|\$env:(?:userprofile|systemdrive|homedrive)[\\/]?|\$home[\\/]?|~[\\/]?))"
    R"((?:\*(?:\.\*)?)?["']?)";
// cmd's recursive switch, alone or joined with others: /s, -S, /q/s, /s/q.
constexpr std::string_view kCmdRecursive = R"([/-](?:[a-z]+[/-])*s(?:[/-][a-z]+)*)";
// cmd ends the program word at a "/": switches glued to it ("rd/q"), and among them the recursive
// one ("rd/s/q").
constexpr std::string_view kCmdGlued = R"((?:/[a-z:]+)*)";
constexpr std::string_view kCmdGluedRecursive = R"(/(?:[a-z]+/)*s(?:/[a-z]+)*)";
// PowerShell's -Recurse by any prefix, also as -Recurse:$true (PowerShell takes dashes of any
// width); and the POSIX rm's -r or -R, alone or in a cluster of its options ("-rf"), or
// --recursive, for rm as Git's or MSYS's shells run it on Windows.
constexpr std::string_view kPowerShellRecursive =
    R"((?:[-\x{2013}-\x{2015}]r(?:e(?:c(?:u(?:r(?:se?)?)?)?)?)?(?::\$true)?)"
    R"(|-[dfiv]*r[dfirv]*|--recursive))";

// Formatting a drive: "format" as the program word (not an option such as "--format"), also
// after cmd's echo-off "@".
constexpr std::string_view kFormatsDrive =
    R"((?i)(?:^|\s|[&();<>|\x60"'\\/@])(?P<evidence>format(?:\.com|\.exe)?["']?\s+["']?[a-z]:))";

// Format-Volume given a drive letter: by -DriveLetter (any prefix from "-dr") or as its first
// word.
constexpr std::string_view kFormatsVolume =
    R"((?i)(?P<evidence>\bformat-volume(?:\.exe)?["']?\s+(?:[^\n&();<>|\x60]*\s)?)"
    R"([-\x{2013}-\x{2015}]dr(?:i(?:v(?:e(?:l(?:e(?:t(?:t(?:er?)?)?)?)?)?)?)?)?(?::|\s+)["']?[a-z]["']?)"
    R"(|\bformat-volume(?:\.exe)?["']?\s+["']?[a-z]["']?))"
    R"((?:\s|$|[&();<>|\x60]))";

// A listing of a root piped into a delete: every item in it is deleted.
constexpr std::string_view kListingPrograms = "get-childitem|gci|dir|ls|get-item|gi";
constexpr std::string_view kDeletePrograms = "remove-item|ri|rm|rmdir|rd|del|erase";

// A recursive delete of a root (kRoot) by one of `programs`, with the switch `recursive` before
// or after the path.
std::string deletes_root(std::string_view programs, std::string_view recursive) {
  return concat({R"((?i)(?P<evidence>\b(?:)", programs, R"()(?:\.exe)?["']?(?:)", kGap, recursive,
                 kGap, kRoot, "|", kGap, kRoot, kGap, recursive, "))", kWordEnd});
}

// The same for cmd's deletes, whose switches may also be glued to the program word.
std::string deletes_root_in_cmd() {
  return concat({R"((?i)(?P<evidence>\b(?:rd|rmdir|del|erase)(?:\.exe)?["']?(?:)", kCmdGlued, kGap,
                 kCmdRecursive, kGap, kRoot, "|", kCmdGlued, kGap, kRoot, kGap, kCmdRecursive, "|",
                 kCmdGluedRecursive, kGap, kRoot, "))", kWordEnd});
}

std::string deletes_listed_root() {
  return concat({R"((?i)(?P<evidence>\b(?:)", kListingPrograms, R"()(?:\.exe)?["']?)", kGap, kRoot,
                 R"((?:\s[^\n&();<>|\x60]*)?\|\s*(?:)", kDeletePrograms, R"()(?:\.exe)?\b))"});
}

std::vector<Detector> make_shell_detectors() {
  std::vector<Detector> detectors;
  detectors.push_back(detector(
      {
          R"((?i)\bgh\s+(pr|issue|release)\s+(create|comment|edit)\b)",
          R"((?i)\b(mail|sendmail|mutt|msmtp)\b)",
          R"((?i)\bcurl\b[^\n]*\s(-X|--request)\s*=?\s*(POST|PUT|PATCH|DELETE)\b)",
          R"((?i)\bcurl\b[^\n]*\s(-d|--data(-raw|-binary|-urlencode)?|-F|--form|-T|--upload-file)(\s|=))",
          R"((?i)\bwget\b[^\n]*\s--(post-data|post-file|method)\b)",
          R"((?i)\bslack\b[^\n]*\b(post|send|chat\.postMessage)\b)",
          kChatWebhook,
          kDeliveryServices,
      },
      kSends, ApprovalClass::ExternalSend));
  detectors.push_back(detector(
      {
          R"((?i)\bstripe\b[^\n]*\b(charges?|payouts?|refunds?|transfers?|paymentintents?)\b)",
          kPaymentApi,
          R"((?i)\b(paystack|flutterwave|wise|revolut|plaid)\b)",
          R"((?i)\b(payout|wire[- ]?transfer|send[- ]?money|withdraw(al)?)\b)",
      },
      kMovesMoney, ApprovalClass::MoneyMovement));
  detectors.push_back(detector(
      {
          R"(\brm\s+(-[a-zA-Z]*[rf][a-zA-Z]*\s+)+/)",
          // The Windows twins: a recursive delete of a drive root or of a profile folder, in cmd
          // and in PowerShell; formatting a drive; emptying the Recycle Bin.
          deletes_root_in_cmd(),
          deletes_root("remove-item|ri|rm|rmdir|rd|del|erase", kPowerShellRecursive),
          deletes_listed_root(),
          kFormatsDrive,
          kFormatsVolume,
          R"((?i)\bclear-recyclebin\b)",
          R"((?i)\b(rd|rmdir|del|erase|remove-item|ri|rm)(\.exe)?["']?(/[a-z:]+)*\s[^\n&();<>|\x60]*\$recycle\.bin\b)",
          R"((?i)\bDROP\s+(TABLE|DATABASE|SCHEMA)\b)",
          R"((?i)\bTRUNCATE\s+TABLE\b)",
          R"((?i)\bDELETE\s+FROM\s+\w+\s*(;|$))",
          R"((?i)\baws\s+s3\s+rm\b[^\n]*--recursive)",
          R"((?i)\bkubectl\s+delete\b[^\n]*\b(namespace|pvc|persistentvolumeclaim)\b)",
          R"((?i)\bdoctl\s+databases\s+delete\b)",
      },
      "destroys data that cannot be recovered", ApprovalClass::IrreversibleDataLoss));
  detectors.push_back(detector(
      {
          R"((?i)\bgit\s+filter-branch\b)",
          R"((?i)\bgit\s+filter-repo\b)",
          R"((?i)\bgit\s+rebase\b[^\n]*\b(main|master|develop|release/))",
      },
      "rewrites history other people have pulled", ApprovalClass::SharedHistoryRewrite));
  return detectors;
}

std::vector<Detector> make_connector_detectors() {
  std::vector<Detector> detectors;
  detectors.push_back(detector(
      {
          R"((?i)\bsend\s*(message|mail|e-?mail|sms|text|notification|invite|reply)\b)",
          R"((?i)\b(post|publish|broadcast)\s*(message|comment|status|update|tweet|post|thread)\b)",
      },
      kSends, ApprovalClass::ExternalSend));
  detectors.push_back(detector(
      {
          R"((?i)\b(create|execute|initiate|confirm|capture|approve|issue)\s+(a\s+)?(payout|payment|transfer|charge|refund|invoice)s?\b)",
          R"((?i)\b(payment\s*intent|bank\s*transfer|ach\s*(debit|credit)|card\s*charge)\b)",
      },
      kMovesMoney, ApprovalClass::MoneyMovement));
  detectors.push_back(detector(
      {
          R"((?i)\b(get|read|reveal|copy|export|fill|enter|type|set|store)\s+(the\s+)?(password|passcode|passphrase|secret|credentials?|api\s*key|private\s*key|otp|totp)\b)",
          R"((?i)\b(password|passcode|passphrase|credentials?|api\s*key|private\s*key|totp|otp)\s+(get|read|reveal|copy|export|fill|entry)\b)",
      },
      "handles a password or secret", ApprovalClass::CredentialEntry));
  return detectors;
}

const re2::RE2& protected_branch() {
  static const std::unique_ptr<re2::RE2> pattern = compile(
      R"((?i)^(main|master|develop|dev|staging|stage|production|prod|release/.+|hotfix/.+)$)");
  return *pattern;
}

// The byte offset of the character `chars` characters after the one at `from`, or the end.
std::size_t advance(std::string_view text, std::size_t from, std::size_t chars) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (chars == 0) {
        return i;
      }
      --chars;
    }
  }
  return text.size();
}

// The windows of `text`: one for a text of at most kWindowChars characters, else windows of
// that many characters every kWindowStep characters, the last ending at the end of the text.
std::vector<std::string_view> windows_of(std::string_view text) {
  std::vector<std::string_view> windows;
  for (std::size_t start = 0;;) {
    const std::size_t end = advance(text, start, kWindowChars);
    windows.push_back(text.substr(start, end - start));
    if (end == text.size()) {
      return windows;
    }
    start = advance(text, start, kWindowStep);
  }
}

bool is_separator(char c) {
  return c == '_' || c == ':' || c == '.' || c == '/' || c == '\\' || c == '-';
}
bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_risky_refspec(std::string_view refspec) {
  if (refspec.starts_with('+') || refspec.starts_with(':')) {
    return true;
  }
  const std::size_t colon = refspec.rfind(':');
  const std::string_view destination =
      colon == std::string_view::npos ? refspec : refspec.substr(colon + 1);
  if (destination.empty() || destination.find('*') != std::string_view::npos) {
    return true;
  }
  if (destination.starts_with("refs/") && !destination.starts_with("refs/heads/")) {
    return true;
  }
  std::string_view branch = destination;
  if (branch.starts_with("refs/heads/")) {
    branch.remove_prefix(std::string_view("refs/heads/").size());
  }
  return branch.empty() || branch == "@" || support::equals_ignoring_ascii_case(branch, "HEAD") ||
         is_protected_branch(branch);
}

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// What a push's words say from one word on: the options that decide it and the positional words
// (the remote, then the refspecs).
struct PushReading {
  bool force = false;
  bool delete_ = false;
  bool all_refs = false;
  std::uint8_t positional = 0;        // the positional words, counted up to two
  std::size_t first_risky = kNone;    // the first positional word that is a risky refspec
  std::size_t risky_refspec = kNone;  // the first such after the first positional word
};

bool takes_value(std::string_view option) {
  return option == "-o" || option == "--repo" || option == "--exec" || option == "--push-option" ||
         option == "--receive-pack";
}

void read_option(std::string_view word, PushReading& reading) {
  const std::string_view name = word.substr(0, word.find('='));
  if (name == "--force" || name == "--force-with-lease" || name == "--force-if-includes") {
    reading.force = true;
  } else if (name == "--delete") {
    reading.delete_ = true;
  } else if (name == "--all" || name == "--tags" || name == "--mirror" || name == "--follow-tags") {
    reading.all_refs = true;
  } else if (word[1] != '-' && std::all_of(word.begin() + 1, word.end(), support::is_ascii_alnum)) {
    reading.force = reading.force || word.find('f') != std::string_view::npos;
    reading.delete_ = reading.delete_ || word.find('d') != std::string_view::npos;
  }
}

// The readings of `words` from each word on, for the words from `from` to the end (reading i -
// from is that from word i; one more, past the end, reads nothing). A push reads every word after
// it, so the pushes of one command share their ends: read from the right, each word is read once
// for all of them, where reading each push alone would cost the square of a line of many.
std::vector<PushReading> read_pushes(std::span<const std::string> words, std::size_t from) {
  const std::size_t n = words.size();
  std::vector<std::uint8_t> risky(n - from, 2);  // 2: not judged yet
  const auto is_risky = [&](std::size_t i) {
    std::uint8_t& known = risky[i - from];
    if (known == 2) {
      known = is_risky_refspec(words[i]) ? 1 : 0;
    }
    return known == 1;
  };
  // After a word "--" every word is positional: from word i on, the first risky one.
  std::vector<std::size_t> next_risky;
  if (std::find(words.begin() + static_cast<std::ptrdiff_t>(from), words.end(), "--") !=
      words.end()) {
    next_risky.assign(n + 2 - from, kNone);
    for (std::size_t i = n; i-- > from;) {
      next_risky[i - from] = is_risky(i) ? i : next_risky[i + 1 - from];
    }
  }
  std::vector<PushReading> readings(n + 1 - from);
  for (std::size_t i = n; i-- > from;) {
    const std::string_view word = words[i];
    PushReading& reading = readings[i - from];
    if (word == "--") {
      reading.positional = static_cast<std::uint8_t>(std::min<std::size_t>(n - i - 1, 2));
      reading.first_risky = next_risky[i + 1 - from];
      reading.risky_refspec = i + 1 < n ? next_risky[i + 2 - from] : kNone;
    } else if (word.size() <= 1 || word.front() != '-') {
      const PushReading& rest = readings[i + 1 - from];
      reading = rest;
      reading.positional = static_cast<std::uint8_t>(std::min(rest.positional + 1, 2));
      reading.first_risky = is_risky(i) ? i : rest.first_risky;
      reading.risky_refspec = rest.first_risky;
    } else if (takes_value(word)) {
      reading = readings[std::min(i + 2, n) - from];
    } else {
      reading = readings[i + 1 - from];
      read_option(word, reading);
    }
  }
  return readings;
}

// The push whose words are `words[start, end)`, `end` being just after the last word that is not
// all white space (so that the text needs no trimming at its end but that of its last word). Its
// evidence is "git push" and its words joined with single spaces, cut to what a card shows, as
// every later push of a line is within an earlier one's words.
StopMatch judge_push(const PushReading& reading, std::span<const std::string> words,
                     std::size_t start, std::size_t end) {
  CutText evidence;
  evidence.append("git push");
  for (std::size_t i = start; i < end; ++i) {
    if (!evidence.append(" ") ||
        !evidence.append(i + 1 == end ? support::utf8::trim_white_space_end(words[i])
                                      : std::string_view(words[i]))) {
      break;
    }
  }
  const auto match = [&](std::string_view reason, ApprovalClass class_, bool weak = false) {
    return StopMatch{std::move(evidence).take(), reason, weak, class_};
  };
  if (reading.force) {
    return match("force-pushes, rewriting history other people have pulled",
                 ApprovalClass::SharedHistoryRewrite);
  }
  if (reading.delete_) {
    return match("deletes a remote branch others may hold", ApprovalClass::ExternalSend);
  }
  if (reading.all_refs) {
    return match("pushes refs this task did not create", ApprovalClass::ExternalSend);
  }
  if (reading.positional < 2) {
    return match("pushes without naming the branch", ApprovalClass::ExternalSend);
  }
  if (reading.risky_refspec != kNone) {
    return match("pushes to a branch other people rely on",
                 words[reading.risky_refspec].starts_with('+') ? ApprovalClass::SharedHistoryRewrite
                                                               : ApprovalClass::ExternalSend);
  }
  return match("publishes a branch to a remote", ApprovalClass::ExternalSend, true);
}

// The matches of one line's pushes, merged by evidence: a later match replaces an earlier one of
// the same evidence only when that one is weak. Past kMaxRepeatedPushes matches of one class and
// reason, the further ones are counted, not kept, and end the list as one match that says how
// many they are; they are remembered by a hash of their evidence only.
class PushMatches {
 public:
  void add(StopMatch match) {
    const std::size_t hash = std::hash<std::string_view>{}(match.evidence);
    const auto [seen, is_new] = seen_.try_emplace(hash);
    if (is_new) {
      place(std::move(match), seen->second);
      return;
    }
    Seen& old = seen->second;
    if (old.index != kNone && matches_[old.index].evidence != match.evidence) {
      // Another evidence of the same hash, which cannot be remembered beside it.
      Seen unremembered;
      place(std::move(match), unremembered);
      return;
    }
    if (!groups_[old.group].weak || match.weak) {
      return;
    }
    if (old.index != kNone) {
      old.group = group_of(match);
      ++groups_[old.group].kept;
      matches_[old.index] = std::move(match);
      return;
    }
    --groups_[old.group].folded;
    place(std::move(match), old);
  }

  std::vector<StopMatch> take() && {
    for (const Group& group : groups_) {
      if (group.folded > 0) {
        matches_.push_back(StopMatch{fmt::format("{} more git {} like these", group.folded,
                                                 group.folded == 1 ? "push" : "pushes"),
                                     group.reason, group.weak, group.class_});
      }
    }
    return std::move(matches_);
  }

 private:
  struct Group {
    ApprovalClass class_;
    std::string_view reason;
    bool weak;
    std::size_t kept = 0;
    std::size_t folded = 0;
  };
  struct Seen {
    std::size_t group = 0;
    std::size_t index = kNone;  // in matches_; kNone: folded
  };

  std::size_t group_of(const StopMatch& match) {
    const auto same = std::find_if(groups_.begin(), groups_.end(), [&](const Group& group) {
      return group.class_ == match.class_ && group.reason == match.reason &&
             group.weak == match.weak;
    });
    if (same != groups_.end()) {
      return static_cast<std::size_t>(same - groups_.begin());
    }
    groups_.push_back(Group{match.class_, match.reason, match.weak});
    return groups_.size() - 1;
  }

  void place(StopMatch match, Seen& seen) {
    seen.group = group_of(match);
    Group& group = groups_[seen.group];
    if (group.kept < kMaxRepeatedPushes) {
      ++group.kept;
      seen.index = matches_.size();
      matches_.push_back(std::move(match));
    } else {
      ++group.folded;
      seen.index = kNone;
    }
  }

  std::vector<StopMatch> matches_;
  std::vector<Group> groups_;
  std::unordered_map<std::size_t, Seen> seen_;
};

// Members whose values are bulk content rather than what the call does; only their keys count.
constexpr std::array<std::string_view, 11> kBulkMembers{
    "text",    "body",     "diff",     "data",       "patch",     "stdin",
    "content", "old_text", "new_text", "old_string", "new_string"};

void collect(Parts& parts, std::string text) {
  parts.total += text.size() + 1;
  parts.texts.push_back(std::move(text));
}

}  // namespace

Detector::Detector(std::vector<std::unique_ptr<re2::RE2>> patterns, std::string_view reason,
                   ApprovalClass class_)
    : patterns(std::move(patterns)), reason(reason), class_(class_) {}
Detector::Detector(Detector&&) noexcept = default;
Detector::~Detector() = default;

void PrintTo(const StopMatch& match, std::ostream* out) {
  *out << "StopMatch{" << agent_core::policy::json_name(match.class_) << ", \"" << match.evidence
       << "\", \"" << match.reason << "\"" << (match.weak ? ", weak" : "") << "}";
}

std::span<const Detector> shell_detectors() {
  static const std::vector<Detector> detectors = make_shell_detectors();
  return detectors;
}

std::span<const Detector> connector_detectors() {
  static const std::vector<Detector> detectors = make_connector_detectors();
  return detectors;
}

bool is_protected_branch(std::string_view branch) {
  return re2::RE2::PartialMatch(re2::StringPiece(branch.data(), branch.size()), protected_branch());
}

void run_detectors(std::string_view text, std::span<const Detector> detectors,
                   std::vector<StopMatch>& matches) {
  const std::vector<std::string_view> windows = windows_of(text);
  for (const Detector& detector : detectors) {
    for (const std::string_view window : windows) {
      const re2::StringPiece piece(window.data(), window.size());
      std::array<re2::StringPiece, kMaxEvidenceGroup + 1> found;
      const auto hit = std::find_if(
          detector.patterns.begin(), detector.patterns.end(), [&](const auto& pattern) {
            return pattern->Match(piece, 0, piece.size(), re2::RE2::UNANCHORED, found.data(),
                                  evidence_group(*pattern) + 1);
          });
      if (hit != detector.patterns.end()) {
        const re2::StringPiece evidence = found[evidence_group(**hit)];
        matches.push_back(StopMatch{std::string(evidence.data(), evidence.size()), detector.reason,
                                    false, detector.class_});
        break;
      }
    }
  }
}

std::vector<StopMatch> detect_in_command(std::string_view command) {
  std::vector<StopMatch> matches = analyse_git_pushes(command);
  run_detectors(command, shell_detectors(), matches);
  return matches;
}

std::vector<StopMatch> detect_stop_conditions(std::string_view subject) {
  std::vector<StopMatch> matches = detect_in_command(subject);
  run_detectors(subject, connector_detectors(), matches);
  return matches;
}

std::optional<StopMatch> detect_cross_identity(std::string_view subject, std::string_view own,
                                               std::span<const std::string> others) {
  const re2::StringPiece piece(subject.data(), subject.size());
  for (const std::string& other : others) {
    if (support::equals_ignoring_ascii_case(other, own)) {
      continue;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    const re2::RE2 pattern(
        fmt::format(R"((?i)\b{}\b)", re2::RE2::QuoteMeta(re2::StringPiece(other))), options);
    if (!pattern.ok()) {
      continue;
    }
    re2::StringPiece found;
    if (pattern.Match(piece, 0, piece.size(), re2::RE2::UNANCHORED, &found, 1)) {
      return StopMatch{std::string(found.data(), found.size()),
                       "names a different identity from the one this run works for", false,
                       ApprovalClass::CrossIdentity};
    }
  }
  return std::nullopt;
}

std::vector<StopMatch> analyse_git_pushes(std::string_view command) {
  PushMatches matches;
  // A push needs a word "push" after a word named "git": without both texts there is none, and
  // long texts are not split into words for nothing.
  if (command.find("git") == std::string_view::npos ||
      command.find("push") == std::string_view::npos) {
    return std::move(matches).take();
  }
  for (const bool unquote : {true, false}) {
    for (const shell::Words& words : shell::shell_commands(command, unquote)) {
      const auto pushes = shell::git_subcommand_args(words, "push");
      if (pushes.empty()) {
        continue;
      }
      const auto start_of = [&](shell::GitInvocation push) {
        return static_cast<std::size_t>(push.data() - words.data());
      };
      const std::size_t from = start_of(pushes.front());
      const std::vector<PushReading> readings = read_pushes(words, from);
      std::size_t end = words.size();
      while (end > from && support::utf8::trim_white_space(words[end - 1]).empty()) {
        --end;
      }
      for (const shell::GitInvocation push : pushes) {
        const std::size_t start = start_of(push);
        matches.add(judge_push(readings[start - from], words, start, std::max(start, end)));
      }
    }
  }
  return std::move(matches).take();
}

std::string words(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_separator(c)) {
      while (i + 1 < text.size() && is_separator(text[i + 1])) {
        ++i;
      }
      out.push_back(' ');
      continue;
    }
    out.push_back(c);
    if ((is_lower(c) || is_digit(c)) && i + 1 < text.size() && is_upper(text[i + 1])) {
      out.push_back(' ');
      out.push_back(text[++i]);
    }
  }
  return out;
}

bool is_identifier_shaped(std::string_view text) {
  if (support::utf8::contains_white_space(text)) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_separator(text[i]) ||
        (i + 1 < text.size() && is_lower(text[i]) && is_upper(text[i + 1]))) {
      return true;
    }
  }
  return false;
}

void flatten(const nlohmann::json& value, std::size_t depth, Parts& parts) {
  if (depth > kMaxFlattenDepth || parts.total >= kMaxSubjectBytes) {
    return;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return;
    case nlohmann::json::value_t::boolean:
      collect(parts, value.get<bool>() ? "true" : "false");
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      collect(parts, support::to_compact(value));
      return;
    case nlohmann::json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      collect(parts, text);
      if (is_identifier_shaped(text)) {
        collect(parts, words(text));
      }
      return;
    }
    case nlohmann::json::value_t::array: {
      std::size_t n = 0;
      for (const nlohmann::json& element : value) {
        if (n++ == kMaxArrayElements) {
          break;
        }
        flatten(element, depth + 1, parts);
      }
      return;
    }
    case nlohmann::json::value_t::object:
      // nlohmann::json keeps members sorted by key bytes.
      for (const auto& [key, member] : value.items()) {
        collect(parts, words(key));
        if (std::find(kBulkMembers.begin(), kBulkMembers.end(), key) == kBulkMembers.end()) {
          flatten(member, depth + 1, parts);
        }
      }
      return;
  }
}

std::string subject_of(std::string_view tool_name, const nlohmann::json& input) {
  Parts parts;
  if (input.is_string()) {
    parts.texts.push_back(input.get<std::string>());
  } else {
    flatten(input, 0, parts);
  }
  std::string subject = words(tool_name);
  for (const std::string& part : parts.texts) {
    if (part.empty()) {
      continue;
    }
    if (!subject.empty()) {
      subject.push_back(' ');
    }
    subject.append(part);
    if (subject.size() > kMaxSubjectBytes) {
      break;
    }
  }
  if (subject.size() > kMaxSubjectBytes) {
    subject.resize(support::utf8::cut(subject, kMaxSubjectBytes).size());
  }
  return subject;
}

}  // namespace agent_policy::stop
