/*
 * Checks that saving, accepting and rejecting a proposal move the task, the proposal and the
 * document together, along with the run of a document-loop task, or leave the store as it was.
 * Saving takes a running task to awaiting review; from there acceptance completes it and rejection
 * pauses it. Refusals are matched by their exact message, and a dump taken just before them shows
 * that nothing was written. Document-loop tasks are not saved through the task store, so their
 * fixture writes the run, the proposal and the task step by step. The citation test calls the
 * validation directly on a task that is built in memory.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/tasks/task_proposals.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_proposal_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::patch::PatchOperations;
using core::patch::PatchProposal;
using core::task::AgentTask;

TEST_F(TaskProposalTest, AcceptStoresExactlyThePreviewAsOneAgentChange) {
  const AgentTask task = running_task(blocks_scope("tp1", {"d2-b1"}));
  const PatchProposal proposal = proposal_of(task, "p1", {replace_op("d2-b1", "changed")});
  const core::model::Document before = stored("d2");
  // Computed before anything is saved, from the unchanged document, so the expected Blocks do not
  // come from the calls under test.
  const auto preview =
      MUST(core::patch::preview_patch(before, task.scope, proposal.operations, clock.clock()));

  const auto saved = VALUE_OR_FAIL(store->tasks().save_task_proposal(proposal, "Here is the edit."));
  EXPECT_EQ(saved.task.status, core::task::TaskStatus::AwaitingReview);
  EXPECT_EQ(saved.task.current_proposal_id, "p1");
  EXPECT_EQ(proposal_status_of("p1"), "pending");

  // Separates the time of creation from the time of resolution. Without the step, the checks of
  // resolved_at and created_at below could not tell whether acceptance had mixed the two up.
  clock.advance(5);
  const auto accepted = VALUE_OR_FAIL(store->tasks().accept_task_proposal("tp1", "p1"));
  const core::model::Document after = stored("d2");
  EXPECT_EQ(after.blocks, preview.applied.document.blocks);
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.is_favorite, before.is_favorite);
  EXPECT_EQ(after.parent_document_id, before.parent_document_id);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(accepted.outcome.document, after);

  // The window count covers all matching rows, so the one row that is read also proves that it is
  // the only change of d2.
  Statement changes = MUST(db().prepare(
      "SELECT change_id, actor, task_id, base_revision, COUNT(*) OVER () FROM changesets WHERE document_id = "
      "'d2'"));
  ASSERT_TRUE(MUST(changes.step()));
  EXPECT_EQ(MUST(changes.column_text(0)), accepted.outcome.change_set.id);
  EXPECT_EQ(MUST(changes.column_text(1)), "\"agent\"");
  EXPECT_EQ(MUST(changes.column_text(2)), "tp1");
  EXPECT_EQ(MUST(changes.column_int64(3)), before.revision);
  EXPECT_EQ(MUST(changes.column_int64(4)), 1);

  EXPECT_EQ(accepted.detail.task.status, core::task::TaskStatus::Completed);
  ASSERT_EQ(accepted.detail.proposals.size(), 1U);
  const auto& record = accepted.detail.proposals.front();
  EXPECT_EQ(record.status, core::task::TaskProposalStatus::Accepted);
  EXPECT_EQ(record.applied_change_id, accepted.outcome.change_set.id);
  EXPECT_EQ(record.resolved_at, now());
  EXPECT_EQ(record.proposal.created_at, proposal.created_at);
  // running_task began exactly one attempt, and the record keeps its number.
  EXPECT_EQ(record.task_attempt, 1);

  // Resolved: a second acceptance is refused before any row is read.
  EXPECT_EQ(outcome_of(store->tasks().accept_task_proposal("tp1", "p1")),
            "task tp1 cannot resolve the named proposal while it is completed");
}

// Follows a proposal that has gone stale while under review: acceptance is refused without a
// trace, and rejection remains possible.
TEST_F(TaskProposalTest, AcceptAfterAnotherEditIsRefusedAndChangesNothing) {
  const AgentTask task = running_task(blocks_scope("tp1", {"d2-b1"}));
  const PatchProposal proposal = proposal_of(task, "p1", {replace_op("d2-b1", "changed")});
  MUST(store->tasks().save_task_proposal(proposal, "note"));

  // Someone edits another Block of the document meanwhile.
  edit_as_person("c-human", "d2-b2", "human edit");
  // Read after the person's edit, so the proposal's base is one less. If the proposal was built at
  // revision 1, the edit makes it 2 and the message reads "at revision 2, expected 1".
  const std::int64_t now_at = stored("d2").revision;

  const std::string dump = store_dump();
  // The person changed d2-b2 and the proposal only d2-b1, yet acceptance is refused: the whole
  // document's revision is compared, not the Blocks concerned.
  EXPECT_EQ(outcome_of(store->tasks().accept_task_proposal("tp1", "p1")),
            fmt::format("document d2 is at revision {}, expected {}", now_at, now_at - 1));
  EXPECT_EQ(store_dump(), dump);
  EXPECT_EQ(proposal_status_of("p1"), "pending");
  EXPECT_EQ(task_status_of("tp1"), "awaiting_review");

  // A proposal that no longer applies can still be rejected.
  const auto rejected = VALUE_OR_FAIL(store->tasks().reject_task_proposal("tp1", "p1"));
  // Rejection pauses the task instead of ending it and clears its current proposal, while the
  // proposal's own row stays with the status rejected.
  EXPECT_EQ(rejected.task.status, core::task::TaskStatus::Paused);
  EXPECT_EQ(rejected.task.pause_reason, "proposal_rejected");
  EXPECT_FALSE(rejected.task.current_proposal_id.has_value());
  EXPECT_EQ(proposal_status_of("p1"), "rejected");
}

// Each case starts from a proposal that would be saved, changes one thing about it and names the
// exact outcome. The first case changes nothing and shows that the starting point is accepted.
TEST_F(TaskProposalTest, SavingRevalidatesAgainstTheTaskAndTheStore) {
  const std::string chain =
      "invalid local content: document task proposal must form one chain after the "
      "frozen insertion anchor";
  // One row of the table. The scope is a function because the task id is made up only in the loop,
  // and the change receives the stored task so that it can rebuild the proposal from it.
  struct Case {
    std::string name;
    std::function<core::scope::TaskScope(TaskProposalTest&, const std::string&)> scope;
    std::function<void(TaskProposalTest&, const AgentTask&, PatchProposal&)> change;
    // Either "ok" or the full error message.
    std::string expected;
    std::optional<std::string> primary = std::string("d2");
  };
  const auto blocks = [](TaskProposalTest& t, const std::string& id) {
    return t.blocks_scope(id, {"d2-b1"});
  };
  const auto inserts = [](TaskProposalTest& t, const std::string& id) { return t.insert_scope(id, "d2-b2"); };
  // Builds a change that replaces the proposal by one with n inserts. It goes through proposal_of,
  // so the diff is made from the new operations and the number of inserts is what the case tests.
  const auto with_inserts = [](std::size_t n) {
    return [n](TaskProposalTest& t, const AgentTask& task, PatchProposal& p) {
      p = t.proposal_of(task, p.id, t.chained_inserts("d2-b2", n));
    };
  };
  const std::vector<Case> cases = {
      {"valid", blocks, [](auto&, auto&, auto&) {}, "ok"},
      {"scope one nanosecond off", blocks,
       [](auto&, auto&, PatchProposal& p) {
         // One nanosecond is the smallest step a timestamp has here, so the case shows that the
         // frozen scope must match exactly and not just by task id.
         p.task_scope.read_scope.frozen_at =
             core::Timestamp::from_unix(p.task_scope.read_scope.frozen_at.unix_seconds(),
                                        p.task_scope.read_scope.frozen_at.subsec_nanos() + 1);
       },
       "proposal p does not belong to task t"},
      {"no primary document", blocks, [](auto&, auto&, auto&) {},
       "invalid local content: proposal document does not match the task primary document", std::nullopt},
      {"citation under a blocks scope", blocks,
       [](auto&, auto&, PatchProposal& p) { p.cited_document_ids = {"d3"}; },
       "invalid local content: proposal document citations must be unique frozen workspace sources"},
      {"block not in the document", blocks,
       [](TaskProposalTest& t, const AgentTask& task, PatchProposal& p) {
         // The preview refuses this operation, so the diff is empty. The expected message shows
         // that saving reports the missing Block and not a differing Diff.
         p = t.proposal_of(task, p.id, {t.replace_op("zz", "x")});
       },
       "block zz was not found"},
      {"diff differs in one kind", blocks,
       [](auto&, auto&, PatchProposal& p) { p.diff.at(0).after_kind = core::model::BlockKind::Quote; },
       "invalid local content: proposal Diff does not match its canonical Patch preview"},
      {"sixteen chained inserts", inserts, with_inserts(16), "ok"},
      {"seventeen chained inserts", inserts, with_inserts(17),
       "invalid local content: document task proposal must contain 1 to 16 chained inserted Blocks"},
      {"no operation", inserts, [](auto&, auto&, PatchProposal& p) { p.operations.clear(); },
       "invalid local content: document task proposal must contain 1 to 16 chained inserted Blocks"},
      {"second insert after the anchor", inserts,
       [](TaskProposalTest& t, const AgentTask& task, PatchProposal& p) {
         // The second insert takes over both the link and the hash of the first. Each would fit on
         // its own, but both follow d2-b2, so they form a fork and not a chain.
         auto ops = t.chained_inserts("d2-b2", 2);
         auto& second = std::get<core::patch::InsertBlock>(ops[1]);
         const auto& first = std::get<core::patch::InsertBlock>(ops[0]);
         second.after_block_id = first.after_block_id;
         second.expected_after_hash = first.expected_after_hash;
         p = t.proposal_of(task, p.id, ops);
       },
       chain},
      {"absent after hash", inserts,
       [](auto&, auto&, PatchProposal& p) {
         // The link itself stays correct; the missing hash alone is enough for a refusal.
         std::get<core::patch::InsertBlock>(p.operations.at(0)).expected_after_hash.reset();
       },
       chain},
      {"a rename in the chain", inserts,
       [](TaskProposalTest& t, const AgentTask& task, PatchProposal& p) {
         // The rename names the real title of d2 and comes after a valid insert, so what is
         // refused is its kind.
         auto ops = t.chained_inserts("d2-b2", 1);
         ops.push_back(core::patch::RenameDocument{"Two", "Other"});
         p = t.proposal_of(task, p.id, ops);
       },
       "invalid local content: document task proposal must contain only chained inserted Blocks"},
      {"a rename the scope does not allow", inserts,
       [](TaskProposalTest& t, const AgentTask& task, PatchProposal& p) {
         // The same rename placed first gets a different message: in front of the inserts it is
         // judged as a title proposal, which needs a blank untitled document, and d2 has a title.
         auto ops = t.chained_inserts("d2-b2", 1);
         ops.insert(ops.begin(), core::patch::RenameDocument{"Two", "Other"});
         p = t.proposal_of(task, p.id, ops);
       },
       "invalid local content: document task title proposal must rename the frozen blank untitled document"},
  };
  int n = 0;
  // All cases share one store and one document. Saving does not alter d2, so every case starts
  // from the same revision, but the tasks remain, which is why their ids are numbered.
  for (const Case& c : cases) {
    const std::string task_id = fmt::format("t-{}", ++n);
    const AgentTask task =
        running_task(c.scope(*this, task_id), core::task::TaskExecutionMode::FastEdit, c.primary);
    PatchProposal proposal = proposal_of(task, fmt::format("p-{}", n), {replace_op("d2-b1", "changed")});
    // The insert scopes are the Document-level ones in this table. They take inserts and not a
    // replacement, so their starting proposal is a single insert after the anchor.
    if (task.scope.level == core::scope::ScopeLevel::Document) {
      proposal = proposal_of(task, proposal.id, chained_inserts("d2-b2", 1));
    }
    c.change(*this, task, proposal);
    std::string expected = c.expected;
    // The table is written without the numbered ids, so this message is rebuilt from them: as the
    // second case it becomes "proposal p-2 does not belong to task t-2".
    if (expected == "proposal p does not belong to task t") {
      expected = fmt::format("proposal {} does not belong to task {}", proposal.id, task_id);
    }
    // Taken after the task was stored, so that any difference comes from the save alone.
    const std::string dump = store_dump();
    const auto saved = store->tasks().save_task_proposal(proposal, "note");
    EXPECT_EQ(outcome_of(saved), expected) << c.name;
    if (!saved) {
      EXPECT_EQ(store_dump(), dump) << c.name;
      EXPECT_EQ(task_status_of(task_id), "running") << c.name;
    }
  }
}

// Names a wrong proposal, then a wrong task, and then tries to save a second proposal while the
// first is under review.
TEST_F(TaskProposalTest, OnlyTheProposalUnderReviewIsResolved) {
  const AgentTask task = running_task(blocks_scope("tp1", {"d2-b1"}));
  MUST(store->tasks().save_task_proposal(proposal_of(task, "p1", {replace_op("d2-b1", "x")}), "note"));
  // One dump covers all the refused calls below; building p2 in between only reads the store.
  const std::string dump = store_dump();
  // The task is in the right status for a resolution, so the refusal comes from p9 not being its
  // current proposal.
  EXPECT_EQ(outcome_of(store->tasks().accept_task_proposal("tp1", "p9")),
            "task tp1 cannot resolve the named proposal while it is awaiting_review");
  EXPECT_EQ(outcome_of(store->tasks().reject_task_proposal("tp1", "p9")),
            "task tp1 cannot resolve the named proposal while it is awaiting_review");
  EXPECT_EQ(outcome_of(store->tasks().accept_task_proposal("t-none", "p1")), "task t-none was not found");
  // A second save while the task awaits review is refused.
  EXPECT_EQ(outcome_of(store->tasks().save_task_proposal(proposal_of(task, "p2", {replace_op("d2-b1", "y")}),
                                                         "note")),
            "task tp1 cannot save a proposal while it is awaiting_review");
  EXPECT_EQ(store_dump(), dump);
}

// A document-loop task whose run awaits review of its pending proposal,
// built with the run primitives the document agent uses.
class DocumentLoopReviewTest : public TaskProposalTest {
 protected:
  // Brings run rl and task tl to the point where a person decides on proposal pl. The run is
  // journalled first, then the proposal is stored, and the task is switched to review last. Tests
  // must call it before they use any of these ids.
  AgentTask awaiting_task() {
    const core::model::Document document = stored("d2");
    auto scope = MUST(
        core::scope::TaskScope::for_document_agent_insert("tl", "Add", document, "d2-b2", clock.clock()));
    // The scope is copied and not moved, because the run's contract needs the same one below.
    AgentTask task = running_task(scope, core::task::TaskExecutionMode::DocumentLoopV1);
    const auto contract = MUST(core::agent_run::DocumentAgentRunContract::new_for_protocol(
        "document-loop-v1", "rl", "tl", 1, scope, {"d2", document.revision}, {"read_document"},
        core::agent_run::DocumentAgentBudget::hard_limits(),
        core::agent_run::DocumentAgentDeliveryMode::Proposal, clock.clock()));
    using core::agent_run::AgentRun;
    using core::agent_run::AgentRunEventType;
    AgentRun run = MUST(AgentRun::create(contract, now()));
    // The run is stored before its first event is appended. After that each change of state is
    // followed by its own event, so the journal follows the run step by step.
    MUST(agent_run_repository::insert_run(db(), run));
    append(run, AgentRunEventType::RunCreated, nlohmann::json::object());
    MUST(run.enter_model_waiting(now()));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
    // Assigned directly, unlike the neighbouring steps, which go through a method of the run.
    // Finalizing then starts from this state.
    run.state = core::agent_run::AgentRunState::ToolExecuting;
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object(), 0);
    MUST(run.start_finalizing(now()));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());
    MUST(run.await_review(now()));
    append(run, AgentRunEventType::StateChanged, nlohmann::json::object());

    const PatchProposal proposal = proposal_of(task, "pl", chained_inserts("d2-b2", 2));
    // proposal_of leaves the diff empty when the preview refuses, so this shows at once that the
    // two inserts fit the scope.
    EXPECT_FALSE(proposal.diff.empty());
    // Written with the lower-level calls, since save_task_proposal refuses a document-loop task.
    // The task is changed in memory and then persisted; without the persist the stored task would
    // still be running.
    MUST(insert_proposal(db(), task, proposal));
    MUST(task.await_review("pl", now()));
    MUST(persist_task(db(), task));
    // Lets a later resolution carry a different time from the proposal's creation.
    clock.advance(1);
    return task;
  }

  // Reloads the run from the database, so it shows what was stored. Run states read like
  // awaitingReview, while the stored task status reads awaiting_review.
  std::string run_state() {
    const auto run = MUST(agent_run_repository::load_latest_run(db(), "tl"));
    return std::string(core::agent_run::agent_run_state_text(run->state));
  }
};

TEST_F(DocumentLoopReviewTest, AcceptEndsTheRunAccepted) {
  awaiting_task();
  const std::int64_t revision = stored("d2").revision;
  const auto accepted = VALUE_OR_FAIL(store->tasks().accept_task_proposal("tl", "pl"));
  EXPECT_EQ(accepted.detail.task.status, core::task::TaskStatus::Completed);
  EXPECT_EQ(stored("d2").revision, revision + 1);
  // The three paragraphs of d2 plus the two inserted Blocks.
  EXPECT_EQ(stored("d2").blocks.size(), 5U);
  EXPECT_EQ(run_state(), "completedAccepted");
  EXPECT_EQ(detail_outcome("rl"), "ok");
  EXPECT_EQ(proposal_status_of("pl"), "accepted");
}

// Rejection has a different effect on each record: the task is only paused, while its run ends for
// good as rejected.
TEST_F(DocumentLoopReviewTest, RejectEndsTheRunRejected) {
  awaiting_task();
  const auto rejected = VALUE_OR_FAIL(store->tasks().reject_task_proposal("tl", "pl"));
  EXPECT_EQ(rejected.task.status, core::task::TaskStatus::Paused);
  EXPECT_EQ(rejected.task.pause_reason, "proposal_rejected");
  EXPECT_EQ(run_state(), "completedRejected");
  EXPECT_EQ(detail_outcome("rl"), "ok");
  EXPECT_EQ(proposal_status_of("pl"), "rejected");
}

TEST_F(DocumentLoopReviewTest, StaleProposalIsRefusedAndChangesNothing) {
  const AgentTask task = awaiting_task();
  // Changes a Block that is not the insertion anchor. The proposal still goes stale, because the
  // revision of the document has moved on.
  edit_as_person("c-human", "d2-b0", "human edit");
  const std::string dump = store_dump();
  const std::int64_t revision = stored("d2").revision;
  EXPECT_EQ(outcome_of(store->tasks().accept_task_proposal("tl", "pl")),
            fmt::format("document d2 is at revision {}, expected {}", revision, revision - 1));
  EXPECT_EQ(store_dump(), dump);
  // The run must stay in review as well; ending it while the task still waits would leave the two
  // in disagreement.
  EXPECT_EQ(run_state(), "awaitingReview");
  EXPECT_EQ(task_status_of("tl"), "awaiting_review");
  // Saving stays the document agent's own path.
  EXPECT_EQ(outcome_of(store->tasks().save_task_proposal(proposal_of(task, "px", {}), "n")),
            "task tl cannot save a Fast Edit proposal while it is awaiting_review");
}

}  // namespace
}  // namespace orvo::storage::testing

namespace orvo::storage::testing {
namespace {

// Tests the citation rule alone by calling the validation directly. The task and the draft are
// built in memory and are not stored.
TEST_F(TaskProposalTest, WorkspaceCitationsNameEachFrozenSourceOnce) {
  core::model::Document draft = workspace_draft();
  const std::vector<core::model::Document> sources = {stored("d2"), stored("d3")};
  core::task::AgentTask task;
  task.id = "tw";
  task.workspace_id = draft.workspace_id;
  task.primary_document_id = draft.id;
  // Freezes d2 and d3 as the sources and the draft as the document to write, which is the
  // distinction the cases below depend on.
  task.scope =
      MUST(core::scope::TaskScope::for_workspace_draft("tw", "Write", sources, draft, clock.clock()));
  core::patch::PatchProposal proposal;
  proposal.id = "pw";
  proposal.document_id = draft.id;
  proposal.task_scope = task.scope;
  const std::string refused =
      "invalid local content: proposal document citations must be unique frozen workspace sources";
  struct Case {
    std::vector<std::string> cited;
    // Speaks only of the citation rule. A proposal that passes it may still be refused for another
    // reason.
    bool passes_the_rule;
  };
  // A repeated source fails, and so does the draft, which is the target and not a source. The id
  // d1 fails because it is not among the two frozen sources.
  const std::vector<Case> cases = {
      {{"d2"}, true}, {{"d2", "d3"}, true}, {{"d2", "d2"}, false}, {{"draft"}, false}, {{"d1"}, false}};
  for (const Case& c : cases) {
    // The same proposal serves every case; only its citations are replaced.
    proposal.cited_document_ids = c.cited;
    const std::string outcome = outcome_of(validate_proposal_for_task(db(), task, proposal, clock.clock()));
    // Compares with the one message of this rule instead of expecting "ok", since the proposal has
    // no operations and may fail a different check.
    EXPECT_EQ(outcome != refused, c.passes_the_rule)
        << fmt::format("{}: {}", fmt::join(c.cited, ","), outcome);
  }
}

}  // namespace
}  // namespace orvo::storage::testing
