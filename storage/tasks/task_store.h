#pragma once
// TaskStore: the agent tasks of one ProfileStore, defined in task_store.cpp
// (the rows are in task_repository.h and task_source_links.h). It borrows
// the store and must not outlive it. Reads run without a transaction of their
// own; writes run in one BEGIN IMMEDIATE transaction and leave nothing behind
// when they fail. Times come from the store's clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/patch/patch_preview.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_log.h"
#include "storage/repository/change_clock.h"
#include "storage/repository/task_context.h"
#include "storage/sources/task_source_reads.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/store_handle/interrupted_work_recovery.h"

namespace orvo::core::resource_workspace {
struct ResourceSelection;
}

namespace orvo::storage {

class StoreHandle;

// An accepted proposal: the task's detail after it, and the applied change.
struct AcceptedProposal {
  core::task::AgentTaskDetail detail;
  ApplyOutcome outcome;
};

// What deleting a conversation session removed: every task, root first,
// then by id; the temporary source files it took out of the library, by id.
struct DeletedTaskSession {
  std::vector<std::string> task_ids;
  std::vector<std::string> removed_source_file_ids;
  friend bool operator==(const DeletedTaskSession&, const DeletedTaskSession&) = default;
};

// An external agent's patch proposal as the bridge hands it over: the new
// task (origin externalAgent, queued at attempt 0) with its first message,
// the proposal, the assistant note stored with it, and the request's
// identity in the invocation ledger.
struct ExternalTaskProposalInput {
  core::task::AgentTask task;
  core::task::TaskMessage message;
  core::patch::PatchProposal proposal;
  std::string note;
  std::string integration_id;
  std::string request_id;
  std::string request_hash;
};

// What start-up recovery did: how many tasks it paused, and the tasks left
// queued or running because they did not load (for a diagnostic each).
struct TaskRecoveryReport {
  std::int64_t paused = 0;
  std::vector<std::string> unloadable_task_ids;
  friend bool operator==(const TaskRecoveryReport&, const TaskRecoveryReport&) = default;
};

// Pauses every queued or running task, oldest change first, in one BEGIN
// IMMEDIATE transaction (begun only when a read finds such a task): a running task through AgentTask::pause,
// a queued one set to paused directly, both with "client_restarted" and the one time `now`. A task that does
// not load is left as it is and reported instead of failing the opening of the profile.
[[nodiscard]] StorageResult<TaskRecoveryReport> recover_interrupted_tasks(Database& db, core::Timestamp now);

// Appends the "tasks" step: recover_interrupted_tasks at the clock's time,
// each unloadable task handed to `report_unloadable`.
void add_task_recovery_step(InterruptedWorkRecovery& recovery, ChangeClock clock,
                            std::function<void(std::string_view task_id)> report_unloadable);

class TaskStore {
 public:
  explicit TaskStore(StoreHandle& store) : m_store(&store) {}

  // The task's detail; NotFound("task", id) and every loader's error.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> get_task(std::string_view task_id);
  // The tasks of a workspace (of one primary document when given), newest
  // change first, ties by id. NotFound("workspace", id); the first task that
  // fails to load fails the listing.
  [[nodiscard]] StorageResult<std::vector<core::task::AgentTaskDetail>> list_tasks(
      std::string_view workspace_id, std::optional<std::string_view> document_id = std::nullopt);
  // Validates the route, then records it for the task's current attempt.
  [[nodiscard]] StorageResult<void> record_task_model_route(std::string_view task_id,
                                                            const core::task::AgentModelRoute& route);
  // recover_interrupted_tasks on this store at its clock's time.
  [[nodiscard]] StorageResult<TaskRecoveryReport> recover_interrupted_tasks();
  // Stores a new task as built: validate_new_task, then in one transaction
  // the task row, its source snapshot and its first message; answers its
  // detail. For tools and tests that seed stores.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> insert_new_task(
      const core::task::AgentTask& task, const core::task::TaskMessage& initial_message);

  // --- A Fast Edit task's attempts (task_attempt_store.cpp). Each write is
  // one transaction that reads the clock once after its checks and ends with
  // the task's detail; the store's own refusals are InvalidTaskState "task
  // {} cannot {} while it is {}". ---

