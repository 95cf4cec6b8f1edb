/*
 * Runs whole document-agent attempts through AgentRunStore and checks that task, run, event
 * ledger, checkpoint and, where used, coverage ledger change together or not at all. An attempt
 * begins from a queued task, moves to model waiting, prepares and dispatches a model call, saves
 * its response, starts a tool batch and then finalizes, pauses or fails. The usual step copies the
 * run from the last returned detail, changes the copy and hands it back to be saved, so the order
 * of these calls matters. Refusals are checked by comparing store_dump before and after. Start-up
 * recovery and the ways to resume or settle a stopped run are covered as well.
 */
#include "storage/runs/agent_run_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "core/hash/sha256.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_store.h"
#include "tests/core/resource_workspace/resource_fixtures.h"
#include "tests/storage/tasks/task_proposal_fixture.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage::testing {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;
namespace rws = core::resource_workspace;

// A request hash is 64 hexadecimal digits; this one has the right form, and the tests here never
// need it to match a real request.
const std::string kRunHashA(64, 'a');

// Gives "ok" or the error text for a result of whatever type, so refusals can be compared in one
// line.
std::string run_store_outcome(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// Holds the steps shared by the tests: queued tasks over document "d2", runs brought to a given
// state, and direct reads of the tables. The helpers stop on an unexpected error through MUST, so
// a test can rely on the state they return.
class AgentRunStoreTest : public TaskProposalTest {
 protected:
  // Makes a new AgentRunStore for each call. No step can lean on something that object remembered
  // from the one before, so what carries over has to come from the store.
  AgentRunStore runs() { return AgentRunStore(*store); }

  // A queued document-loop edit task over d2, inserting after its first Block.
  core::task::AgentTask queued_edit_task(std::string id) {
    const core::model::Document d2 = stored("d2");
    auto scope = MUST(core::scope::TaskScope::for_document_agent_insert(std::move(id), "Add", d2,
                                                                        d2.blocks.front().id, clock.clock()));
    return store_queued(std::move(scope), core::task::TaskPurpose::Edit);
  }
  // A queued document-loop conversation over d2.
  core::task::AgentTask queued_answer_task(std::string id) {
    auto scope =
        MUST(core::scope::TaskScope::for_document_read(std::move(id), "Ask", stored("d2"), clock.clock()));
    return store_queued(std::move(scope), core::task::TaskPurpose::Conversation);
  }
  // Stores a task together with its first message, which has sequence 0 and repeats the scope's
  // instruction as the user's words. Later counts of messages therefore start from one and not
  // from none.
  core::task::AgentTask store_queued(core::scope::TaskScope scope, core::task::TaskPurpose purpose) {
    auto task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::string("d2"), std::move(scope),
        core::task::TaskExecutionMode::DocumentLoopV1, purpose, clock.clock()));
    const auto message = MUST(core::task::TaskMessage::create(task.id, 0, core::task::TaskMessageRole::User,
                                                              task.scope.instruction, clock.clock()));
    MUST(store->tasks().insert_new_task(task, message));
    return task;
  }

  // The task's frozen selection of d2 under `policy`, stored, and the
  // workspace built from it (a coverage-first one with the answer schema).
  struct StoredSelection {
    rws::ResourceSelection selection;
    rws::ResourceWorkspace workspace;
  };
  // Creates the selection, builds the workspace from it and stores the selection, since a run with
  // resources is begun from a selection already kept for its task. The same clock reading is used
  // for all three steps.
  StoredSelection stored_selection_of_d2(const core::task::AgentTask& task,
                                         rws::ResourceRetrievalPolicy policy) {
    const core::model::Document d2 = stored("d2");
    const core::UtcClock at = clock.clock();
    // Only a coverage-first selection gets the answer schema here. Such a selection also needs a
    // coverage ledger when its run begins, as the workspace test below shows.
    const auto schema =
        policy == rws::ResourceRetrievalPolicy::CoverageFirst ? rws::testing::qa_schema() : std::nullopt;
    auto selection = MUST(rws::ResourceSelection::create(task.scope, "d2", policy, schema, {}, at));
    auto workspace = MUST(rws::ResourceWorkspace::build(task.scope, selection, std::span(&d2, 1), {}, at));
    // The insert works on the database directly, so the helper opens its own transaction. It must
    // be committed before the run begins, which happens in a separate call.
    Transaction tx = MUST(db().begin_immediate());
    MUST(agent_run_repository::insert_resource_selection(db(), task, selection, "2027-01-01T00:00:00Z", at));
    MUST(tx.commit());
    return {std::move(selection), std::move(workspace)};
  }

  // Begins an attempt without resources. The object with "turn" becomes the payload of the first
  // checkpoint, not of the first event.
  AgentRunDetail begin(std::string_view task_id, std::string run_id) {
    return MUST(runs().begin_document_agent_attempt(task_id, std::move(run_id), {"read_document", "propose"},
                                                    core::agent_run::DocumentAgentBudget::hard_limits(),
                                                    nlohmann::json{{"turn", 0}}));
  }

  // A begun run moved to model waiting.
  AgentRunDetail waiting_run(std::string task_id, std::string run_id) {
    queued_edit_task(task_id);
    const AgentRunDetail begun = begin(task_id, std::move(run_id));
    // The pattern used throughout: copy the run out of the returned detail, change the copy, and
    // save it with an event that fits the change. After this the ledger holds sequences 0 and 1.
    AgentRun next = begun.run;
    MUST(next.enter_model_waiting(now()));
    return MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged,
                                                    nlohmann::json::object(), nlohmann::json::object()));
  }

  // One whole model turn: prepare, dispatch, the usable response, the tool
  // batch started, then finalizing.
  AgentRunDetail finalize_through_one_turn(const AgentRunDetail& begun) {
    AgentRun next = tool_batch_of_one_turn(begun).run;
    // Finalizing is entered from the started tool batch. The answer and proposal tests need the
    // run in this state before they can deliver.
    MUST(next.start_finalizing(now()));
    return MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged,
                                                    nlohmann::json::object(), nlohmann::json::object()));
  }

  // One model turn up to its tool batch: prepare, dispatch, the usable
  // response, then the batch started.
  AgentRunDetail tool_batch_of_one_turn(const AgentRunDetail& begun) {
    const std::string run_id = begun.run.contract.run_id;
    AgentRun next = begun.run;
    MUST(next.enter_model_waiting(now()));
    MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged, nlohmann::json::object(),
                                             nlohmann::json::object()));
    // Preparing puts the call's identity, meaning its sequence, idempotency key and request hash,
    // into the checkpoint. The dispatch below has to repeat all three.
    const auto prepared = MUST(runs().prepare_document_agent_model_call(run_id, kRunHashA, {}));
    const auto identity = *prepared.checkpoint.prepared_model_call;
    const auto dispatched = MUST(runs().mark_document_agent_model_call_dispatched(
        run_id, identity.sequence, identity.idempotency_key, kRunHashA, nlohmann::json::object()));
    // The completed response and the batch start both name the call they belong to, so the same
    // three values go into both payloads.
    const nlohmann::json call = {{"modelCallId", identity.idempotency_key},
                                 {"modelCallSequence", identity.sequence},
                                 {"requestHash", kRunHashA}};
    // Work continues from the run that the dispatch returned. Dispatching has counted a model
    // turn, and the older copy would still carry the old count.
    next = dispatched.run;
    const auto completed =
        MUST(runs().save_document_agent_run_step(next, AgentRunEventType::ModelCallCompleted, call, {}));
    next = completed.run;
    MUST(next.enter_tool_executing(now()));
    nlohmann::json batch = call;
    // Marks the state change as the start of the batch for this response. The checkpoint then
    // points at tool call index 0.
    batch["toolBatchStarted"] = true;
    return MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged, batch, {}));
  }

  // Fills the run's journal with "checkpoint_updated" events up to sequence
  // 507 and moves its checkpoint there, prepared call and tool index kept.
  void fill_run_events_to_507(std::string_view run_id) {
    // Sequences are dense from 0, so the number of events is also the next free sequence. A run
    // that is only waiting has events 0 and 1, and the rows added are 2 to 507.
    const AgentRunDetail detail = MUST(runs().get_document_agent_run(run_id));
    const std::string at = format_timestamp(detail.run.updated_at);
    // The run id is part of each event id, which keeps the ids apart when one test fills several
    // runs.
    MUST(db().execute(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < 507) "
        "INSERT INTO task_run_events (event_id, run_id, sequence, event_type, payload_json, created_at) "
        "SELECT '{}-' || i, '{}', i, 'checkpoint_updated', '{{}}', '{}' FROM n",
        detail.events.size(), run_id, run_id, at)));
    // Only the sequence may change. Losing the prepared call or the tool index here would alter
    // what the run is allowed to do next.
    const auto checkpoint = MUST(core::agent_run::AgentRunCheckpoint::create_with_progress(
        detail.run, 507, detail.checkpoint.payload, detail.checkpoint.prepared_model_call,
        detail.checkpoint.next_tool_call_index));
    MUST(agent_run_repository::upsert_checkpoint(db(), checkpoint));
  }

  // Returns the first column of the first row as text. An integer column gives no text and is read
  // as a number instead, and an empty result becomes "no row", so a missing row shows up as a
  // plain mismatch.
  std::string row_text(std::string_view sql_text) {
    Statement q = MUST(db().prepare(sql_text));
    if (!MUST(q.step())) return "no row";
    if (auto text = q.column_text(0)) return *text;
    return std::to_string(MUST(q.column_int64(0)));
  }
};

