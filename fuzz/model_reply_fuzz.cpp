// Feeds arbitrary text to the reading of a model reply: strict parse, then every element of
// "content" through the block reader and "usage" through the usage reader. Every block that
// reads must write and read back to itself, and its text form must match its value form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "agent_core/json_read.hpp"
#include "agent_core/llm.hpp"
#include "support/json.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "model_reply_fuzz: %s\n", what);
  __builtin_trap();
}

void check_block(const nlohmann::json& value) {
  using agent_core::llm::ContentBlock;
  auto block = ContentBlock::from_json(value);
  auto moved = ContentBlock::from_json(nlohmann::json(value));
  if (block.has_value() != moved.has_value()) {
    fail("reading a copy and reading in place disagree");
  }
  if (!block) {
    if (block.error().empty() || block.error() != moved.error()) {
      fail("errors differ or are empty");
    }
    return;
  }
  if (!(*block == *moved)) {
    fail("reading a copy and reading in place give different blocks");
  }
  auto again = ContentBlock::from_json(block->to_json());
  if (!again || !(*again == *block)) {
    fail("from_json(to_json(b)) differs from b");
  }
  std::string text;
  block->append_json(text);
  auto parsed = support::parse_strict(text);
  if (!parsed || *parsed != block->to_json()) {
    fail("the text form differs from the value form");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = agent_core::json_read::parse(text);
  if (!reply) {
    return 0;
  }
  if (reply->is_object()) {
    if (auto content = reply->find("content"); content != reply->end() && content->is_array()) {
      for (const auto& element : *content) {
        check_block(element);
      }
    }
    if (auto usage = reply->find("usage"); usage != reply->end()) {
      auto read = agent_core::llm::Usage::from_json(*usage);
      if (read) {
        auto back = agent_core::llm::Usage::from_json(nlohmann::json::parse(support::to_compact(read->to_json())));
        if (!back || !(*back == *read)) {
          fail("usage does not read back");
        }
      }
    }
  }
  check_block(*reply);
  return 0;
}
