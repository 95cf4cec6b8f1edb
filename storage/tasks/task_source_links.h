#pragma once
// A task's frozen source snapshot (task_source_files) and its citations
// (task_citations): freezing the snapshot when a task is created, reading it
// back with each source's present record, proving before every later step
// that the rows still equal the task's immutable scope, and storing a batch
// of citations after proving each one. Row functions on the caller's
// connection, inside the caller's transaction; none begins or ends one.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/patch/patch_preview.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// "available", "used", "failed", "stale"; else InvalidData "unknown persisted
// source usage status {text}".
[[nodiscard]] StorageResult<core::source::SourceUsageStatus> decode_usage_status(std::string_view text);

// One row per frozen source in list order (ordinal = index): a ready source
// as "available", a failed one as "failed"; any other status is InvalidData
// "source file {} is not in a terminal task state". Earlier rows stay in the
// caller's transaction when a later one fails.
[[nodiscard]] StorageResult<void> insert_task_source_files(Database& db, const core::task::AgentTask& task);
// The rows in ordinal order, each with its source's present record;
// NotFound("source file", id) when a source is gone.
[[nodiscard]] StorageResult<std::vector<core::source::TaskSourceFile>> load_task_source_files(
    Database& db, std::string_view task_id);
// The rows against the scope's frozen list: InvalidData "task {} source
// links do not match its immutable Scope" (count) or "task {} source
// snapshot link is corrupt" (a row that differs).
[[nodiscard]] StorageResult<void> validate_task_source_links(Database& db, const core::task::AgentTask& task);

// The proposal names `proposal_id`, `document_id`, the task's id and exactly
// the task's scope, and the task's primary document is `document_id`.
[[nodiscard]] bool proposal_identity_matches_task(const core::patch::PatchProposal& proposal,
                                                  std::string_view proposal_id, std::string_view document_id,
                                                  const core::task::AgentTask& task);
// The target-block rule of a citation (a passed proposal, else the stored
// one); Domain BlockOutOfScope naming the target when refused.
[[nodiscard]] StorageResult<void> citation_target_is_authorized(Database& db,
                                                                const core::task::AgentTask& task,
                                                                const core::source::SourceCitation& citation,
                                                                const core::patch::PatchProposal* proposal);
// The chunk by id; NotFound("source chunk", id).
[[nodiscard]] StorageResult<core::source::SourceChunk> load_source_chunk(Database& db,
                                                                         std::string_view chunk_id);

// Proves and inserts each citation in order (thirteen checks), then marks
// the cited sources' available or used rows "used" with their distinct
// cited chunk counts. An empty batch changes nothing.
[[nodiscard]] StorageResult<void> insert_citations_for_task(
    Database& db, const core::task::AgentTask& task, std::span<const core::source::SourceCitation> citations,
    const core::patch::PatchProposal* proposal);
// The task's citations by created_at text, then id, each validated.
[[nodiscard]] StorageResult<std::vector<core::source::SourceCitation>> load_task_citations(
    Database& db, std::string_view task_id);

}  // namespace orvo::storage
