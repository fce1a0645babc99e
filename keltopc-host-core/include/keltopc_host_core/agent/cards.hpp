// Approval cards as the host reads them: the one-line question shown on phones that cannot
// show cards, and the approval id the answer is delivered under. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keltopc_host_core::agent::cards {

// The members of a card the host reads; the card text itself travels unchanged.
struct CardV2 {
  std::string class_;
  std::optional<std::string> app;
  std::optional<std::string> tool;
  std::string evidence;

  // An object with "class" and "evidence" (texts) and optional "app" and "tool" (text or
  // null), other members ignored, none repeated; or an array of the four values in that order.
  [[nodiscard]] static std::optional<CardV2> read(std::string_view text);

  friend bool operator==(const CardV2&, const CardV2&) = default;
};

// "Approve {class with blanks} in {app, else tool, else this computer}: {evidence}? Answer on a
// newer app.", or nothing when the text is not a card.
[[nodiscard]] std::optional<std::string> fallback_from_card_json(std::string_view text);

// The approval id a card waits under and its answer's deadline in Unix seconds (0: none).
struct CardKey {
  std::string id;
  std::uint64_t expires = 0;
  friend bool operator==(const CardKey&, const CardKey&) = default;
};

// The "id" of a card object (a text) with its "expires" (a non-negative integer; anything else
// reads as 0); nothing when the text is not an object with a text "id".
[[nodiscard]] std::optional<CardKey> card_key(std::string_view text);

}  // namespace keltopc_host_core::agent::cards
