// Every transition from every status, and the variants that change the
// answer: an external origin after its attempt, a document-loop task, a
// conversation.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "tests/core/tasks/task_fixtures.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::task {
namespace {

using namespace testing;

// Every status must be listed here for the table test to cover it. The count at the end of that
// test relies on these seven entries.
constexpr TaskStatus kAll[] = {TaskStatus::Queued,   TaskStatus::Running,   TaskStatus::AwaitingReview,
                               TaskStatus::Paused,   TaskStatus::Completed, TaskStatus::Failed,
                               TaskStatus::Cancelled};

enum class Variant { FastEdit, ExternalRetried, DocumentLoop, Conversation };

// A task of the variant in `status` at attempt 1, every optional lifecycle
// field filled so that the cells show what each transition clears.
AgentTask start(Variant variant, TaskStatus status) {
  AgentTask t;
  switch (variant) {
    case Variant::FastEdit: t = make_task(block_edit_scope()); break;
    case Variant::ExternalRetried: {
      const TaskOrigin origin = MUST(TaskOrigin::external_agent("i1", "Agent"));
      // The origin is replaced after creation because make_task is not given one here. Together
      // with the attempt set to 1 below, any new attempt on this task is a retry.
      t = MUST(AgentTask::with_origin(make_task(block_edit_scope()), origin));
      break;
    }
    case Variant::DocumentLoop:
      t = make_task(block_edit_scope(true), TaskExecutionMode::DocumentLoopV1);
      break;
    case Variant::Conversation:
      t = make_task(read_only_scope(), TaskExecutionMode::FastEdit, TaskPurpose::Conversation);
      break;
  }
  t.status = status;
  // One attempt already begun matters twice: it makes an external task's next attempt a retry, and
  // it lets a paused document-loop task resume, which attempt 0 would not.
  t.attempt = 1;
  t.current_proposal_id = "p0";
  t.pause_reason = "earlier";
  t.last_error = "boom";
  t.completed_at = kT0;
  return t;
}

// The name is also the key into the table in cells, where a name without an entry makes the lookup
// throw.
struct Operation {
  std::string name;
  std::function<DomainResult<void>(AgentTask&)> apply;
  // Applied to the starting task: what an accepted call must give.
  std::function<void(AgentTask&)> expect;
};

// Leaves status, attempt and updated_at to the caller, since the three operations that use it
// differ in the first two.
void clear_run(AgentTask& t) {
  t.current_proposal_id.reset();
  t.pause_reason.reset();
  t.last_error.reset();
  t.completed_at.reset();
}

// Shared by the three ways to complete. The completion time kT0 from the starting task is replaced
// by kT2, and the attempt number stays.
void completed(AgentTask& t) {
  t.status = TaskStatus::Completed;
  t.current_proposal_id.reset();
  t.pause_reason.reset();
  t.last_error.reset();
  t.updated_at = kT2;
  t.completed_at = kT2;
}

std::vector<Operation> operations() {
  return {
      {"begin_attempt", [](AgentTask& t) { return t.begin_attempt(kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Running;
         // Only beginning an attempt raises the counter, here from 1 to 2. Queueing and resuming
         // keep it at 1, so a queued retry is counted once, when it begins.
         t.attempt += 1;
         clear_run(t);
         t.updated_at = kT2;
       }},
      {"queue_attempt", [](AgentTask& t) { return t.queue_attempt(kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Queued;
         clear_run(t);
         t.updated_at = kT2;
       }},
      {"resume_attempt", [](AgentTask& t) { return t.resume_attempt(kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Running;
         clear_run(t);
         t.updated_at = kT2;
       }},
      {"await_review", [](AgentTask& t) { return t.await_review("p9", kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::AwaitingReview;
         // Nothing else is cleared: the earlier pause reason, last error and completion time must
         // still be there.
         t.current_proposal_id = "p9";
         t.updated_at = kT2;
       }},
      {"fail", [](AgentTask& t) { return t.fail("bad", kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Failed;
         // Drops the proposal but keeps the old pause reason and completion time, unlike
         // fail_queued below, which clears both.
         t.current_proposal_id.reset();
         t.last_error = "bad";
         t.updated_at = kT2;
       }},
      {"fail_queued", [](AgentTask& t) { return t.fail_queued("early", kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Failed;
         t.current_proposal_id.reset();
         t.pause_reason.reset();
         t.completed_at.reset();
         t.last_error = "early";
         t.updated_at = kT2;
       }},
      {"pause", [](AgentTask& t) { return t.pause("client_restarted", kT2); },
       [](AgentTask& t) {
         t.status = TaskStatus::Paused;
         // The last error and completion time from the starting task survive a pause.
         t.current_proposal_id.reset();
         t.pause_reason = "client_restarted";
         t.updated_at = kT2;
       }},
      {"complete", [](AgentTask& t) { return t.complete(kT2); }, completed},
      {"complete_without_proposal", [](AgentTask& t) { return t.complete_without_proposal(kT2); }, completed},
      {"finish_conversation", [](AgentTask& t) { return t.finish_conversation(kT2); }, completed},
      {"cancel", [](AgentTask& t) { return t.cancel(kT2); },
       [](AgentTask& t) {
         // Cancelling twice succeeds but changes nothing, so even updated_at must keep its earlier
         // value.
         if (t.status == TaskStatus::Cancelled) return;
         t.status = TaskStatus::Cancelled;
         // The last error is kept on purpose in this expectation: a cancelled task still shows
         // "boom".
         t.current_proposal_id.reset();
         t.pause_reason.reset();
         t.updated_at = kT2;
         t.completed_at = kT2;
       }},
  };
}

// The cells: per operation, the statuses it accepts ("QRAPCFX" letters) and
// the `to` of a refusal, for each variant.
struct Cells {
  std::string accepts;
  std::string to;
};

// Uses the status's numeric value as an index, so the letters must follow the enum's order. Paused
// has value 3 and gives 'P'; reordering the enum without the letters would check the wrong cells.
std::string letters_of(TaskStatus s) { return std::string(1, "QRAPCFX"[static_cast<int>(s)]); }

Cells cells(Variant v, const std::string& op) {
  const bool loop = v == Variant::DocumentLoop;
  const bool conversation = v == Variant::Conversation;
  // Returns before the table is read because the retry rule outranks the status: these two
  // operations are refused from all seven statuses, with the same target name.
  if (v == Variant::ExternalRetried && (op == "begin_attempt" || op == "queue_attempt")) {
    return {"", "ExternalAgentRetry"};
  }
  // Holds the fast-edit answers; the lines after it adjust them for the other variants. An empty
  // accepts string means refusal from every status. Some target names are not statuses but tell
  // which operation was refused.
  static const std::map<std::string, Cells> base = {
      {"begin_attempt", {"QAPF", "Running"}},
      {"queue_attempt", {"APF", "Queued"}},
      {"resume_attempt", {"", "ResumeRunningAttempt"}},
      {"await_review", {"R", "AwaitingReview"}},
      {"fail", {"R", "Failed"}},
      {"fail_queued", {"Q", "FailedBeforeAttempt"}},
      {"pause", {"RA", "Paused"}},
      {"complete", {"A", "Completed"}},
      {"complete_without_proposal", {"", "CompletedWithoutProposal"}},
      {"finish_conversation", {"", "FinishConversation"}},
      {"cancel", {"QRAPFX", "Cancelled"}},
  };
  // A copy, because the table is static and an edit for one variant would otherwise leak into
  // later calls.
  Cells c = base.at(op);
  if (loop && op == "resume_attempt") c.accepts = "P";
  if (loop && op == "complete_without_proposal") c.accepts = "R";
  if (conversation && op == "finish_conversation") c.accepts = "RP";
  // A completed conversation can be queued again but not begun directly. The way back is
  // Completed, then Queued, then Running, with the attempt going from 1 to 2 on the last step.
  if (conversation && op == "queue_attempt") c.accepts = "APFC";
  return c;
}

TEST(AgentTaskTransitions, EveryOperationFromEveryStatus) {
  int cells_checked = 0;
  for (Variant v :
       {Variant::FastEdit, Variant::ExternalRetried, Variant::DocumentLoop, Variant::Conversation}) {
    for (const Operation& op : operations()) {
      const Cells expected = cells(v, op.name);
      for (TaskStatus s : kAll) {
        SCOPED_TRACE(::testing::Message() << "variant " << static_cast<int>(v) << ", " << op.name << " from "
                                          << task_status_text(s));
        AgentTask task = start(v, s);
        // Taken before the call, so that a refusal can be shown to leave the task's JSON as it
        // was.
        const std::string before = MUST(agent_task_json(task));
        const auto result = op.apply(task);
        if (expected.accepts.find(letters_of(s)) != std::string::npos) {
          ASSERT_OK(result);
          // The expected task is built anew from the same start and then changed by hand, so a
          // field wrongly kept or wrongly cleared shows up in the comparison.
          AgentTask want = start(v, s);
          op.expect(want);
          EXPECT_EQ(task, want);
        } else {
          ASSERT_FALSE(result.has_value());
          EXPECT_EQ(result.error(), DomainError::invalid_task_transition(
                                        std::string(task_status_display_name(s)), expected.to));
          EXPECT_EQ(MUST(agent_task_json(task)), before);
        }
        ++cells_checked;
      }
    }
  }
  // Four variants, eleven operations and seven statuses make 308 cells. The count guards against
  // an entry dropping out of a list; adding one means changing these numbers too.
  EXPECT_EQ(cells_checked, 4 * 11 * 7);
}

TEST(AgentTaskTransitions, CancelOfCancelledTaskSucceedsUnchanged) {
  AgentTask task = start(Variant::FastEdit, TaskStatus::Cancelled);
  const std::string before = MUST(agent_task_json(task));
  ASSERT_OK(task.cancel(kT2));
  EXPECT_EQ(MUST(agent_task_json(task)), before);
}

TEST(AgentTaskTransitions, ResumeNeedsABegunAttempt) {
  AgentTask task = start(Variant::DocumentLoop, TaskStatus::Paused);
  // This variant and status can resume at attempt 1, so the zero is the only reason for the
  // refusal.
  task.attempt = 0;
  EXPECT_EQ(task.resume_attempt(kT2).error(),
            DomainError::invalid_task_transition("Paused", "ResumeRunningAttempt"));
}

TEST(AgentTaskTransitions, ExternalTaskGetsItsFirstAttempt) {
  const TaskOrigin origin = MUST(TaskOrigin::external_agent("i", "A"));
  AgentTask task = MUST(AgentTask::with_origin(make_task(block_edit_scope()), origin));
  // The retry rule looks at the attempt count, not at the origin alone: at attempt 0 an external
  // task may begin, and it is then at 1.
  ASSERT_OK(task.begin_attempt(kT1));
  EXPECT_EQ(task.attempt, 1);
  ASSERT_OK(task.fail("x", kT1));
  // The retry refusal comes before the status is looked at, even from a
  // status no retry would accept.
  task.status = TaskStatus::Completed;
  EXPECT_EQ(task.begin_attempt(kT2).error(),
            DomainError::invalid_task_transition("Completed", "ExternalAgentRetry"));
}

TEST(AgentTaskTransitions, AttemptCounterOverflow) {
  AgentTask task = start(Variant::FastEdit, TaskStatus::Failed);
  // Adding one to the largest 64-bit value would overflow, so the call must refuse, and must do so
  // before it changes the status or clears any field.
  task.attempt = std::numeric_limits<std::int64_t>::max();
  const AgentTask before = task;
  EXPECT_EQ(task.begin_attempt(kT2).error(), DomainError::make(DomainErrc::TaskAttemptOverflow));
  EXPECT_EQ(task, before);
  // A status refusal is checked before the counter.
  task.status = TaskStatus::Running;
  EXPECT_EQ(task.begin_attempt(kT2).error().code(), DomainErrc::InvalidTaskTransition);
}

TEST(AgentTaskTransitions, TransitionFromRunningChangesOnlyTheStatus) {
  AgentTask task = start(Variant::FastEdit, TaskStatus::Running);
  AgentTask want = task;
  want.status = TaskStatus::Failed;
  // Takes no time argument, so updated_at stays, and the old proposal, error and completion time
  // are kept as well. The task is now Failed, which is why the second call is refused.
  ASSERT_OK(task.transition_from_running(TaskStatus::Failed));
  EXPECT_EQ(task, want);
  EXPECT_EQ(task.transition_from_running(TaskStatus::AwaitingReview).error(),
            DomainError::invalid_task_transition("Failed", "AwaitingReview"));
}

}  // namespace
}  // namespace orvo::core::task
