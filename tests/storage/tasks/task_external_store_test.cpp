/*
 * Checks the store calls that record work from a registered local agent, and those that create
 * tasks with a draft document or a resource selection. Inputs are built in memory over the stored
 * document d2, passed to the store, and then judged by the returned detail, by SQL probes or by
 * comparing the store before and after. A request is known by its integration, request ID and
 * hash, so repeating it replays the result while a changed payload is refused. Many steps build on
 * rows left by earlier ones in the same test, so their order matters.
 */
#include <gtest/gtest.h>

#include "core/model/document.h"
#include "core/resource_workspace/resource_selection.h"
#include "storage/documents/document_store.h"
#include "storage/tasks/local_agent_repository.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_operations_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::task::AgentTask;
using core::task::TaskStatus;

// Used both when a1 is registered and as the default request hash, so tests that pass no hash
// share one payload identity and differ only by request ID.
const std::string kExternalHash = core::hash::sha256_hex("proposal request");

class ExternalTaskStoreTest : public TaskOperationsTest {
 public:
  // The base SetUp has to run first, since registering a1 goes through the store. The requests
  // below are made in the name of a1.
  void SetUp() override {
    TaskOperationsTest::SetUp();
    MUST(store->local_agents().create_local_agent_integration(
        "a1", "p1", "Coder", core::task::LocalAgentPermission::ReadReviewWrite, kExternalHash));
  }

