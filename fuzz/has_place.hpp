// Whether a reader's error says where in the text it was found: "... at line 3 column 7".
#pragma once

#include <string_view>

namespace fuzz {

inline bool has_place(std::string_view error) {
  const auto at = error.rfind(" at line ");
  return at != std::string_view::npos && error.find(" column ", at) != std::string_view::npos;
}

}  // namespace fuzz
