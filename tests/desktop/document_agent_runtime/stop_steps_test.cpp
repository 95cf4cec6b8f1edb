/*
 * Checks the steps that stop a document agent run: measuring active time against the budget,
 * mapping a stored state to an outcome, building event payloads, and writing the stop to the
 * store. The first groups work on a run held in memory, whose state, events and checkpoint they
 * edit directly. The store-backed group begins a waiting run, applies one stop step and reads the
 * effect back through SQL. Both halves meet in outcome_for_inactive_run, which must give the same
 * outcome from stored data as the stop step returned.
 */
#include "desktop/document_agent_runtime/stop_steps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/desktop/document_agent_runtime/runner_store_fixture.h"
#include "tests/desktop/document_agent_runtime/runtime_checkpoint_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using core::Timestamp;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using Json = nlohmann::json;

// Lets the time tests be written in whole minutes while the code under test counts milliseconds.
constexpr std::int64_t kMinuteMs = 60'000;

Timestamp minutes_after(Timestamp t, std::int64_t minutes) {
  return Timestamp::from_unix_millis(t.unix_millis() + minutes * kMinuteMs);
}

// Builds an event of run "r1" in memory without storing it. The caller supplies sequence numbers
// in rising order.
core::agent_run::AgentRunEvent journal_event(std::int64_t sequence, AgentRunEventType type, Json payload,
                                             Timestamp at) {
  return MUST(core::agent_run::AgentRunEvent::create("r1", sequence, type,
                                                     core::agent_run::JsonPayload(std::move(payload)), at));
}

// The budget is 1,800,000 ms, or 30 minutes. Ten minutes run before the pause, and the 40 paused
// minutes add nothing.
TEST(ActiveTime, PausedTimeDoesNotCountAndTheBudgetIsReachedAtItsLimit) {
  CheckpointRun run = edit_checkpoint_run();
  AgentRunDetail& detail = run.detail;
  detail.run.contract.budget.max_active_ms = 1'800'000;
  const Timestamp t = detail.run.started_at;
  detail.events = {
      journal_event(1, AgentRunEventType::StateChanged, Json{{"interruptionReason", "manualPause"}},
                    minutes_after(t, 10)),
      journal_event(2, AgentRunEventType::StateChanged, Json{{"resumed", true}}, minutes_after(t, 50))};
  // Asked at the very moment of resuming, the new stretch has length zero, so the total is still
  // 10 minutes.
  EXPECT_EQ(active_time_ms(detail, minutes_after(t, 50)), 10 * kMinuteMs);
  // The pause began at t+10, so at t+30 the count is 10 minutes although 30 have gone by on the
  // clock.
  EXPECT_FALSE(active_time_exhausted(detail, minutes_after(t, 30)));
  // By t+69 the count is 10 + 19 = 29 minutes, one short of the limit. At t+70 it is exactly 30,
  // and reaching the limit already counts as exhausted.
  EXPECT_FALSE(active_time_exhausted(detail, minutes_after(t, 69)));
  EXPECT_TRUE(active_time_exhausted(detail, minutes_after(t, 70)));
  // An interrupted run's clock stands still.
  detail.run.state = AgentRunState::Interrupted;
  // The journal's last event is a resume at t+50, so the events alone would count 450 minutes
  // more. The run's state overrides them.
  EXPECT_EQ(active_time_ms(detail, minutes_after(t, 500)), 10 * kMinuteMs);
}

TEST(ActiveTime, PausingAndResumingEventsFollowTheJournalRules) {
  CheckpointRun run = edit_checkpoint_run();
  AgentRunDetail& detail = run.detail;
  const Timestamp t = detail.run.started_at;
  // Events pair up into running stretches: one opens at the start or on a resume and closes on a
  // pause. Here they are 0 to 5, 20 to 30, and 40 up to the time asked about.
  detail.events = {
      // An uncertain call pauses; a second pause changes nothing.
      journal_event(1, AgentRunEventType::ModelCallUncertain, Json::object(), minutes_after(t, 5)),
      journal_event(2, AgentRunEventType::StateChanged, Json{{"interruptionReason", "manualPause"}},
                    minutes_after(t, 6)),
      // An abandonment without a reason resumes; a second resume changes nothing.
      journal_event(3, AgentRunEventType::UncertainResponseAbandoned, Json::object(), minutes_after(t, 20)),
      journal_event(4, AgentRunEventType::StateChanged, Json{{"resumed", true}}, minutes_after(t, 25)),
      // "resumed" beside a reason pauses.
      journal_event(5, AgentRunEventType::StateChanged,
                    Json{{"resumed", true}, {"interruptionReason", "quotaInsufficient"}},
                    minutes_after(t, 30)),
      // An abandonment with a reason pauses (nothing open: no change).
      journal_event(6, AgentRunEventType::UncertainResponseAbandoned, Json{{"interruptionReason", "x"}},
                    minutes_after(t, 31)),
      journal_event(7, AgentRunEventType::StateChanged, Json{{"resumed", true}}, minutes_after(t, 40)),
  };
  // 5 + 10 + 2 minutes open at t+42.
  EXPECT_EQ(active_time_ms(detail, minutes_after(t, 42)), 17 * kMinuteMs);
}

