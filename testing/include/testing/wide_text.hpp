// Text as Windows programs save it in UTF-16 LE (PowerShell 5.1's ">", Notepad's "Unicode"),
// for the tests of readers that must tell it from UTF-8. Header-only, so that the agent's tests
// use it without the host harness.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace testing {

// `utf8` in UTF-16 LE, after its byte order mark when `mark` is set. Ill-formed text fails the
// test and gives nothing.
inline std::string utf16le(std::string_view utf8, bool mark = true) {
  const auto wide = support::utf8::to_utf16(utf8);
  if (!wide) {
    ADD_FAILURE() << "utf16le of ill-formed text: " << wide.error();
    return {};
  }
  std::string out = mark ? "\xFF\xFE" : "";
  for (const char16_t unit : *wide) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  }
  return out;
}

}  // namespace testing
