// Feeds arbitrary kind-3 event text to the approval-card reader, the phones' fallback question
// and the approval-id extraction. A text reads as a card exactly when it has a question, and
// the question always has the fixed frame.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "keltopc_host_core/agent/cards.hpp"

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "agent_card_fuzz: %s\n", what);
  __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cards = keltopc_host_core::agent::cards;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto card = cards::CardV2::read(text);
  const auto question = cards::fallback_from_card_json(text);
  if (card.has_value() != question.has_value()) {
    fail("a card without a question, or a question without a card");
  }
  if (question && (!question->starts_with("Approve ") ||
                   !question->ends_with("? Answer on a newer app.") ||
                   question->find('_', 8) < 8 + card->class_.size())) {
    fail("question out of shape");
  }
  if (const auto key = cards::card_key(text); key && text.find("\"id\"") == std::string_view::npos &&
                                                text.find("\\u") == std::string_view::npos) {
    fail("an id read from a text without one");
  }
  return 0;
}
