/*
 * Drives the task store through creating, beginning, queueing, failing and cancelling tasks, and
 * checks both the answers and what is left in the database. Setup functions take the fixture,
 * bring one task to a wanted state and return its id; call functions act on that id, so a table
 * can pair the two freely. For refusals the whole store is dumped before and after, which catches
 * partial writes that an error text would not show. The remaining tests follow accepted calls and
 * check how task status, attempt number, proposals and messages change together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/repository/stored_timestamp.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_operations_fixture.h"

namespace orvo::storage::testing {
namespace {

using core::task::AgentTask;
using core::task::TaskStatus;

// A task in the state a refusal needs; returns its id.
using AttemptSetup = std::function<std::string(TaskOperationsTest&)>;
using AttemptCall = std::function<std::string(TaskOperationsTest&, const std::string&)>;

// Saving the proposal is what moves the running task to awaiting_review. Later tests rely on the
// ids ta1 and pa1 and on the task being at attempt 1.
std::string awaiting_review_edit(TaskOperationsTest& t) {
  const AgentTask task = t.running_task(t.blocks_scope("ta1", {"d2-b1"}));
  MUST(t.store->tasks().save_task_proposal(t.proposal_of(task, "pa1", {t.replace_op("d2-b1", "x")}), "note"));
  return task.id;
}

// Completes the edit by accepting the proposal from the setup above, so this task is also called
// ta1.
std::string completed_edit(TaskOperationsTest& t) {
  const std::string id = awaiting_review_edit(t);
  MUST(t.store->tasks().accept_task_proposal(id, "pa1"));
  return id;
}

// A conversation reaches the completed state without a proposal, which lets the tests compare it
// with a completed edit.
std::string completed_conversation(TaskOperationsTest& t) {
  const AgentTask task = t.running_conversation(t.conversation_scope("ta2"));
  MUST(t.store->tasks().finish_conversation_task(task.id));
  return task.id;
}

// Saving the scope request also pauses the task, which is why the refusals for this setup say
// "while it is paused".
std::string conversation_with_pending_request(TaskOperationsTest& t) {
  const AgentTask task = t.running_conversation(t.conversation_scope("ta3"));
  MUST(t.store->tasks().save_scope_request(t.blocks_request(task.id, {"d2-b1"})));
  return task.id;
}

std::string queued_document_loop(TaskOperationsTest& t) {
  core::scope::TaskScope scope = t.blocks_scope("ta4", {"d2-b1"});
  // The write mode has to be set before the scope is moved into the new task below.
  scope.document_write_mode = core::scope::DocumentWriteMode::EditBlocks;
  auto task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      t.store->bootstrap_state().workspace_id, std::string("d2"), std::move(scope),
      core::task::TaskExecutionMode::DocumentLoopV1, core::task::TaskPurpose::Edit, t.clock.clock()));
  // Stored through insert_new_task, whereas queued_edit goes through create_task. The task is not
  // begun and stays queued.
  MUST(t.store->tasks().insert_new_task(task, t.first_message(task)));
  return task.id;
}

// Creates the task but does not begin it, so it can show that a queued Fast Edit task cannot go
// straight to failed through fail_task.
std::string queued_edit(TaskOperationsTest& t) {
  const AgentTask task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      t.store->bootstrap_state().workspace_id, std::string("d2"), t.blocks_scope("ta5", {"d2-b1"}),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, t.clock.clock()));
  MUST(t.store->tasks().create_task(task, t.first_message(task)));
  return task.id;
}

// Builds a deferred call for the table. The turn is captured by value because the returned
// function runs long after this one has ended; nullopt means no new turn, which differs from an
// empty one.
AttemptCall begin_call(std::optional<std::string> turn = std::nullopt) {
  return [turn](TaskOperationsTest& t, const std::string& id) {
    return t.outcome_of(t.store->tasks().begin_task_attempt(id, turn));
  };
}
// Counterpart of begin_call for queueing, so the table can show that both operations apply the
// same rules and differ in the verb of the refusal.
AttemptCall queue_call(std::optional<std::string> turn = std::nullopt) {
  return [turn](TaskOperationsTest& t, const std::string& id) {
    return t.outcome_of(t.store->tasks().queue_task_attempt(id, turn));
  };
}

// One refusal: how to reach the state, what to call there, and the exact text expected. The name
// only labels a failure.
struct AttemptRefusalCase {
  std::string name;
  AttemptSetup setup;
  AttemptCall call;
  std::string expected;
};

TEST_F(TaskOperationsTest, AttemptRefusalsComeInOrderAndLeaveNothing) {
  // The rows pin which check answers when several could. A completed edit refuses a new turn with
  // its own message, while beginning a completed conversation falls through to the general
  // transition error. A pending scope request blocks even a call that brings a turn. Document-loop
  // tasks are turned away by the Fast Edit operations with or without a turn. An empty turn is
  // refused as a message, although the task's state would allow a new turn.
  const std::vector<AttemptRefusalCase> cases = {
      {"begin awaiting review without turn", awaiting_review_edit, begin_call(),
       "task ta1 cannot begin an attempt without a new turn while it is awaiting_review"},
      {"queue awaiting review without turn", awaiting_review_edit, queue_call(),
       "task ta1 cannot queue an attempt without a new turn while it is awaiting_review"},
      {"queue completed edit without turn", completed_edit, queue_call(),
       "task ta1 cannot queue an attempt without a new turn while it is completed"},
      {"queue completed edit with turn", completed_edit, queue_call("more"),
       "task ta1 cannot continue a completed edit task while it is completed"},
      {"begin completed edit with turn", completed_edit, begin_call("more"),
       "task ta1 cannot continue a completed edit task while it is completed"},
      {"begin completed conversation with turn", completed_conversation, begin_call("more"),
       "invalid task transition from Completed to Running"},
      {"begin with pending scope request and turn", conversation_with_pending_request, begin_call("go"),
       "task ta3 cannot begin an attempt while write Scope is pending while it is paused"},
      {"queue with pending scope request", conversation_with_pending_request, queue_call("go"),
       "task ta3 cannot queue an attempt while write Scope is pending while it is paused"},
      {"begin document loop", queued_document_loop, begin_call(),
       "task ta4 cannot begin a Fast Edit attempt while it is queued"},
      {"queue document loop", queued_document_loop, queue_call("x"),
       "task ta4 cannot queue a Fast Edit attempt while it is queued"},
      {"fail document loop", queued_document_loop,
       [](TaskOperationsTest& t, const std::string& id) {
         return t.outcome_of(t.store->tasks().fail_task(id, "e"));
       },
       "task ta4 cannot fail a Fast Edit task while it is queued"},
      {"cancel document loop", queued_document_loop,
       [](TaskOperationsTest& t, const std::string& id) {
         return t.outcome_of(t.store->tasks().cancel_task(id));
       },
       "task ta4 cannot cancel a Fast Edit task while it is queued"},
      {"fail a queued task", queued_edit,
       [](TaskOperationsTest& t, const std::string& id) {
         return t.outcome_of(t.store->tasks().fail_task(id, "e"));
       },
       "invalid task transition from Queued to Failed"},
      {"cancel a completed task", completed_edit,
       [](TaskOperationsTest& t, const std::string& id) {
         return t.outcome_of(t.store->tasks().cancel_task(id));
       },
       "invalid task transition from Completed to Cancelled"},
      {"empty new turn", awaiting_review_edit, begin_call(""), "task message must not be empty"},
      {"unknown task", [](TaskOperationsTest&) { return std::string("nope"); }, begin_call(),
       "task nope was not found"},
  };
  for (const AttemptRefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several setups create the same ids, such as ta1, so each case needs a fresh store. The test
    // framework runs these two only once per test, hence the explicit calls.
    TearDown();
    SetUp();
    const std::string id = c.setup(*this);
    // Moving the clock after the setup makes an unwanted timestamp write visible: it would differ
    // from the value in the dump.
    clock.advance(3);
    // Taken after the setup, so the comparison covers the refused call alone.
    const std::string before = store_dump();
    EXPECT_EQ(c.call(*this, id), c.expected);
    EXPECT_EQ(store_dump(), before);
  }
}

TEST_F(TaskOperationsTest, BeginWithTurnSupersedesTheProposalAtTheTasksTime) {
  const std::string id = awaiting_review_edit(*this);
  // Separates the time of the new attempt from the time the proposal was saved, so the timestamp
  // checks below cannot pass on old values.
  clock.advance(7);
  const auto detail = VALUE_OR_FAIL(store->tasks().begin_task_attempt(id, std::string("Try shorter")));
  EXPECT_EQ(detail.task.status, TaskStatus::Running);
  EXPECT_EQ(detail.task.attempt, 2);
  EXPECT_EQ(proposal_status_of("pa1"), "superseded");
  // The proposal is resolved at the same instant as the task's update, so the two rows agree about
  // when the attempt changed.
  EXPECT_EQ(probe("SELECT resolved_at FROM task_proposals WHERE proposal_id = 'pa1'"), updated_at_of(id));
  EXPECT_EQ(updated_at_of(id), format_timestamp(now()));
  // The setup leaves two messages and the turn adds the third. Sequences start at zero, so the
  // last one is 2.
  ASSERT_EQ(detail.messages.size(), 3U);
  EXPECT_EQ(detail.messages.back().sequence, 2);
  EXPECT_EQ(detail.messages.back().content, "Try shorter");
  EXPECT_EQ(detail.messages.back().role, core::task::TaskMessageRole::User);
}

TEST_F(TaskOperationsTest, CompletedConversationQueuesOnlyWithANewTurn) {
  const std::string id = completed_conversation(*this);
  // The table shows this same task refusing to begin directly with a new turn; queueing is the way
  // to continue it.
  const auto detail = VALUE_OR_FAIL(store->tasks().queue_task_attempt(id, std::string("One more question")));
  EXPECT_EQ(detail.task.status, TaskStatus::Queued);
  // Queueing does not count as an attempt, so the number stays at 1 from the finished run. The
  // completion time is cleared because the task is open again.
  EXPECT_EQ(detail.task.attempt, 1);
  EXPECT_FALSE(detail.task.completed_at);
  EXPECT_EQ(detail.messages.back().content, "One more question");
}

TEST_F(TaskOperationsTest, FailQueuedChangesOnlyAQueuedTask) {
  const AgentTask running = running_task(blocks_scope("tf1", {"d2-b1"}));
  const std::string before = store_dump();
  // A task that has already started is no error here: the call succeeds, returns the task as it
  // stands and writes nothing.
  const auto unchanged = VALUE_OR_FAIL(store->tasks().fail_queued_task(running.id, "scheduler"));
  EXPECT_EQ(unchanged.task.status, TaskStatus::Running);
  EXPECT_EQ(store_dump(), before);

  // The table shows fail_task refusing this document-loop task; fail_queued_task accepts it
  // because it is still queued.
  const std::string loop = queued_document_loop(*this);
  const auto failed = VALUE_OR_FAIL(store->tasks().fail_queued_task(loop, "could not start"));
  EXPECT_EQ(failed.task.status, TaskStatus::Failed);
  EXPECT_EQ(failed.task.last_error, "could not start");
  // A failed task is neither paused nor completed, so both fields stay empty and only last_error
  // tells what happened.
  EXPECT_FALSE(failed.task.pause_reason);
  EXPECT_FALSE(failed.task.completed_at);
}

TEST_F(TaskOperationsTest, CancelRejectsThePendingProposalAndIsRepeatable) {
  const std::string id = awaiting_review_edit(*this);
  clock.advance(2);
  const auto cancelled = VALUE_OR_FAIL(store->tasks().cancel_task(id));
  EXPECT_EQ(cancelled.task.status, TaskStatus::Cancelled);
  // Cancelling rejects the open proposal, whereas a new turn marks it superseded.
  EXPECT_EQ(proposal_status_of("pa1"), "rejected");
  EXPECT_EQ(probe("SELECT resolved_at FROM task_proposals WHERE proposal_id = 'pa1'"),
            format_timestamp(now()));
  // Time moves on so that a second cancel would have a different instant to write. The repeated
  // call must succeed and return an equal task.
  clock.advance(2);
  const auto again = VALUE_OR_FAIL(store->tasks().cancel_task(id));
  EXPECT_EQ(again.task, cancelled.task);
}

TEST_F(TaskOperationsTest, CreateTaskChecksEverythingBeforeTheTakenId) {
  const AgentTask first = running_task(blocks_scope("tc1", {"d2-b1"}));
  // The same id over a scope frozen on a document that is gone: the scope
  // check answers first.
  auto task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, std::string("d2"), blocks_scope("tc1", {"d2-b1"}),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  // Baseline with a valid scope: nothing else is wrong, so the taken id is what gets reported.
  EXPECT_EQ(outcome_of(store->tasks().create_task(task, first_message(task))), "task tc1 already exists");
  // Raising the revision puts the document out of step with the one frozen in the scope, and the
  // id is still taken, so two checks could now refuse.
  sql("UPDATE documents SET revision = revision + 1 WHERE id = 'd2'");
  const std::string changed = store_dump();
  EXPECT_NE(outcome_of(store->tasks().create_task(task, first_message(task))), "task tc1 already exists");
  // The inequality above would also hold for "ok"; the unchanged dump rules out that the task was
  // stored.
  EXPECT_EQ(store_dump(), changed);
  // This copy has a missing workspace as well as the stale scope and the taken id, and the
  // workspace is reported first.
  AgentTask elsewhere = task;
  elsewhere.workspace_id = "w-missing";
  EXPECT_EQ(outcome_of(store->tasks().create_task(elsewhere, first_message(elsewhere))),
            "workspace w-missing was not found");
}

TEST_F(TaskOperationsTest, CreateTaskWithASeedLinksItToTheConversation) {
  const AgentTask conversation = running_conversation(conversation_scope("cs1"));
  const auto answered =
      VALUE_OR_FAIL(store->tasks().save_conversation_answer(conversation.id, "The answer.", {}));
  // A reference into the returned detail, so that detail must outlive the seed built from it.
  const core::task::TaskMessage& answer = answered.messages.back();
  core::scope::TaskScope scope = insert_scope("ci1", "d2-b2");
  // The seed names the conversation and the answer message and carries a hash of the answer's
  // text, tying the new task to that exact content.
  scope.conversation_seed =
      core::scope::ConversationSeed{conversation.id, answer.id, core::hash::sha256_hex(answer.content)};
  const AgentTask task = MUST(AgentTask::new_with_execution_mode_and_purpose(
      store->bootstrap_state().workspace_id, std::string("d2"), std::move(scope),
      core::task::TaskExecutionMode::FastEdit, core::task::TaskPurpose::Edit, clock.clock()));
  const auto detail = VALUE_OR_FAIL(store->tasks().create_task(task, first_message(task)));
  EXPECT_EQ(detail.task.status, TaskStatus::Queued);
  // Only the task's own first message is there; the conversation's messages are not copied into
  // the child.
  ASSERT_EQ(detail.messages.size(), 1U);
  // The link row takes its time from the task's creation, so the query checks parent, relationship
  // and time in one string.
  EXPECT_EQ(
      probe("SELECT parent_task_id || ' ' || relationship || ' ' || created_at FROM task_session_children "
            "WHERE child_task_id = 'ci1'"),
      "cs1 answer_insert " + format_timestamp(task.created_at));
  // Begun at once without a turn.
  const auto begun = VALUE_OR_FAIL(store->tasks().begin_task_attempt("ci1"));
  // Creating and queueing leave the count at zero, so the first begin makes it 1.
  EXPECT_EQ(begun.task.attempt, 1);
}

}  // namespace
}  // namespace orvo::storage::testing
