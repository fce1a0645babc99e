// Feeds arbitrary text, as a task record file, to the history entry builder. Every JSON value
// gives an entry of exactly six members of the right types, whose texts are whole-character
// prefixes of the record's within their byte limits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "keltopc_host_core/agent/data.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

namespace data = keltopc_host_core::agent::data;
using nlohmann::json;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "history_entry_fuzz: %s\n", what);
  __builtin_trap();
}

// The record's text under `name`, or "" when it has none.
std::string source_text(const json& record, const char* name) {
  if (!record.is_object() || !record.contains(name) || !record[name].is_string()) {
    return "";
  }
  return record[name].get<std::string>();
}

void check_cut(const std::string& cut, const std::string& whole, std::size_t limit) {
  if (cut.size() > limit || !whole.starts_with(cut) || !support::utf8::is_valid(cut)) {
    fail("a text is not a whole-character prefix within its limit");
  }
  if (whole.size() <= limit && cut != whole) {
    fail("a short text was cut");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data_bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data_bytes), size);
  const auto record = support::parse_strict(text);
  if (!record) {
    return 0;
  }
  const json entry = data::history_entry(*record);
  if (!entry.is_object() || entry.size() != 6 || !entry["createdAt"].is_number_unsigned() ||
      !entry["steps"].is_number_unsigned() || !entry["id"].is_string() ||
      !entry["prompt"].is_string() || !entry["status"].is_string() ||
      !entry["outcome"].is_string()) {
    fail("an entry lacks a member or has one of the wrong type");
  }
  check_cut(entry["prompt"].get<std::string>(), source_text(*record, "prompt"), data::kPromptLimit);
  std::string last_text;
  if (record->is_object() && record->contains("events") && (*record)["events"].is_array() &&
      !(*record)["events"].empty()) {
    last_text = source_text((*record)["events"].back(), "text");
    if (entry["steps"] != (*record)["events"].size()) {
      fail("steps is not the number of events");
    }
  }
  check_cut(entry["outcome"].get<std::string>(), last_text, data::kOutcomeLimit);
  (void)support::to_compact(entry);
  return 0;
}
