/*
 * Checks that exception_text gives the what() text of a held std::exception and falls back to "no
 * message" when there is no such text.
 */
#include "support/exception_text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace support {
namespace {

TEST(ExceptionText, WhatTheExceptionSaysOrNoMessage) {
  const struct {
    const char* name;
    // The nullptr case makes this a null pointer, which holds no exception to rethrow.
    std::exception_ptr fault;
    std::string text;
  } cases[] = {
      {"a std::exception", std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
      {"an empty what()", std::make_exception_ptr(std::runtime_error("")), "no message"},
      {"not a std::exception", std::make_exception_ptr(42), "no message"},
      {"no exception", nullptr, "no message"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exception_text(c.fault), c.text) << c.name;
  }
}

}  // namespace
}  // namespace support