  // A new task and its first message: validate_new_task, then the
  // workspace, the primary document, the scope against the stored documents,
  // AlreadyExists("task") for a taken id; then the task row, its
  // "answer_insert" session link when its scope carries a conversation seed,
  // its source snapshot and the message.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> create_task(
      const core::task::AgentTask& task, const core::task::TaskMessage& initial_message);
  // Refused in this order: a document-loop task ("begin a Fast Edit
  // attempt"), a pending write-scope request ("begin an attempt while write
  // Scope is pending"), a completed or awaiting-review task without a new turn
  // ("begin an attempt without a new turn"), a completed edit task ("continue
  // a completed edit task"); then the scope and source snapshot checks. A new
  // turn supersedes the pending proposals and is stored as the next user
  // message; the task runs its next attempt.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> begin_task_attempt(
      std::string_view task_id, const std::optional<std::string>& new_turn = std::nullopt);
  // The same checks with "queue ..." texts; the task goes back to the queue,
  // its attempt unchanged (a completed conversation only with a new turn).
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> queue_task_attempt(
      std::string_view task_id, const std::optional<std::string>& new_turn = std::nullopt);
  // A running Fast Edit task fails ("fail a Fast Edit task" for a
  // document-loop one).
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> fail_task(std::string_view task_id,
                                                                     std::string_view error_text);
  // A still-queued task of any mode fails; any other task is returned as it is.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> fail_queued_task(std::string_view task_id,
                                                                            std::string_view error_text);
  // Pending proposals rejected, a pending write-scope request cancelled and
  // the task cancelled, all at one time ("cancel a Fast Edit task" for a
  // document-loop one; a completed task is the transition's refusal).
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> cancel_task(std::string_view task_id);

  // --- Conversations and their sessions (task_conversation_store.cpp) ---

  // A running conversation's answer as its next assistant message with its
  // citations (each given the message's id and the task's attempt), after
  // the scope and source checks; the conversation pauses "waiting_for_user".
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> save_conversation_answer(
      std::string_view task_id, std::string_view answer,
      std::span<const core::source::SourceCitation> citations);
  // Completes a running or paused conversation; its pending write-scope
  // request, which nobody could answer any more, is cancelled at that time.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> finish_conversation_task(std::string_view task_id);
  // Deletes a top-level conversation of `workspace_id` with every task
  // derived from it, none queued or running, and marks the temporary source
  // files no remaining task uses as removed from the library.
  [[nodiscard]] StorageResult<DeletedTaskSession> delete_conversation_session(std::string_view workspace_id,
                                                                              std::string_view root_task_id);

  // --- Write-scope requests of a conversation (task_scope_request_store.cpp) ---

  // A pending request of a running conversation, checked against it; the
  // conversation pauses "scope_change_requested".
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> save_scope_request(
      const core::task::AgentScopeRequest& request);
  // The pending request closed "answer_only"; the conversation stays paused.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> answer_scope_request(std::string_view task_id);
  // The pending request closed "cancelled" and the conversation cancelled.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> cancel_scope_request(std::string_view task_id);
  // The body of the two above.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> resolve_scope_request(
      std::string_view task_id, core::task::AgentScopeRequestStatus status, bool cancel_task);
  // Approves the pending request: the child edit task is checked against
  // the request and stored with its "scope_request" link, the request
  // becomes approved and the conversation completed; answers the child's
  // detail.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> create_scope_request_child_task(
      std::string_view parent_task_id, const core::task::AgentTask& child,
      const core::task::TaskMessage& initial_message);

  // A workspace task with its one-Block draft document, both new, in one
  // transaction (task_workspace_draft_store.cpp): AlreadyExists("document")
  // or ("task") for a taken id.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> create_workspace_draft_task(
      const core::model::Document& draft, const core::task::AgentTask& task,
      const core::task::TaskMessage& initial_message);

  // --- Work from outside the task commands (task_external_store.cpp) ---

  // load_external_task_proposal_replay on the store's connection.
  [[nodiscard]] StorageResult<std::optional<core::task::AgentTaskDetail>> replay_external_task_proposal(
      std::string_view integration_id, std::string_view request_id, std::string_view request_hash);
  // Checked before the store (validate_new_task; InvalidData "external Agent
  // proposal identity is invalid"), then in one transaction: the replay
  // lookup again (an earlier task is answered as it is now), the admission
  // of the task (InvalidData "external proposal requires a target
  // document"), the task begun, the proposal revalidated and stored pending
  // with the note as message 1, the task awaiting review, and the ledger row
  // "propose_document_patch".
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> create_external_task_proposal(
      const ExternalTaskProposalInput& input);

  // A document-agent task (InvalidData "Resource Selection requires a
  // Document Agent task" for any other mode) with its first message and its
  // frozen resource selection, in one transaction after the admission of the
  // task (InvalidData "Document Agent task requires a target document"); it
  // stays queued at attempt 0.
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> create_document_agent_task(
      const core::task::AgentTask& task, const core::task::TaskMessage& initial_message,
      const core::resource_workspace::ResourceSelection& selection);

  // --- Review of a Fast Edit proposal. Each is one transaction ending with
  // the task's detail; a refusal leaves no trace. ---

  // A running Fast Edit edit task's proposal, revalidated against the
  // documents as stored now, stored pending with an assistant note and the
  // citations that support it (each given the note's id and the task's
  // attempt); the task then awaits review. Document-loop tasks are refused
  // ("save a Fast Edit proposal"), conversations and tasks not running too
  // ("save a proposal").
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> save_task_proposal_with_citations(
      const core::patch::PatchProposal& proposal, std::string_view note,
      std::span<const core::source::SourceCitation> citations);
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> save_task_proposal(
      const core::patch::PatchProposal& proposal, std::string_view note);
  // The pending proposal under review, revalidated as stored and applied as
  // one agent change set through the single write path; the proposal becomes
  // accepted with that change's id and the task completed. A document-loop
  // task's latest run ends "completed_accepted" in the same transaction.
  // Conversations are refused ("accept a proposal").
  [[nodiscard]] StorageResult<AcceptedProposal> accept_task_proposal(std::string_view task_id,
                                                                     std::string_view proposal_id);
  // The pending proposal under review becomes rejected, without checking it
  // against the documents, and the task pauses with "proposal_rejected"; a
  // document-loop task's latest run ends "completed_rejected".
  [[nodiscard]] StorageResult<core::task::AgentTaskDetail> reject_task_proposal(std::string_view task_id,
                                                                                std::string_view proposal_id);

  // --- The bounded local context (task_context.h), each in one read
  // transaction. ---

  [[nodiscard]] StorageResult<DocumentContextStats> workspace_document_context_stats(
      std::string_view workspace_id, std::span<const std::string> document_ids);
  // The stored task's read documents after its preflight.
  [[nodiscard]] StorageResult<std::vector<core::model::Document>> load_workspace_task_documents(
      std::string_view task_id);
  [[nodiscard]] StorageResult<std::optional<std::vector<core::model::Document>>>
  load_bounded_workspace_documents(std::string_view workspace_id, std::span<const std::string> document_ids);

  // --- A task's reads of its frozen sources (no transaction, nothing written) ---

  // The chunks of a readable source in ordinal order: all of them, or those
  // of the requested ids (unique, non-blank; InvalidData "one or more
  // requested chunks do not belong to the scoped source" when one is not
  // the source's).
  [[nodiscard]] StorageResult<std::vector<core::source::SourceChunk>> read_task_source_chunks(
      std::string_view task_id, std::string_view source_file_id, std::span<const std::string> chunk_ids);
  // The chunks and characters of the task's sources, their count checked
  // against the frozen scope.
  [[nodiscard]] StorageResult<TaskSourceChunkStats> task_source_chunk_stats(std::string_view task_id);
  // Every chunk of a readable source handed to `visit` once, in ordinal
  // order, one page of 1 to 64 chunks at a time (the size checked before the
  // task loads). A failing page ends the scan with its error.
  [[nodiscard]] StorageResult<void> scan_task_source_chunks(
      std::string_view task_id, std::string_view source_file_id, std::int64_t page_size,
      const std::function<void(core::source::SourceChunk)>& visit);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
