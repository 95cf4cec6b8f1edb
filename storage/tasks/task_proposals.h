#pragma once
// The proposal rows of a task and the revalidation of a proposal against its
// task and the documents as stored now. Row functions on the caller's
// connection, inside the caller's transaction; none begins or ends one.
// Every status change is an UPDATE restricted to pending rows, so a proposal
// leaves "pending" exactly once.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/document.h"
#include "core/patch/patch_preview.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// "pending", "accepted", "rejected", "superseded".
[[nodiscard]] std::string_view proposal_status_column(core::task::TaskProposalStatus status);

// Stores the proposal as pending for the task's current attempt, created at
// its own createdAt; AlreadyExists("proposal", id) when the id is stored.
[[nodiscard]] StorageResult<void> insert_proposal(Database& db, const core::task::AgentTask& task,
                                                  const core::patch::PatchProposal& proposal);
// Resolves one pending proposal of the task; NotFound("pending proposal", id)
// unless exactly one row changed.
[[nodiscard]] StorageResult<void> update_proposal_status(Database& db, std::string_view task_id,
                                                         std::string_view proposal_id,
                                                         core::task::TaskProposalStatus status,
                                                         core::Timestamp resolved_at,
                                                         std::optional<std::string_view> applied_change_id);
// Every pending proposal of the task becomes superseded / rejected at `now`.
[[nodiscard]] StorageResult<void> supersede_pending_proposals(Database& db, std::string_view task_id,
                                                              core::Timestamp now);
[[nodiscard]] StorageResult<void> reject_pending_proposals(Database& db, std::string_view task_id,
                                                           core::Timestamp now);
// The named proposal as the pending one under review of this task:
// InvalidTaskState "resolve the named proposal" before any statement, then
// NotFound("proposal"), Serialization, InvalidData "proposal {} has
// inconsistent persisted identity", ProposalTaskMismatch, InvalidTaskState
// "resolve a non-pending proposal".
[[nodiscard]] StorageResult<core::task::TaskProposalRecord> ensure_pending_proposal(
    Database& db, const core::task::AgentTask& task, std::string_view proposal_id);

// The proposal against its task and the documents as stored now, first
// failure wins: identity, target, cited documents, source snapshot, scope
// documents and base revision, the document-level rules, existing blocks,
// preview. Returns the target document as stored now.
[[nodiscard]] StorageResult<core::model::Document> validate_proposal_for_task(
    Database& db, const core::task::AgentTask& task, const core::patch::PatchProposal& proposal,
    const core::UtcClock& clock);
// The extra rules of a document-level task: an optional first rename of the
// blank untitled document, then 1 to 16 inserts chained after the frozen
// anchor. Any other level passes.
[[nodiscard]] StorageResult<void> validate_document_insert_proposal(
    const core::task::AgentTask& task, const core::model::Document& document,
    const core::patch::PatchOperations& operations);

}  // namespace orvo::storage