  // Builds a complete edit proposal for block d2-b1 without storing anything. The proposal ID is
  // derived from the task ID, so te1 gives te1-p, which later status checks and acceptance rely
  // on.
  ExternalTaskProposalInput proposal_input(std::string task_id, std::string request_id,
                                           std::string hash = kExternalHash) {
    AgentTask task = MUST(AgentTask::new_with_execution_mode_and_purpose(
        store->bootstrap_state().workspace_id, std::string("d2"), blocks_scope(task_id, {"d2-b1"}),
        core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
    core::task::TaskOrigin origin = MUST(core::task::TaskOrigin::external_agent("a1", "Coder"));
    task = MUST(AgentTask::with_origin(std::move(task), std::move(origin)));
    // The message and the proposal are both made from the finished task, so their task IDs agree.
    // The task is copied here, not moved, because the following initialisers still read it.
    ExternalTaskProposalInput input{
        .task = task,
        .message = first_message(task),
        .proposal = proposal_of(task, task_id + "-p", {replace_op("d2-b1", "agent")}),
        .note = "Proposed by the agent",
        .integration_id = "a1",
        .request_id = std::move(request_id),
        .request_hash = std::move(hash)};
    return input;
  }

  // Overwrites the document's ID with a chosen one so that tests can query, collide with or delete
  // the row. The block ID is built before the ID is moved away: ad1 gives ad1-b0.
  core::model::Document draft_document(std::string id) {
    core::model::BlockContent content;
    content.content = "drafted";
    core::model::Document draft =
        core::model::Document::create(store->bootstrap_state().workspace_id, "Agent draft",
                                      {MUST(core::model::Block::with_id(id + "-b0", content))});
    draft.id = std::move(id);
    return draft;
  }

  // Joins four row counts into one string, so a single comparison catches a row added to or lost
  // from these tables. A row changed in place does not show.
  std::string ledger_counts() {
    return fmt::format("{} {} {} {}", count_of("tasks"), count_of("task_messages"),
                       count_of("task_proposals"), count_of("local_agent_invocations"));
  }
};

TEST_F(ExternalTaskStoreTest, ProposalIsStoredOnceAndReplayed) {
  const ExternalTaskProposalInput input = proposal_input("te1", "r1");
  const auto first = VALUE_OR_FAIL(store->tasks().create_external_task_proposal(input));
  // The task arrives with its proposal already made, so it awaits review with attempt 1 although
  // the test never began an attempt.
  EXPECT_EQ(first.task.status, TaskStatus::AwaitingReview);
  EXPECT_EQ(first.task.attempt, 1);
  EXPECT_EQ(first.task.current_proposal_id, "te1-p");
  ASSERT_EQ(first.messages.size(), 2U);
  EXPECT_EQ(first.messages[0].role, core::task::TaskMessageRole::User);
  EXPECT_EQ(first.messages[1].role, core::task::TaskMessageRole::Assistant);
  EXPECT_EQ(first.messages[1].sequence, 1);
  EXPECT_EQ(probe("SELECT json_extract(origin_json, '$.kind') FROM tasks WHERE task_id = 'te1'"),
            "externalAgent");
  // In SQL, joining with NULL gives NULL, so a missing task or document ID would fail this check
  // as well as a wrong one.
  EXPECT_EQ(probe("SELECT tool_name || ' ' || outcome || ' ' || task_id || ' ' || document_id FROM "
                  "local_agent_invocations"),
            "propose_document_patch created te1 d2");

  // Taken after the first call, so the replays and refusals below must leave exactly these counts.
  const std::string counts = ledger_counts();
  const auto again = VALUE_OR_FAIL(store->tasks().create_external_task_proposal(input));
  EXPECT_EQ(again, first);
  EXPECT_EQ(ledger_counts(), counts);
  EXPECT_EQ(VALUE_OR_FAIL(store->tasks().replay_external_task_proposal("a1", "r1", kExternalHash)), first);
  // An unused request ID is not an error: the call succeeds and its result is empty, which is why
  // the value is unwrapped first and then tested.
  EXPECT_FALSE(VALUE_OR_FAIL(store->tasks().replay_external_task_proposal("a1", "r2", kExternalHash)));

  // The task ID is new, but r1 is already bound to another hash. The substitute keeps 64
  // characters, as in a SHA-256 hex digest, so it is refused for the reuse and not for its length.
  const auto reused =
      store->tasks().create_external_task_proposal(proposal_input("te2", "r1", std::string(64, 'f')));
  ASSERT_FALSE(reused);
  EXPECT_NE(reused.error().message().find("request ID"), std::string::npos);
  EXPECT_EQ(ledger_counts(), counts);

  // An external task never runs a second attempt.
  const auto retry = store->tasks().begin_task_attempt("te1", std::string("again"));
  ASSERT_FALSE(retry);
  EXPECT_NE(retry.error().message().find("ExternalAgentRetry"), std::string::npos);
  EXPECT_EQ(ledger_counts(), counts);
  // The refused retry leaves the proposal pending, so it can still be accepted below.
  EXPECT_EQ(proposal_status_of("te1-p"), "pending");

  // Accepted meanwhile: the replay answers the task as it is now.
  MUST(store->tasks().accept_task_proposal("te1", "te1-p"));
  EXPECT_EQ(VALUE_OR_FAIL(store->tasks().create_external_task_proposal(input)).task.status,
            TaskStatus::Completed);
}

TEST_F(ExternalTaskStoreTest, ProposalIdentityIsCheckedBeforeTheStore) {
  ExternalTaskProposalInput input = proposal_input("te3", "r3");
  const std::string before = store_dump();
  // Each case breaks one part of the identity: an integration that was not registered, a blank
  // request ID, and a hash cut from 64 to 63 characters. All three give the same message.
  for (const auto& change : std::vector<std::function<void(ExternalTaskProposalInput&)>>{
           [](auto& i) { i.integration_id = "a2"; }, [](auto& i) { i.request_id = " "; },
           [](auto& i) { i.request_hash.pop_back(); }}) {
    // A fresh copy per case keeps the changes from adding up, and leaves the input valid for the
    // last step.
    ExternalTaskProposalInput changed = input;
    change(changed);
    EXPECT_EQ(outcome_of(store->tasks().create_external_task_proposal(changed)),
              "invalid local content: external Agent proposal identity is invalid");
  }
  EXPECT_EQ(store_dump(), before);
  // A target document gone since the scope was frozen: nothing stays.
  sql("DELETE FROM documents WHERE id = 'd2'");
  // The deletion itself changes the store, so a new baseline is needed. The refused calls stored
  // nothing under te3 or r3, so the missing document is what stops this call.
  const std::string without_target = store_dump();
  EXPECT_EQ(outcome_of(store->tasks().create_external_task_proposal(input)), "document d2 was not found");
  EXPECT_EQ(store_dump(), without_target);
}

TEST_F(ExternalTaskStoreTest, DraftsReplayAndRefuseReuse) {
  const core::model::Document draft = draft_document("ad1");
  const auto created =
      VALUE_OR_FAIL(store->local_agents().create_local_agent_draft("a1", "rd1", kExternalHash, draft));
  EXPECT_FALSE(created.replayed);
  // The flag is cast because the probe reads its column as text.
  EXPECT_EQ(probe("SELECT CAST(is_inbox AS TEXT) FROM documents WHERE id = 'ad1'"), "0");
  const auto replayed =
      VALUE_OR_FAIL(store->local_agents().create_local_agent_draft("a1", "rd1", kExternalHash, draft));
  EXPECT_TRUE(replayed.replayed);
  EXPECT_EQ(replayed.document.id, "ad1");

  // A draft's request id cannot carry a proposal, even with the same hash.
  const std::string counts = ledger_counts();
  EXPECT_EQ(outcome_of(store->tasks().create_external_task_proposal(proposal_input("te4", "rd1"))),
            "invalid local content: local Agent request ID was reused with another payload");
  EXPECT_EQ(ledger_counts(), counts);

  // The request ID rd2 is unused, so the refusal comes from the draft itself: a revision of 1
  // means it no longer counts as new.
  core::model::Document revised = draft_document("ad2");
  revised.revision = 1;
  EXPECT_EQ(outcome_of(store->local_agents().create_local_agent_draft("a1", "rd2", kExternalHash, revised)),
            "invalid local content: local Agent draft must be a new root active document");

  // The record of rd1 outlives the document. Creating again must therefore fail instead of quietly
  // making a second draft, and the plain replay fails in the same way.
  sql("DELETE FROM documents WHERE id = 'ad1'");
  EXPECT_EQ(outcome_of(store->local_agents().create_local_agent_draft("a1", "rd1", kExternalHash, draft)),
            "invalid local content: local Agent draft replay has no document");
  EXPECT_EQ(outcome_of(store->local_agents().replay_local_agent_draft("a1", "rd1", kExternalHash)),
            "invalid local content: local Agent draft replay has no document");
}

TEST_F(ExternalTaskStoreTest, ExternalTasksAreListedApart) {
  MUST(store->tasks().create_external_task_proposal(proposal_input("te5", "r5")));
  // An ordinary task over the same document, which the external list must leave out.
  running_task(blocks_scope("tg1", {"d2-b0"}));
  const auto listed =
      VALUE_OR_FAIL(store->local_agents().list_external_agent_tasks(store->bootstrap_state().workspace_id));
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed.front().task.id, "te5");
  // An unknown workspace is an error, not an empty list.
  EXPECT_EQ(outcome_of(store->local_agents().list_external_agent_tasks("w-missing")),
            "workspace w-missing was not found");
}

TEST_F(ExternalTaskStoreTest, WorkspaceDraftTaskStoresBothOrNeither) {
  const core::model::Document draft = draft_document("wd1");
  const std::vector<core::model::Document> sources = {stored("d2")};
  core::scope::TaskScope scope =
      MUST(core::scope::TaskScope::for_workspace_draft("tw1", "Write", sources, draft, clock.clock()));
  // Has to be set before the scope is moved into the task below. The discovery scope names d2, the
  // source, while the task's primary document is the draft, which is not stored yet.
  scope.discovery_scope =
      core::scope::DiscoveryScope::for_workspace(draft.workspace_id, "notes", {}, {"d2"}, {"d2"}, {}, {});
  const AgentTask task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      draft.workspace_id, draft.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit, clock.clock()));

  // Occupies the draft's ID first, so the call fails on the document and must not leave the task
  // behind either.
  core::model::Document taken = draft_document("wd1");
  MUST(store->documents().write_document(taken));
  const std::string before = store_dump();
  EXPECT_EQ(outcome_of(store->tasks().create_workspace_draft_task(draft, task, first_message(task))),
            "document wd1 already exists");
  EXPECT_EQ(store_dump(), before);
  // The argument is pasted after FROM, so it can carry a WHERE clause along with the table name.
  EXPECT_EQ(count_of("tasks WHERE task_id = 'tw1'"), 0);

  sql("DELETE FROM documents WHERE id = 'wd1'");
  // The same draft and task now go through, which shows that the taken ID was the only obstacle.
  // The task starts queued at attempt 0, unlike an external proposal.
  const auto detail =
      VALUE_OR_FAIL(store->tasks().create_workspace_draft_task(draft, task, first_message(task)));
  EXPECT_EQ(detail.task.status, TaskStatus::Queued);
  EXPECT_EQ(detail.task.attempt, 0);
  ASSERT_EQ(detail.messages.size(), 1U);
  EXPECT_EQ(probe("SELECT CAST(is_inbox AS TEXT) FROM documents WHERE id = 'wd1'"), "0");
}

}  // namespace
}  // namespace orvo::storage::testing

