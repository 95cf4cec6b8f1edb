/*
 * Checks the JSON payloads and names of the events a task sends, and the callback that stores a
 * model route before announcing it. Payload tests either format a TaskProgressEvent directly or
 * read back what a RecordingTaskEvents sink captured. Route tests run against a real store file,
 * whose task row must first be moved to a running attempt. The last test registers a probe command
 * in a CommandShell and watches event order and error answers from the page's side.
 */
#include "desktop/task_runtime/task_events.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/tasks/task_detail.h"
#include "desktop/ipc/command_definition.h"
#include "desktop/task_runtime/task_jobs.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/recording_task_events.h"
#include "tests/desktop/task_runtime/task_runtime_fixture.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::task::TaskEntryPoint;

// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z, the occurredAt text that the
// payload tests compare against.
const core::Timestamp kEventTime = core::Timestamp::from_unix(1'800'000'000);

TEST(TaskEvents, AProgressEventWithoutUnitsHasNoUnitKeys) {
  const TaskProgressEvent event{
      "t1",      TaskEntryPoint::Document, 2, TaskProgressStage::AwaitingReview, std::nullopt, std::nullopt,
      kEventTime};
  // The whole string is compared, so the key order is pinned as well, and a missing count has to
  // drop its key rather than write null.
  EXPECT_EQ(task_progress_payload(event),
            R"({"taskId":"t1","entryPoint":"document","attempt":2,"stage":"awaitingReview",)"
            R"("occurredAt":"2027-01-15T08:00:00Z"})");
}

TEST(TaskEvents, UnitsAreClampedToThirtyTwoBits) {
  const TaskProgressEvent event{
      "t1", TaskEntryPoint::Workspace, 1, TaskProgressStage::Analyzing, 5'000'000'000, 7, kEventTime};
  const auto payload = nlohmann::json::parse(task_progress_payload(event));
  // 5,000,000,000 is above 2^32 - 1, so it stops at 4,294,967,295. A plain narrowing cast would
  // wrap to 705,032,704 and show a wrong but believable count.
  EXPECT_EQ(payload["completedUnits"], 4294967295U);
  EXPECT_EQ(payload["totalUnits"], 7);
  EXPECT_EQ(payload["entryPoint"], "workspace");
}

TEST(TaskEvents, StagesHaveTheirTexts) {
  const std::vector<std::string_view> texts = {"queued",         "preparing",   "analyzing",
                                               "generating",     "streaming",   "validating",
                                               "awaitingReview", "answerReady", "failed"};
  // The index is cast to the enum, so the texts must stand in the order of the enumerator values,
  // from 0 for queued to 8 for failed. A stage inserted in the middle has to be inserted at the
  // same place here.
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(task_progress_stage_text(static_cast<TaskProgressStage>(i)), texts[i]);
  }
}

TEST(TaskEvents, TheNextAttemptSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(next_attempt(0), 1);
  // The last step that still fits is taken. From kMax the attempt stays put, because adding one
  // would overflow a signed integer, which is undefined behaviour.
  EXPECT_EQ(next_attempt(kMax - 1), kMax);
  EXPECT_EQ(next_attempt(kMax), kMax);
  testing::RecordingTaskEvents sink;
  emit_task_progress(sink, "t1", TaskEntryPoint::Inline, next_attempt(kMax), TaskProgressStage::Queued);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "agent-task-progress");
  const auto payload = nlohmann::json::parse(events[0].payload_json);
  // Read as a 64-bit integer because a double cannot hold 2^63 - 1 exactly and could hide an
  // off-by-one.
  EXPECT_EQ(payload["attempt"].get<std::int64_t>(), kMax);
  EXPECT_EQ(payload["stage"], "queued");
  emit_task_updated(sink, "t1");
  // The sink is asked again because `events` is a copy taken before this second event was sent.
  EXPECT_EQ(sink.events()[1], (testing::RecordedTaskEvent{"agent-task-updated", R"({"taskId":"t1"})"}));
}

TEST(TaskEvents, AProgressEventIsStampedByTheSinksClock) {
  testing::RecordingTaskEvents sink;
  // emit_task_progress takes no time argument, so the stamp can only be fixed through the sink,
  // and the clock has to be set before the event is sent.
  sink.set_clock([] { return kEventTime; });
  emit_task_progress(sink, "t1", TaskEntryPoint::Document, 3, TaskProgressStage::Preparing);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].payload_json,
            R"({"taskId":"t1","entryPoint":"document","attempt":3,"stage":"preparing",)"
            R"("occurredAt":"2027-01-15T08:00:00Z"})");
}

class RouteChangeTest : public testing::TaskRuntimeFixture {};