TEST_F(AgentRunStoreTest, BeginOfAQueuedTaskWritesTaskRunEventAndCheckpointTogether) {
  queued_edit_task("k1");
  const AgentRunDetail detail = begin("k1", "run1");
  // The task was stored with attempt 0, and beginning raises it to 1 in both the contract and the
  // task row. An edit task yields a proposal run.
  EXPECT_EQ(detail.run.contract.attempt, 1);
  EXPECT_EQ(detail.run.contract.protocol_version, "document-loop-v1");
  EXPECT_EQ(detail.run.contract.delivery_mode, core::agent_run::DocumentAgentDeliveryMode::Proposal);
  EXPECT_EQ(detail.checkpoint.payload.value(), (nlohmann::json{{"turn", 0}}));
  EXPECT_EQ(row_text("SELECT attempt || '|' || state || '|' || model_turns || '|' || tool_calls || '|' || "
                     "(interruption_json IS NULL) FROM task_runs WHERE run_id = 'run1'"),
            "1|preparing|0|0|1");
  // The first event's payload is JSON null. The caller's object went to the checkpoint alone, as
  // compared above.
  EXPECT_EQ(row_text("SELECT sequence || '|' || event_type || '|' || payload_json FROM task_run_events "
                     "WHERE run_id = 'run1'"),
            "0|run_created|null");
  // GLOB matches the whole value and each bracket stands for one digit, so a time with fewer or
  // more than nine fraction digits does not count.
  const std::string nine_digit_glob =
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
      "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]Z'";
  EXPECT_EQ(row_text("SELECT COUNT(*) FROM task_runs WHERE started_at GLOB " + nine_digit_glob +
                     " AND updated_at GLOB " + nine_digit_glob),
            "1");
  // The hash is taken over the stored text as it stands. Rewriting the JSON with other spacing or
  // key order would break the match even if its meaning stayed the same.
  EXPECT_EQ(core::hash::sha256_hex(row_text("SELECT contract_json FROM task_runs")),
            row_text("SELECT contract_hash FROM task_runs"));
  EXPECT_EQ(core::hash::sha256_hex(row_text("SELECT checkpoint_json FROM task_run_checkpoints")),
            row_text("SELECT checkpoint_hash FROM task_run_checkpoints"));
  // The task row moves from queued to running in the same call, so task and run agree from the
  // first event on.
  EXPECT_EQ(row_text("SELECT status || '|' || attempt FROM tasks WHERE task_id = 'k1'"), "running|1");
  EXPECT_EQ(MUST(runs().get_latest_document_agent_run_for_task("k1"))->run, detail.run);
  // A task id without runs gives an empty optional and not an error.
  EXPECT_FALSE(MUST(runs().get_latest_document_agent_run_for_task("nobody")).has_value());
}

