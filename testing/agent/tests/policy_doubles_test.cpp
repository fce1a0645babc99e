#include "testing/agent/policy_doubles.hpp"

#include <gtest/gtest.h>

#include "testing/runtime.hpp"

namespace {

TEST(ScriptedApprover, AnswersAtOnceWhenAnsweredOrNeverAndWithdrawsWithItsOperation) {
  testing::Runtime runtime;
  testing::ScriptedApprover approver;
  const auto question = [](std::string id) {
    agent_core::policy::ApprovalRequest r;
    r.id = std::move(id);
    return r;
  };
  approver.answer_next(testing::Decision::allow_once("at once"));
  approver.never_answer_next();
  {
    auto at_once = approver.decide(question("q1"));
    EXPECT_EQ(approver.registered(), std::vector<std::string>{"q1"});
    EXPECT_FALSE(approver.answer("q1", testing::Decision::decline())) << "already answered";
    EXPECT_EQ(runtime.run(std::move(at_once)), testing::Decision::allow_once("at once"));
  }
  {
    auto never = approver.decide(question("q2"));
    EXPECT_FALSE(approver.answer("q2", testing::Decision::decline()));
    EXPECT_EQ(approver.registered(), std::vector<std::string>{"q2"});
  }
  EXPECT_TRUE(approver.registered().empty()) << "dropping the operation withdraws it";

  auto parked = approver.decide(question("q3"));
  EXPECT_FALSE(approver.answer("other", testing::Decision::decline()));
  EXPECT_TRUE(approver.answer("q3", testing::Decision::allow_and_remember("Ana")));
  EXPECT_EQ(runtime.run(std::move(parked)), testing::Decision::allow_and_remember("Ana"));
  EXPECT_TRUE(approver.registered().empty());
  EXPECT_EQ(approver.requests().size(), 3u);
}

}  // namespace