TEST_F(RouteChangeTest, ARouteIsStoredThenAnnounced) {
  const std::string task_id = add_source_task("route-task", {});
  testing::RecordingTaskEvents sink;
  const auto callback = route_change_callback(*state, task_id, sink);
  core::task::AgentModelRoute route;
  route.attempt = 0;
  route.updated_at = kEventTime;
  // A route of an attempt that never began is refused by the store.
  EXPECT_EQ(callback(route).error(), account::AccountClientError::CoordinationUnavailable);
  // The store comes first: a refused route leaves no event, so the page never hears of a route
  // that was not kept.
  EXPECT_TRUE(sink.events().empty());
  // Sets the stored attempt to 1, which is what lets the route with attempt 1 through after
  // attempt 0 was refused.
  begin_attempt(task_id);
  route.attempt = 1;
  ASSERT_TRUE(callback(route).has_value());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "agent-model-route-changed");
  EXPECT_EQ(events[0].payload_json, core::task::agent_model_route_changed_payload(task_id, route));
  // One row after two calls shows that the refused call left nothing behind in the table.
  EXPECT_EQ(stored_route_count(task_id), 1);
}

TEST_F(RouteChangeTest, AFailingStoreSendsNothingAndFailsTheCall) {
  testing::RecordingTaskEvents sink;
  testing::RecordingDiagnostics diagnostics;
  core::task::AgentModelRoute route;
  route.updated_at = kEventTime;
  // No such task.
  EXPECT_EQ(route_change_callback(*state, "missing", sink)(route).error(),
            account::AccountClientError::CoordinationUnavailable);
  // From here the lock itself is refused, before the task id can matter. The callback must turn
  // that into an error value instead of letting an exception escape.
  poison_store();
  const auto refused = route_change_callback(*state, "missing", sink)(route);
  ASSERT_FALSE(refused.has_value());
  const CommandError error = account::account_error(refused.error());
  EXPECT_EQ(error.code(), "ACCOUNT_RUNTIME_ERROR");
  EXPECT_EQ(error.message(), "本地账户协调状态不可用");
  EXPECT_TRUE(sink.events().empty());
  // A refused route is handed back to the caller as its error and is not also recorded as a
  // diagnostic.
  EXPECT_TRUE(diagnostics.records().empty());
}

// What the page sees through the shell: an event sent before a reply arrives
// before it, and a body that throws is answered as a job without a result.
TEST(TaskEventsThroughTheShell, AnEventSentBeforeTheReplyArrivesFirst) {
  std::vector<ipc::CommandDefinition> extra;
  extra.push_back({"task_runtime_probe", ipc::CommandKind::Asynchronous, ipc::kMainWindow,
                   [](const ipc::CommandCall& call) -> ipc::CommandOutcome {
                     // A missing mode counts as the succeeding case; only the exact text "throw"
                     // makes the body fail.
                     const bool fail = call.arguments.text("mode").value_or("") == "throw";
                     const CommandResult<std::string> body =
                         run_blocking_task_body<std::string>([&]() -> CommandResult<std::string> {
                           ShellTaskEventSink sink(call.shell);
                           emit_task_progress(sink, "t1", TaskEntryPoint::Inline, 1,
                                              TaskProgressStage::Queued);
                           if (fail) throw std::runtime_error("broken invariant");
                           // The body returns finished JSON, so the quotes belong to the value and
                           // the page receives the JSON string "done".
                           return std::string("\"done\"");
                         });
                     if (!body) return std::unexpected(ipc::CommandFailure(body.error()));
                     return *body;
                   },
                   1024});
  testing::CommandShell app(std::move(extra));
  platform::shell::WindowSpec main;
  main.label = "main";
  // Events are read back by window label, so the main window has to exist before the first call.
  ASSERT_TRUE(app.shell.create_window(main).has_value());

  const platform::shell::IpcAnswer answer = app.call("task_runtime_probe", R"({"mode":"ok"})");
  // The answer is in; the event must already be there.
  auto events = app.shell.events_of("main");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "agent-task-progress");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "\"done\"");

  // Created after the succeeding call, so the single record expected below belongs to the throwing
  // one.
  testing::RecordingDiagnostics diagnostics;
  const platform::shell::IpcAnswer failed = app.call("task_runtime_probe", R"({"mode":"throw"})");
  // The list keeps growing across calls. The event sent just before the throw still arrives, since
  // a failing body takes back nothing it has already sent.
  EXPECT_EQ(app.shell.events_of("main").size(), 2U);
  EXPECT_FALSE(failed.ok);
  // The page gets a fixed code and message; the exception's own text, "broken invariant", does not
  // appear in the answer.
  EXPECT_EQ(failed.json, R"({"code":"AGENT_RUNTIME_ERROR","message":"Agent 执行线程暂时不可用，请重试。"})");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].category, "agent_task_runtime");
  EXPECT_EQ(records[0].event_code, "blocking_job_failed");
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
