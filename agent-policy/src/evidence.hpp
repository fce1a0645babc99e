// Evidence texts that an approval card shows whole: a line may hold as many distinct commands or
// pushes as it has words, each as long as the line, so each text is cut to what a card shows.
// Internal to the policy engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "agent_policy/stop.hpp"
#include "support/utf8.hpp"

namespace agent_policy {

[[nodiscard]] inline bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// Pieces joined into a text of at most `max_chars` characters (by default what a card shows),
// white space trimmed from its end when cut, its last character then "…".
class CutText {
 public:
  explicit CutText(std::size_t max_chars = stop::kMaxEvidenceChars)
      : max_chars_(max_chars), max_bytes_(4 * max_chars) {}

  // Appends `piece`; false once the text is longer than allowed (by characters, or by bytes
  // where ill-formed text has many continuation bytes for few characters).
  bool append(std::string_view piece) {
    const std::string_view taken = piece.substr(0, max_bytes_ - std::min(max_bytes_, text_.size()));
    text_.append(taken);
    chars_ += static_cast<std::size_t>(
        std::count_if(taken.begin(), taken.end(), [](char c) { return !is_continuation(c); }));
    cut_ = chars_ > max_chars_ || taken.size() < piece.size();
    return !cut_;
  }

  std::string take() && {
    if (cut_) {
      // Room for "…" in place of the last character.
      const std::string_view kept =
          support::utf8::first_chars(text_, max_chars_ > 0 ? max_chars_ - 1 : 0);
      text_.resize(support::utf8::trim_white_space_end(kept).size());
      text_ += "\u2026";
    }
    return std::move(text_);
  }

 private:
  std::size_t max_chars_;
  std::size_t max_bytes_;
  std::string text_;
  std::size_t chars_ = 0;
  bool cut_ = false;
};

}  // namespace agent_policy
