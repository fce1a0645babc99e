#include "words.hpp"

#include "support/text.hpp"

namespace agent_policy::classify {

std::optional<std::string_view> after_dash(std::string_view word) {
  if (word.starts_with('-')) {
    return word.substr(1);
  }
  for (const std::string_view dash : {"\u2013", "\u2014", "\u2015"}) {
    if (word.starts_with(dash)) {
      return word.substr(dash.size());
    }
  }
  return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return support::ascii_lower(c); });
  return out;
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out.append(words[i]);
  }
  return out;
}

std::optional<ParameterWord> parameter_word(std::string_view lower) {
  const std::optional<std::string_view> rest = after_dash(lower);
  if (!rest || rest->empty()) {
    return std::nullopt;
  }
  const std::size_t colon = rest->find(':');
  ParameterWord parameter{rest->substr(0, colon), std::nullopt};
  if (colon != std::string_view::npos) {
    parameter.value_at = lower.size() - rest->size() + colon + 1;
  }
  return parameter;
}

}  // namespace agent_policy::classify