TEST_F(AgentRunStoreTest, BeginRefusalsLeaveTheStoreUnchanged) {
  struct Case {
    std::string name;
    std::string sql_text;
    std::string expected;
  };
  // In the second case the task claims one attempt while task_runs holds no row for it. Beginning
  // attempt 2 on that basis would leave a hole in the history, so the call refuses.
  const std::vector<Case> cases = {
      {"awaiting review", "UPDATE tasks SET status = 'awaiting_review' WHERE task_id = 'k2'",
       "task k2 cannot begin a Document Agent attempt while it is AwaitingReview"},
      {"attempts without a run", "UPDATE tasks SET attempt = 1, status = 'paused' WHERE task_id = 'k2'",
       "invalid local content: Document Agent task attempt history has no matching Run"},
  };
  queued_edit_task("k2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two dumps are kept: "clean" before the case touches the task and "before" after it. The
    // second proves that the refusal wrote nothing, the first that the reset at the end of the
    // round worked.
    const std::string clean = store_dump();
    sql(c.sql_text);
    const std::string before = store_dump();
    const auto result = runs().begin_document_agent_attempt(
        "k2", "run2", {"read_document"}, core::agent_run::DocumentAgentBudget::hard_limits(),
        nlohmann::json::object());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.expected);
    EXPECT_EQ(store_dump(), before);
    // Puts back the fields the case changed, because all cases share the one task "k2".
    sql("UPDATE tasks SET status = 'queued', attempt = 0, execution_mode = 'document-loop-v1' WHERE task_id "
        "= "
        "'k2'");
    EXPECT_EQ(store_dump(), clean);
  }
}

// Beginning with resources stores a manifest and a ledger, and the ledger also as rows per unit
// and fragment. The long query rebuilds the order of the ledger's entries from those rows: a unit
// gets the sort value -1 and so comes before its own fragments, and its empty fragment id shows as
// two colons in a row.
TEST_F(AgentRunStoreTest, WorkspaceBeginStoresManifestLedgerAndRowsOfTheRun) {
  const core::task::AgentTask task = queued_answer_task("k3");
  const auto [selection, workspace] =
      stored_selection_of_d2(task, rws::ResourceRetrievalPolicy::CoverageFirst);
  const auto ledger = MUST(core::coverage::CoverageLedger::new_v2(workspace, selection, "What is in it?"));
  // A coverage-first selection cannot begin without its ledger.
  const std::string before = store_dump();
  // The selection and workspace are the right ones and just the ledger is absent. The run id
  // "run3" can be used again below because the refusal stored nothing.
  EXPECT_EQ(
      run_store_outcome(runs().begin_document_agent_attempt_with_resource_workspace(
          "k3", "run3", {"read_document", "answer"}, core::agent_run::DocumentAgentBudget::hard_limits(),
          nlohmann::json::object(), RunResources{selection, workspace, std::nullopt})),
      "invalid local content: CoverageFirst Resource Workspace requires a Coverage Ledger");
  EXPECT_EQ(store_dump(), before);

  const AgentRunDetail detail = MUST(runs().begin_document_agent_attempt_with_resource_workspace(
      "k3", "run3", {"read_document", "answer"}, core::agent_run::DocumentAgentBudget::hard_limits(),
      nlohmann::json::object(), RunResources{selection, workspace, ledger}));
  // The same loop begun without resources records "document-loop-v1", as in the first test. Here
  // the version is "document-loop-v1.2", and the conversation task makes it an answer run.
  EXPECT_EQ(detail.run.contract.protocol_version, "document-loop-v1.2");
  EXPECT_EQ(detail.run.contract.delivery_mode, core::agent_run::DocumentAgentDeliveryMode::Answer);
  // Unit and fragment rows equal the entries of ledger_json.
  EXPECT_EQ(
      row_text("SELECT group_concat(json_extract(value, '$.unitId') || ':' || "
               "coalesce(json_extract(value, '$.fragmentId'), '') || ':' || json_extract(value, '$.state'), "
               "',') FROM task_coverage_ledgers, json_each(ledger_json, '$.entries')"),
      row_text("SELECT group_concat(k, ',') FROM (SELECT unit_id || '::' || state AS k, resource_id, "
               "ordinal AS o, -1 AS s FROM task_coverage_units UNION ALL SELECT f.unit_id || ':' || "
               "fragment_id || ':' || f.state, f.resource_id, u.ordinal, sequence FROM "
               "task_coverage_fragments f JOIN task_coverage_units u USING (run_id, unit_id) "
               "ORDER BY resource_id, o, s)"));
  // The selection belongs to the task and is read by task id, while manifest and ledger belong to
  // the run. Reading the ledger also takes the selection and workspace it was made from.
  EXPECT_EQ(*MUST(runs().get_resource_selection("k3")), selection);
  EXPECT_EQ(*MUST(runs().get_resource_manifest("run3")), workspace.manifest);
  EXPECT_EQ(*MUST(runs().get_coverage_ledger("run3", selection, workspace)), ledger);
  EXPECT_EQ(run_store_outcome(runs().get_resource_manifest("nope")), "task run nope was not found");
}

