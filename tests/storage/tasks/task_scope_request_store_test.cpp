/*
 * Follows a conversation task from a request for write access to its end: answered without a
 * change, approved as a child task, cancelled, or deleted with its whole session. The cases drive
 * the task store through its public calls and then read the tables to see what was recorded. A
 * request is saved while the conversation runs and pauses it, so a further request needs
 * queue_task_attempt and begin_task_attempt first. The clock moves only when a test advances it,
 * which is why stored times can be compared exactly.
 */
#include <gtest/gtest.h>

#include "storage/repository/stored_timestamp.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_operations_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::task::AgentScopeRequestKind;
using core::task::AgentTask;
using core::task::TaskStatus;

TEST_F(TaskOperationsTest, ScopeRequestRoundTripEndsInAnApprovedChild) {
  const AgentTask conversation = running_conversation(conversation_scope("sr1"));
  auto saved = VALUE_OR_FAIL(store->tasks().save_scope_request(blocks_request("sr1", {"d2-b1"})));
  EXPECT_EQ(saved.task.status, TaskStatus::Paused);
  EXPECT_EQ(saved.task.pause_reason, "scope_change_requested");

  clock.advance(1);
  const auto answered = VALUE_OR_FAIL(store->tasks().answer_scope_request("sr1"));
  // Answering settles the request but does not resume the task, which stays paused with the same
  // reason until a new attempt is queued.
  EXPECT_EQ(answered.task.pause_reason, "scope_change_requested");
  EXPECT_EQ(probe("SELECT status FROM task_scope_requests WHERE task_id = 'sr1'"), "answer_only");
  // Only a pending request can be answered. The first call already settled it, so the second finds
  // none, although the row still exists.
  EXPECT_EQ(outcome_of(store->tasks().answer_scope_request("sr1")), "scope request sr1 was not found");

  MUST(store->tasks().queue_task_attempt("sr1", std::string("Please change the second paragraph")));
  MUST(store->tasks().begin_task_attempt("sr1"));
  MUST(store->tasks().save_scope_request(blocks_request("sr1", {"d2-b1"})));
  clock.advance(1);
  // The child's instruction repeats the text just queued in the conversation.
  // ApprovalRefusesAChildThatDoesNotFit shows that a different instruction is refused.
  const AgentTask child =
      child_task(conversation, "sr1-child", {"d2-b1"}, "Please change the second paragraph");
  const auto approved =
      VALUE_OR_FAIL(store->tasks().create_scope_request_child_task("sr1", child, first_message(child)));
  EXPECT_EQ(approved.task.id, "sr1-child");
  EXPECT_EQ(approved.task.status, TaskStatus::Queued);
  // sr1 has two request rows by now, the first with status answer_only, so the query picks the
  // approved one. Joining with || gives NULL if any part is NULL, so the match also proves that
  // child id and resolution time are both set.
  EXPECT_EQ(
      probe("SELECT status || ' ' || child_task_id || ' ' || resolved_at FROM task_scope_requests WHERE "
            "status = 'approved'"),
      "approved sr1-child " + format_timestamp(now()));
  // Approval ends the parent in the same call: it goes from paused to completed and takes the
  // current time, while the work continues in the child.
  EXPECT_EQ(task_status_of("sr1"), "completed");
  EXPECT_EQ(updated_at_of("sr1"), format_timestamp(now()));
  EXPECT_EQ(probe("SELECT relationship FROM task_session_children WHERE child_task_id = 'sr1-child'"),
            "scope_request");
}

TEST_F(TaskOperationsTest, ScopeRequestBlockLimitIsThirtyTwo) {
  std::vector<std::string> paragraphs;
  for (int i = 0; i < 33; ++i) paragraphs.push_back(fmt::format("para {}", i));
  add_documents(*store, {{.id = "d5", .title = "Long", .paragraphs = paragraphs}});
  std::vector<std::string> blocks;
  for (int i = 0; i < 33; ++i) blocks.push_back(fmt::format("d5-b{}", i));
  const AgentTask conversation = running_conversation(
      conversation_scope("sl1", std::vector<std::string>(blocks.begin(), blocks.begin() + 32), "d5"), "d5");
  // The 33 Blocks are one too many, and the last one, d5-b32, also lies outside the 32 Blocks the
  // conversation may read. The text is the one for the limit, so the count is checked before the
  // targets. validate_scope_request is called on its own here, and sl1 can still take the request
  // below.
  EXPECT_EQ(outcome_of(validate_scope_request(
                conversation,
                blocks_request("sl1", blocks, AgentScopeRequestKind::EditBlocks, std::nullopt, "d5"))),
            "invalid local content: write-scope request exceeds the read-only parent");
  blocks.pop_back();
  EXPECT_EQ(outcome_of(store->tasks().save_scope_request(
                blocks_request("sl1", blocks, AgentScopeRequestKind::EditBlocks, std::nullopt, "d5"))),
            "ok");
}