// Every state with the outcome it stands for; the terminal action of the
// pending exchange decides the finalizing and completed ones.
TEST(InactiveRunOutcome, EveryStateOfTheMachine) {
  using terminal_action::CompleteNoChanges;
  using terminal_action::SubmitAnswer;
  using terminal_action::SubmitProposal;
  // The proposal id, the summary and the first citation id reappear in the expected strings below,
  // so changing them here means changing the rows too.
  SubmitProposal proposal{"p1", Timestamp::from_unix(1'800'000'050), "Summary", {"c1"}, {}};
  SubmitAnswer answer{"The answer", {}};
  // The expected value is one flat string: "none" for a run that is still going, an error name, or
  // the outcome's kind followed by its main fields.
  struct Row {
    AgentRunState state;
    std::optional<DocumentAgentTerminalAction> terminal;
    std::string expected;
  };
  // The same terminal action can be right in one state and wrong in another. Completing without
  // changes is invalid while finalizing but valid once the run has completed with no change, and a
  // proposal is the reverse. An answer is accepted in both. Finalizing with no terminal action at
  // all is also an invalid checkpoint.
  const std::vector<Row> rows = {
      {AgentRunState::Preparing, std::nullopt, "none"},
      {AgentRunState::ModelWaiting, std::nullopt, "none"},
      {AgentRunState::ToolExecuting, std::nullopt, "none"},
      {AgentRunState::Interrupted, std::nullopt, "interrupted manualPause"},
      {AgentRunState::ScopeChangeRequired, std::nullopt, "InvalidState"},
      {AgentRunState::Finalizing, proposal, "proposalReady p1 Summary c1"},
      {AgentRunState::Finalizing, answer, "answerReady The answer"},
      {AgentRunState::Finalizing, CompleteNoChanges{"none needed"}, "InvalidCheckpoint"},
      {AgentRunState::Finalizing, std::nullopt, "InvalidCheckpoint"},
      {AgentRunState::AwaitingReview, proposal, "proposalReady p1 Summary c1"},
      {AgentRunState::CompletedAccepted, proposal, "InvalidState"},
      {AgentRunState::CompletedNoChange, answer, "answerReady The answer"},
      {AgentRunState::CompletedNoChange, CompleteNoChanges{"none needed"}, "completedNoChanges none needed"},
      {AgentRunState::CompletedNoChange, proposal, "InvalidCheckpoint"},
      {AgentRunState::CompletedRejected, proposal, "InvalidState"},
      {AgentRunState::CompletedSuperseded, proposal, "InvalidState"},
      {AgentRunState::BudgetExhausted, std::nullopt, "budgetExhausted"},
      {AgentRunState::ContextExhausted, std::nullopt, "contextExhausted"},
      {AgentRunState::Failed, std::nullopt, "failed"},
      {AgentRunState::Cancelled, std::nullopt, "cancelled"},
  };
  for (const Row& row : rows) {
    // A fresh run for each row keeps an interruption or pending exchange from leaking into the
    // next one.
    CheckpointRun run = edit_checkpoint_run();
    run.detail.run.state = row.state;
    // This state needs its record to supply the reason; the check after the loop covers the record
    // being absent.
    if (row.state == AgentRunState::Interrupted) {
      run.detail.run.interruption =
          core::agent_run::AgentRunInterruption{AgentRunInterruptionReason::ManualPause, {}};
    }
    // The pend call must come first, since it creates the pending exchange that the next line
    // dereferences to set the terminal action.
    if (row.terminal) {
      run.pend({hashed_call("c1", "submit_proposal", Json::object())});
      run.checkpoint.pending_exchange->terminal = row.terminal;
    }
    // The result has three layers: an error, an empty value for a run that is not inactive, or the
    // outcome itself. The branches below peel them in that order.
    const auto outcome = outcome_for_inactive_run(run.detail, run.checkpoint);
    std::string seen;
    if (!outcome) {
      seen = runner_error_name(outcome.error());
    } else if (!*outcome) {
      seen = "none";
    } else {
      // Turns the outcome into the row's text, with fields included where the kind alone would not
      // show that the right data was carried over.
      seen = std::visit(
          [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, run_outcome::ProposalReady>) {
              return "proposalReady " + o.proposal_id + " " + o.summary + " " + o.citation_ids.at(0);
            } else if constexpr (std::is_same_v<O, run_outcome::AnswerReady>) {
              return "answerReady " + o.answer;
            } else if constexpr (std::is_same_v<O, run_outcome::CompletedNoChanges>) {
              return "completedNoChanges " + o.reason;
            } else if constexpr (std::is_same_v<O, run_outcome::Interrupted>) {
              return "interrupted " + std::string(core::agent_run::interruption_reason_text(o.reason));
            } else if constexpr (std::is_same_v<O, run_outcome::BudgetExhausted>) {
              return "budgetExhausted";
            } else if constexpr (std::is_same_v<O, run_outcome::ContextExhausted>) {
              return "contextExhausted";
            } else if constexpr (std::is_same_v<O, run_outcome::Failed>) {
              return "failed";
            } else {
              // The last branch takes whatever is not named above, so a new outcome kind would
              // show up here as "cancelled" until it gets its own branch.
              return "cancelled";
            }
          },
          **outcome);
      // The id is read through the shared accessor, whatever kind of outcome the row produced.
      EXPECT_EQ(outcome_run_id(**outcome), "r1");
    }
    EXPECT_EQ(seen, row.expected) << core::agent_run::agent_run_state_text(row.state);
  }
  // An interrupted run without its interruption record.
  CheckpointRun bare = edit_checkpoint_run();
  // The state alone is not enough: with no record there is no reason to report, and the checkpoint
  // is rejected.
  bare.detail.run.state = AgentRunState::Interrupted;
  EXPECT_EQ(runner_error_name(outcome_for_inactive_run(bare.detail, bare.checkpoint).error()),
            "InvalidCheckpoint");
}

// Covers the payload parts that name a model call, first from a bare identity and then from a
// run's checkpoint.
TEST(PayloadBuilders, IdentityAndPreparedCallPayloads) {
  const core::agent_run::PreparedModelCallIdentity identity{3, "key-3", std::string(64, 'a')};
  EXPECT_EQ(
      model_identity_payload(identity, false).dump(),
      R"({"modelCallId":"key-3","modelCallSequence":3,"requestHash":")" + std::string(64, 'a') + R"("})");
  // The flag adds a second key repeating the call id. Without it the payload has just the three
  // keys compared above.
  EXPECT_EQ(model_identity_payload(identity, true)["uncertainModelCallId"], "key-3");
  CheckpointRun run = edit_checkpoint_run();
  // With no prepared call there is nothing to abandon, and the result is a JSON null, not an empty
  // object.
  EXPECT_TRUE(terminal_payload_for_prepared(run.detail).is_null());
  run.detail.checkpoint.prepared_model_call = identity;
  const Json prepared = terminal_payload_for_prepared(run.detail);
  EXPECT_EQ(prepared["preparedCallAbandoned"], true);
  EXPECT_EQ(prepared["modelCallSequence"], 3);
  // A call that was prepared but not dispatched is marked as abandoned and must not be reported as
  // uncertain.
  EXPECT_FALSE(prepared.contains("uncertainModelCallId"));
}

class StopStepsTest : public RunnerStoreTest {};

TEST_F(StopStepsTest, ExhaustingTheBudgetEndsTheRunWithOneStateChangedEvent) {
  AgentRunDetail waiting = begin_waiting_run();
  // Taken after the run has begun, so that the difference measured later belongs to the stop step
  // alone.
  const std::string before = event_count();
  const auto outcome = MUST(exhaust_budget(*store, std::move(waiting), checkpoint, environment()));
  EXPECT_EQ(outcome, DocumentAgentRunOutcome(run_outcome::BudgetExhausted{"r1"}));
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = 'r1'"), "budget_exhausted");
  // Both counts arrive as text from SQL and are converted before comparing. The difference of one
  // rules out a second event for the same stop.
  EXPECT_EQ(std::stoi(event_count()), std::stoi(before) + 1);
  EXPECT_EQ(
      sqlite("SELECT event_type FROM task_run_events WHERE run_id = 'r1' ORDER BY sequence DESC LIMIT 1"),
      "state_changed");
}

// A run whose active time ran out while its model call was out: the call is
// recorded as uncertain first, and abandoning it ends the run.
TEST_F(StopStepsTest, ABudgetStopDuringADispatchedCallInterruptsAndTheAbandonEndsTheRun) {
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  // The single allowed turn is used up by the dispatched call, which is what later leaves the
  // abandoned run nothing to continue with.
  budget.max_model_turns = 1;
  begin_waiting_run(budget);
  AgentRunDetail dispatched = dispatch_call();
  ASSERT_EQ(dispatched.run.model_turns, 1u);
  // The same step that ended a waiting run above now returns an interruption, because a call is
  // out and its result is unknown.
  const auto outcome = MUST(exhaust_budget(*store, std::move(dispatched), checkpoint, environment()));
  EXPECT_EQ(outcome, DocumentAgentRunOutcome(
                         run_outcome::Interrupted{"r1", AgentRunInterruptionReason::ModelCallUncertain}));
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = 'r1'"), "interrupted");
  EXPECT_EQ(
      sqlite("SELECT event_type FROM task_run_events WHERE run_id = 'r1' ORDER BY sequence DESC LIMIT 1"),
      "model_call_uncertain");
  const AgentRunDetail interrupted = stored_run();
  // Deriving the outcome from the reloaded run must match what the stop step returned, so a caller
  // arriving later sees the same answer.
  EXPECT_EQ(MUST(outcome_for_inactive_run(interrupted, checkpoint)), outcome);
  // The person gives the call up: no model turn is left, so the run ends.
  const AgentRunDetail abandoned =
      MUST(runs().resume_document_agent_run("r1", true, std::string(64, 'f'), payload()));
  // Abandoning goes through resume, yet the run does not go back to work: one turn of one is
  // spent, and it ends as budget_exhausted.
  EXPECT_EQ(abandoned.run.state, AgentRunState::BudgetExhausted);
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = 'r1'"), "budget_exhausted");
}

TEST_F(StopStepsTest, AnEndedRunAnswersItsOutcomeAndWritesNothingMore) {
  AgentRunDetail waiting = begin_waiting_run();
  EXPECT_EQ(MUST(cancel_run(*store, std::move(waiting), checkpoint, environment())),
            DocumentAgentRunOutcome(run_outcome::Cancelled{"r1"}));
  // Both snapshots are taken after the cancel has been written, so any later difference comes from
  // the calls that follow.
  const std::string events = event_count();
  // The dump is the whole database as SQL text, so it also reveals a changed row that adds no
  // event.
  const std::string dump = sqlite(".dump");
  const AgentRunDetail ended = stored_run();
  EXPECT_EQ(MUST(outcome_for_inactive_run(ended, checkpoint)),
            DocumentAgentRunOutcome(run_outcome::Cancelled{"r1"}));
  // Stop steps on the ended run are refused and write nothing either.
  EXPECT_EQ(runner_error_name(exhaust_budget(*store, ended, checkpoint, environment()).error()),
            "InvalidState");
  EXPECT_EQ(runner_error_name(
                fail_detail_with_reason(*store, ended, checkpoint, std::nullopt, environment()).error()),
            "InvalidState");
  EXPECT_EQ(event_count(), events);
  EXPECT_EQ(sqlite(".dump"), dump);
}

TEST_F(StopStepsTest, FailingWithAKindFailsTheTaskWithItsCodeAndWithoutOneOnlyTheRun) {
  AgentRunDetail waiting = begin_waiting_run();
  // A failure kind reaches two records: the run becomes failed, and the task's last error takes
  // the code that belongs to the kind.
  const AgentRunDetail failed = MUST(fail_detail_with_reason(
      *store, std::move(waiting), checkpoint, DocumentAgentFailureKind::ResourceStale, environment()));
  EXPECT_EQ(failed.run.state, AgentRunState::Failed);
  EXPECT_EQ(sqlite("SELECT last_error FROM tasks WHERE task_id = 't'"), "DOCUMENT_AGENT_RESOURCE_STALE");
  EXPECT_EQ(sqlite("SELECT state FROM task_runs WHERE run_id = 'r1'"), "failed");
}

// The counterpart of the test above: the run still fails, but no failure code is put on the task.
TEST_F(StopStepsTest, FailingWithoutAKindIsAnOrdinaryStateChange) {
  AgentRunDetail waiting = begin_waiting_run();
  const AgentRunDetail failed =
      MUST(fail_detail_with_reason(*store, std::move(waiting), checkpoint, std::nullopt, environment()));
  EXPECT_EQ(failed.run.state, AgentRunState::Failed);
  EXPECT_EQ(failed.events.back().event_type, AgentRunEventType::StateChanged);
  // The IS NULL part is needed because in SQL comparing NULL with <> gives NULL, not 1, and a task
  // without an error would then fail the check.
  EXPECT_EQ(sqlite("SELECT last_error IS NULL OR last_error <> 'DOCUMENT_AGENT_RESOURCE_STALE' FROM tasks "
                   "WHERE task_id = 't'"),
            "1");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