TEST_F(AgentRunStoreTest, ModelCallIsPreparedDispatchedAndEndsTheRunWithItsReason) {
  const AgentRunDetail waiting = waiting_run("k4", "run4");
  const std::string run_id = "run4";
  // One digit too few, one too many, and the right length with "g", which is not a hexadecimal
  // digit.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(
        run_store_outcome(runs().prepare_document_agent_model_call(run_id, bad, nlohmann::json::object())),
        "invalid local content: Document Agent model request Hash is invalid");
  }
  // Capital digits are accepted, and the hash is kept as given, not turned into small letters.
  const std::string upper(64, 'A');
  const AgentRunDetail prepared = MUST(runs().prepare_document_agent_model_call(run_id, upper, {{"p", 1}}));
  ASSERT_TRUE(prepared.checkpoint.prepared_model_call.has_value());
  const auto identity = *prepared.checkpoint.prepared_model_call;
  EXPECT_EQ(identity.sequence, 1);
  EXPECT_EQ(identity.request_hash, upper);
  // A prepared call stays outstanding until it is completed or abandoned, and until then a second
  // one is refused, even for the same request.
  EXPECT_EQ(
      run_store_outcome(runs().prepare_document_agent_model_call(run_id, upper, nlohmann::json::object())),
      "invalid local content: Document Agent can prepare only one model call at a model boundary");

  const std::string mismatch =
      "invalid local content: Document Agent dispatched model identity does not match its checkpoint";
  // The key and sequence are right and the hash differs from the prepared one in letter case
  // alone. That is enough for a mismatch, so a caller has to repeat the exact text.
  EXPECT_EQ(run_store_outcome(runs().mark_document_agent_model_call_dispatched(
                run_id, 1, identity.idempotency_key, std::string(64, 'a'), nlohmann::json::object())),
            mismatch);
  EXPECT_EQ(run_store_outcome(runs().mark_document_agent_model_call_dispatched(
                run_id, 2, identity.idempotency_key, upper, nlohmann::json::object())),
            mismatch);
  const AgentRunDetail dispatched = MUST(runs().mark_document_agent_model_call_dispatched(
      run_id, 1, identity.idempotency_key, upper, nlohmann::json::object()));
  // The turn is counted when the call is dispatched, not when it is prepared. The identity stays
  // in the checkpoint, so the response can still be tied to its call.
  EXPECT_EQ(dispatched.run.model_turns, 1u);
  EXPECT_EQ(dispatched.checkpoint.prepared_model_call, identity);
  // The same dispatch sent twice is refused, which keeps one call from counting as two turns.
  EXPECT_EQ(run_store_outcome(runs().mark_document_agent_model_call_dispatched(
                run_id, 1, identity.idempotency_key, upper, nlohmann::json::object())),
            mismatch);

  AgentRun failed = dispatched.run;
  MUST(failed.fail(now()));
  AgentRun exhausted = dispatched.run;
  MUST(exhausted.exhaust_context(now()));
  // A failure reason ends up on the task, so it is accepted only with a run in the Failed state.
  // Running out of context is a different ending and cannot carry one.
  EXPECT_EQ(run_store_outcome(runs().complete_document_agent_model_call_with_failure(
                exhausted, nlohmann::json::object(),
                core::agent_run::DocumentAgentTaskFailureReason::ResourceStale)),
            "invalid local content: a Document Agent task failure reason requires a failed Run");
  // One call writes two events: the completed model call, then the state change with the reason.
  // The prepared call leaves the checkpoint at the same time.
  const AgentRunDetail ended = MUST(runs().complete_document_agent_model_call_with_failure(
      failed, nlohmann::json::object(), core::agent_run::DocumentAgentTaskFailureReason::ResourceStale));
  EXPECT_EQ(ended.run.state, AgentRunState::Failed);
  EXPECT_FALSE(ended.checkpoint.prepared_model_call.has_value());
  ASSERT_GE(ended.events.size(), 2u);
  EXPECT_EQ(ended.events.back().payload.text(), R"({"terminalReason":"resource_stale"})");
  EXPECT_EQ(ended.events[ended.events.size() - 2].event_type, AgentRunEventType::ModelCallCompleted);
  // The run's event says "resource_stale" while the task row holds the code
  // DOCUMENT_AGENT_RESOURCE_STALE. Both come from the one reason passed in.
  EXPECT_EQ(row_text("SELECT status || '|' || last_error FROM tasks WHERE task_id = 'k4'"),
            "failed|DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST_F(AgentRunStoreTest, StepRefusalsChangeNothing) {
  const AgentRunDetail waiting = waiting_run("k5", "run5");
  struct Case {
    std::string name;
    // Changes the copy of the run before it is saved. The case then pairs that change with an
    // event type that does not fit it.
    std::function<void(AgentRun&)> move;
    AgentRunEventType type;
    std::string expected;
  };
  const core::Timestamp later = now();
  // The two cases break the same rule from opposite sides. First the state changes while the event
  // reports a tool call; then the event speaks of an uncertain call while the state is unchanged.
  const std::vector<Case> cases = {
      {"state change without state event", [&](AgentRun& r) { MUST(r.enter_tool_executing(later)); },
       AgentRunEventType::ToolCallCompleted,
       "Document Agent state transitions require an explicit state event"},
      {"uncertain without interruption", [&](AgentRun& r) { r.updated_at = later; },
       AgentRunEventType::ModelCallUncertain, "uncertain model state and event type must match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = store_dump();
    // Every case can start from the same waiting run, since a refused step leaves the stored run
    // as it was.
    AgentRun next = waiting.run;
    c.move(next);
    EXPECT_EQ(run_store_outcome(runs().save_document_agent_run_step(next, c.type, nlohmann::json::object(),
                                                                    nlohmann::json::object())),
              "invalid local content: " + c.expected);
    EXPECT_EQ(store_dump(), before);
  }
}

// A dispatched call turned uncertain by start-up recovery.
TEST_F(AgentRunStoreTest, ResumeModesMoveRunTaskAndCheckpointAsTheirTable) {
  struct Case {
    std::string name;
    std::uint32_t max_turns;
    bool uncertain;
    bool abandon;
    std::optional<std::string> replacement;
    std::string expected_type;
    std::string expected_state;
    std::string expected_task;
  };
  // The dispatched call uses one turn. With a limit of 8 there is room for a replacement, so the
  // run waits for the model again; with a limit of 1 there is none, so abandoning the call
  // exhausts the budget and pauses the task.
  const std::vector<Case> cases = {
      {"normal", 8, false, false, std::nullopt, "state_changed", "model_waiting", "running"},
      {"retry", 8, true, false, std::nullopt, "state_changed", "model_waiting", "running"},
      {"abandon with turns left", 8, true, true, std::string(64, 'b'), "uncertain_response_abandoned",
       "model_waiting", "running"},
      {"abandon without turns", 1, true, true, std::nullopt, "uncertain_response_abandoned",
       "budget_exhausted", "paused"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own task and run, because they share one store and the earlier ones stay
    // in it.
    const std::string task_id = "r" + std::to_string(index);
    const std::string run_id = "resume" + std::to_string(index++);
    queued_edit_task(task_id);
    auto budget = core::agent_run::DocumentAgentBudget::hard_limits();
    budget.max_model_turns = c.max_turns;
    const AgentRunDetail begun = MUST(runs().begin_document_agent_attempt(task_id, run_id, {"read_document"},
                                                                          budget, nlohmann::json::object()));
    AgentRun next = begun.run;
    MUST(next.enter_model_waiting(now()));
    MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged, nlohmann::json::object(),
                                             nlohmann::json::object()));
    std::optional<core::agent_run::PreparedModelCallIdentity> identity;
    // Dispatching is what makes the later interruption uncertain: the call was sent and no
    // response was saved. Without it recovery leaves an ordinary interruption.
    if (c.uncertain) {
      const auto prepared = MUST(runs().prepare_document_agent_model_call(run_id, kRunHashA, {}));
      identity = prepared.checkpoint.prepared_model_call;
      MUST(runs().mark_document_agent_model_call_dispatched(
          run_id, identity->sequence, identity->idempotency_key, kRunHashA, nlohmann::json::object()));
    }
    // The restart interrupts the run: uncertain when its call was sent.
    const auto report = MUST(recover_interrupted_document_agent_runs(db(), clock.clock()));
    // The id is searched for and not compared with the whole list, since runs resumed in earlier
    // rounds are active again and can be recovered along with this one.
    ASSERT_NE(std::ranges::find(report.recovered_run_ids, run_id), report.recovered_run_ids.end());
    const AgentRunDetail resumed = MUST(
        runs().resume_document_agent_run(run_id, c.abandon, c.replacement, nlohmann::json{{"resumed", 1}}));
    EXPECT_EQ(event_type_stored_name(resumed.events.back().event_type), c.expected_type);
    EXPECT_EQ(row_text("SELECT state FROM task_runs WHERE run_id = '" + run_id + "'"), c.expected_state);
    EXPECT_EQ(row_text("SELECT status FROM tasks WHERE task_id = '" + task_id + "'"), c.expected_task);
    EXPECT_EQ(resumed.checkpoint.event_sequence, resumed.events.back().sequence);
    const nlohmann::json& payload = resumed.events.back().payload.value();
    // The event payload is composed by the store. It says "resumed" is true, whereas the caller's
    // object with the number 1 is a different value meant for the checkpoint.
    if (!c.uncertain) {
      EXPECT_EQ(payload, (nlohmann::json{{"resumed", true}}));
    } else if (!c.abandon) {
      EXPECT_EQ(resumed.events.back().payload.text(),
                R"({"modelCallId":")" + identity->idempotency_key +
                    R"(","resumed":true,"retryUncertainModelCall":true})");
      // A retry keeps the whole identity, idempotency key included, so the repeated request is
      // still the same call.
      EXPECT_EQ(resumed.checkpoint.prepared_model_call, identity);
    } else if (c.replacement) {
      ASSERT_TRUE(resumed.checkpoint.prepared_model_call.has_value());
      // The abandoned call was number 1, so the replacement is number 2. It has the new request
      // hash and a new key, and cannot be mistaken for the old call.
      EXPECT_EQ(resumed.checkpoint.prepared_model_call->sequence, 2);
      EXPECT_EQ(resumed.checkpoint.prepared_model_call->request_hash, *c.replacement);
      EXPECT_NE(resumed.checkpoint.prepared_model_call->idempotency_key, identity->idempotency_key);
      EXPECT_EQ(payload["nextModelCallSequence"], 2);
    } else {
      // No turn is left for a replacement, so the payload names the abandoned call and the
      // exhausted budget, and the checkpoint holds no prepared call.
      EXPECT_EQ(payload, (nlohmann::json{{"budgetExhausted", true},
                                         {"uncertainModelCallId", identity->idempotency_key}}));
      EXPECT_FALSE(resumed.checkpoint.prepared_model_call.has_value());
    }
    // A second resume finds the run no longer interrupted.
    const std::string before = store_dump();
    // The abandon case without turns ends in budget_exhausted and the others in model_waiting.
    // None of these is an interrupted state, so all four refuse a second resume.
    EXPECT_EQ(run_store_outcome(runs().resume_document_agent_run(run_id, false, std::nullopt, {})),
              "invalid local content: only an interrupted Document Agent Run can resume");
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(AgentRunStoreTest, AnswerIsDeliveredOnceAndItsReplayIsVerified) {
  const core::task::AgentTask task = queued_answer_task("k9");
  // A search-first selection begins without a coverage ledger, which is why the third resource is
  // empty below.
  const auto [selection, workspace] = stored_selection_of_d2(task, rws::ResourceRetrievalPolicy::SearchFirst);
  const AgentRunDetail begun = MUST(runs().begin_document_agent_attempt_with_resource_workspace(
      "k9", "run9", {"read_document", "answer"}, core::agent_run::DocumentAgentBudget::hard_limits(),
      nlohmann::json::object(), RunResources{selection, workspace, std::nullopt}));
  // An answer is delivered from the Finalizing state, so the run first goes through one full model
  // turn.
  finalize_through_one_turn(begun);

  // Results of exactly 65,536 and 65,537 bytes of JSON.
  auto result_of_size = [](std::size_t size) {
    // Measures the JSON with an empty resource id and fills that field with the missing number of
    // letters. Each "r" adds exactly one byte, because it needs no escaping. The size asked for
    // must not be below that of the unfilled result.
    core::task::DocumentAgentAnswerResult result;
    result.citations.push_back({"", "u", "f", "sha256:" + std::string(64, '0'), 0, 1});
    const std::size_t base = core::task::document_agent_answer_result_json(result).size();
    result.citations[0].resource_id.assign(size - base, 'r');
    return result;
  };
  // 65,536 bytes is the largest result accepted, so this one is too large by a single byte. The
  // refusal must leave the run in Finalizing, as the delivery below starts from there.
  const auto too_large = result_of_size(65'537);
  const std::string before = store_dump();
  EXPECT_EQ(run_store_outcome(
                runs().finalize_document_agent_answer("run9", "The answer.", too_large, {}, {{"c", 1}})),
            "invalid local content: Document Agent answer result exceeds its persistence bound");
  EXPECT_EQ(store_dump(), before);

  const auto result = result_of_size(65'536);
  const auto delivered =
      MUST(runs().finalize_document_agent_answer("run9", "The answer.", result, {}, {{"c", 1}}));
  // The run is complete, but the task is only paused and waits for the user, so the conversation
  // can go on.
  EXPECT_EQ(delivered.run.run.state, AgentRunState::CompletedNoChange);
  EXPECT_EQ(delivered.run.events.back().payload.text(), R"({"terminalKind":"answer"})");
  EXPECT_EQ(row_text("SELECT status || '|' || pause_reason FROM tasks WHERE task_id = 'k9'"),
            "paused|waiting_for_user");
  EXPECT_EQ(delivered.task.document_answer, result);

  const std::string after = store_dump();
  // The same delivery sent again succeeds and writes nothing. A caller that did not learn the
  // first outcome can therefore repeat it.
  const auto replay =
      MUST(runs().finalize_document_agent_answer("run9", "The answer.", result, {}, {{"c", 1}}));
  EXPECT_EQ(replay.run.run, delivered.run.run);
  EXPECT_EQ(store_dump(), after);
  // A replay has to match what was stored. With other answer text it is refused, and the first
  // answer stays.
  EXPECT_EQ(run_store_outcome(
                runs().finalize_document_agent_answer("run9", "Another answer.", result, {}, {{"c", 1}})),
            "invalid local content: Document Agent answer replay does not match its persisted result");
  EXPECT_EQ(store_dump(), after);
}

TEST_F(AgentRunStoreTest, ARunAtEvent507CanStillEndButTakesNoOrdinaryStep) {
  const std::string exhausted = "invalid local content: Document Agent Run event count is exhausted";
  // Ordinary step refused; cancellation accepted.
  {
    const AgentRunDetail waiting = waiting_run("e1", "full1");
    fill_run_events_to_507("full1");
    // The state stays the same and only the time moves on, which makes this an ordinary step. It
    // needs sequence 508, and that number is kept for steps that stop the run.
    AgentRun same = waiting.run;
    same.updated_at = now();
    EXPECT_EQ(run_store_outcome(runs().save_document_agent_run_step(
                  same, AgentRunEventType::CheckpointUpdated, nlohmann::json::object(), {})),
              exhausted);
    // waiting.run still equals the stored run, because filling the journal touched events and
    // checkpoint only. The refused step took no number, so the cancellation gets 508.
    AgentRun cancelled = waiting.run;
    MUST(cancelled.cancel(now()));
    const auto ended = MUST(runs().save_document_agent_run_step(cancelled, AgentRunEventType::StateChanged,
                                                                nlohmann::json::object(), {}));
    EXPECT_EQ(ended.events.back().sequence, 508);
  }
  // A dispatched call can still end the run with its two events.
  {
    waiting_run("e2", "full2");
    // The call is prepared and dispatched before the journal is filled, since a run at 507 could
    // no longer take these steps.
    const auto prepared = MUST(runs().prepare_document_agent_model_call("full2", kRunHashA, {}));
    const auto identity = *prepared.checkpoint.prepared_model_call;
    const auto dispatched = MUST(runs().mark_document_agent_model_call_dispatched(
        "full2", identity.sequence, identity.idempotency_key, kRunHashA, nlohmann::json::object()));
    fill_run_events_to_507("full2");
    // The refusal names the outstanding call and not the full ledger, so the model-call rule is
    // checked before the event count.
    EXPECT_EQ(run_store_outcome(runs().prepare_document_agent_model_call("full2", kRunHashA, {})),
              "invalid local content: Document Agent can prepare only one model call at a model boundary");
    AgentRun failed = dispatched.run;
    MUST(failed.fail(now()));
    // Ending the call takes two numbers, 508 for the completed call and 509 for the state change.
    // No reason is passed to this method, and the event records "model_response_rejected".
    const auto ended = MUST(runs().complete_document_agent_model_call_and_terminate(failed, {}));
    EXPECT_EQ(ended.events.back().sequence, 509);
    EXPECT_EQ(ended.events.back().payload.text(), R"({"terminalReason":"model_response_rejected"})");
  }
  // Recovered, then cancelled.
  {
    waiting_run("e3", "full3");
    fill_run_events_to_507("full3");
    // Recovery spends 508 on the interruption. The cancellation that follows needs one more, which
    // is why more than a single number has to be kept back for closing.
    const auto report = MUST(recover_interrupted_document_agent_runs(db(), clock.clock()));
    ASSERT_NE(std::ranges::find(report.recovered_run_ids, "full3"), report.recovered_run_ids.end());
    const AgentRunDetail interrupted = MUST(runs().get_document_agent_run("full3"));
    EXPECT_EQ(interrupted.events.back().sequence, 508);
    AgentRun cancelled = interrupted.run;
    MUST(cancelled.cancel(now()));
    const auto ended = MUST(runs().save_document_agent_run_step(cancelled, AgentRunEventType::StateChanged,
                                                                nlohmann::json::object(), {}));
    EXPECT_EQ(ended.run.state, AgentRunState::Cancelled);
    EXPECT_EQ(row_text("SELECT status FROM tasks WHERE task_id = 'e3'"), "cancelled");
  }
}

TEST_F(AgentRunStoreTest, StaleInputsEndStoppedRuns) {
  // An uncertain call is abandoned as stale only once its target changed.
  waiting_run("s1", "stale1");
  const auto prepared = MUST(runs().prepare_document_agent_model_call("stale1", kRunHashA, {}));
  const auto identity = *prepared.checkpoint.prepared_model_call;
  // From here the call counts as sent, so the recovery below makes this run's interruption
  // uncertain.
  MUST(runs().mark_document_agent_model_call_dispatched("stale1", identity.sequence, identity.idempotency_key,
                                                        kRunHashA, nlohmann::json::object()));
  // And a second run stopped by a manual pause.
  const AgentRunDetail paused_waiting = waiting_run("s2", "stale2");
  AgentRun paused = paused_waiting.run;
  core::agent_run::ResumeCursor cursor;
  cursor.resume_state = core::agent_run::ResumeState::ModelWaiting;
  // The cursor names the event that the interruption itself is about to write. The waiting run's
  // checkpoint is at 1, so the cursor says 2.
  cursor.checkpoint_sequence = paused_waiting.checkpoint.event_sequence + 1;
  MUST(paused.interrupt(core::agent_run::AgentRunInterruptionReason::ManualPause, cursor, now()));
  MUST(runs().save_document_agent_run_step(paused, AgentRunEventType::StateChanged, nlohmann::json::object(),
                                           {}));
  const auto report = MUST(recover_interrupted_document_agent_runs(db(), clock.clock()));
  // "stale2" is missing from the list because its manual pause had already interrupted it.
  // Recovery picks up runs that were still active.
  EXPECT_EQ(report.recovered_run_ids, std::vector<std::string>{"stale1"});

  const std::string before = store_dump();
  // Three refusals before the document changes. "stale1" is uncertain but its inputs are still
  // current; "stale2" has no uncertain call; and "stale1" cannot be settled as an ordinary
  // interruption because its call is uncertain.
  EXPECT_EQ(run_store_outcome(runs().abandon_stale_document_agent_uncertain_response("stale1", {})),
            "invalid local content: stale uncertain-response abandonment requires stale frozen inputs");
  EXPECT_EQ(run_store_outcome(runs().abandon_stale_document_agent_uncertain_response("stale2", {})),
            "invalid local content: only the current uncertain model response can be abandoned as stale");
  EXPECT_EQ(run_store_outcome(runs().settle_stale_document_agent_recovery("stale1", {})),
            "invalid local content: only the current resumable interruption can be settled as stale");
  EXPECT_EQ(store_dump(), before);

  // Changes a block of "d2", the document both tasks were frozen over, and so makes the inputs of
  // both runs stale at once.
  edit_as_person("c-stale", "d2-b2", "human edit");

  const auto abandoned = MUST(runs().abandon_stale_document_agent_uncertain_response("stale1", {}));
  EXPECT_EQ(abandoned.run.state, AgentRunState::Failed);
  const auto n = abandoned.events.size();
  // Abandoning writes two events: first the abandoned response, then the failure with its reason.
  EXPECT_EQ(event_type_stored_name(abandoned.events[n - 2].event_type), "uncertain_response_abandoned");
  EXPECT_EQ(
      abandoned.events[n - 1].payload.text(),
      R"({"staleRuntimeInputs":true,"terminalReason":"stale_runtime_inputs_after_uncertain_abandonment"})");
  EXPECT_EQ(row_text("SELECT status || '|' || last_error FROM tasks WHERE task_id = 's1'"),
            "failed|DOCUMENT_AGENT_RESOURCE_STALE");

  const auto settled = MUST(runs().settle_stale_document_agent_recovery("stale2", {}));
  EXPECT_EQ(settled.run.state, AgentRunState::Failed);
  // This run was paused before a call was prepared, so preparedCallAbandoned is false. The payload
  // also keeps the state in which the run was found.
  EXPECT_EQ(settled.events.back().payload.text(),
            R"({"preparedCallAbandoned":false,"recoveryState":"interrupted","staleRuntimeInputs":true,)"
            R"("terminalReason":"stale_runtime_inputs_during_recovery"})");
  EXPECT_EQ(row_text("SELECT status || '|' || last_error FROM tasks WHERE task_id = 's2'"),
            "failed|DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST_F(AgentRunStoreTest, ProposalAwaitsReviewOnceAndItsReplayIsVerified) {
  const core::task::AgentTask task = queued_edit_task("p1");
  const AgentRunDetail begun = begin("p1", "prun");
  finalize_through_one_turn(begun);
  // The task object was made while the task was still queued and has attempt 0. Beginning raised
  // the stored attempt to 1, so the copy is brought level before the proposal is built from it.
  core::task::AgentTask running = task;
  running.attempt = 1;
  const auto proposal = proposal_of(running, "prop1", chained_inserts(stored("d2").blocks.front().id, 1));
  const auto delivered =
      MUST(runs().finalize_document_agent_proposal("prun", proposal, "Here it is.", {}, {{"d", 1}}));
  // Delivery does not complete the run. It leaves run and task awaiting review, with the proposal
  // pending and named on the task.
  EXPECT_EQ(delivered.run.run.state, AgentRunState::AwaitingReview);
  EXPECT_EQ(row_text("SELECT status || '|' || current_proposal_id FROM tasks WHERE task_id = 'p1'"),
            "awaiting_review|prop1");
  EXPECT_EQ(row_text("SELECT COUNT(*) FROM task_proposals WHERE task_id = 'p1' AND status = 'pending'"), "1");
  const std::string after = store_dump();
  // The repeated delivery is recognised as the same one; a second pending proposal would show in
  // the dump.
  MUST(runs().finalize_document_agent_proposal("prun", proposal, "Here it is.", {}, {{"d", 1}}));
  EXPECT_EQ(store_dump(), after);
  // The proposal is unchanged and only the message differs, yet the replay is refused. The
  // comparison covers more than the proposal's id.
  EXPECT_EQ(run_store_outcome(
                runs().finalize_document_agent_proposal("prun", proposal, "Changed.", {}, {{"d", 1}})),
            "invalid local content: Document Agent Proposal replay does not match the pending review item");
  EXPECT_EQ(store_dump(), after);
}

TEST_F(AgentRunStoreTest, ToolCallStepsReplaceTheLedgerUnderItsLoadedHash) {
  const core::task::AgentTask task = queued_answer_task("c1");
  const auto [selection, workspace] =
      stored_selection_of_d2(task, rws::ResourceRetrievalPolicy::CoverageFirst);
  const auto ledger = MUST(core::coverage::CoverageLedger::new_v2(workspace, selection, "What is in it?"));
  const AgentRunDetail begun = MUST(runs().begin_document_agent_attempt_with_resource_workspace(
      "c1", "crun", {"read_document", "answer"}, core::agent_run::DocumentAgentBudget::hard_limits(),
      nlohmann::json::object(), RunResources{selection, workspace, ledger}));
  const AgentRunDetail batch = tool_batch_of_one_turn(begun);
  EXPECT_EQ(batch.checkpoint.next_tool_call_index, 0u);

  // Entry 1 is a fragment entry, and the assertion makes sure of it before the id is read. Entries
  // that stand for a whole unit have no fragment id.
  const auto& first = ledger.payload.entries[1];
  ASSERT_TRUE(first.fragment_id.has_value());
  // The loaded ledger is kept as it was, because its hash is needed for the update and the stale
  // step below starts from it again.
  core::coverage::CoverageLedger started = ledger;
  MUST(started.start_fragment(first.resource_id, first.unit_id, *first.fragment_id));
  AgentRun next = batch.run;
  MUST(next.record_tool_call(now()));
  // The update carries the hash of the ledger the caller loaded and the ledger to store in its
  // place. The hash says which version the change was built on, and run, event and ledger are
  // saved in the same step.
  const auto stepped = MUST(runs().save_document_agent_run_step_with_coverage_ledger(
      next, AgentRunEventType::ToolCallCompleted, nlohmann::json::object(), {{"tool", 1}},
      CoverageUpdate{selection, workspace, ledger.hash, started}));
  // One recorded tool call moves the index from 0 to 1. The fragment's own row changes as well,
  // not just the ledger's JSON.
  EXPECT_EQ(stepped.checkpoint.next_tool_call_index, 1u);
  EXPECT_EQ(*MUST(runs().get_coverage_ledger("crun", selection, workspace)), started);
  EXPECT_EQ(
      row_text("SELECT state FROM task_coverage_fragments WHERE fragment_id = '" + *first.fragment_id + "'"),
      "in_progress");

  // A second step built from the same loaded ledger writes nothing.
  core::coverage::CoverageLedger stale = ledger;
  MUST(stale.start_fragment(first.resource_id, first.unit_id, *first.fragment_id));
  MUST(stale.observe_fragment(first.resource_id, first.unit_id, *first.fragment_id));
  // The run is the current one, so nothing but the ledger is out of date. The stored ledger is now
  // "started", and the hash of the first ledger no longer matches it.
  AgentRun again = stepped.run;
  MUST(again.record_tool_call(now()));
  const std::string before = store_dump();
  EXPECT_EQ(run_store_outcome(runs().save_document_agent_run_step_with_coverage_ledger(
                again, AgentRunEventType::ToolCallCompleted, nlohmann::json::object(), {},
                CoverageUpdate{selection, workspace, ledger.hash, stale})),
            "invalid local content: Coverage Ledger changed after the caller loaded it");
  EXPECT_EQ(store_dump(), before);
}

TEST_F(AgentRunStoreTest, GuidanceResumesAnInputInterruptionWithAUserMessage) {
  queued_edit_task("g1");
  const AgentRunDetail batch = tool_batch_of_one_turn(begin("g1", "grun"));
  AgentRun paused = batch.run;
  core::agent_run::ResumeCursor cursor;
  // The cursor describes a pause in the middle of a batch: the response of model call 1 is in, and
  // tool call 0 has not been run.
  cursor.resume_state = core::agent_run::ResumeState::ToolExecuting;
  cursor.checkpoint_sequence = batch.checkpoint.event_sequence + 1;
  cursor.model_call_sequence = 1;
  cursor.next_tool_call_index = 0;
  MUST(paused.interrupt(core::agent_run::AgentRunInterruptionReason::UserInputRequired, cursor, now()));
  MUST(runs().save_document_agent_run_step(paused, AgentRunEventType::StateChanged, nlohmann::json::object(),
                                           {}));
  const std::string messages_before = row_text("SELECT COUNT(*) FROM task_messages WHERE task_id = 'g1'");

  const std::string before = store_dump();
  // A replacement hash belongs only to abandoning an uncertain call. Without the abandon flag the
  // hash is refused, and with the flag the interruption is refused for not being uncertain.
  EXPECT_EQ(run_store_outcome(runs().resume_document_agent_run("grun", false, kRunHashA, {})),
            "invalid local content: a normal Document Agent resume cannot replace the model request");
  EXPECT_EQ(run_store_outcome(runs().resume_document_agent_run("grun", true, kRunHashA, {})),
            "invalid local content: only an uncertain model response can be explicitly abandoned");
  EXPECT_EQ(store_dump(), before);

  const AgentRunDetail resumed =
      MUST(runs().resume_document_agent_run_with_guidance("grun", "Use the table.", {}));
  // The cursor pointed back into the tool batch, but guidance sends the run to the model instead,
  // so that the new message is taken into account. The open batch is dropped, which is why the
  // tool index is empty below.
  EXPECT_EQ(resumed.run.state, AgentRunState::ModelWaiting);
  const auto n = resumed.events.size();
  // The queued guidance is recorded as an event of its own before the resume, and the checkpoint
  // stands on the later of the two.
  EXPECT_EQ(event_type_stored_name(resumed.events[n - 2].event_type), "user_guidance_queued");
  EXPECT_EQ(resumed.events[n - 1].payload.text(), R"({"resumed":true,"resumedWithGuidance":true})");
  EXPECT_EQ(resumed.checkpoint.event_sequence, resumed.events[n - 1].sequence);
  EXPECT_FALSE(resumed.checkpoint.next_tool_call_index.has_value());
  // Exactly one message is added to those the task already had. The next query checks that it is
  // the newest one and has the user's role.
  EXPECT_EQ(row_text("SELECT COUNT(*) FROM task_messages WHERE task_id = 'g1'"),
            std::to_string(std::stoi(messages_before) + 1));
  EXPECT_EQ(
      row_text("SELECT role || '|' || content FROM task_messages WHERE task_id = 'g1' ORDER BY sequence "
               "DESC LIMIT 1"),
      "user|Use the table.");
  EXPECT_EQ(row_text("SELECT status FROM tasks WHERE task_id = 'g1'"), "running");
}

TEST_F(AgentRunStoreTest, RecoveryInterruptsHealthyRunsAloneAndReportsTheOthers) {
  waiting_run("k6", "healthy");
  waiting_run("k7", "paused_task");
  waiting_run("k8", "bad_hash");
  // Changes the task alone, so it is paused while its run still waits for the model. Recovery does
  // not choose between the two; it leaves the run as it is and reports it.
  sql("UPDATE tasks SET status = 'paused', pause_reason = 'manual_pause' WHERE task_id = 'k7'");
  // The stored hash no longer belongs to the checkpoint's text, so this run cannot be loaded. It
  // must not keep the healthy run from being recovered.
  sql("UPDATE task_run_checkpoints SET checkpoint_hash = '" + std::string(64, '0') +
      "' WHERE run_id = 'bad_hash'");
  // State and time are read together, so even a write that changed nothing but updated_at would be
  // noticed.
  const std::string paused_before =
      row_text("SELECT state || updated_at FROM task_runs WHERE run_id = 'paused_task'");
  const auto report = MUST(recover_interrupted_document_agent_runs(db(), clock.clock()));
  EXPECT_EQ(report.recovered_run_ids, std::vector<std::string>{"healthy"});
  ASSERT_EQ(report.skipped.size(), 2u);
  std::vector<std::string> skipped_ids = {report.skipped[0].run_id, report.skipped[1].run_id};
  // The order of the skipped runs is not part of what is checked here, so the ids are sorted
  // before they are compared.
  std::ranges::sort(skipped_ids);
  EXPECT_EQ(skipped_ids, (std::vector<std::string>{"bad_hash", "paused_task"}));
  EXPECT_EQ(row_text("SELECT state FROM task_runs WHERE run_id = 'healthy'"), "interrupted");
  // The task follows its run: it is paused, with the restart as the reason.
  EXPECT_EQ(row_text("SELECT status || '|' || pause_reason FROM tasks WHERE task_id = 'k6'"),
            "paused|client_restarted");
  EXPECT_EQ(row_text("SELECT state || updated_at FROM task_runs WHERE run_id = 'paused_task'"),
            paused_before);
  EXPECT_EQ(row_text("SELECT state FROM task_runs WHERE run_id = 'bad_hash'"), "model_waiting");
}

TEST_F(AgentRunStoreTest, RecoveryOrdersRunsByLastChangeThenId) {
  // C changed last earlier; B and A at the same later instant.
  const core::Timestamp start = now();
  waiting_run("kc", "C");
  *clock.now = core::Timestamp::from_unix(start.unix_seconds() + 10);
  // "B" is begun before "A" at the same instant. The expected order puts "A" first, so ties are
  // settled by id and not by the order in which the runs were stored.
  waiting_run("kb", "B");
  waiting_run("ka", "A");
  const auto report = MUST(recover_interrupted_document_agent_runs(db(), clock.clock()));
  EXPECT_TRUE(report.skipped.empty());
  EXPECT_EQ(report.recovered_run_ids, (std::vector<std::string>{"C", "A", "B"}));
  // Each run also has a state_changed event with an empty payload from when it began to wait. The
  // LIKE filter leaves those out, so exactly one interruption for each of the three runs remains.
  EXPECT_EQ(row_text("SELECT group_concat(payload_json, ' ') FROM task_run_events WHERE event_type = "
                     "'state_changed' AND payload_json LIKE '%interruptionReason%'"),
            R"({"interruptionReason":"client_restarted"} {"interruptionReason":"client_restarted"} )"
            R"({"interruptionReason":"client_restarted"})");
}

}  // namespace
}  // namespace orvo::storage::testing
