/*
 * Checks that a stored run's inputs still agree with its checkpoint, and what is written to the
 * store when they do not. A test begins a run in the fixture's store, then changes the checkpoint,
 * the run detail or the stored document, and calls the validating, settling or provider function.
 * The error names separate the causes: InvalidCheckpoint for records that disagree,
 * StaleRuntimeInputs for a document that changed, InvalidState for a drifted scope. Where a
 * settlement is expected, the rows are then read back by SQL. The helpers read the fixture's
 * shared checkpoint, so it must be set up before they are called.
 */
#include "desktop/document_agent_runtime/runtime_inputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/resource_workspace/resource_selection.h"
#include "core/resource_workspace/resource_workspace.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/tasks/task_store.h"
#include "tests/desktop/document_agent_runtime/runner_store_fixture.h"

namespace orvo::desktop::document_agent_runtime::testing {
namespace {

using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;
using Json = nlohmann::json;

// Adds to the store fixture the calls under test, reduced to strings, and a run over a resource
// workspace. The helpers use the member checkpoint as it stands, so a test that changes it several
// times has to restore it in between.
class RuntimeInputsTest : public RunnerStoreTest {
 protected:
  std::string inputs_of(const AgentRunDetail& detail) {
    const auto valid = validate_runtime_inputs(*store, detail, checkpoint, environment());
    return valid ? "ok" : std::string(runner_error_name(valid.error()));
  }
  // Takes the detail by value because the call consumes it; the caller's own detail can be used
  // again afterwards. For stale inputs the returned name is only half the outcome, and the other
  // half is in the stored run and task.
  std::string settled(AgentRunDetail detail) {
    const auto result =
        validate_transitioned_runtime_inputs_or_settle(*store, std::move(detail), checkpoint, environment());
    return result ? "ok" : std::string(runner_error_name(result.error()));
  }
  // A frozen Block of "d1" changed behind the run, as another program would.
  void edit_frozen_block() {
    // The revision moves together with the content, so the stored document looks like one that was
    // edited properly and not like a damaged row.
    sqlite(
        "UPDATE blocks SET content = content || ' edited' WHERE document_id = 'd1'; "
        "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  }
  // A search-first question run over the stored "d1": task "t" (a
  // document-loop conversation reading d1) with its frozen selection, run
  // "r1" begun over the workspace and waiting for the model.
  AgentRunDetail begin_resource_run() {
    namespace rws = core::resource_workspace;
    const core::model::Document d1 = MUST(store->get_document("d1"));
    const auto scope = MUST(core::scope::TaskScope::for_document_read("t", "Ask", d1, clock.clock()));
    const auto task = add_task("t", scope, core::task::TaskPurpose::Conversation, std::string("d1"),
                               core::task::TaskExecutionMode::DocumentLoopV1);
    // Built from the stored task's scope, as is the workspace below, so that selection, manifest
    // and task describe the same scope.
    auto selection = MUST(rws::ResourceSelection::create(
        task.scope, "d1", rws::ResourceRetrievalPolicy::SearchFirst, std::nullopt, {}, clock.clock()));
    auto workspace =
        MUST(rws::ResourceWorkspace::build(task.scope, selection, std::span(&d1, 1), {}, clock.clock()));
    {
      // The block commits the selection and ends the transaction before the run is begun further
      // down.
      storage::Transaction tx = MUST(db().begin_immediate());
      MUST(storage::agent_run_repository::insert_resource_selection(db(), task, selection,
                                                                    "2027-01-01T00:00:00Z", clock.clock()));
      MUST(tx.commit());
    }
    checkpoint.tool_state = MUST(
        DocumentAgentToolState::from_frozen_document("t", scope, d1, kDefaultMaxDraftBytes, clock.clock()));
    // Both hashes are copied here because the selection and the workspace are moved into the run's
    // resources below and must not be read after that.
    checkpoint.resource_selection_hash = selection.selection_hash;
    checkpoint.resource_manifest_hash = workspace.manifest.manifest_hash;
    const auto tools = MUST(core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
        scope, selection, core::agent_run::DocumentAgentDeliveryMode::Answer, clock.clock()));
    const storage::RunResources resources{std::move(selection), std::move(workspace), std::nullopt};
    const auto begun = MUST(runs().begin_document_agent_attempt_with_resource_workspace(
        "t", "r1", tools.names(), core::agent_run::DocumentAgentBudget::hard_limits(), Json::object(),
        resources));
    // The contract hash is known only once the run has begun, so the checkpoint is completed here,
    // before the step is saved together with payload().
    checkpoint.contract_hash = begun.run.contract_hash;
    checkpoint.messages = {core::agent_protocol::DocumentAgentModelMessage::system(
                               std::string(core::agent_protocol::context::system_text())),
                           core::agent_protocol::DocumentAgentModelMessage::user("Answer the question.")};
    // The transition is made on a copy and then saved; the detail returned is the one the store
    // gives back for that step.
    core::agent_run::AgentRun next = begun.run;
    MUST(next.enter_model_waiting(clock.clock()()));
    return MUST(runs().save_document_agent_run_step(next, AgentRunEventType::StateChanged, Json::object(),
                                                    payload()));
  }
  // Folds three outcomes into one string: an error name, "none" when the run has no provider, or
  // the provider's manifest hash.
  std::string provider_of(const AgentRunDetail& detail) {
    const auto provider = resource_provider_for_checkpoint(*store, detail, checkpoint, environment());
    if (!provider) return std::string(runner_error_name(provider.error()));
    return *provider ? (*provider)->manifest().manifest_hash : "none";
  }
  std::string run_state() { return sqlite("SELECT state FROM task_runs WHERE run_id = 'r1'"); }
  std::string task_error() { return sqlite("SELECT last_error FROM tasks WHERE task_id = 't'"); }
};

TEST_F(RuntimeInputsTest, AnEditRunsInputsHoldAndItHasNoResourceProvider) {
  const AgentRunDetail detail = begin_waiting_run();
  EXPECT_EQ(inputs_of(detail), "ok");
  EXPECT_EQ(settled(detail), "ok");
  const auto provider = MUST(resource_provider_for_checkpoint(*store, detail, checkpoint, environment()));
  // Having no provider is a success with an empty value, not an error; a run without resources is
  // expected to give this.
  EXPECT_FALSE(provider.has_value());
  // Resource hashes in the checkpoint of a run without resources disagree.
  checkpoint.resource_manifest_hash = "sha256:" + std::string(64, '0');
  EXPECT_EQ(
      runner_error_name(resource_provider_for_checkpoint(*store, detail, checkpoint, environment()).error()),
      "InvalidCheckpoint");
}

TEST_F(RuntimeInputsTest, TheProtocolDecidesWhetherASelectionMustBeStored) {
  // A "document-loop-v1" run whose task has a stored selection.
  const AgentRunDetail with_selection =
      begin_waiting_run(core::agent_run::DocumentAgentBudget::hard_limits(), [&] {
        // The callback reads task "t" from the store, so it relies on begin_waiting_run having
        // added the task before calling it.
        const auto task = MUST(store->tasks().get_task("t")).task;
        const auto selection = MUST(core::resource_workspace::ResourceSelection::create(
            task.scope, "d1", core::resource_workspace::ResourceRetrievalPolicy::SearchFirst, std::nullopt,
            {}, clock.clock()));
        MUST(storage::agent_run_repository::insert_resource_selection(db(), task, selection,
                                                                      "2027-01-01T00:00:00Z", clock.clock()));
      });
  EXPECT_EQ(inputs_of(with_selection), "InvalidCheckpoint");
}

TEST_F(RuntimeInputsTest, AResourceProtocolWithoutAStoredSelectionDisagrees) {
  AgentRunDetail detail = begin_waiting_run();
  // The version is changed only in the loaded detail. No selection was stored for the task, so
  // both resource protocols find nothing to match.
  detail.run.contract.protocol_version = "document-loop-v1.2";
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  detail.run.contract.protocol_version = "document-loop-v1.1";
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
}

TEST_F(RuntimeInputsTest, ScopeDriftIsAnInternalFaultAndSettlesNothing) {
  const AgentRunDetail detail = begin_waiting_run();
  // The dump is the whole database as text, so any row written by either call below would show up
  // in the comparison.
  const std::string dump = sqlite(".dump");
  checkpoint.tool_state.scope.instruction = "another instruction";
  EXPECT_EQ(inputs_of(detail), "InvalidState");
  EXPECT_EQ(settled(detail), "InvalidState");
  EXPECT_EQ(sqlite(".dump"), dump);
  EXPECT_EQ(run_state(), "model_waiting");
}

TEST_F(RuntimeInputsTest, OnlyADispatchedEventWithTheSameIdentityIsTheCallInFlight) {
  begin_waiting_run();
  const AgentRunDetail dispatched = dispatch_call();
  ASSERT_TRUE(model_call_in_flight(dispatched));
  // Searches backwards for the latest dispatched event. The index stays one past the event found,
  // so 0 means there is none, and the event itself is at - 1.
  std::size_t at = dispatched.events.size();
  while (at > 0 && dispatched.events[at - 1].event_type != AgentRunEventType::ModelCallDispatched) --at;
  ASSERT_GT(at, 0u);
  struct Row {
    std::string name;
    std::string key;
    Json value;
  };
  // Each row spoils one field of the identity. Numbers are compared strictly: 1.5 would become 1
  // if it were simply converted to an integer, and the text "1" must not pass for the number.
  const std::vector<Row> rows = {
      {"sequence as text", "modelCallSequence", "1"}, {"sequence as a fraction", "modelCallSequence", 1.5},
      {"negative sequence", "modelCallSequence", -1}, {"another sequence", "modelCallSequence", 2},
      {"another id", "modelCallId", "other-call"},    {"another hash", "requestHash", std::string(64, 'd')},
  };
  for (const Row& row : rows) {
    // Starts again from the untouched detail, so a row is judged on its own change alone.
    AgentRunDetail changed = dispatched;
    changed.events[at - 1].payload.value()[row.key] = row.value;
    EXPECT_FALSE(model_call_in_flight(changed)) << row.name;
  }
  // The event is intact here, but without a prepared identity there is nothing for it to match.
  AgentRunDetail unprepared = dispatched;
  unprepared.checkpoint.prepared_model_call.reset();
  EXPECT_FALSE(model_call_in_flight(unprepared));
}

TEST_F(RuntimeInputsTest, AnEditedFrozenBlockFailsTheRunAsStale) {
  const AgentRunDetail detail = begin_waiting_run();
  edit_frozen_block();
  EXPECT_EQ(inputs_of(detail), "StaleRuntimeInputs");
  // The detail was loaded before the edit and is passed unchanged, so the staleness has to be
  // found by looking at the stored document.
  EXPECT_EQ(settled(detail), "StaleRuntimeInputs");
  EXPECT_EQ(run_state(), "failed");
  EXPECT_EQ(task_error(), "DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST_F(RuntimeInputsTest, APreparedCallThatWasNeverSentFailsTheRunDirectly) {
  begin_waiting_run();
  // Prepares the call without dispatching it, so no dispatched event carries its identity and it
  // does not count as in flight.
  MUST(runs().prepare_document_agent_model_call("r1", std::string(64, 'e'), payload()));
  edit_frozen_block();
  // The run is read again because preparing the call changed the stored record. StaleRuntimeInputs
  // is the expected answer even though the settlement goes through; the rows checked below show
  // that it was recorded.
  const auto settlement = settle_stale_runtime_inputs(*store, stored_run(), checkpoint, environment());
  EXPECT_EQ(runner_error_name(settlement.error()), "StaleRuntimeInputs");
  EXPECT_EQ(run_state(), "failed");
  EXPECT_EQ(task_error(), "DOCUMENT_AGENT_RESOURCE_STALE");
}

TEST_F(RuntimeInputsTest, ACallInFlightIsRecordedAsUncertainThenAbandonedByTheStore) {
  begin_waiting_run();
  const AgentRunDetail dispatched = dispatch_call();
  edit_frozen_block();
  EXPECT_EQ(settled(dispatched), "StaleRuntimeInputs");
  // Only leaving the waiting state is required here; the events below pin down how the run got
  // there.
  EXPECT_NE(run_state(), "model_waiting");
  EXPECT_EQ(
      sqlite(
          "SELECT COUNT(*) FROM task_run_events WHERE run_id = 'r1' AND event_type = 'model_call_uncertain'"),
      "1");
  // The abandonment is recognised by the reason in an event's payload. Both counts are exactly 1,
  // so a settlement that recorded a step twice would fail.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM task_run_events WHERE run_id = 'r1' AND payload_json LIKE "
                   "'%stale_runtime_inputs_after_uncertain_abandonment%'"),
            "1");
}

TEST_F(RuntimeInputsTest, ABudgetStoppedRunFoundStaleIsSettledByTheStoresRecoverySettlement) {
  // The budget stop comes before the edit, so the inputs are still intact when the run is stopped
  // and turn stale only afterwards.
  MUST(exhaust_budget(*store, begin_waiting_run(), checkpoint, environment()));
  edit_frozen_block();
  EXPECT_EQ(settled(stored_run()), "StaleRuntimeInputs");
  // The run keeps the state it was stopped in instead of turning to failed; the staleness shows in
  // the task's error and in the event's reason.
  EXPECT_EQ(run_state(), "budget_exhausted");
  EXPECT_EQ(task_error(), "DOCUMENT_AGENT_RESOURCE_STALE");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM task_run_events WHERE run_id = 'r1' AND payload_json LIKE "
                   "'%stale_runtime_inputs_during_recovery%'"),
            "1");
}

