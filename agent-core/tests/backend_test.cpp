/*
 * Pins the exact serialized text of the computer tool's schema, so a changed member, value or
 * order fails the test.
 */
#include "agent_core/backend.hpp"

#include <gtest/gtest.h>

namespace agent_core::backend {
namespace {

TEST(ComputerToolSchema, MembersSortedAndZoomOnlyWhenAsked) {
  EXPECT_EQ(computer_tool_schema(1024, 576, true).dump(),
            R"({"display_height_px":576,"display_number":1,"display_width_px":1024,)"
            R"("enable_zoom":true,"name":"computer","type":"computer_20251124"})");
  // With zoom off the member is left out altogether, not written as false.
  EXPECT_EQ(computer_tool_schema(800, 600, false).dump(),
            R"({"display_height_px":600,"display_number":1,"display_width_px":800,)"
            R"("name":"computer","type":"computer_20251124"})");
}

}  // namespace
}  // namespace agent_core::backend
