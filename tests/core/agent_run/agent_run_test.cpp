/*
 * Exercises the life of an agent run: its operations in each state, interruption and resume, the
 * check that one stored run may follow another, validation, and the JSON form. The tests mostly
 * take a valid run from run_in, apply one operation or edit, and compare the resulting state or
 * error text with a table. A refused operation must leave the run exactly as it was. Runs start at
 * kRunT0, are last changed at kRunT1 and are operated on at kRunT2, so a timestamp shows which
 * step wrote it.
 */
#include "core/agent_run/agent_run.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/json/json_reader.h"
#include "tests/core/agent_run/agent_run_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::agent_run {
namespace {

using namespace testing;
using S = AgentRunState;
using R = AgentRunInterruptionReason;

const Timestamp kRunT1 = Timestamp::from_unix(1'800'000'200, 0);
const Timestamp kRunT2 = Timestamp::from_unix(1'800'000'300, 0);

// Builds a cursor that is well formed for the given state. Tests that need a broken one start from
// this and change a field.
ResumeCursor cursor_for(ResumeState state, std::optional<std::string> uncertain = std::nullopt) {
  ResumeCursor c;
  c.resume_state = state;
  c.checkpoint_sequence = 3;
  c.model_call_sequence = 1;
  // A tool-execution cursor must carry the index of the next call and the other cursors must not,
  // or interrupt() reports the "exactly one next-call index" error.
  if (state == ResumeState::ToolExecuting) c.next_tool_call_index = 0;
  c.uncertain_model_call_id = std::move(uncertain);
  return c;
}

// A valid run of `contract` in `state`, started at kRunT0 and changed at kRunT1.
AgentRun run_in(S state, DocumentAgentRunContract contract = proposal_contract()) {
  AgentRun run = AgentRun::create(std::move(contract), kRunT0).value();
  // The state is written directly and not reached through operations, so any state can be set up
  // in one step. The lines below must then supply the fields that validate() expects for it.
  run.state = state;
  run.updated_at = kRunT1;
  // validate() calls a run inconsistent if an ended state lacks this time or an active one has it.
  if (is_ended_state(state)) run.ended_at = kRunT1;
  // The cursor names ModelWaiting for every interrupted run made here. That is why resume in the
  // operation table leads to ModelWaiting, and why the successor table allows that state after
  // Interrupted.
  if (state == S::Interrupted)
    run.interruption = AgentRunInterruption{R::ClientRestarted, cursor_for(ResumeState::ModelWaiting)};
  return run;
}

// Runs each operation against each state, so the accepted lists also state the refusals: a state
// missing from a list must be refused with an exact error and no change. Adding an operation or a
// state means deciding every new pair.
TEST(AgentRun, EveryOperationInEveryState) {
  using Op = std::function<DomainResult<void>(AgentRun&)>;
  struct Operation {
    std::string name;
    Op apply;
    // The states from which the operation succeeds; an empty list means it is refused everywhere.
    std::vector<S> accepted;
    std::optional<S> target;  // none: the state stays
    // The target name in the refusal. It is not always a state: recording a turn gives
    // "RecordModelTurn" and resuming gives "Resume".
    std::string to;
  };
  const std::vector<Operation> operations = {
      {"enter_model_waiting",
       [](AgentRun& r) { return r.enter_model_waiting(kRunT2); },
       {S::Preparing, S::ToolExecuting},
       S::ModelWaiting,
       "ModelWaiting"},
      {"enter_tool_executing",
       [](AgentRun& r) { return r.enter_tool_executing(kRunT2); },
       {S::ModelWaiting},
       S::ToolExecuting,
       "ToolExecuting"},
      {"start_finalizing",
       [](AgentRun& r) { return r.start_finalizing(kRunT2); },
       {S::ToolExecuting},
       S::Finalizing,
       "Finalizing"},
      {"await_review",
       [](AgentRun& r) { return r.await_review(kRunT2); },
       {S::Finalizing},
       S::AwaitingReview,
       "AwaitingReview"},
      {"complete_without_changes",
       [](AgentRun& r) { return r.complete_without_changes(kRunT2); },
       {S::ToolExecuting},
       S::CompletedNoChange,
       "CompletedNoChange"},
      {"complete_answer (proposal run)",
       [](AgentRun& r) { return r.complete_answer(kRunT2); },
       {},
       std::nullopt,
       "CompleteAnswer"},
      {"exhaust_budget",
       [](AgentRun& r) { return r.exhaust_budget(kRunT2); },
       {S::ModelWaiting, S::ToolExecuting},
       S::BudgetExhausted,
       "BudgetExhausted"},
      {"exhaust_context",
       [](AgentRun& r) { return r.exhaust_context(kRunT2); },
       {S::Preparing, S::ModelWaiting},
       S::ContextExhausted,
       "ContextExhausted"},
      {"fail",
       [](AgentRun& r) { return r.fail(kRunT2); },
       {S::Preparing, S::ModelWaiting, S::ToolExecuting, S::Finalizing},
       S::Failed,
       "Failed"},
      {"cancel",
       [](AgentRun& r) { return r.cancel(kRunT2); },
       {S::Preparing, S::ModelWaiting, S::ToolExecuting, S::Interrupted, S::Finalizing, S::AwaitingReview,
        S::Cancelled},
       S::Cancelled,
       "Cancelled"},
      {"complete_accepted",
       [](AgentRun& r) { return r.complete_accepted(kRunT2); },
       {S::AwaitingReview},
       S::CompletedAccepted,
       "CompletedAccepted"},
      {"complete_rejected",
       [](AgentRun& r) { return r.complete_rejected(kRunT2); },
       {S::AwaitingReview},
       S::CompletedRejected,
       "CompletedRejected"},
      {"complete_superseded",
       [](AgentRun& r) { return r.complete_superseded(kRunT2); },
       {S::AwaitingReview},
       S::CompletedSuperseded,
       "CompletedSuperseded"},
      {"record_model_turn",
       [](AgentRun& r) { return r.record_model_turn(kRunT2); },
       {S::ModelWaiting},
       std::nullopt,
       "RecordModelTurn"},
      {"record_tool_call",
       [](AgentRun& r) { return r.record_tool_call(kRunT2); },
       {S::ToolExecuting},
       std::nullopt,
       "RecordToolCall"},
      {"interrupt clientRestarted",
       [](AgentRun& r) {
         // The cursor has to name the state the run is in, so it is derived from that state. Ended
         // and interrupted runs have no resume state; they get a Preparing cursor so that the call
         // is still made and its refusal can be checked.
         auto resume = resume_state_from(r.state);
         if (!resume) return r.interrupt(R::ClientRestarted, cursor_for(ResumeState::Preparing), kRunT2);
         return r.interrupt(R::ClientRestarted, cursor_for(*resume), kRunT2);
       },
       {S::Preparing, S::ModelWaiting, S::ToolExecuting, S::Finalizing},
       S::Interrupted,
       "Interrupted"},
      {"resume", [](AgentRun& r) { return r.resume(kRunT2); }, {S::Interrupted}, S::ModelWaiting, "Resume"},
  };
  for (const Operation& op : operations) {
    for (S state : kAllAgentRunStates) {
      SCOPED_TRACE(op.name + " in " + std::string(agent_run_state_display_name(state)));
      AgentRun run = run_in(state);
      // A full copy, used both to prove that a refusal changes nothing and as the earlier record
      // for validate_successor.
      const AgentRun before = run;
      const auto result = op.apply(run);
      const bool accepted = std::find(op.accepted.begin(), op.accepted.end(), state) != op.accepted.end();
      if (!accepted) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), DomainError::invalid_task_transition(
                                      std::string(agent_run_state_display_name(state)), op.to));
        EXPECT_EQ(run, before);
        continue;
      }
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // Without a target, as with the two record operations, the run must stay in its starting
      // state.
      EXPECT_EQ(run.state, op.target.value_or(state));
      EXPECT_EQ(run.validate().has_value(), true) << run_error_of(run.validate());
      // Only cancel accepts this state. The checks below have to be skipped, since updated_at
      // stays at kRunT1 and validate_successor refuses Cancelled after Cancelled.
      if (state == S::Cancelled) {
        EXPECT_EQ(run, before);  // cancel of a cancelled run changes nothing
        continue;
      }
      EXPECT_EQ(run.updated_at, kRunT2);
      // The end time must appear exactly when the new state is an ended one, so interrupting or
      // resuming must not set it.
      EXPECT_EQ(run.ended_at.has_value(), is_ended_state(run.state));
      if (run.ended_at) {
        EXPECT_EQ(*run.ended_at, kRunT2);
      }
      // Ties the operations to the successor rules: whatever an operation accepts must also be a
      // legal step between two stored runs.
      EXPECT_EQ(run_error_of(AgentRun::validate_successor(before, run)), "ok");
    }
  }
}

