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

#include "core/patch/patch_preview.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_clock.h"
#include "storage/change_log/change_log.h"
#include "storage/interrupted_work_recovery.h"
#include "storage/repository/task_context.h"
#include "storage/sources/task_source_reads.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class ProfileStore;

// An accepted proposal: the task's detail after it, and the applied change.
struct AcceptedProposal {
  core::task::AgentTaskDetail detail;
  ApplyOutcome outcome;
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
  explicit TaskStore(ProfileStore& store) : m_store(&store) {}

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
  ProfileStore* m_store;
};

}  // namespace orvo::storage
