// Runs the policy's classifiers over arbitrary text: as a command line, a key combination,
// typed text in a terminal, and, when the text is JSON, as a tool call's input through
// subject_of. Nothing may crash; subjects stay within their size and valid UTF-8; findings carry
// no repeats; every split command has its words as typed, whether it is fed, and where the text
// writes it, and what a redirection gives it to read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent_policy/classify.hpp"
#include "agent_policy/shell.hpp"
#include "agent_policy/stop.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

namespace classify = agent_policy::classify;
namespace stop = agent_policy::stop;

constexpr std::size_t kMaxIdentityBytes = 256;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy_classify_fuzz: %s\n", what);
  __builtin_trap();
}

void check_subject(std::string_view tool, const nlohmann::json& input) {
  const std::string subject = stop::subject_of(tool, input);
  if (subject.size() > stop::kMaxSubjectBytes) {
    fail("a subject over its size");
  }
  if (support::utf8::is_valid(tool) && !support::utf8::is_valid(subject)) {
    fail("a subject that is not UTF-8");
  }
  for (const stop::StopMatch& match : stop::detect_stop_conditions(subject)) {
    if (match.evidence.size() > subject.size()) {
      fail("evidence longer than the subject");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto findings = classify::classify_command(text);
  for (std::size_t i = 1; i < findings.size(); ++i) {
    if (findings[i] == findings[i - 1]) {
      fail("adjacent repeated findings");
    }
  }
  // One finding per command: none repeats another (a short list, so each pair is compared).
  if (findings.size() <= 64) {
    for (std::size_t i = 0; i < findings.size(); ++i) {
      for (std::size_t j = i + 1; j < findings.size(); ++j) {
        if (findings[i] == findings[j]) {
          fail("a repeated finding");
        }
      }
    }
  }
  for (const bool unquote : {true, false}) {
    for (const auto& words : agent_policy::shell::shell_commands(text, unquote)) {
      if (words.empty()) {
        fail("an empty simple command");
      }
    }
  }
  const auto split = agent_policy::shell::typed_commands(text);
  if (split.typed.size() != split.commands.size() || split.fed.size() != split.commands.size() ||
      split.built.size() != split.commands.size() || split.quoted.size() != split.commands.size() ||
      split.spans.size() != split.commands.size()) {
    fail("typed words or feeds that do not match the commands");
  }
  // Each command is written within the text, in order.
  for (std::size_t i = 0; i < split.spans.size(); ++i) {
    const auto [begin, end] = split.spans[i];
    if (begin >= end || end > text.size() || (i > 0 && begin < split.spans[i - 1].first)) {
      fail("a command not where the text writes it");
    }
  }
  // What a redirection gives a command to read belongs to a command, in their order, and is
  // written within the text.
  for (std::size_t i = 0; i < split.inputs.size(); ++i) {
    const auto& input = split.inputs[i];
    if (input.command >= split.commands.size() ||
        (i > 0 && input.command < split.inputs[i - 1].command) ||
        input.span.first > input.span.second || input.span.second > text.size() ||
        input.text.size() > text.size()) {
      fail("a command's written input not where the text writes it");
    }
  }
  (void)classify::destructive_key(classify::Combo::parse(text));
  const agent_core::policy::AppIdentity terminal{"com.apple.Terminal", "Terminal"};
  (void)classify::classify_action({agent_core::types::action::Type{std::string(text)}}, terminal);
  (void)classify::classify_action({agent_core::types::action::Key{std::string(text)}},
                                  agent_core::policy::AppIdentity{"com.apple.finder", "Finder"});

  if (auto input = support::parse_lenient(text)) {
    check_subject("tool__send_message", *input);
  }
  if (support::utf8::is_valid(text)) {
    check_subject(text, nlohmann::json::object());
    // An identity is an account name from the configuration, never long; one as long as the
    // input would make every long input a test of compiling a pattern of its size.
    const std::string identity(support::utf8::cut(text, kMaxIdentityBytes));
    (void)stop::detect_cross_identity(text, "me", std::vector<std::string>{identity});
  }
  return 0;
}