TEST(AgentRun, CounterLimitsAndAnswerCompletion) {
  AgentRun waiting = run_in(S::ModelWaiting);
  // One below the limit of 80, so the next turn is accepted and the one after it refused.
  waiting.model_turns = 79;
  ASSERT_OK(waiting.record_model_turn(kRunT2));
  EXPECT_EQ(waiting.model_turns, 80u);
  EXPECT_EQ(waiting.record_model_turn(kRunT2).error(),
            DomainError::invalid_task_transition("ModelWaiting", "RecordModelTurn"));
  AgentRun tools = run_in(S::ToolExecuting);
  // Already at the limit of 160. The state is right for recording a call, yet the refusal has the
  // same form as one for a wrong state.
  tools.tool_calls = 160;
  EXPECT_EQ(tools.record_tool_call(kRunT2).error(),
            DomainError::invalid_task_transition("ToolExecuting", "RecordToolCall"));

  AgentRun answer = run_in(S::Finalizing, answer_contract());
  ASSERT_OK(answer.complete_answer(kRunT2));
  EXPECT_EQ(answer.state, S::CompletedNoChange);
  AgentRun early = run_in(S::ToolExecuting, answer_contract());
  // An answer run in the wrong state is refused with "CompletedNoChange" as the target, while a
  // proposal run gets "CompleteAnswer" in any state. The text thus tells a wrong state from a
  // wrong delivery mode.
  EXPECT_EQ(early.complete_answer(kRunT2).error(),
            DomainError::invalid_task_transition("ToolExecuting", "CompletedNoChange"));
  AgentRun proposal = run_in(S::Finalizing);
  EXPECT_EQ(proposal.complete_answer(kRunT2).error(),
            DomainError::invalid_task_transition("Finalizing", "CompleteAnswer"));

  // Resume ignores the budget.
  AgentRun paused = run_in(S::ToolExecuting);
  // The tool budget is used up, yet the run can still be paused and resumed. Resuming returns to
  // the state in the cursor and leaves the counter at 160.
  paused.tool_calls = 160;
  ASSERT_OK(paused.interrupt(R::ManualPause, cursor_for(ResumeState::ToolExecuting), kRunT2));
  ASSERT_OK(paused.resume(kRunT2));
  EXPECT_EQ(paused.state, S::ToolExecuting);
  EXPECT_EQ(paused.tool_calls, 160u);
}

