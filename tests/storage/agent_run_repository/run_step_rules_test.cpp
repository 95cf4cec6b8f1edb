/*
 * Exercises the rules that decide whether a run may take a step, working on objects in memory
 * without a database. The helpers build a stored detail, made of a run, its checkpoint and its
 * event ledger; most tests then pair it with a successor run and an event type and compare the
 * outcome as text. The details skip validation, so states that normal transitions wouldn't reach
 * can be tried too. The rules covered are numbering of model calls, acceptance of step events, the
 * next tool index, recovery after a restart and the task's matching state.
 */
#include "storage/agent_run_repository/run_step_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/core/tasks/task_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::agent_run_repository {
namespace {

using core::agent_run::AgentRunCheckpoint;
using core::agent_run::AgentRunEvent;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::JsonPayload;
using core::agent_run::PreparedModelCallIdentity;
using core::agent_run::ResumeCursor;
using core::agent_run::ResumeState;
using core::task::testing::kT1;
using core::task::testing::kT2;
using S = AgentRunState;
using T = AgentRunEventType;
using Json = nlohmann::json;

// Shared by the prepared identities and the JSON payloads, so they agree on the request hash and
// differ only where a case changes the sequence or key.
const std::string kStepHash(64, 'd');
const std::string kStepMismatchText =
    "invalid local content: Document Agent Run event does not match its state-machine step";

// The attempt number matters to the test that compares a run with its task's attempt; elsewhere
// the default of 1 is used.
core::agent_run::DocumentAgentRunContract step_contract(std::int64_t attempt = 1) {
  return core::agent_run::DocumentAgentRunContract::new_for_protocol(
             "document-loop-v1.2", "r1", "t1", attempt, core::task::testing::read_only_scope(), {"d1", 3},
             {"read_document"}, core::agent_run::DocumentAgentBudget::hard_limits(),
             core::agent_run::DocumentAgentDeliveryMode::Answer, core::task::testing::held(kT1))
      .value();
}

// Creates a valid run and then overwrites its state and counters directly, without passing through
// transitions. Ended states also receive an end time. The interruption is left empty, so a caller
// wanting a complete Interrupted run must fill it in.
AgentRun step_run(S state, std::uint32_t turns = 0, std::uint32_t tools = 0) {
  AgentRun run = AgentRun::create(step_contract(), kT1).value();
  run.state = state;
  run.model_turns = turns;
  run.tool_calls = tools;
  if (core::agent_run::is_ended_state(state)) run.ended_at = kT1;
  return run;
}

// Builds the three payload fields that tie an event to one model call. The defaults match
// PreparedModelCallIdentity{1, "k1", kStepHash} when the sequence is 1.
Json identity(std::int64_t sequence, std::string id = "k1") {
  return {{"modelCallSequence", sequence}, {"modelCallId", std::move(id)}, {"requestHash", kStepHash}};
}

// Takes the payload by value, so the caller's object is unchanged. A key present in both gets the
// value from extra.
Json with(Json payload, const Json& extra) {
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return payload;
}

// A detail whose ledger holds events of the given types and payloads, in
// order, and whose checkpoint is made without validation.
AgentRunDetail step_detail(AgentRun run, std::vector<std::pair<T, Json>> ledger,
                           std::optional<PreparedModelCallIdentity> prepared = std::nullopt,
                           std::optional<std::uint64_t> tool_index = std::nullopt) {
  AgentRunDetail detail;
  detail.run = run;
  detail.checkpoint.run = run;
  // The creation event below has sequence 0, so ledger events count from 1 and the ledger's size
  // equals the last sequence. With two ledger events the sequences are 0, 1, 2 and the checkpoint
  // stands at 2.
  detail.checkpoint.event_sequence = static_cast<std::int64_t>(ledger.size());
  detail.checkpoint.prepared_model_call = std::move(prepared);
  detail.checkpoint.next_tool_call_index = tool_index;
  detail.events.push_back(
      AgentRunEvent::create("r1", 0, T::RunCreated, JsonPayload(Json::object()), kT1).value());
  for (auto& [type, payload] : ledger) {
    // The current number of events is the next sequence: the first ledger event sees only the
    // creation event and gets 1.
    detail.events.push_back(AgentRunEvent::create("r1", static_cast<std::int64_t>(detail.events.size()), type,
                                                  JsonPayload(std::move(payload)), kT1)
                                .value());
  }
  return detail;
}

std::string step_outcome(const StorageResult<void>& r) { return r ? std::string("ok") : r.error().message(); }

// The next number must lie above those already used by the turn count, the prepared call or the
// events, so that no call sequence is handed out twice.
TEST(RunStepRules, NextModelCallSequence) {
  struct Case {
    std::string name;
    AgentRunDetail detail;
    std::string expected;
  };
  // Expected values are the highest number found plus one. With 3 turns and prepared call 4 the
  // result is 5; with 2 turns, a dispatch numbered 2 and an abandonment naming 9 it is 10. A
  // numeric 0 is refused, whereas the string "7" is skipped and leaves the result at 1. The
  // largest int64 has no successor, so it gives an error and doesn't wrap.
  const std::vector<Case> cases = {
      {"nothing yet", step_detail(step_run(S::ModelWaiting), {}), "1"},
      {"turns 3, prepared 4",
       step_detail(step_run(S::ModelWaiting, 3), {}, PreparedModelCallIdentity{4, "k", kStepHash}), "5"},
      {"prepared event 0",
       step_detail(step_run(S::ModelWaiting), {{T::ModelCallPrepared, {{"modelCallSequence", 0}}}}),
       "invalid local content: Document Agent event has an invalid model call sequence"},
      {"string sequence ignored",
       step_detail(step_run(S::ModelWaiting), {{T::ModelCallPrepared, {{"modelCallSequence", "7"}}}}), "1"},
      {"abandoned 9",
       step_detail(step_run(S::ModelWaiting, 2),
                   {{T::ModelCallDispatched, {{"modelCallSequence", 2}}},
                    {T::UncertainResponseAbandoned, {{"nextModelCallSequence", 9}}}}),
       "10"},
      {"overflow",
       step_detail(
           step_run(S::ModelWaiting),
           {{T::ModelCallCompleted, {{"modelCallSequence", std::numeric_limits<std::int64_t>::max()}}}}),
       "invalid local content: Document Agent model call sequence overflow"},
  };
  for (const Case& c : cases) {
    const auto next = next_model_call_sequence(c.detail);
    EXPECT_EQ(next ? std::to_string(*next) : next.error().message(), c.expected) << c.name;
  }
}

// Each case offers one event and successor run to a stored detail. Entering a tool batch from
// ModelWaiting needs toolBatchStarted set to true, and a true mark is refused on the move to
// Finalizing, where a false one is harmless.
TEST(RunStepRules, StepEventTable) {
  const PreparedModelCallIdentity call{1, "k1", kStepHash};
  // The idempotency key equals the call id, which is how a dispatch is matched to its prepared
  // call.
  const Json dispatched = with(identity(1), {{"idempotencyKey", "k1"}});
  // After a completed call: no prepared call, the response ready.
  const AgentRunDetail completed =
      step_detail(step_run(S::ModelWaiting, 1),
                  {{T::ModelCallDispatched, dispatched}, {T::ModelCallCompleted, identity(1)}});
  // The state is still ModelWaiting, as in the completed detail; only the recorded mark shows that
  // the batch of call 1 has begun, and that is what refuses a second start.
  const AgentRunDetail batch_started = step_detail(
      step_run(S::ModelWaiting, 1), {{T::ModelCallDispatched, dispatched},
                                     {T::ModelCallCompleted, identity(1)},
                                     {T::StateChanged, with(identity(1), {{"toolBatchStarted", true}})}});
  // Prepared but not dispatched, so the turn count is still 0. Such a call may be given up on
  // failure, provided the event carries preparedCallAbandoned.
  const AgentRunDetail prepared_only =
      step_detail(step_run(S::ModelWaiting), {{T::ModelCallPrepared, identity(1)}}, call);
  // Dispatched but not completed: the turn is counted and the prepared call remains. From here a
  // failure is refused even with the abandonment mark, while a cancellation with it is accepted.
  const AgentRunDetail sent =
      step_detail(step_run(S::ModelWaiting, 1),
                  {{T::ModelCallPrepared, identity(1)}, {T::ModelCallDispatched, dispatched}}, call);
  // Stands at 3 tool calls in turn 1. A completed tool call must raise the tool count by exactly
  // one and leave the turns alone, so 4 is accepted, while 5 calls, or 4 calls with turn 2, are
  // refused.
  const AgentRunDetail tools = step_detail(step_run(S::ToolExecuting, 1, 3), {}, std::nullopt, 1);
  const AgentRunDetail finalizing = step_detail(step_run(S::ToolExecuting, 1), {}, std::nullopt, 0);
  struct Case {
    std::string name;
    // A pointer, because many cases share one detail; the details are declared before the table
    // and outlive it.
    const AgentRunDetail* detail;
    AgentRun successor;
    T type;
    Json payload;
    std::string expected;
  };
  const auto interrupted = [](S) {
    AgentRun r = step_run(S::Interrupted);
    // Fills in the reason and resume cursor that step_run leaves empty.
    r.interruption = core::agent_run::AgentRunInterruption{
        AgentRunInterruptionReason::ManualPause,
        ResumeCursor{ResumeState::ModelWaiting, 3, 1, std::nullopt, std::nullopt}};
    return r;
  };
  // A StateChanged event must really change the state, and a CheckpointUpdated event must not.
  // ModelCallDispatched is refused although its payload matches the prepared call and the turns go
  // from 0 to 1, so a dispatch can't be recorded through this step check.
  const std::vector<Case> cases = {
      {"batch without mark", &completed, step_run(S::ToolExecuting, 1), T::StateChanged, identity(1),
       kStepMismatchText},
      {"batch with mark", &completed, step_run(S::ToolExecuting, 1), T::StateChanged,
       with(identity(1), {{"toolBatchStarted", true}}), "ok"},
      {"batch twice", &batch_started, step_run(S::ToolExecuting, 1), T::StateChanged,
       with(identity(1), {{"toolBatchStarted", true}}), kStepMismatchText},
      {"batch while prepared", &prepared_only, step_run(S::ToolExecuting), T::StateChanged,
       with(identity(1), {{"toolBatchStarted", true}}), kStepMismatchText},
      {"false mark elsewhere", &finalizing, step_run(S::Finalizing, 1), T::StateChanged,
       Json{{"toolBatchStarted", false}}, "ok"},
      {"true mark elsewhere", &finalizing, step_run(S::Finalizing, 1), T::StateChanged,
       with(identity(1), {{"toolBatchStarted", true}}), kStepMismatchText},
      {"state kept", &finalizing, step_run(S::ToolExecuting, 1), T::StateChanged, Json::object(),
       kStepMismatchText},
      {"checkpoint changing state", &finalizing, step_run(S::Finalizing, 1), T::CheckpointUpdated,
       Json::object(), kStepMismatchText},
      {"interrupt after dispatch", &sent, interrupted(S::Interrupted), T::StateChanged, Json::object(),
       kStepMismatchText},
      {"interrupt before dispatch", &prepared_only, interrupted(S::Interrupted), T::StateChanged,
       Json::object(), "ok"},
      {"fail prepared without mark", &prepared_only, step_run(S::Failed), T::StateChanged, identity(1),
       kStepMismatchText},
      {"fail prepared with mark", &prepared_only, step_run(S::Failed), T::StateChanged,
       with(identity(1), {{"preparedCallAbandoned", true}}), "ok"},
      {"fail after dispatch", &sent, step_run(S::Failed, 1), T::StateChanged,
       with(identity(1), {{"preparedCallAbandoned", true}}), kStepMismatchText},
      {"cancel after dispatch", &sent, step_run(S::Cancelled, 1), T::StateChanged,
       with(identity(1), {{"preparedCallAbandoned", true}}), "ok"},
      {"completed call", &sent, step_run(S::ModelWaiting, 1), T::ModelCallCompleted, identity(1), "ok"},
      {"completed call of another key", &sent, step_run(S::ModelWaiting, 1), T::ModelCallCompleted,
       identity(1, "k2"), kStepMismatchText},
      {"tool call", &tools, step_run(S::ToolExecuting, 1, 4), T::ToolCallCompleted, Json::object(), "ok"},
      {"tool call by two", &tools, step_run(S::ToolExecuting, 1, 5), T::ToolCallCompleted, Json::object(),
       kStepMismatchText},
      {"tool call with a turn", &tools, step_run(S::ToolExecuting, 2, 4), T::ToolCallCompleted,
       Json::object(), kStepMismatchText},
      {"dispatch by a step", &prepared_only, step_run(S::ModelWaiting, 1), T::ModelCallDispatched, dispatched,
       kStepMismatchText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(step_outcome(validate_run_step_event(*c.detail, c.successor, c.type, c.payload)), c.expected)
        << c.name;
  }
}

// The next index is derived from the checkpoint's index, the successor's state and the event type,
// and has to be unambiguous: a missing or contradictory source is an error, not a guess.
TEST(RunStepRules, ToolIndexTable) {
  struct Case {
    std::string name;
    AgentRunDetail detail;
    AgentRun successor;
    T type;
    std::string expected;
  };
  // The resume cursor carries tool index 2. An interruption must repeat the checkpoint's index, so
  // this run is accepted from a checkpoint at 2 and refused from one at 1.
  AgentRun paused_at_2 = step_run(S::Interrupted, 1, 2);
  paused_at_2.interruption =
      core::agent_run::AgentRunInterruption{AgentRunInterruptionReason::ManualPause,
                                            ResumeCursor{ResumeState::ToolExecuting, 3, 1, 2, std::nullopt}};
  // Indexes 0 to 3 can each complete a call, so a turn allows four: index 3 advances to 4, and at
  // 4 another call is refused. UINT64_MAX reports overflow and not an exhausted budget, so the
  // addition is checked before the limit. Starting a batch from ModelWaiting gives 0, but entering
  // ToolExecuting from Preparing has nothing to derive from. Moving to Finalizing drops the index.
  const std::vector<Case> cases = {
      {"index 4 refuses another call", step_detail(step_run(S::ToolExecuting, 1, 4), {}, std::nullopt, 4),
       step_run(S::ToolExecuting, 1, 5), T::ToolCallCompleted,
       "invalid local content: Document Agent exhausted the per-turn tool-call budget"},
      {"index 3 yields 4", step_detail(step_run(S::ToolExecuting, 1, 3), {}, std::nullopt, 3),
       step_run(S::ToolExecuting, 1, 4), T::ToolCallCompleted, "4"},
      {"interruption changes the index", step_detail(step_run(S::ToolExecuting, 1, 2), {}, std::nullopt, 1),
       paused_at_2, T::StateChanged,
       "invalid local content: Document Agent interruption changed its tool checkpoint index"},
      {"interruption keeps it", step_detail(step_run(S::ToolExecuting, 1, 2), {}, std::nullopt, 2),
       paused_at_2, T::StateChanged, "2"},
      {"batch start", step_detail(step_run(S::ModelWaiting, 1), {}), step_run(S::ToolExecuting, 1),
       T::StateChanged, "0"},
      {"no index to advance", step_detail(step_run(S::ToolExecuting, 1, 3), {}),
       step_run(S::ToolExecuting, 1, 4), T::ToolCallCompleted,
       "invalid local content: Document Agent tool checkpoint has no next-call index"},
      {"overflow", step_detail(step_run(S::ToolExecuting, 1, 3), {}, std::nullopt, UINT64_MAX),
       step_run(S::ToolExecuting, 1, 4), T::ToolCallCompleted,
       "invalid local content: Document Agent tool checkpoint index overflow"},
      {"underivable", step_detail(step_run(S::Preparing), {}), step_run(S::ToolExecuting), T::StateChanged,
       "invalid local content: Document Agent tool checkpoint cannot derive its next-call index"},
      {"finalizing", step_detail(step_run(S::ToolExecuting, 1), {}, std::nullopt, 2),
       step_run(S::Finalizing, 1), T::StateChanged, "none"},
  };
  for (const Case& c : cases) {
    const auto index = next_checkpoint_tool_call_index(c.detail, c.successor, c.type);
    // Separates three outcomes: an error, a number, and a success that holds no index, written as
    // "none".
    const std::string outcome =
        !index ? index.error().message() : (*index ? std::to_string(**index) : std::string("none"));
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

// After a restart, a prepared call that was already dispatched may or may not have been answered,
// so it is reported as uncertain together with its call id.
TEST(RunStepRules, RecoveryInterruption) {
  const PreparedModelCallIdentity call{1, "k1", kStepHash};
  const auto matching =
      step_detail(step_run(S::ModelWaiting, 1),
                  {{T::ModelCallDispatched, with(identity(1), {{"idempotencyKey", "k1"}})}}, call);
  EXPECT_EQ(recovery_interruption(matching).value(),
            (RecoveryInterruption{AgentRunInterruptionReason::ModelCallUncertain, "k1"}));
  // Only the idempotency key differs; modelCallId is still k1. The dispatch therefore doesn't
  // count as this call's, and the result is a plain restart without a call id.
  const auto other_key =
      step_detail(step_run(S::ModelWaiting, 1),
                  {{T::ModelCallDispatched, with(identity(1), {{"idempotencyKey", "k9"}})}}, call);
  EXPECT_EQ(recovery_interruption(other_key).value(),
            (RecoveryInterruption{AgentRunInterruptionReason::ClientRestarted, std::nullopt}));
  AgentRunDetail empty = step_detail(step_run(S::ModelWaiting), {});
  // Removes the creation event that step_detail adds. An empty history is an error and doesn't
  // fall back to a plain restart.
  empty.events.clear();
  EXPECT_EQ(recovery_interruption(empty).error().message(),
            "invalid local content: Document Agent Run has no creation event");
}

TEST(RunStepRules, TaskFollowsTheRun) {
  // Begins the given number of attempts with a pause before each one after the first. For 3 that
  // is begin, pause, begin, pause, begin, so the task ends up running at attempt 3.
  const auto running_task = [](std::int64_t attempts) {
    core::task::AgentTask task = core::task::testing::make_task(
        core::task::testing::block_edit_scope(true), core::task::TaskExecutionMode::DocumentLoopV1);
    for (std::int64_t i = 0; i < attempts; ++i) {
      if (i > 0) {
        EXPECT_TRUE(task.pause("manual_pause", kT1).has_value());
      }
      EXPECT_TRUE(task.begin_attempt(kT1).has_value());
    }
    return task;
  };
  // Attempt 2 of the run against a task at attempt 3.
  core::task::AgentTask third = running_task(3);
  AgentRun run2 = step_run(S::ModelWaiting);
  run2.contract = step_contract(2);
  // Recomputed after the contract is swapped, so the run is consistent in itself and the attempt,
  // 2 against the task's 3, is what mismatches.
  run2.contract_hash = run2.contract.contract_hash().value();
  const auto mismatched = synchronize_task_for_run(third, run2, run2);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().code(), StorageErrc::InvalidTaskState);
  EXPECT_NE(mismatched.error().message().find("persist a mismatched Document Agent Run"), std::string::npos);

  core::task::AgentTask task = running_task(1);
  AgentRun exhausted = step_run(S::BudgetExhausted);
  exhausted.updated_at = kT2;
  // An exhausted budget pauses the task instead of ending it, and the run's state becomes the
  // pause reason.
  ASSERT_OK(synchronize_task_for_run(task, step_run(S::ModelWaiting), exhausted));
  EXPECT_EQ(task.status, core::task::TaskStatus::Paused);
  EXPECT_EQ(task.pause_reason, "budget_exhausted");
  // Depends on the step above having paused this same task: active work can't be saved for a
  // paused task, and the message names the task's status.
  const auto active = synchronize_task_for_run(task, step_run(S::ToolExecuting), step_run(S::Finalizing));
  ASSERT_FALSE(active.has_value());
  EXPECT_NE(active.error().message().find("persist active Document Agent work"), std::string::npos);
  EXPECT_NE(active.error().message().find("Paused"), std::string::npos);

  // Moving to review is refused here even for a running task, since that change has to be made
  // together with the proposal.
  core::task::AgentTask reviewing = running_task(1);
  EXPECT_EQ(synchronize_task_for_run(reviewing, step_run(S::Finalizing), step_run(S::AwaitingReview))
                .error()
                .message(),
            "invalid local content: review state requires the Proposal repository transaction");
  // This state is set without an interruption, and the missing reason is refused instead of being
  // replaced by a default.
  AgentRun no_reason = step_run(S::Interrupted);
  EXPECT_EQ(synchronize_task_for_run(reviewing, step_run(S::ModelWaiting), no_reason).error().message(),
            "invalid local content: interrupted Document Agent Run has no reason");
}

}  // namespace
}  // namespace orvo::storage::agent_run_repository