TEST_F(TaskOperationsTest, ScopeRequestKindsRefuseWithTheirOwnText) {
  const AgentTask conversation = running_conversation(conversation_scope("sk1"));
  AgentTask with_selection = conversation;
  // The selection is set on a copy in memory and freezes d2-b0 before d2-b1. That order counts: a
  // request naming the two Blocks in reverse is refused as changed.
  with_selection.scope.selection_snapshot =
      core::scope::TaskSelectionSnapshot{"d2", 1, {{"d2-b0", "", "", 0, 0, 0}, {"d2-b1", "", "", 0, 0, 0}}};
  // With a second document in the read Scope, a request to edit the document no longer fits a
  // single one and is refused.
  AgentTask two_documents = conversation;
  two_documents.scope.read_scope.note_ids.push_back("d3");
  struct Case {
    const AgentTask* task;
    AgentScopeRequestKind kind;
    std::vector<std::string> blocks;
    std::optional<std::string> anchor;
    std::string expected;
  };
  // The rows pair each kind of request with the task state that decides it. A frozen selection
  // narrows what may be asked: it rules out EditBlocks even for a selected Block, and inserting
  // after an anchor as well, though both concern Blocks that can be read. The anchor d3-b0 fails
  // because it belongs to a document outside the read Scope.
  const std::vector<Case> cases = {
      {&conversation,
       AgentScopeRequestKind::EditBlocks,
       {"d2-b9"},
       std::nullopt,
       "invalid local content: write-scope request target is outside read Scope"},
      {&conversation,
       AgentScopeRequestKind::InsertAfterAnchor,
       {},
       "d3-b0",
       "invalid local content: write-scope request target is outside read Scope"},
      {&conversation,
       AgentScopeRequestKind::EditSelection,
       {"d2-b0"},
       std::nullopt,
       "invalid local content: exact-selection request requires a frozen selection"},
      {&with_selection,
       AgentScopeRequestKind::EditSelection,
       {"d2-b1", "d2-b0"},
       std::nullopt,
       "invalid local content: exact-selection request changed the frozen selection"},
      {&with_selection, AgentScopeRequestKind::EditSelection, {"d2-b0", "d2-b1"}, std::nullopt, "ok"},
      {&with_selection,
       AgentScopeRequestKind::EditBlocks,
       {"d2-b0"},
       std::nullopt,
       "invalid local content: Block request conflicts with the frozen selection"},
      {&two_documents,
       AgentScopeRequestKind::EditDocument,
       {},
       std::nullopt,
       "invalid local content: document request conflicts with the frozen document Scope"},
      {&conversation, AgentScopeRequestKind::EditDocument, {}, std::nullopt, "ok"},
      {&with_selection,
       AgentScopeRequestKind::InsertAfterAnchor,
       {},
       "d2-b0",
       "invalid local content: insert request cannot widen an exact selection"},
      {&conversation, AgentScopeRequestKind::InsertAfterAnchor, {}, "d2-b0", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(outcome_of(validate_scope_request(*c.task, blocks_request("sk1", c.blocks, c.kind, c.anchor))),
              c.expected);
  }
}

TEST_F(TaskOperationsTest, OnlyOnePendingRequestPerConversation) {
  running_conversation(conversation_scope("sp1"));
  MUST(store->tasks().save_scope_request(blocks_request("sp1", {"d2-b1"})));
  // Goes past the store to show that the database itself holds the rule. It concerns pending
  // requests only: in the round trip above, sr1 gets a second row once its first request is
  // settled.
  const auto error = db().execute(
      "INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, reason, "
      "status, "
      "created_at) VALUES ('second', 'sp1', 'edit_blocks', 'd2', '[\"d2-b1\"]', 'again', 'pending', "
      "'2027-01-01T00:00:00.000000000Z')");
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().message().find("UNIQUE constraint failed: task_scope_requests.task_id"),
            std::string::npos);
}