// Shows two kinds of refusal. A cursor that is malformed in itself gives an "is invalid" message,
// while a well-formed cursor that does not suit the reason or the current state gives a transition
// error.
TEST(AgentRun, InterruptTable) {
  const std::string cursor_invalid = invalid_run("Document Agent resume cursor is invalid");
  const std::string one_index = invalid_run("a tool-execution cursor requires exactly one next-call index");
  struct Case {
    std::string name;
    S state;
    R reason;
    ResumeCursor cursor;
    std::string expected;  // "ok" or a transition refusal "from->to" or a message
  };
  ResumeCursor negative = cursor_for(ResumeState::ModelWaiting);
  // Sequence numbers below zero make the cursor invalid.
  negative.checkpoint_sequence = -1;
  ResumeCursor tools_without_index = cursor_for(ResumeState::ToolExecuting);
  // This cursor and the next break the index rule from both sides: a tool cursor without an index,
  // and a waiting cursor with one.
  tools_without_index.next_tool_call_index.reset();
  ResumeCursor waiting_with_index = cursor_for(ResumeState::ModelWaiting);
  waiting_with_index.next_tool_call_index = 1;
  const std::string refused_from = "invalid task transition from ";
  // The rows come in pairs around a rule. Finalizing may be interrupted by a restart but not by a
  // manual pause. ModelCallUncertain needs a call id, which QuotaInsufficient must not have. An id
  // of 320 characters passes and one of 321 fails, as do a blank id and one containing NUL.
  // UserInputRequired is accepted from tool execution and refused while waiting for the model.
  const std::vector<Case> cases = {
      {"clientRestarted from Finalizing", S::Finalizing, R::ClientRestarted,
       cursor_for(ResumeState::Finalizing), "ok"},
      {"manualPause from Finalizing", S::Finalizing, R::ManualPause, cursor_for(ResumeState::Finalizing),
       refused_from + "Finalizing to Interrupted"},
      {"manualPause naming another state", S::ModelWaiting, R::ManualPause,
       cursor_for(ResumeState::Preparing), refused_from + "ModelWaiting to Interrupted"},
      {"uncertain without id", S::ModelWaiting, R::ModelCallUncertain, cursor_for(ResumeState::ModelWaiting),
       refused_from + "ModelWaiting to Interrupted"},
      {"uncertain with id", S::ModelWaiting, R::ModelCallUncertain,
       cursor_for(ResumeState::ModelWaiting, "k1"), "ok"},
      {"quota with id", S::ModelWaiting, R::QuotaInsufficient, cursor_for(ResumeState::ModelWaiting, "k1"),
       refused_from + "ModelWaiting to Interrupted"},
      {"interrupted again", S::Interrupted, R::ClientRestarted, cursor_for(ResumeState::ModelWaiting),
       refused_from + "Interrupted to Interrupted"},
      {"negative sequence", S::ModelWaiting, R::ClientRestarted, negative, cursor_invalid},
      {"tool cursor without index", S::ToolExecuting, R::ClientRestarted, tools_without_index, one_index},
      {"waiting cursor with index", S::ModelWaiting, R::ClientRestarted, waiting_with_index, one_index},
      {"uncertain id 320", S::ModelWaiting, R::ModelCallUncertain,
       cursor_for(ResumeState::ModelWaiting, std::string(320, 'k')), "ok"},
      {"uncertain id 321", S::ModelWaiting, R::ModelCallUncertain,
       cursor_for(ResumeState::ModelWaiting, std::string(321, 'k')), cursor_invalid},
      {"uncertain id blank", S::ModelWaiting, R::ModelCallUncertain,
       cursor_for(ResumeState::ModelWaiting, " "), cursor_invalid},
      {"uncertain id NUL", S::ModelWaiting, R::ModelCallUncertain,
       cursor_for(ResumeState::ModelWaiting, std::string("k\0", 2)), cursor_invalid},
      {"userInput from tools", S::ToolExecuting, R::UserInputRequired, cursor_for(ResumeState::ToolExecuting),
       "ok"},
      {"userInput from waiting", S::ModelWaiting, R::UserInputRequired, cursor_for(ResumeState::ModelWaiting),
       refused_from + "ModelWaiting to Interrupted"},
      {"insufficientContext from tools", S::ToolExecuting, R::InsufficientContext,
       cursor_for(ResumeState::ToolExecuting), "ok"},
      {"uncertain from tools", S::ToolExecuting, R::ModelCallUncertain,
       cursor_for(ResumeState::ToolExecuting, "k"), refused_from + "ToolExecuting to Interrupted"},
  };
  for (const Case& c : cases) {
    AgentRun run = run_in(c.state);
    const AgentRun before = run;
    const auto result = run.interrupt(c.reason, c.cursor, kRunT2);
    EXPECT_EQ(run_error_of(result), c.expected) << c.name;
    if (!result) {
      // The refusal must come before any field is written, so state, times and interruption are
      // all compared.
      EXPECT_EQ(run, before) << c.name;
    } else {
      EXPECT_EQ(run.state, S::Interrupted);
      EXPECT_EQ(run_error_of(run.validate()), "ok") << c.name;
    }
  }
}

