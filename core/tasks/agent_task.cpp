// The task record's constructor, identity rules and transitions.

#include "core/tasks/agent_task.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "core/scope/scope_hash.h"
#include "core/text/utf8.h"

namespace orvo::core::task {
namespace {

// Indexed by the enumerator's value, so the order must follow TaskStatus: AwaitingReview is 2 and
// picks "awaitingReview". A new status needs an entry here and in kStatusNames at the same
// position.
constexpr std::array<std::string_view, 7> kStatusTexts = {"queued",    "running", "awaitingReview", "paused",
                                                          "completed", "failed",  "cancelled"};
constexpr std::array<std::string_view, 7> kStatusNames = {"Queued",    "Running", "AwaitingReview", "Paused",
                                                          "Completed", "Failed",  "Cancelled"};
constexpr std::array<std::string_view, 3> kEntryPointTexts = {"inline", "document", "workspace"};
// Used in both directions, for writing and by read_task_execution_mode, so a change of order or
// spelling also changes what is accepted on reading.
constexpr std::array<std::string_view, 2> kExecutionModeTexts = {"fastEdit", "documentLoopV1"};
constexpr std::array<std::string_view, 2> kPurposeTexts = {"edit", "conversation"};

std::unexpected<DomainError> invalid_scope(std::string_view message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::string(message)));
}

// `to` is free text and not always a status name: some callers pass the operation they refuse,
// such as "ResumeRunningAttempt".
std::unexpected<DomainError> refuse(TaskStatus from, std::string_view to) {
  return std::unexpected(
      DomainError::invalid_task_transition(std::string(task_status_display_name(from)), std::string(to)));
}

bool is_read_document(const scope::TaskScope& scope, std::string_view document_id) {
  return std::ranges::find(scope.read_scope.note_ids, document_id) != scope.read_scope.note_ids.end();
}

// Holds only when each listed write target, mode and permission is absent or off. A permission
// added to the scope must be added here too, or a conversation task could carry it unnoticed.
bool strictly_read_only(const scope::TaskScope& s) {
  const scope::WriteScope& w = s.write_scope;
  const scope::ActionScope& a = s.action_scope;
  return w.note_ids.empty() && w.block_ids.empty() && !w.allow_create_draft && !w.allow_insert_adjacent &&
         !w.insert_after_block_id && !s.document_write_mode && !s.conversation_seed && !a.allow_rename &&
         !a.allow_move && !a.allow_archive && !a.allow_delete && !a.allow_large_delete;
}

constexpr std::string_view kDocumentAgentScope =
    "Document Agent task requires one target document and a delivery-compatible Scope";

// Fast Edit is settled in the first branch and returns; the rest handles the document loop, first
// for edits and then for conversations.
DomainResult<void> check_execution_mode(const AgentTask& t) {
  const scope::TaskScope& s = t.scope;
  if (t.execution_mode == TaskExecutionMode::FastEdit) {
    // The entry point has to be the one derived from the scope's level, so a Blocks scope passes
    // only with Inline. A document write mode belongs to the other execution mode.
    if (t.entry_point != entry_point_for_level(s.level) || s.document_write_mode) {
      return invalid_scope("Fast Edit task must use its legacy inferred Scope and entry point");
    }
    // The origin is rebuilt only to run the factory's own checks; the rebuilt value is discarded
    // and an error is passed on.
    if (const ExternalAgentOrigin* external = t.origin.external()) {
      TRY(TaskOrigin::external_agent(external->integration_id, external->label));
    }
    return {};
  }
  // What both purposes of a document-loop task share. It includes the presence of the primary
  // document, which the edit branch relies on before it dereferences the id.
  const bool common =
      t.entry_point == TaskEntryPoint::Document && t.origin.is_gateway() && t.primary_document_id.has_value();
  if (t.task_purpose == TaskPurpose::Edit) {
    // A missing mode and ReplaceSelection both count as not delivering. The presence test must
    // stay first, since the second operand dereferences the mode.
    const bool delivers =
        s.document_write_mode && *s.document_write_mode != scope::DocumentWriteMode::ReplaceSelection;
    // The order of the tests matters: `common` guards the dereference of the primary document id,
    // and the size test guards element 0. An edit therefore writes to exactly one note, and that
    // note is the primary document.
    if (!common || s.write_scope.note_ids.size() != 1 ||
        *t.primary_document_id != s.write_scope.note_ids[0] || !delivers) {
      return invalid_scope(kDocumentAgentScope);
    }
    return {};
  }
  // A conversation must have no writable notes or blocks and no write mode. The wider list in
  // strictly_read_only has already been checked when validate_immutable_identity gets here.
  if (!common || !s.write_scope.note_ids.empty() || !s.write_scope.block_ids.empty() ||
      s.document_write_mode) {
    return invalid_scope(kDocumentAgentScope);
  }
  return {};
}

