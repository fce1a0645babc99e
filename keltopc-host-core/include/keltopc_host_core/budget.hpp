// Shrinks a JSON text to a byte budget by dropping whole array elements, so that a reply always
// carries valid JSON and never a cut-off text. A text that already fits comes back byte for
// byte without being parsed; a shrunk one comes back compact, with object keys in ascending
// byte order at every depth. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keltopc_host_core::budget {

// The budget that every JSON reply and push of the host is shrunk to.
inline constexpr std::size_t kJsonBudget = 65249;

// `text` when it is at most `n` bytes; otherwise an array or object shrunk to fit, and "[]" for
// anything else (a scalar, or a text that is not JSON). Below a budget of 2 the fallbacks "[]"
// and "{}" are longer than the budget.
[[nodiscard]] std::string fit_json(std::string_view text, std::size_t n);

// The compact array of the longest prefix that `fitting_prefix` finds among the items that fit
// on their own.
[[nodiscard]] std::string fit_array(std::vector<nlohmann::json> items, std::size_t n);

// The items, in order, whose own compact text fits inside an array's brackets within `n` bytes.
// When all of them do, `items` comes back as it was passed in, without a copy.
[[nodiscard]] std::vector<nlohmann::json> without_oversize(std::vector<nlohmann::json> items,
                                                           std::size_t n);

// How many leading items to keep: guessed from the measured size, each guess shorter than the
// last, until the compact array of that prefix fits. Not the longest prefix that would fit.
[[nodiscard]] std::size_t fitting_prefix(std::span<const nlohmann::json> items, std::size_t n);

// The compact object, its longest non-empty array member shrunk first (the later key on a tie),
// pass after pass; "{}" when no array is left to shrink and it still does not fit.
[[nodiscard]] std::string fit_object(nlohmann::json object, std::size_t n);

// The longest prefix of at most `n` bytes that does not end inside a UTF-8 character.
[[nodiscard]] std::string fit_text(std::string_view text, std::size_t n);

}  // namespace keltopc_host_core::budget