TEST(AgentRun, SuccessorTableIsFifteenByFifteen) {
  // The expected table, row by row (stored state → allowed next states).
  const std::map<S, std::vector<S>> allowed = {
      {S::Preparing,
       {S::Preparing, S::ModelWaiting, S::Interrupted, S::ContextExhausted, S::Failed, S::Cancelled}},
      {S::ModelWaiting,
       {S::ModelWaiting, S::ToolExecuting, S::Interrupted, S::BudgetExhausted, S::ContextExhausted, S::Failed,
        S::Cancelled}},
      {S::ToolExecuting,
       {S::ToolExecuting, S::ModelWaiting, S::Interrupted, S::ScopeChangeRequired, S::Finalizing,
        S::CompletedNoChange, S::BudgetExhausted, S::Failed, S::Cancelled}},
      {S::Interrupted, {S::Interrupted, S::ModelWaiting, S::Cancelled}},  // cursor names modelWaiting
      {S::Finalizing,
       {S::Finalizing, S::Interrupted, S::AwaitingReview, S::CompletedNoChange, S::Failed, S::Cancelled}},
      {S::AwaitingReview,
       {S::AwaitingReview, S::CompletedAccepted, S::CompletedRejected, S::CompletedSuperseded, S::Cancelled}},
  };
  int checked = 0;
  for (S from : kAllAgentRunStates) {
    for (S to : kAllAgentRunStates) {
      const auto row = allowed.find(from);
      const bool expected =
          row != allowed.end() && std::find(row->second.begin(), row->second.end(), to) != row->second.end();
      // successor_allowed takes the resume target as an argument, since the state alone does not
      // say where an interrupted run may go. ModelWaiting matches the cursor that run_in sets.
      const std::optional<S> resume_to =
          from == S::Interrupted ? std::optional<S>(S::ModelWaiting) : std::nullopt;
      EXPECT_EQ(AgentRun::successor_allowed(from, to, resume_to), expected)
          << agent_run_state_display_name(from) << " -> " << agent_run_state_display_name(to);
      // validate_successor agrees on valid runs of each state.
      AgentRun previous = run_in(from);
      AgentRun next = run_in(to);
      if (to == S::Interrupted && from == S::Interrupted) next.interruption = previous.interruption;
      const std::string outcome = run_error_of(AgentRun::validate_successor(previous, next));
      const std::string refusal = invalid_run("Document Agent Run cannot advance from " +
                                              std::string(agent_run_state_display_name(from)) + " to " +
                                              std::string(agent_run_state_display_name(to)));
      // Equal counters and times in both runs satisfy the monotonic rules, so a failure here can
      // only come from the state pair.
      EXPECT_EQ(outcome, expected ? "ok" : refusal);
      ++checked;
    }
  }
  // Guards the size of the state list: 15 states give 225 pairs, while 14 would give 196 and 16
  // would give 256.
  EXPECT_EQ(checked, 225);
}

