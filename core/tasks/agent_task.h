#pragma once
// AgentTask: one piece of AI work. A frozen TaskScope says what the task may
// read, write and do; a fixed identity (id, workspace, primary document, scope
// and its hash, entry point, execution mode, purpose, origin, creation time)
// never changes once the task is stored; a small lifecycle (status, attempt
// counter, the proposal under review, pause reason, last error and the
// update and completion times) moves only through the transitions below.
//
// A plain value: a copy is deep. No I/O: the caller passes the current time
// (or the clock) in. Every failure is a DomainError; a refused operation
// leaves the task exactly as it was, updatedAt included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/scope/task_scope.h"
#include "core/tasks/task_origin.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::task {

// JSON "queued", "running", "awaitingReview", "paused", "completed",
// "failed", "cancelled"; display names "Queued" … "Cancelled".
enum class TaskStatus : std::uint8_t {
  Queued,
  Running,
  AwaitingReview,
  Paused,
  Completed,
  Failed,
  Cancelled
};
// "inline", "document", "workspace".
enum class TaskEntryPoint : std::uint8_t { Inline, Document, Workspace };
// "fastEdit", "documentLoopV1".
enum class TaskExecutionMode : std::uint8_t { FastEdit, DocumentLoopV1 };
// "edit", "conversation".
enum class TaskPurpose : std::uint8_t { Edit, Conversation };

[[nodiscard]] std::string_view task_status_text(TaskStatus status);
[[nodiscard]] std::string_view task_status_display_name(TaskStatus status);
[[nodiscard]] std::string_view task_entry_point_text(TaskEntryPoint entry_point);
[[nodiscard]] std::string_view task_execution_mode_text(TaskExecutionMode mode);
[[nodiscard]] std::string_view task_purpose_text(TaskPurpose purpose);

// The one enumeration read back from JSON: "fastEdit" or "documentLoopV1",
// any other string an unknown variant.
[[nodiscard]] json::JsonResult<TaskExecutionMode> read_task_execution_mode(const json::Node& node);

// A Fast Edit task's entry point: blocks → inline, document → document,
// collection and workspace → workspace.
[[nodiscard]] TaskEntryPoint entry_point_for_level(scope::ScopeLevel level);

struct AgentTask {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> primary_document_id;
  scope::TaskScope scope;
  std::string scope_hash;
  TaskEntryPoint entry_point = TaskEntryPoint::Inline;
  TaskExecutionMode execution_mode = TaskExecutionMode::FastEdit;
  TaskPurpose task_purpose = TaskPurpose::Edit;
  TaskOrigin origin;
  TaskStatus status = TaskStatus::Queued;
  std::int64_t attempt = 0;
  std::optional<std::string> current_proposal_id;
  std::optional<std::string> pause_reason;
  std::optional<std::string> last_error;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> completed_at;

  // A new queued task with the gateway origin and attempt 0, in six steps:
  // the scope's task id and instruction not blank ("task ID and initial
  // instruction are required", before anything else); the scope snapshot
  // valid at the clock's first reading; the primary document among the read
  // documents (DocumentReadOutOfScope); a second reading as createdAt and
  // updatedAt and the scope hash; the record built; its identity validated
  // against that second reading.
  [[nodiscard]] static DomainResult<AgentTask> new_with_execution_mode_and_purpose(
      std::string workspace_id, std::optional<std::string> primary_document_id, scope::TaskScope scope,
      TaskExecutionMode execution_mode, TaskPurpose purpose, const UtcClock& clock = system_utc_clock());

  // The purpose becomes conversation and the identity is validated again
  // against the clock.
  [[nodiscard]] static DomainResult<AgentTask> as_conversation(AgentTask task,
                                                               const UtcClock& clock = system_utc_clock());
  // Another origin for a task being built: an external origin is refused on
  // a document-loop task and rebuilt through TaskOrigin::external_agent.
  [[nodiscard]] static DomainResult<AgentTask> with_origin(AgentTask task, TaskOrigin origin);

  // The identity rules in order: the scope snapshot valid at `now`; the id
  // equal to the scope's task id; the stored hash equal to the scope's; a
  // conversation strictly read-only; the rules of the execution mode (and
  // an external origin's own rules); the primary document readable.
  [[nodiscard]] DomainResult<void> validate_immutable_identity(Timestamp now) const;

  // --- Transitions: each changes only the lifecycle fields, or nothing. ---
  [[nodiscard]] DomainResult<void> begin_attempt(Timestamp now);
  [[nodiscard]] DomainResult<void> queue_attempt(Timestamp now);
  [[nodiscard]] DomainResult<void> resume_attempt(Timestamp now);
  [[nodiscard]] DomainResult<void> await_review(std::string proposal_id, Timestamp now);
  [[nodiscard]] DomainResult<void> fail(std::string error_text, Timestamp now);
  [[nodiscard]] DomainResult<void> fail_queued(std::string error_text, Timestamp now);
  [[nodiscard]] DomainResult<void> pause(std::string reason, Timestamp now);
  [[nodiscard]] DomainResult<void> complete(Timestamp now);
  [[nodiscard]] DomainResult<void> complete_without_proposal(Timestamp now);
  [[nodiscard]] DomainResult<void> finish_conversation(Timestamp now);
  [[nodiscard]] DomainResult<void> cancel(Timestamp now);

  // The shared step of await_review and fail: a running task takes `target`
  // and nothing else changes; another status is InvalidTaskTransition.
  [[nodiscard]] DomainResult<void> transition_from_running(TaskStatus target);

  friend bool operator==(const AgentTask&, const AgentTask&) = default;
};

// The JSON form: keys in field order; primaryDocumentId, currentProposalId,
// pauseReason, lastError and completedAt left out when absent. Fails only
// when the scope holds a text that is not UTF-8 (never for a task that
// passed its identity check, whose scope hash was taken from that text).
[[nodiscard]] json::JsonResult<void> write_agent_task(json::JsonWriter& out, const AgentTask& task);
[[nodiscard]] json::JsonResult<std::string> agent_task_json(const AgentTask& task);

}  // namespace orvo::core::task