// Clears the fields every start, resume and re-queue clears.
void clear_for_new_run(AgentTask& t) {
  // Status, attempt and update time are left to the caller: of the three operations using this,
  // only begin_attempt raises the counter.
  t.current_proposal_id.reset();
  t.pause_reason.reset();
  t.last_error.reset();
  t.completed_at.reset();
}

// Does not look at the current status, so each caller must test it first. The update and
// completion times get the same value.
void mark_completed(AgentTask& t, Timestamp now) {
  t.status = TaskStatus::Completed;
  t.current_proposal_id.reset();
  t.pause_reason.reset();
  t.last_error.reset();
  t.updated_at = now;
  t.completed_at = now;
}

// An external task gets one run: attempt is 0 until begin_attempt makes it 1, and from then on
// both begin_attempt and queue_attempt refuse it. Gateway tasks are not limited here.
bool external_retry(const AgentTask& t) { return !t.origin.is_gateway() && t.attempt > 0; }

}  // namespace

// The value is used as an index without a range check, so it must be a declared enumerator. The
// same holds for the four functions that follow.
std::string_view task_status_text(TaskStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}
std::string_view task_status_display_name(TaskStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view task_entry_point_text(TaskEntryPoint entry_point) {
  return kEntryPointTexts[static_cast<std::size_t>(entry_point)];
}
std::string_view task_execution_mode_text(TaskExecutionMode mode) {
  return kExecutionModeTexts[static_cast<std::size_t>(mode)];
}
std::string_view task_purpose_text(TaskPurpose purpose) {
  return kPurposeTexts[static_cast<std::size_t>(purpose)];
}

json::JsonResult<TaskExecutionMode> read_task_execution_mode(const json::Node& node) {
  return json::read_enum<TaskExecutionMode>(node, kExecutionModeTexts);
}

TaskEntryPoint entry_point_for_level(scope::ScopeLevel level) {
  switch (level) {
    case scope::ScopeLevel::Blocks: return TaskEntryPoint::Inline;
    case scope::ScopeLevel::Document: return TaskEntryPoint::Document;
    case scope::ScopeLevel::Collection:
    case scope::ScopeLevel::Workspace: return TaskEntryPoint::Workspace;
  }
  // Reached only by a value outside the declared levels, since the switch covers each of them.
  return TaskEntryPoint::Workspace;
}

DomainResult<AgentTask> AgentTask::new_with_execution_mode_and_purpose(
    std::string workspace_id, std::optional<std::string> primary_document_id, scope::TaskScope scope,
    TaskExecutionMode execution_mode, TaskPurpose purpose, const UtcClock& clock) {
  if (text::is_blank(scope.task_id) || text::is_blank(scope.instruction)) {
    return invalid_scope("task ID and initial instruction are required");
  }
  TRY(scope.validate_task_snapshot(clock()));
  if (primary_document_id && !is_read_document(scope, *primary_document_id)) {
    return std::unexpected(DomainError::make(DomainErrc::DocumentReadOutOfScope, *primary_document_id));
  }
  const Timestamp now = clock();
  // The hash is taken before the scope is moved into the task; the id and the level below are also
  // read before that move.
  std::string hash = TRY(scope::scope_hash(scope));

  AgentTask task;
  task.id = scope.task_id;
  task.workspace_id = std::move(workspace_id);
  task.primary_document_id = std::move(primary_document_id);
  // The scope's level counts only for Fast Edit: a Blocks scope gives Inline there, but Document
  // under DocumentLoopV1.
  task.entry_point = execution_mode == TaskExecutionMode::DocumentLoopV1 ? TaskEntryPoint::Document
                                                                         : entry_point_for_level(scope.level);
  task.scope = std::move(scope);
  task.scope_hash = std::move(hash);
  task.execution_mode = execution_mode;
  task.task_purpose = purpose;
  task.created_at = now;
  task.updated_at = now;
  // Checks the finished record as a whole, so a conversation with a writable scope or a loop task
  // without a primary document is refused before the caller gets it.
  TRY(task.validate_immutable_identity(now));
  return task;
}

// Works on its own by-value task, so a refusal returns only the error and the changed purpose is
// dropped. The update time stays as it was.
DomainResult<AgentTask> AgentTask::as_conversation(AgentTask task, const UtcClock& clock) {
  task.task_purpose = TaskPurpose::Conversation;
  TRY(task.validate_immutable_identity(clock()));
  return task;
}

DomainResult<AgentTask> AgentTask::with_origin(AgentTask task, TaskOrigin origin) {
  if (const ExternalAgentOrigin* external = origin.external()) {
    if (task.execution_mode == TaskExecutionMode::DocumentLoopV1) {
      return invalid_scope("Document Agent runs require the Gateway task origin");
    }
    // Takes the factory's result instead of the origin passed in, so the external origin's rules
    // are applied before it is stored. The other identity rules are not run again here.
    task.origin = TRY(TaskOrigin::external_agent(external->integration_id, external->label));
  } else {
    task.origin = TaskOrigin::gateway();
  }
  return task;
}

DomainResult<void> AgentTask::validate_immutable_identity(Timestamp now) const {
  TRY(scope.validate_task_snapshot(now));
  if (text::is_blank(id) || id != scope.task_id) return invalid_scope("task ID must match its Scope task ID");
  // The hash is computed afresh from the current scope, so a later change that the hash covers
  // shows up as a mismatch with the stored value.
  if (TRY(scope::scope_hash(scope)) != scope_hash)
    return invalid_scope("task Scope hash does not match its Scope");
  if (task_purpose == TaskPurpose::Conversation && !strictly_read_only(scope)) {
    return invalid_scope("conversation tasks must be strictly read-only");
  }
  TRY(check_execution_mode(*this));
  if (primary_document_id && !is_read_document(scope, *primary_document_id)) {
    return std::unexpected(DomainError::make(DomainErrc::DocumentReadOutOfScope, *primary_document_id));
  }
  return {};
}

// All checks come before the first write, which is what leaves a refused task untouched. A
// completed conversation has to pass through queue_attempt first: Completed at attempt 1 becomes
// Queued at 1, then Running at 2.
DomainResult<void> AgentTask::begin_attempt(Timestamp now) {
  // Comes before the status test, so an external task that has already run gets this refusal
  // whatever its status.
  if (external_retry(*this)) return refuse(status, "ExternalAgentRetry");
  if (status != TaskStatus::Queued && status != TaskStatus::AwaitingReview && status != TaskStatus::Paused &&
      status != TaskStatus::Failed) {
    return refuse(status, "Running");
  }
  // Adding one to the largest value would overflow a signed integer, which is undefined behaviour.
  if (attempt == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DomainError::make(DomainErrc::TaskAttemptOverflow));
  }
  status = TaskStatus::Running;
  attempt += 1;
  clear_for_new_run(*this);
  updated_at = now;
  return {};
}