TEST(AgentRun, SuccessorMonotonicRules) {
  const std::string monotonic =
      invalid_run("Document Agent Run successor changes immutable or monotonic state");
  struct Case {
    std::string name;
    // Receives the earlier and the later run, in that order.
    std::function<void(AgentRun&, AgentRun&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tool calls 3 to 5",
       [](auto& p, auto& n) {
         // A counter may grow by at most one between two stored runs, so 3 to 5 is refused
         // although it increases.
         p.tool_calls = 3;
         n.tool_calls = 5;
       },
       monotonic},
      {"model turns 4 to 3",
       [](auto& p, auto& n) {
         // Counters must not go back, even by one.
         p.model_turns = 4;
         n.model_turns = 3;
       },
       monotonic},
      {"both by one",
       [](auto& p, auto& n) {
         // Both counters may advance in the same step, here 3 to 4 and 7 to 8.
         p.model_turns = 3;
         n.model_turns = 4;
         p.tool_calls = 7;
         n.tool_calls = 8;
       },
       "ok"},
      {"earlier updatedAt", [](auto&, auto& n) { n.updated_at = kRunT0; }, monotonic},
      {"other startedAt", [](auto&, auto& n) { n.started_at = Timestamp::from_unix(1'800'000'150); },
       monotonic},
  };
  for (const Case& c : cases) {
    // Both runs are in ToolExecuting, which may follow itself, so only the edited fields can cause
    // a refusal.
    AgentRun previous = run_in(S::ToolExecuting);
    AgentRun next = run_in(S::ToolExecuting);
    c.edit(previous, next);
    EXPECT_EQ(run_error_of(AgentRun::validate_successor(previous, next)), c.expected) << c.name;
  }
  // Cancelled over itself: the cannot-advance text with both states.
  const AgentRun cancelled = run_in(S::Cancelled);
  // cancel() on a cancelled run succeeds without a change, but a cancelled run is not accepted as
  // a successor to itself. Callers cannot treat the two answers as the same.
  EXPECT_EQ(run_error_of(AgentRun::validate_successor(cancelled, cancelled)),
            invalid_run("Document Agent Run cannot advance from Cancelled to Cancelled"));
  AgentRun failed = run_in(S::Failed);
  EXPECT_EQ(run_error_of(AgentRun::validate_successor(failed, run_in(S::ModelWaiting))),
            invalid_run("Document Agent Run cannot advance from Failed to ModelWaiting"));
  // From an Interrupted run naming modelWaiting: ToolExecuting is refused.
  EXPECT_EQ(run_error_of(AgentRun::validate_successor(run_in(S::Interrupted), run_in(S::ToolExecuting))),
            invalid_run("Document Agent Run cannot advance from Interrupted to ToolExecuting"));
}

TEST(AgentRun, ValidateTable) {
  const std::string inconsistent = invalid_run("Document Agent Run state is inconsistent");
  struct Case {
    std::string name;
    S state;
    std::function<void(AgentRun&)> edit;
    std::string expected;
  };
  // Each edit breaks one rule of an otherwise valid run. For example, 81 turns is one over the
  // budget of 80. The last row sets attempt to 0 and keeps the old contract_hash, yet expects the
  // contract's own message, so the contract is reported ahead of the general "inconsistent" error.
  const std::vector<Case> cases = {
      {"failed without endedAt", S::Failed, [](auto& r) { r.ended_at.reset(); }, inconsistent},
      {"preparing with endedAt", S::Preparing, [](auto& r) { r.ended_at = kRunT1; }, inconsistent},
      {"scope change without endedAt", S::ScopeChangeRequired, [](auto& r) { r.ended_at.reset(); },
       inconsistent},
      {"interrupted without interruption", S::Interrupted, [](auto& r) { r.interruption.reset(); },
       inconsistent},
      {"foreign hash", S::Preparing, [](auto& r) { r.contract_hash = std::string(64, '0'); }, inconsistent},
      {"turns over budget", S::ModelWaiting, [](auto& r) { r.model_turns = 81; }, inconsistent},
      {"updated before start", S::Preparing, [](auto& r) { r.updated_at = Timestamp::from_unix(1); },
       inconsistent},
      {"uncertain without id", S::Interrupted,
       [](auto& r) {
         // The cursor is well formed, but this reason also needs the id of the uncertain call.
         r.interruption = AgentRunInterruption{R::ModelCallUncertain, cursor_for(ResumeState::ModelWaiting)};
       },
       invalid_run("uncertain model interruptions require exactly one model call identity")},
      {"reason and resume state", S::Interrupted,
       [](auto& r) {
         // Reason and cursor are each valid alone; the pair is refused, as interrupt() also
         // refuses a manual pause from Finalizing.
         r.interruption = AgentRunInterruption{R::ManualPause, cursor_for(ResumeState::Finalizing)};
       },
       invalid_run("Document Agent interruption reason and resume state disagree")},
      {"bad contract", S::Preparing, [](auto& r) { r.contract.attempt = 0; },
       invalid_run("Document Agent Run Contract identity or protocol is invalid")},
  };
  for (const Case& c : cases) {
    AgentRun run = run_in(c.state);
    c.edit(run);
    EXPECT_EQ(run_error_of(run.validate()), c.expected) << c.name;
  }
  // An interrupted run has no resume state of its own, so a cursor can never point back at
  // Interrupted.
  EXPECT_EQ(run_error_of(resume_state_from(S::Interrupted)),
            invalid_run("only active Run states can be used as resume targets"));
}

TEST(AgentRunJson, KeysTimesAndReader) {
  AgentRun run = run_in(S::Preparing);
  // A fraction of 120,000,000 ns is written as ".120", with the trailing zero kept.
  run.updated_at = Timestamp::from_unix(1'800'000'200, 120'000'000);
  std::string text = run_text(run).value();
  // Fields without a value are left out of the text and not written as null.
  EXPECT_EQ(text.find("interruption"), std::string::npos);
  EXPECT_EQ(text.find("endedAt"), std::string::npos);
  EXPECT_NE(text.find(R"("startedAt":"2027-01-15T08:01:40Z","updatedAt":"2027-01-15T08:03:20.120Z"})"),
            std::string::npos)
      << text;
  // The fraction is written in groups of three digits, as few as keep the value exact: 1,000 ns
  // gives six digits, 1 ns gives nine, zero gives no fraction, and 500,000 ns gives ".000500".
  const std::vector<std::pair<std::uint32_t, std::string>> fractions = {
      {1'000, ".000001Z"}, {1, ".000000001Z"}, {0, ":20Z"}, {500'000, ".000500Z"}};
  for (const auto& [nanos, suffix] : fractions) {
    EXPECT_TRUE(Timestamp::from_unix(1'800'000'200, nanos).to_rfc3339().ends_with(suffix)) << suffix;
  }
  EXPECT_EQ(parse_run(text).value(), run);
  // An unknown key is ignored; a null endedAt reads as absent; offsets convert.
  std::string extended = text;
  // Position 1 is just after the opening brace, so the new keys come before the existing ones.
  extended.insert(1, R"("extra":{"z":1},"endedAt":null,)");
  EXPECT_EQ(parse_run(extended).value(), run);
  std::string offset = text;
  // 20 is the length of the replaced time. 10:01:40 at two hours ahead of UTC is the same instant
  // as 08:01:40Z, so the parsed start must not move.
  offset.replace(offset.find("2027-01-15T08:01:40Z"), 20, "2027-01-15T10:01:40+02:00");
  EXPECT_EQ(parse_run(offset).value().started_at, run.started_at);
  std::string repeated = text;
  // The text now holds "state" twice. Unlike an unknown key, a repeated one is refused, even
  // though "failed" is itself a valid value.
  repeated.insert(1, R"("state":"failed",)");
  EXPECT_FALSE(parse_run(repeated).has_value());
  std::string unknown_state = text;
  // 19 is the length of the replaced key and value. State names are matched by exact case, so the
  // capitalised form is refused.
  unknown_state.replace(unknown_state.find(R"("state":"preparing")"), 19, R"("state":"Preparing")");
  EXPECT_FALSE(parse_run(unknown_state).has_value());

  AgentRun interrupted = run_in(S::Interrupted);
  // Cursor and reason change together: run_in sets ClientRestarted without a call id, while
  // ModelCallUncertain requires one.
  interrupted.interruption->cursor = cursor_for(ResumeState::ModelWaiting, "k1");
  interrupted.interruption->reason = R::ModelCallUncertain;
  const std::string interrupted_text = run_text(interrupted).value();
  // Fixes the key order inside the interruption. No next-call index appears, because a waiting
  // cursor has none.
  EXPECT_NE(interrupted_text.find(R"("interruption":{"reason":"modelCallUncertain","cursor":{"resumeState":)"
                                  R"("modelWaiting","checkpointSequence":3,"modelCallSequence":1,)"
                                  R"("uncertainModelCallId":"k1"}})"),
            std::string::npos)
      << interrupted_text;
  EXPECT_EQ(parse_run(interrupted_text).value(), interrupted);
}

}  // namespace
}  // namespace orvo::core::agent_run
