#include "sarvinmac_agent/run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using agent_core::policy::Decision;
using namespace sarvinmac_agent::run;

TEST(RunHandleFinishEarly, StatusFollowsTheExitCode) {
  struct Case {
    std::int32_t rc;
    Status status;
  };
  for (const Case& c : {Case{7, Status::Refused}, Case{8, Status::Cancelled},
                        Case{2, Status::Failed}, Case{3, Status::Failed}, Case{6, Status::Failed},
                        Case{11, Status::Failed}}) {
    auto handle = RunHandle::new_();
    EXPECT_EQ(handle->finish_early(c.rc, "why"), c.rc);
    const Outcome outcome = handle->outcome();
    EXPECT_EQ(outcome.status, c.status) << c.rc;
    EXPECT_EQ(outcome.rc, c.rc);
    EXPECT_EQ(outcome.text, "why");
    EXPECT_EQ(handle->error(), "why");
  }
}

TEST(RunHandleRespond, DeliversOnceToAParkedQuestion) {
  auto handle = RunHandle::new_();
  EXPECT_FALSE(handle->respond("nobody", Decision::decline()));

  auto receiver = handle->park("a");
  EXPECT_TRUE(handle->respond("a", Decision::allow_once("Phone")));
  EXPECT_FALSE(handle->respond("a", Decision::allow_once("Phone")));

  {
    auto gone = handle->park("b");
  }
  EXPECT_FALSE(handle->respond("b", Decision::decline()));  // its waiter has gone

  auto withdrawn = handle->park("c");
  handle->unpark("c");
  EXPECT_FALSE(handle->respond("c", Decision::decline()));
}

TEST(RunHandleCancel, IsSeenAndStartsOnlyOnce) {
  auto handle = RunHandle::new_();
  EXPECT_FALSE(handle->is_cancelled());
  handle->cancel();
  handle->cancel();
  EXPECT_TRUE(handle->is_cancelled());
  EXPECT_TRUE(handle->cancellation().is_cancelled());
  EXPECT_FALSE(handle->mark_started());
  EXPECT_TRUE(handle->mark_started());
}

}  // namespace