DomainResult<void> AgentTask::queue_attempt(Timestamp now) {
  if (external_retry(*this)) return refuse(status, "ExternalAgentRetry");
  // Queued and Running tasks are refused. Completed is reopened only for conversations, so a
  // completed edit stays completed.
  const bool accepted = status == TaskStatus::AwaitingReview || status == TaskStatus::Paused ||
                        status == TaskStatus::Failed ||
                        (status == TaskStatus::Completed && task_purpose == TaskPurpose::Conversation);
  if (!accepted) return refuse(status, "Queued");
  status = TaskStatus::Queued;
  clear_for_new_run(*this);
  updated_at = now;
  return {};
}

// Continues the attempt that was paused: a task paused at attempt 2 runs on at 2, whereas
// begin_attempt would make it 3. No external-origin test is needed, as the identity rules allow
// the document loop only with the gateway origin.
DomainResult<void> AgentTask::resume_attempt(Timestamp now) {
  if (status != TaskStatus::Paused || execution_mode != TaskExecutionMode::DocumentLoopV1 || attempt < 1) {
    return refuse(status, "ResumeRunningAttempt");
  }
  status = TaskStatus::Running;
  clear_for_new_run(*this);
  updated_at = now;
  return {};
}

DomainResult<void> AgentTask::transition_from_running(TaskStatus target) {
  if (status != TaskStatus::Running) return refuse(status, task_status_display_name(target));
  status = target;
  return {};
}

