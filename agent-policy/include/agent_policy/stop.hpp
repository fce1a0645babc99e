// Finds the stop conditions (sending outside, moving money, destroying data, rewriting shared
// history, acting as another identity, handling secrets) in the text of a tool call or a
// command line. The detectors are fixed sets of RE2 patterns, compiled once per process on
// first use (safe under concurrent first use) and read-only afterwards; RE2 keeps every search
// linear in the length of the text. Everything else is pure; nothing here fails.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/policy.hpp"

namespace re2 {
class RE2;
}  // namespace re2

namespace agent_policy::stop {

using agent_core::policy::ApprovalClass;

// One hit of a detector or of the git push analysis.
struct StopMatch {
  std::string evidence;     // the matched span, or the whole normalised "git push ..." command
  std::string_view reason;  // a fixed text
  bool weak = false;        // a push that merely publishes a branch
  ApprovalClass class_ = ApprovalClass::ExternalSend;

  friend bool operator==(const StopMatch&, const StopMatch&) = default;
};

void PrintTo(const StopMatch& match, std::ostream* out);

// Patterns that stand for one risk: it matches when any pattern does.
struct Detector {
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  std::string_view reason;
  ApprovalClass class_ = ApprovalClass::ExternalSend;

  Detector(std::vector<std::unique_ptr<re2::RE2>> patterns, std::string_view reason,
           ApprovalClass class_);
  Detector(Detector&&) noexcept;
  ~Detector();
};

// The detectors for command lines (sending, money, data loss, history rewrite) and for the
// words of connector tools (sending, money, secrets), in the order they are tried.
[[nodiscard]] std::span<const Detector> shell_detectors();
[[nodiscard]] std::span<const Detector> connector_detectors();

// How `run_detectors` cuts long texts: windows of this many characters, each starting
// kWindowStep characters after the previous, so neighbours overlap by 512 characters.
inline constexpr std::size_t kWindowChars = 4000;
inline constexpr std::size_t kWindowStep = 3488;

// The longest subject text, in bytes, and the bounds of what `flatten` collects.
inline constexpr std::size_t kMaxSubjectBytes = 1'000'000;
inline constexpr std::size_t kMaxFlattenDepth = 16;
inline constexpr std::size_t kMaxArrayElements = 200;

// Appends at most one match per detector: the first window with a match decides, and in it the
// first pattern of the detector that matches. A match must lie wholly inside one window.
void run_detectors(std::string_view text, std::span<const Detector> detectors,
                   std::vector<StopMatch>& matches);

// The git pushes of `command`, then the shell detectors' matches.
[[nodiscard]] std::vector<StopMatch> detect_in_command(std::string_view command);
// The git pushes of `subject`, then the matches of the shell and the connector detectors.
[[nodiscard]] std::vector<StopMatch> detect_stop_conditions(std::string_view subject);
// The first identity of `others` (other than `own`, compared ignoring ASCII case) that the
// subject names as a whole word, ignoring case.
[[nodiscard]] std::optional<StopMatch> detect_cross_identity(std::string_view subject,
                                                             std::string_view own,
                                                             std::span<const std::string> others);

// One text for a tool call: the words of its name, then the texts of its input (see flatten),
// joined with single spaces and cut to kMaxSubjectBytes on a character boundary.
[[nodiscard]] std::string subject_of(std::string_view tool_name, const nlohmann::json& input);

// What an approval card shows of a match's evidence, in characters.
inline constexpr std::size_t kMaxEvidenceChars = 200;
// How many matches of one class and reason analyse_git_pushes keeps as they are.
inline constexpr std::size_t kMaxRepeatedPushes = 3;

// One match per "git push" found in either splitting of `command` (quotes honoured, then
// ignored); a later match with the same evidence replaces only a weak one. Every push of a line
// reads all the words after it, so a line of many pushes holds as many distinct ones as it has
// pushes: each evidence is cut to kMaxEvidenceChars characters (the last one "…" when cut), and
// past kMaxRepeatedPushes matches of one class and reason the further ones are folded into one
// match at the end whose evidence says how many they are. The cost is linear in the line.
[[nodiscard]] std::vector<StopMatch> analyse_git_pushes(std::string_view command);

// Texts of a JSON value in reading order: scalars as text, strings also split into words when
// they look like identifiers, object keys as words (members sorted by key bytes; the values of
// bulk members such as "body" or "diff" left out). Bounded by depth, array length and a total
// size of kMaxSubjectBytes counted as the sum of each text's length plus one.
struct Parts {
  std::vector<std::string> texts;
  std::size_t total = 0;
};
void flatten(const nlohmann::json& value, std::size_t depth, Parts& parts);

// `text` with lower-to-upper case steps ("sendMessage") split by a space and every run of
// separators (_ : . / \ -) replaced by one space.
[[nodiscard]] std::string words(std::string_view text);
// No white space, and a separator or a lower-to-upper case step somewhere.
[[nodiscard]] bool is_identifier_shaped(std::string_view text);
// Whole branch names that a push may not land on unasked ("main", "release/1.2", ...).
[[nodiscard]] bool is_protected_branch(std::string_view branch);

}  // namespace agent_policy::stop