namespace orvo::storage::testing {
namespace {

TEST_F(ExternalTaskStoreTest, DocumentAgentTaskFreezesItsSelection) {
  const core::model::Document target = stored("d2");
  // Built by hand as a read scope over the whole document, with no write scope set. It pins the
  // stored revision of d2 and, for each block, its version and content hash.
  core::scope::TaskScope scope;
  scope.task_id = "da1";
  scope.instruction = "Answer from the document";
  scope.level = core::scope::ScopeLevel::Document;
  scope.read_scope.mode = core::scope::ReadMode::FullCoverage;
  scope.read_scope.frozen_at = now();
  scope.read_scope.note_ids = {"d2"};
  scope.read_scope.frozen_documents = {{"d2", target.revision}};
  for (const auto& b : target.blocks) {
    scope.read_scope.block_ids.push_back(b.id);
    scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
  }
  // The selection and the task are made from the same scope, so the scope is copied into the task
  // later and not moved here.
  const auto selection = MUST(core::resource_workspace::ResourceSelection::create(
      scope, "d2", core::resource_workspace::ResourceRetrievalPolicy::SearchFirst, std::nullopt, {},
      clock.clock()));
  const AgentTask task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, std::string("d2"), scope,
      core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Conversation, clock.clock()));

  // A FastEdit task is refused a selection. This runs before da1 is stored, and df1 is an ID of
  // its own, so no duplicate can hide the reason.
  const AgentTask fast = MUST(AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, std::string("d2"), blocks_scope("df1", {"d2-b1"}),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  EXPECT_EQ(outcome_of(store->tasks().create_document_agent_task(fast, first_message(fast), selection)),
            "invalid local content: Resource Selection requires a Document Agent task");

  const auto detail =
      VALUE_OR_FAIL(store->tasks().create_document_agent_task(task, first_message(task), selection));
  EXPECT_EQ(detail.task.status, TaskStatus::Queued);
  EXPECT_EQ(detail.task.attempt, 0);
  // The selection gets its own row, tied to the task by its ID.
  EXPECT_EQ(count_of("task_resource_selections WHERE task_id = 'da1'"), 1);

  const std::string before = store_dump();
  // Unlike an external proposal, this call carries no request ID, so repeating it is not a replay:
  // the existing task ID is refused and the store stays as it was.
  EXPECT_EQ(outcome_of(store->tasks().create_document_agent_task(task, first_message(task), selection)),
            "task da1 already exists");
  EXPECT_EQ(store_dump(), before);
}

}  // namespace
}  // namespace orvo::storage::testing
