/*
 * Checks how task work ends: a blocking body run to its result, a job on the detached pool, and a
 * running attempt asked to stop. For the first two, a RecordingDiagnostics in scope shows which
 * failures are recorded.
 */
#include "desktop/task_runtime/task_jobs.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::task_runtime {
namespace {

TEST(TaskJobs, ABodyThatThrowsEndsWithoutAResultAndIsRecorded) {
  testing::RecordingDiagnostics diagnostics;
  const auto ok = run_blocking_task_body<int>([]() -> CommandResult<int> { return 7; });
  EXPECT_EQ(ok, 7);
  const auto refused = run_blocking_task_body<int>(
      []() -> CommandResult<int> { return std::unexpected(CommandError::make("INVALID_TASK", "x")); });
  EXPECT_EQ(refused.error().code(), "INVALID_TASK");
  // A refusal returned as a CommandError is an ordinary result and passes through unrecorded. Only
  // an exception is replaced by the general runtime error and leaves a record.
  EXPECT_TRUE(diagnostics.records().empty());
  const auto thrown =
      run_blocking_task_body<int>([]() -> CommandResult<int> { throw std::logic_error("broken"); });
  EXPECT_EQ(thrown.error().code(), "AGENT_RUNTIME_ERROR");
  EXPECT_EQ(thrown.error().message(), "Agent 执行线程暂时不可用，请重试。");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].category, "agent_task_runtime");
  EXPECT_EQ(records[0].event_code, "blocking_job_failed");
  EXPECT_EQ(records[0].source, "native_background");
}

TEST(TaskJobs, DetachedJobsRunOnTheirOwnPoolAndAFailureEndsOnlyThatJob) {
  testing::RecordingDiagnostics diagnostics;
  TaskRuntimeState runtime;
  std::promise<void> second_ran;
  ASSERT_TRUE(runtime.spawn_detached("run", [](std::stop_token) { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(runtime.spawn_detached("run", [&](std::stop_token) { second_ran.set_value(); }));
  // Returns only once the second job has run, which proves that the first job's exception did not
  // end the pool. If it had, the test would hang here rather than fail.
  second_ran.get_future().wait();
  runtime.detached_jobs().stop();
  EXPECT_EQ(diagnostics.records().size(), 1U);
  // A stopped pool drops new jobs without running them.
  EXPECT_FALSE(runtime.spawn_detached("run", [](std::stop_token) {}));
}

TEST(TaskJobs, AStopReachesTheRunningAttemptOfItsTask) {
  TaskStopRegistry stops;
  EXPECT_FALSE(stops.request_stop("t1"));
  {
    auto first = stops.register_attempt("t1");
    EXPECT_TRUE(stops.is_registered("t1"));
    EXPECT_FALSE(first.token().stop_requested());
    {
      // A later attempt of the same task replaces the first until it ends.
      auto second = stops.register_attempt("t1");
      EXPECT_TRUE(stops.request_stop("t1"));
      EXPECT_TRUE(second.token().stop_requested());
      EXPECT_FALSE(first.token().stop_requested());
    }
    // Ending the second attempt does not bring the first one back, even though its handle is still
    // alive.
    EXPECT_FALSE(stops.is_registered("t1"));
    auto moved = std::move(first);
    // Moving a replaced handle must not register it again.
    EXPECT_FALSE(stops.is_registered("t1"));
  }
  auto third = stops.register_attempt("t1");
  EXPECT_FALSE(stops.request_stop("t2"));
  EXPECT_TRUE(stops.request_stop("t1"));
  EXPECT_TRUE(third.token().stop_requested());
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
