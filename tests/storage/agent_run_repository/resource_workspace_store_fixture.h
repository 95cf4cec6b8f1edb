#pragma once
// A store with a queued document-agent task "dt" over a coverage-first
// workspace (target "d": two units, three fragments), a run row "dr" of it,
// and the whole-store dump of the proposal tests to prove refusals leave
// nothing behind.

#include <fmt/format.h>

#include <string>

#include "core/coverage/coverage_ledger.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/tasks/task_repository.h"
#include "tests/core/coverage/coverage_fixtures.h"
#include "tests/storage/tasks/task_proposal_fixture.h"

namespace orvo::storage::testing {

class ResourceWorkspaceStoreTest : public TaskProposalTest {
 protected:
  void SetUp() override {
    TaskProposalTest::SetUp();
    // The task row names its primary document; the rows tested here never
    // read its content.
    add_documents(*store, {{.id = "d", .title = "D", .paragraphs = {"x"}}});
    world.scope.task_id = "dt";
    world.selection = MUST(core::resource_workspace::ResourceSelection::create(
        world.scope, "d", core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst,
        core::resource_workspace::testing::qa_schema(), {}, rw_clock()));
    world.workspace = MUST(core::resource_workspace::ResourceWorkspace::build_with_document_parser(
        world.scope, world.selection, world.documents, world.sources,
        core::resource_workspace::kDocumentBlocksParser, rw_clock()));
    doc_task = MUST(core::task::AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::string("d"), world.scope,
        core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Conversation, rw_clock()));
    const auto stored = insert_task(db(), doc_task);
    if (!stored) broken_invariant("document-agent task not stored: " + stored.error().message());
  }

  static core::UtcClock rw_clock() { return core::resource_workspace::testing::held(); }

  // A run row of task "dt" for the manifest and ledger rows to refer to.
  void add_run_row(std::string_view run_id = "dr", int attempt = 1) {
    MUST(db().execute(fmt::format(
        "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, contract_json, "
        "contract_hash, state, started_at, updated_at) VALUES ('{}', 'dt', {}, 'p', 1, '{{}}', '{}', "
        "'preparing', 'x', 'x')",
        run_id, attempt, std::string(64, '0'))));
  }

  StorageResult<void> freeze(const core::resource_workspace::ResourceSelection& selection) {
    return agent_run_repository::insert_resource_selection(db(), doc_task, selection, "2027-01-01T00:00:00Z",
                                                           rw_clock());
  }

  StorageResult<void> begin_workspace(const core::coverage::CoverageLedger* ledger,
                                      std::string_view run_id = "dr") {
    return agent_run_repository::insert_resource_workspace(db(), run_id, "dt", world.selection,
                                                           world.workspace, ledger, "2027-01-01T00:00:01Z");
  }

  core::coverage::testing::CoverageWorld world = core::coverage::testing::two_units();
  core::task::AgentTask doc_task;
};

}  // namespace orvo::storage::testing