TEST_F(TaskOperationsTest, EndingAConversationCancelsItsPendingRequest) {
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finish" : "cancel");
    // Both passes use the id sm1, so the fixture is taken down and set up again between them.
    TearDown();
    SetUp();
    running_conversation(conversation_scope("sm1"));
    MUST(store->tasks().save_scope_request(blocks_request("sm1", {"d2-b1"})));
    clock.advance(4);
    const auto detail =
        finish ? store->tasks().finish_conversation_task("sm1") : store->tasks().cancel_task("sm1");
    ASSERT_OK(detail);
    EXPECT_EQ(probe("SELECT status FROM task_scope_requests WHERE task_id = 'sm1'"), "cancelled");
    // The request and its task are closed with one and the same time. The clock was moved on by 4
    // after the request was saved, so an old stamp left in either row would show.
    EXPECT_EQ(probe("SELECT resolved_at FROM task_scope_requests WHERE task_id = 'sm1'"),
              updated_at_of("sm1"));
    // A finished conversation is not closed for good: a new message queues it again. This is
    // checked for finish only.
    if (finish) {
      const auto queued = VALUE_OR_FAIL(store->tasks().queue_task_attempt("sm1", std::string("Continue")));
      EXPECT_EQ(queued.task.status, TaskStatus::Queued);
    }
  }
}

TEST_F(TaskOperationsTest, ApprovalRefusesAChildThatDoesNotFit) {
  const AgentTask conversation = running_conversation(conversation_scope("sa1"));
  MUST(store->tasks().save_scope_request(blocks_request("sa1", {"d2-b1"})));
  const AgentTask other_instruction = child_task(conversation, "sa1-c", {"d2-b1"}, "Something else");
  // The dump is taken once, before the first refusal, and compared after the second, so it covers
  // both calls.
  const std::string before = store_dump();
  EXPECT_EQ(outcome_of(store->tasks().create_scope_request_child_task("sa1", other_instruction,
                                                                      first_message(other_instruction))),
            "invalid local content: approved child task does not match its parent request");
  // This child has the right instruction and gets past the first check, but it adds d2-b2 to the
  // one Block that was requested. The id sa1-c can be used again because the first child was not
  // stored.
  const AgentTask wider = child_task(conversation, "sa1-c", {"d2-b1", "d2-b2"}, "What does it say?");
  EXPECT_EQ(outcome_of(store->tasks().create_scope_request_child_task("sa1", wider, first_message(wider))),
            "invalid local content: approved child write Scope differs from the request");
  EXPECT_EQ(store_dump(), before);
}

TEST_F(TaskOperationsTest, ConversationSessionIsDeletedWhole) {
  const AgentTask root = running_conversation(conversation_scope("ss1"));
  const auto answered = VALUE_OR_FAIL(store->tasks().save_conversation_answer("ss1", "The answer.", {}));
  // A reference into answered, which therefore has to stay alive for as long as the answer is
  // used.
  const core::task::TaskMessage& answer = answered.messages.back();
  core::scope::TaskScope scope = insert_scope("ss1-insert", "d2-b2");
  // The seed links the insert task to the exact answer by task, message and content hash. The
  // insert task becomes part of the session this way and is deleted with it below.
  scope.conversation_seed =
      core::scope::ConversationSeed{"ss1", answer.id, core::hash::sha256_hex(answer.content)};
  const AgentTask insert = MUST(AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, std::string("d2"), std::move(scope),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  MUST(store->tasks().create_task(insert, first_message(insert)));
  // Saving the answer paused the conversation, so it needs a new attempt before it can ask for
  // write access. The text queued here has to be the instruction of the child approved below.
  MUST(store->tasks().queue_task_attempt("ss1", std::string("Change it")));
  MUST(store->tasks().begin_task_attempt("ss1"));
  MUST(store->tasks().save_scope_request(blocks_request("ss1", {"d2-b1"})));
  const AgentTask child = child_task(root, "ss1-approved", {"d2-b1"}, "Change it");
  MUST(store->tasks().create_scope_request_child_task("ss1", child, first_message(child)));
  const std::string workspace = store->bootstrap_state().workspace_id;

  // Queued members refuse, and nothing changes.
  const std::string before = store_dump();
  EXPECT_EQ(outcome_of(store->tasks().delete_conversation_session(workspace, "ss1")),
            "task ss1-approved cannot delete a session while it is running while it is queued");
  EXPECT_EQ(store_dump(), before);
  // The session cannot be deleted through one of its members; the call refuses and names that
  // member, not the root.
  EXPECT_EQ(outcome_of(store->tasks().delete_conversation_session(workspace, "ss1-insert")),
            "task ss1-insert cannot delete a conversation session while it is queued");
  EXPECT_EQ(outcome_of(store->tasks().delete_conversation_session("elsewhere", "ss1")),
            "invalid local content: conversation session is outside the active workspace");
  // The link rows decide what belongs to a session, so a trigger keeps their relationship from
  // being rewritten.
  const auto link_update = db().execute("UPDATE task_session_children SET relationship = 'answer_insert'");
  ASSERT_FALSE(link_update);
  EXPECT_NE(link_update.error().message().find("task session relationship is immutable"), std::string::npos);

  // Both members are still queued and would block the deletion. Cancelling them is what lets the
  // same call succeed.
  MUST(store->tasks().cancel_task("ss1-approved"));
  MUST(store->tasks().cancel_task("ss1-insert"));
  const auto deleted = VALUE_OR_FAIL(store->tasks().delete_conversation_session(workspace, "ss1"));
  // The root comes first. ss1-insert was created before ss1-approved but is listed after it, so
  // the members do not follow the order of creation.
  EXPECT_EQ(deleted.task_ids, (std::vector<std::string>{"ss1", "ss1-approved", "ss1-insert"}));
  EXPECT_EQ(count_of("tasks WHERE task_id LIKE 'ss1%'"), 0);
  EXPECT_EQ(count_of("task_messages WHERE task_id LIKE 'ss1%'"), 0);
  EXPECT_EQ(count_of("task_session_children"), 0);
  EXPECT_EQ(count_of("task_scope_requests"), 0);
}

TEST_F(TaskOperationsTest, AnswerNeedsARunningConversation) {
  running_conversation(conversation_scope("sw1"));
  MUST(store->tasks().save_conversation_answer("sw1", "First.", {}));
  // The first answer paused the conversation, so a second one needs a new attempt.
  EXPECT_EQ(outcome_of(store->tasks().save_conversation_answer("sw1", "Second.", {})),
            "task sw1 cannot save a conversation answer while it is paused");
  const AgentTask edit = running_task(blocks_scope("sw2", {"d2-b1"}));
  // This task is running, so its status is not the obstacle: it is an edit task, and answers and
  // finishing are reserved for conversations. The text names the status all the same.
  EXPECT_EQ(outcome_of(store->tasks().save_conversation_answer(edit.id, "x", {})),
            "task sw2 cannot save a conversation answer while it is running");
  EXPECT_EQ(outcome_of(store->tasks().finish_conversation_task(edit.id)),
            "task sw2 cannot finish a conversation while it is running");
}

}  // namespace
}  // namespace orvo::storage::testing