TEST_F(RuntimeInputsTest, AResourceRunsHashesMustAgreeWithItsStoredSelectionManifestAndLedger) {
  const AgentRunDetail detail = begin_resource_run();
  const std::string manifest_hash = *checkpoint.resource_manifest_hash;
  EXPECT_EQ(inputs_of(detail), "ok");
  EXPECT_EQ(provider_of(detail), manifest_hash);
  // A copy of the agreeing checkpoint. It is put back before each further change, so every refusal
  // below comes from that one change.
  const DocumentAgentRuntimeCheckpoint held = checkpoint;
  // A ledger hash on a search-first selection.
  checkpoint.coverage_ledger_hash = "sha256:" + std::string(64, '3');
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  // No manifest hash.
  checkpoint = held;
  checkpoint.resource_manifest_hash.reset();
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  EXPECT_EQ(provider_of(detail), "InvalidCheckpoint");
  // Another selection or manifest.
  checkpoint = held;
  checkpoint.resource_selection_hash = "sha256:" + std::string(64, '1');
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  EXPECT_EQ(provider_of(detail), "InvalidCheckpoint");
  checkpoint = held;
  checkpoint.resource_manifest_hash = "sha256:" + std::string(64, '2');
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  EXPECT_EQ(provider_of(detail), "InvalidCheckpoint");
  // Without any resource hash the stored selection disagrees.
  checkpoint = held;
  checkpoint.resource_selection_hash.reset();
  checkpoint.resource_manifest_hash.reset();
  EXPECT_EQ(inputs_of(detail), "InvalidCheckpoint");
  // The hashes must agree again before the edit, otherwise the refusal would be InvalidCheckpoint
  // and would hide the stale document.
  checkpoint = held;
  // A reference document edited behind the run: the workspace no longer
  // rebuilds into the frozen manifest.
  edit_frozen_block();
  // The checkpoint still matches the stored selection and manifest; only the document's content
  // differs, and that is reported as stale by validation and provider alike.
  EXPECT_EQ(inputs_of(detail), "StaleRuntimeInputs");
  EXPECT_EQ(provider_of(detail), "StaleRuntimeInputs");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime::testing
