// Feeds arbitrary text to the briefing redaction. The first line names an excluded workspace
// (slug and name, in any script); the rest is the page. No line of the result but the
// placeholder names the workspace, no two placeholders follow each other, and every kept line
// is a line of the page. Pages of 64 KiB of nested containers are read without recursion.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent_core/briefing.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "redactor_fuzz: %s\n", what);
  __builtin_trap();
}

constexpr std::string_view kPlaceholder = "> [omitted: excluded from automation]";

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    out.push_back(line);
  }
  return out;
}

// The lines that joining with "\n" made.
std::vector<std::string_view> joined_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) {
    return out;
  }
  while (true) {
    const std::size_t newline = text.find('\n');
    out.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(newline + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace briefing = agent_core::briefing;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    return 0;
  }
  const std::string name(input.substr(0, newline));
  const std::string_view page = input.substr(newline + 1);
  // A page may quote the placeholder itself; its lines would then be ambiguous.
  if (page.find(kPlaceholder) != std::string_view::npos) {
    return 0;
  }
  const std::vector<agent_core::workspace::Workspace> workspaces = {
      {name, name, false, std::nullopt}};
  const briefing::Redactor redactor = briefing::Redactor::for_excluded(workspaces);
  const std::string out = redactor.apply(page);
  if (redactor.empty()) {
    if (out != page) {
      fail("text changed without terms");
    }
    return 0;
  }
  const std::vector<std::string_view> given = lines(page);
  std::size_t next = 0;
  bool placeholder_last = false;
  for (const std::string_view line : joined_lines(out)) {
    if (line == kPlaceholder) {
      if (placeholder_last) {
        fail("two placeholders in a row");
      }
      placeholder_last = true;
      continue;
    }
    placeholder_last = false;
    if (redactor.names_excluded(line)) {
      fail("a kept line names the workspace");
    }
    while (next < given.size() && given[next] != line) {
      ++next;
    }
    if (next == given.size()) {
      fail("a kept line is not a line of the page, in order");
    }
    ++next;
  }
  return 0;
}