namespace orvo::storage::testing {
namespace {

TEST_F(TaskOperationsTest, SessionDeletionRetiresOnlyTheSessionsOwnTemporarySources) {
  running_conversation(conversation_scope("sd1"));
  MUST(store->tasks().save_conversation_answer("sd1", "Answer.", {}));
  SourceStore sources = store->sources();
  // The three sources differ in what protects them. Nothing but sd1 uses own, shared is also
  // frozen by another task, and kept belongs to the workspace's knowledge. Only the first may go
  // with the session.
  const auto own = MUST(sources.create_source_file(pending_source(*store, "own.txt")));
  const auto shared = MUST(sources.create_source_file(pending_source(*store, "shared.txt")));
  const auto kept = MUST(sources.create_source_file(
      pending_source(*store, "kept.txt", core::source::SourceLifecycle::WorkspaceKnowledge)));
  // The snapshot rows as a source-reading conversation would have frozen them.
  for (const auto* file : {&own, &shared, &kept}) freeze_source(*store, "sd1", file->id);
  freeze_source(*store, "outside", shared.id);
  // Moves the clock on after the sources are created, so that the stamps checked below can only
  // come from the deletion.
  clock.advance(6);
  const auto deleted =
      VALUE_OR_FAIL(store->tasks().delete_conversation_session(store->bootstrap_state().workspace_id, "sd1"));
  EXPECT_EQ(deleted.task_ids, std::vector<std::string>{"sd1"});
  EXPECT_EQ(deleted.removed_source_file_ids, std::vector<std::string>{own.id});
  // The source row is not deleted but marked with the time of removal, and updated_at moves along
  // with it.
  EXPECT_EQ(probe(fmt::format("SELECT removed_from_library_at FROM source_files WHERE source_file_id = '{}'",
                              own.id)),
            format_timestamp(now()));
  EXPECT_EQ(probe(fmt::format("SELECT updated_at FROM source_files WHERE source_file_id = '{}'", own.id)),
            format_timestamp(now()));
  // Neither source may carry a removal time; probe shows an SQL NULL as the text NULL.
  for (const auto* file : {&shared, &kept}) {
    EXPECT_EQ(probe(fmt::format(
                  "SELECT removed_from_library_at FROM source_files WHERE source_file_id = '{}'", file->id)),
              "NULL");
  }
}

}  // namespace
}  // namespace orvo::storage::testing