DomainResult<void> AgentTask::await_review(std::string proposal_id, Timestamp now) {
  TRY(transition_from_running(TaskStatus::AwaitingReview));
  // Pause reason, last error and completion time need no reset, because begin_attempt and
  // resume_attempt cleared them on entering Running.
  current_proposal_id = std::move(proposal_id);
  updated_at = now;
  return {};
}

DomainResult<void> AgentTask::fail(std::string error_text, Timestamp now) {
  TRY(transition_from_running(TaskStatus::Failed));
  current_proposal_id.reset();
  last_error = std::move(error_text);
  updated_at = now;
  return {};
}

// For a task that fails before it starts: the attempt counter is not raised, and begin_attempt or
// queue_attempt can still take it up again.
DomainResult<void> AgentTask::fail_queued(std::string error_text, Timestamp now) {
  if (status != TaskStatus::Queued) return refuse(status, "FailedBeforeAttempt");
  status = TaskStatus::Failed;
  current_proposal_id.reset();
  pause_reason.reset();
  completed_at.reset();
  last_error = std::move(error_text);
  updated_at = now;
  return {};
}

DomainResult<void> AgentTask::pause(std::string reason, Timestamp now) {
  if (status != TaskStatus::Running && status != TaskStatus::AwaitingReview) return refuse(status, "Paused");
  status = TaskStatus::Paused;
  // Pausing during a review gives up the link to the proposal; neither way of restarting brings it
  // back.
  current_proposal_id.reset();
  pause_reason = std::move(reason);
  updated_at = now;
  return {};
}

DomainResult<void> AgentTask::complete(Timestamp now) {
  if (status != TaskStatus::AwaitingReview) return refuse(status, "Completed");
  // Also clears the current proposal id, so a caller that still needs it must read it before
  // completing.
  mark_completed(*this, now);
  return {};
}

DomainResult<void> AgentTask::complete_without_proposal(Timestamp now) {
  if (status != TaskStatus::Running || execution_mode != TaskExecutionMode::DocumentLoopV1) {
    return refuse(status, "CompletedWithoutProposal");
  }
  mark_completed(*this, now);
  return {};
}

DomainResult<void> AgentTask::finish_conversation(Timestamp now) {
  // A conversation may end while paused as well as while running, and in either execution mode.
  if ((status != TaskStatus::Running && status != TaskStatus::Paused) ||
      task_purpose != TaskPurpose::Conversation) {
    return refuse(status, "FinishConversation");
  }
  mark_completed(*this, now);
  return {};
}

DomainResult<void> AgentTask::cancel(Timestamp now) {
  // Cancelling twice succeeds and keeps the first cancellation's times.
  if (status == TaskStatus::Cancelled) return {};
  if (status == TaskStatus::Completed) return refuse(status, "Cancelled");
  // A final status: none of the other transitions accepts a cancelled task. A failed task can be
  // cancelled, and it keeps its last error.
  status = TaskStatus::Cancelled;
  current_proposal_id.reset();
  pause_reason.reset();
  updated_at = now;
  completed_at = now;
  return {};
}

}  // namespace orvo::core::task
