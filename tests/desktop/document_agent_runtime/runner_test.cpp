/*
 * Drives whole document agent runs against a scripted model and compares the outcome each drive
 * returns with what the store then holds: run state, journal events, checkpoint and task error. A
 * test begins a run, which sets the run id that later calls use, then drives it until it stops.
 * Where a run is interrupted, one of the runner's resume or abandon calls has to come before the
 * next drive. The scripted model keeps its unused steps between drives, so one script can span a
 * pause. Because driving also checks the stored invariants at every cancellation query, a test can
 * fail inside the loop as well as in its own expectations.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/desktop/document_agent_runtime/runner_fixture.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using testing::call;
using testing::ScriptedDocumentAgentModel;
using testing::ScriptedModelStep;
using Json = nlohmann::json;
using Step = ScriptedModelStep;

using RunnerLoopTest = testing::RunnerTest;

// Arguments that inspect_document accepts. The refusal test below varies them, with a limit of 0
// or an extra key, to get the two argument errors.
const Json kInspect = {{"cursor", 0}, {"limit", 16}};
// The status picks the ending: this one completes the run, while "insufficient_context" in the
// same tool interrupts it and waits for guidance.
const Json kNoChanges = {{"status", "no_changes_needed"}, {"reason", "fine"}};

// A reply whose single call ends the run. The id must differ from the other call ids of the same
// run, since the invariant check refuses a tool call id that completes twice.
Step finish_step(std::string id = "done") {
  return Step::reply({call(std::move(id), "finish_without_changes", kNoChanges)});
}

// Four calls over three model turns: two reads in one reply, then a patch, then the submission.
TEST_F(RunnerLoopTest, AProposalRunReadsEditsAndSubmits) {
  begin();
  // Read from the stored checkpoint, so this works only after the run has begun.
  const auto ids = block_ids();
  // The whole script is built before the run is driven. The patch arguments therefore carry the
  // revision and hash of the still unedited draft, and they stay valid because the calls before
  // the patch only read.
  ScriptedDocumentAgentModel model({Step::reply(
      {call("c1", "inspect_document", kInspect), call("c2", "read_blocks", {{"blockIds", {ids[1]}}})})});
  // The patch names the Block's hash, read from the run as the model would from read_blocks.
  model.add(Step::reply({call("c3", "apply_draft_patch", replace_arguments(1, "beta two"))}));
  model.add(Step::reply({call("c4", "submit_proposal", {{"summary", "s"}, {"citationIds", Json::array()}})}));
  const auto outcome = drive_ok(model);
  const auto* ready = std::get_if<run_outcome::ProposalReady>(&outcome);
  ASSERT_NE(ready, nullptr);
  EXPECT_FALSE(ready->operations.empty());
  const auto checkpoint = stored_checkpoint();
  EXPECT_EQ(checkpoint.tool_state.draft.revision, 1);
  // The submitting call stays in the checkpoint as a pending exchange with its terminal action.
  // That is where the proposal's operations are kept, and they must equal the ones the outcome
  // returned.
  ASSERT_TRUE(checkpoint.pending_exchange && checkpoint.pending_exchange->terminal);
  EXPECT_EQ(std::get<terminal_action::SubmitProposal>(*checkpoint.pending_exchange->terminal).operations,
            ready->operations);
  EXPECT_EQ(stored().run.state, AgentRunState::Finalizing);
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
  EXPECT_EQ(model.steps_left(), 0U);
  EXPECT_EQ(sqlite_health(), "ok 0");
  // The stopped run answers its outcome again and writes nothing.
  const auto events = count_events("");
  const auto before = journal();
  // The script is used up by now, so this answer has to come from the stored run and not from
  // another model call.
  EXPECT_EQ(drive_ok(model), outcome);
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(events, count_events(""));
}

// The calls of one reply are journaled one by one, but the return to the model is journaled once,
// after the last of them.
TEST_F(RunnerLoopTest, ThreeCallsOfOneReplyRunInThreeStepsAndOneClose) {
  begin();
  ScriptedDocumentAgentModel model(
      {Step::reply({call("c1", "inspect_document", kInspect), call("c2", "read_draft", Json::object()),
                    call("c3", "inspect_document", kInspect)}),
       finish_step()});
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  const auto lines = journal();
  std::vector<std::string> kinds;
  for (const auto& line : lines) kinds.push_back(line.substr(0, line.find(' ')));
  // Index of the first completed call. The assertion below keeps the three lookups after it inside
  // the vector.
  const auto first = std::find(kinds.begin(), kinds.end(), "tool_call_completed") - kinds.begin();
  ASSERT_LT(first + 3, static_cast<long>(kinds.size()));
  EXPECT_EQ(kinds[first + 1], "tool_call_completed");
  EXPECT_EQ(kinds[first + 2], "tool_call_completed");
  EXPECT_EQ(lines[first + 3], "state_changed null");  // the batch closed, back to the model
  // Three calls from the first reply plus the finishing call.
  EXPECT_EQ(stored().run.tool_calls, 4U);
  // The finishing reply adds nothing here: 2 opening messages, 1 assistant message and 3 results
  // make 6.
  EXPECT_EQ(stored_checkpoint().messages.size(), 2U + 4U);  // opening, assistant, three results
}

// The failure count carries over from one reply to the next, and a success sets it back to zero.
// Here it goes 1, 2, 0, 1 in the first reply and 2, 3 in the second, so c6 ends the run and c7 is
// never reached.
TEST_F(RunnerLoopTest, ConsecutiveFailuresCountUntilTheThirdEndsTheRun) {
  begin();
  const Json missing = {{"blockIds", {"nope"}}};
  ScriptedDocumentAgentModel model(
      {Step::reply({call("c1", "read_blocks", missing), call("c2", "read_blocks", missing),
                    call("c3", "inspect_document", kInspect), call("c4", "read_blocks", missing)}),
       Step::reply({call("c5", "read_blocks", missing), call("c6", "read_blocks", missing),
                    call("c7", "inspect_document", kInspect)})});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::Failed{run_id}));
  const auto codes = result_codes();
  ASSERT_EQ(codes.size(), 6U);  // the seventh call never ran
  // The success of c3 is what keeps c4 from being the third failure in a row.
  EXPECT_EQ(codes[2], "ok");
  EXPECT_NE(codes[3], "ok");
  EXPECT_EQ(stored().run.state, AgentRunState::Failed);
  // The task says why: the model's calls could not be used.
  EXPECT_EQ(sqlite("SELECT last_error FROM tasks WHERE task_id = 't'"), "Agent 返回的内容无效，请重新生成");
}

// Same first reply as the test above, with the count going 1, 2, 0, 1. The failing prepare then
// pauses the run between turns, so that the stored counter can be read before another call changes
// it.
TEST_F(RunnerLoopTest, FailureCounterStopsAtOneAfterFailedFailedOkFailed) {
  begin();
  const Json missing = {{"blockIds", {"nope"}}};
  ScriptedDocumentAgentModel model(
      {Step::reply({call("c1", "read_blocks", missing), call("c2", "read_blocks", missing),
                    call("c3", "inspect_document", kInspect), call("c4", "read_blocks", missing)}),
       Step::prepare_fails()});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(
                                 run_outcome::Interrupted{run_id, AgentRunInterruptionReason::ManualPause}));
  EXPECT_EQ(stored_checkpoint().consecutive_tool_failures, 1);
}

// A refused call still completes with an error code, counts as a tool call and is answered to the
// model. Two refusals stay below the three in a row that would end the run.
TEST_F(RunnerLoopTest, RefusedArgumentsAreAnsweredToTheModelAndTheRunGoesOn) {
  begin();
  ScriptedDocumentAgentModel model(
      {Step::reply({call("c1", "inspect_document", {{"cursor", 0}, {"limit", 0}}),
                    call("c2", "inspect_document", {{"cursor", 0}, {"limit", 4}, {"x", 1}})}),
       finish_step()});
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  EXPECT_EQ(result_codes(),
            (std::vector<std::string>{"TOOL_ARGUMENT_LIMIT_EXCEEDED", "TOOL_ARGUMENTS_INVALID", "ok"}));
  // The last request is the one that got the finishing reply. Its last message is therefore the
  // result of c2, the second refused call.
  const auto request = model.requests.back();
  EXPECT_NE(request.messages.back().content->find("TOOL_ARGUMENTS_INVALID"), std::string::npos);
}

// A reply that can't be used as a whole leaves the call uncertain instead of failing the run, and
// no part of it is kept as a pending exchange.
TEST_F(RunnerLoopTest, UnreadableRepliesInterruptAsUncertain) {
  struct Case {
    const char* name;
    core::agent_run::DocumentAgentBudget budget;
    std::vector<Step> steps;
  };
  // With 4 calls allowed, the first reply uses 3 and leaves 1. The second reply asks for 2, so it
  // is refused whole and c4 does not run either.
  auto one_left = core::agent_run::DocumentAgentBudget::hard_limits();
  one_left.max_tool_calls = 4;
  const std::vector<Case> cases = {
      {"malformed body", core::agent_run::DocumentAgentBudget::hard_limits(), {Step::raw("{\"requestId\":")}},
      {"over 1 MiB",
       core::agent_run::DocumentAgentBudget::hard_limits(),
       {*::orvo::testing::scripted_step_from_json({{"bodyBytes", 1048577}})}},
      {"two calls with one left",
       one_left,
       {Step::reply(
            {call("c1", "inspect_document", kInspect), call("c2", "read_draft"), call("c3", "read_draft")}),
        Step::reply({call("c4", "inspect_document", kInspect), call("c5", "read_draft")})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that the event counts and the health check below cover that
    // case's run alone.
    fresh_store();
    begin(c.budget);
    ScriptedDocumentAgentModel model(c.steps);
    EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::Interrupted{
                                   run_id, AgentRunInterruptionReason::ModelCallUncertain}));
    EXPECT_EQ(count_events("model_call_uncertain"), 1U);
    EXPECT_FALSE(stored_checkpoint().pending_exchange.has_value());
    EXPECT_EQ(sqlite_health(), "ok 0");
  }
}

TEST_F(RunnerLoopTest, ModelFailuresEndTheRunWithTheirReason) {
  struct Case {
    const char* name;
    Step step;
    // A function rather than a value, because the run id is known only once the case's run has
    // begun.
    DocumentAgentRunOutcome (*outcome)(const std::string&);
    std::string journal_text;
    // Left empty where the case makes no claim about the task's error text; the comparison below
    // is then skipped.
    std::string task_error;
  };
  // Used only for its input token limit. The first case reports usage of that limit plus one, the
  // smallest value that is over it.
  auto over = core::agent_run::DocumentAgentBudget::hard_limits();
  const std::vector<Case> cases = {
      {"usage one token over",
       Step::reply({call("c1", "inspect_document", kInspect)}, over.max_model_input_tokens + 1),
       [](const std::string& id) { return DocumentAgentRunOutcome(run_outcome::ContextExhausted{id}); },
       "model_usage_limit_exceeded", ""},
      {"refused without a kind", Step::fail(255),
       [](const std::string& id) { return DocumentAgentRunOutcome(run_outcome::Failed{id}); },
       "model_response_rejected", ""},
      {"rate limited", Step::fail(3),
       [](const std::string& id) { return DocumentAgentRunOutcome(run_outcome::Failed{id}); },
       "byok_rate_limited", "BYOK_RATE_LIMITED"},
      // The gateway's own refusals keep their kind, and the task their message.
      {"access denied", Step::fail(10),
       [](const std::string& id) { return DocumentAgentRunOutcome(run_outcome::Failed{id}); },
       "access_denied", "当前组织未开通 Agent，或你没有使用权限"},
      {"context too large", Step::fail(13),
       [](const std::string& id) { return DocumentAgentRunOutcome(run_outcome::Failed{id}); },
       "context_limit_exceeded", "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    begin();
    ScriptedDocumentAgentModel model({c.step});
    EXPECT_EQ(drive_ok(model), c.outcome(run_id));
    // The journal is searched as one text, so a case states the reason it expects but not which
    // event carries it.
    std::string all;
    for (const auto& line : journal()) all += line + "\n";
    EXPECT_NE(all.find(c.journal_text), std::string::npos) << all;
    if (!c.task_error.empty()) {
      EXPECT_EQ(sqlite("SELECT last_error FROM tasks WHERE task_id = 't'"), c.task_error);
    }
    EXPECT_EQ(sqlite_health(), "ok 0");
  }
}

// A quota shortage is a pause and not a failure: the run keeps its state and goes on after a
// resume, with the second scripted step answering the second drive.
TEST_F(RunnerLoopTest, QuotaShortagePausesAndTheRunResumes) {
  begin();
  ScriptedDocumentAgentModel model({Step::fail(8), finish_step()});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::Interrupted{
                                 run_id, AgentRunInterruptionReason::QuotaInsufficient}));
  ASSERT_TRUE(runner().resume_after_pause(*store, run_id));
  // Checked straight after the resume, to show that resuming left the earlier events unchanged and
  // the checkpoint valid.
  check_invariants();
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  // The refused call had been dispatched, so it counts as a turn beside the finishing one.
  EXPECT_EQ(stored().run.model_turns, 2U);
}

// The call is prepared and stored before the model's own prepare step fails. After the resume that
// stored call is used again, so the journal has one prepared event and the model sees one
// dispatch.
TEST_F(RunnerLoopTest, AFailingPreparePausesAndTheSameCallIsPreparedAgain) {
  begin();
  ScriptedDocumentAgentModel model({Step::prepare_fails(), finish_step()});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(
                                 run_outcome::Interrupted{run_id, AgentRunInterruptionReason::ManualPause}));
  // Copied before the resume, to be compared with the identity that is finally dispatched.
  const auto prepared = *stored().checkpoint.prepared_model_call;
  ASSERT_TRUE(runner().resume_after_pause(*store, run_id));
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  EXPECT_EQ(count_events("model_call_prepared"), 1U);
  ASSERT_EQ(model.dispatches().size(), 1U);
  EXPECT_EQ(model.dispatches()[0].model_call_id, prepared.idempotency_key);
  EXPECT_EQ(model.dispatches()[0].request_hash, prepared.request_hash);
}

// Covers the two ways out of an uncertain call: sending it again under the same key and request
// hash, or giving it up for a new call.
TEST_F(RunnerLoopTest, AnUncertainCallIsRetriedUnderItsIdentityOrAbandoned) {
  begin();
  ScriptedDocumentAgentModel model({Step::fail(9), finish_step()});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::Interrupted{
                                 run_id, AgentRunInterruptionReason::ModelCallUncertain}));
  ASSERT_TRUE(runner().resume_uncertain_response(*store, run_id));
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  ASSERT_EQ(model.dispatches().size(), 2U);
  EXPECT_EQ(model.dispatches()[0].model_call_id, model.dispatches()[1].model_call_id);
  EXPECT_EQ(model.dispatches()[0].request_hash, model.dispatches()[1].request_hash);
  // The model received the call twice, but the retry journals no second dispatch and so spends no
  // second turn.
  EXPECT_EQ(count_events("model_call_dispatched"), 1U);

  // The first run has completed, so the abandon path needs a store and a run of its own.
  fresh_store();
  begin();
  ScriptedDocumentAgentModel second({Step::fail(9), finish_step()});
  ASSERT_TRUE(drive(second));
  const auto uncertain = *stored().checkpoint.prepared_model_call;
  const auto abandoned = runner().abandon_uncertain_response(*store, run_id);
  ASSERT_TRUE(abandoned);
  // Abandoning already prepares the replacement, with a new key and the next sequence number. The
  // following drive dispatches exactly that call.
  const auto next = *abandoned->checkpoint.prepared_model_call;
  EXPECT_NE(next.idempotency_key, uncertain.idempotency_key);
  EXPECT_EQ(next.sequence, uncertain.sequence + 1);
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(second)));
  EXPECT_EQ(second.dispatches().back().model_call_id, next.idempotency_key);
}

// With one turn allowed, abandoning would need a second turn, so the run ends at once without
// being driven. A retry reuses the turn already counted and may still be sent.
TEST_F(RunnerLoopTest, OnTheLastTurnAnAbandonEndsTheRunAndARetryIsStillSent) {
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  budget.max_model_turns = 1;
  begin(budget);
  ScriptedDocumentAgentModel model({Step::fail(9)});
  ASSERT_TRUE(drive(model));
  const auto abandoned = runner().abandon_uncertain_response(*store, run_id);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->run.state, AgentRunState::BudgetExhausted);
  // Drops the remembered events, so this check covers the stored checkpoint and the counts but
  // does not compare the journal with its earlier content.
  seen_events.clear();
  check_invariants();

  fresh_store();
  begin(budget);
  ScriptedDocumentAgentModel retried({Step::fail(9), finish_step()});
  ASSERT_TRUE(drive(retried));
  ASSERT_TRUE(runner().resume_uncertain_response(*store, run_id));
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(retried)));
  EXPECT_EQ(stored().run.model_turns, 1U);
  EXPECT_EQ(retried.dispatches().size(), 2U);
}

TEST_F(RunnerLoopTest, ACallDispatchedWithoutAnOutcomeIsUncertainWithoutAskingTheModel) {
  // On the last model turn too: the call is settled before the budget is looked at.
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  budget.max_model_turns = 1;
  begin(budget);
  // The process dies while the call is out: the model is never asked again.
  ScriptedDocumentAgentModel held({Step::reply({call("c1", "read_draft")}).held()});
  // The exception leaves the loop after the dispatch was stored and before any answer was, and it
  // also skips the invariant check at the end of the drive.
  held.gate = [] { throw std::runtime_error("killed"); };
  EXPECT_THROW((void)drive(held), std::runtime_error);
  // Has no steps at all: the outcome must come from the stored dispatch alone, as the counts of
  // prepares and dispatches below confirm.
  ScriptedDocumentAgentModel after;
  EXPECT_EQ(drive_ok(after), DocumentAgentRunOutcome(run_outcome::Interrupted{
                                 run_id, AgentRunInterruptionReason::ModelCallUncertain}));
  EXPECT_EQ(after.prepares(), 0U);
  EXPECT_TRUE(after.dispatches().empty());
}

// Five replies with one call each use up the budget of 5. The finishing step is scripted but never
// requested, because the budget is checked before another model call goes out.
TEST_F(RunnerLoopTest, TheToolCallBudgetEndsTheRunBeforeTheNextCall) {
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  budget.max_tool_calls = 5;
  begin(budget);
  ScriptedDocumentAgentModel model;
  for (int i = 0; i < 5; ++i) model.add(Step::reply({call("r" + std::to_string(i), "read_draft")}));
  model.add(finish_step());
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::BudgetExhausted{run_id}));
  EXPECT_EQ(stored().run.tool_calls, 5U);
  EXPECT_EQ(result_codes().size(), 5U);
  EXPECT_EQ(model.dispatches().size(), 5U);  // no sixth model call
}

TEST_F(RunnerLoopTest, AJournalAtItsCapEndsTheRunBudgetExhausted) {
  begin();
  ScriptedDocumentAgentModel model;
  // Uncertain answers and retries add journal events without spending a turn.
  while (stored().events.size() < 505) {
    // Each round adds one step and its drive uses it, so the script is empty when the loop ends
    // and the reply added after it is the next one the model gives.
    model.add(Step::fail(9));
    ASSERT_TRUE(drive(model));
    ASSERT_TRUE(runner().resume_uncertain_response(*store, run_id));
  }
  // The run has been resumed with at least 505 events stored. Carrying this reply and its two
  // calls through needs more events than the journal still takes, and the run must end in a
  // regular stopped state.
  model.add(Step::reply({call("c1", "read_draft"), call("c2", "read_draft")}));
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::BudgetExhausted{run_id}));
  EXPECT_EQ(stored().run.state, AgentRunState::BudgetExhausted);
  EXPECT_EQ(sqlite_health(), "ok 0");
}

TEST_F(RunnerLoopTest, GuidanceAfterInsufficientContextEndsTheNextRequest) {
  begin();
  ScriptedDocumentAgentModel model(
      {Step::reply(
           {call("c1", "finish_without_changes", {{"status", "insufficient_context"}, {"reason", "?"}})}),
       finish_step()});
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::Interrupted{
                                 run_id, AgentRunInterruptionReason::InsufficientContext}));
  const auto before = journal();
  // Spaces only, an embedded zero byte and an empty text. The explicit length 3 is needed, since a
  // string built from the literal alone would stop at the zero byte and hold just "a".
  for (const std::string& blank : {std::string("  "), std::string("a\0b", 3), std::string()}) {
    const auto refused = runner().resume_with_guidance(*store, run_id, blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(runner_error_name(refused.error()), "InvalidSetup");
  }
  // Refused guidance writes nothing and leaves the run interrupted, so valid guidance can still
  // follow.
  EXPECT_EQ(journal(), before);
  EXPECT_EQ(stored().run.state, AgentRunState::Interrupted);
  ASSERT_TRUE(runner().resume_with_guidance(*store, run_id, "Use the second paragraph."));
  EXPECT_TRUE(std::holds_alternative<run_outcome::CompletedNoChanges>(drive_ok(model)));
  const auto& messages = model.requests.back().messages;
  ASSERT_GE(messages.size(), 3U);
  using core::agent_protocol::DocumentAgentModelRole;
  // The finishing call must be answered before the guidance is added, which gives the order
  // assistant, tool, user at the end of the request. The size check above keeps these indexes from
  // wrapping below zero.
  EXPECT_EQ(messages[messages.size() - 3].role, DocumentAgentModelRole::Assistant);
  EXPECT_EQ(messages[messages.size() - 2].role, DocumentAgentModelRole::Tool);
  EXPECT_EQ(messages.back().role, DocumentAgentModelRole::User);
  EXPECT_EQ(messages.back().content, "Use the second paragraph.");
}

class RunnerLargeResultTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, because that is what writes the paragraphs into the stored
    // document.
    paragraphs = {std::string(100'000, 'x'), "small"};
    RunnerTest::SetUp();
  }
};

TEST_F(RunnerLargeResultTest, AResultThatWouldOverflowTheExchangeIsRefusedAndTheRunGoesOn) {
  auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
  // Room for one result of the 100,000-byte Block but not for two: 200,000 is over 131,072, so the
  // second read is refused and the first is kept.
  budget.max_tool_exchange_bytes = 131'072;
  begin(budget);
  const auto ids = block_ids();
  const Json big = {{"blockIds", {ids[0]}}};
  ScriptedDocumentAgentModel model(
      {Step::reply({call("c1", "read_blocks", big), call("c2", "read_blocks", big)})});
  // The next turn runs from a valid checkpoint; its request is over the
  // input-token limit, which ends the run in the ordinary way.
  EXPECT_EQ(drive_ok(model), DocumentAgentRunOutcome(run_outcome::ContextExhausted{run_id}));
  EXPECT_EQ(result_codes(), (std::vector<std::string>{"ok", "TOOL_RESULT_TOO_LARGE"}));
  const auto messages = stored_checkpoint().messages;
  ASSERT_GE(messages.size(), 2U);
  // The last message is the refusal of c2, so the one before it is the full result of c1.
  EXPECT_GT(messages[messages.size() - 2].content->size(), 100'000U);
  // The second request was stopped before it was dispatched, so only the first turn is journaled.
  EXPECT_EQ(count_events("model_call_dispatched"), 1U);
}

// Each entry point checks the state it starts from and answers InvalidState when that does not
// fit, both for a task of the wrong kind and for a run that has already completed.
TEST_F(RunnerLoopTest, EntryPointsRefuseWhatTheyCannotStart) {
  // A fast-edit task cannot begin.
  const auto document = MUST(store->get_document("d1"));
  std::vector<std::string> ids;
  for (const auto& b : document.blocks) ids.push_back(b.id);
  const auto scope = MUST(core::scope::TaskScope::for_document_blocks(
      "fast", "edit", document, ids, core::agent_draft::testing::kDraftFreezeClock));
  // Stored beside task "t", which must still begin normally after this one was refused.
  add_task("fast", scope);
  const auto refused = runner().begin(*store, "fast", core::agent_run::DocumentAgentBudget::hard_limits());
  ASSERT_FALSE(refused);
  EXPECT_EQ(runner_error_name(refused.error()), "InvalidState");
  begin();
  ScriptedDocumentAgentModel model({finish_step()});
  ASSERT_TRUE(drive(model));
  // The run completed without changes. It neither ran out of budget nor is paused, so neither way
  // of continuing applies.
  const auto continued =
      runner().continue_after_budget(*store, run_id, core::agent_run::DocumentAgentBudget::hard_limits());
  ASSERT_FALSE(continued);
  EXPECT_EQ(runner_error_name(continued.error()), "InvalidState");
  const auto paused = runner().resume_after_pause(*store, run_id);
  ASSERT_FALSE(paused);
  EXPECT_EQ(runner_error_name(paused.error()), "InvalidState");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
