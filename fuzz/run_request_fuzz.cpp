// Feeds arbitrary text to the reading of a run request: every refusal says it is about the
// request's JSON, and an accepted request came from an object of known keys whose prompt and task
// folder hold more than white space and whose task id, if any, is a plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sarvinmac_agent/run.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "run_request_fuzz: %s\n", what);
  __builtin_trap();
}

bool is_known_key(std::string_view key) {
  for (std::string_view known :
       {"prompt", "store_dir", "origin", "persona", "scope", "allowed_tools", "headless",
        "attended", "model", "max_input_tokens", "task_id", "reach"}) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

bool is_plain_name(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.') {
    return false;
  }
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarvinmac_agent::run::RunRequest;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = RunRequest::parse(text);
  if (!request) {
    if (!std::string_view(request.error()).starts_with("request_json: ")) {
      fail("an error without the request's prefix");
    }
    return 0;
  }
  if (RunRequest::parse(text) != request) {
    fail("the same text read twice gave two requests");
  }
  const auto document = support::parse_strict(text);
  if (!document || !document->is_object()) {
    fail("a request from text that is not a JSON object");
  }
  for (auto it = document->begin(); it != document->end(); ++it) {
    if (!is_known_key(it.key())) {
      fail("an unknown key was accepted");
    }
  }
  if (support::utf8::trim_white_space(request->prompt).empty() ||
      support::utf8::trim_white_space(request->store_dir).empty()) {
    fail("a blank prompt or task folder was accepted");
  }
  if (request->task_id && !is_plain_name(*request->task_id)) {
    fail("a task id that is no plain name was accepted");
  }
  if (request->prompt != document->at("prompt").get<std::string>()) {
    fail("the prompt was not kept as given");
  }
  return 0;
}
