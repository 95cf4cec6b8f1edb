#pragma once
// The task store's row layer: the tasks, task_messages, task_scope_requests,
// task_model_routes and task_proposals rows and their codec, and the
// assembly of a task's detail. Every function runs its statements on the
// connection it is given and never begins, commits or rolls back a
// transaction: the calling operation owns it and the order of the calls.
//
// Stored forms: the store's own enumeration texts ("awaiting_review",
// "fast-edit", "edit_blocks", "answer_only", "personal_daily_quota_exhausted"),
// compared byte for byte when read; times with exactly nine fraction digits
// and "Z" (format_timestamp), read with any offset. Every record read is
// checked as the core checks it when it is built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "storage/repository/task_columns.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// A task's message history: at most 512 messages, 4 MiB of content in all.
inline constexpr std::int64_t kMaxTaskMessages = 512;
inline constexpr std::int64_t kMaxTaskMessageBytesTotal = 4'194'304;

// --- Enumeration texts of the columns ---
// (A task's own columns: storage/repository/task_columns.h, included above.)
[[nodiscard]] std::string_view scope_request_kind_column(core::task::AgentScopeRequestKind kind);
[[nodiscard]] std::string_view scope_request_status_column(core::task::AgentScopeRequestStatus status);
// InvalidData "unknown persisted task {entry point|execution mode|purpose|
// status} {text}", "unknown persisted proposal status {text}".
[[nodiscard]] StorageResult<core::task::TaskEntryPoint> decode_entry_point(std::string_view text);
[[nodiscard]] StorageResult<core::task::TaskExecutionMode> decode_execution_mode(std::string_view text);
[[nodiscard]] StorageResult<core::task::TaskPurpose> decode_task_purpose(std::string_view text);
[[nodiscard]] StorageResult<core::task::TaskStatus> decode_task_status(std::string_view text);
[[nodiscard]] StorageResult<core::task::TaskProposalStatus> decode_proposal_status(std::string_view text);

// --- Tasks ---

// Writes all seventeen columns of a new row; validates nothing.
[[nodiscard]] StorageResult<void> insert_task(Database& db, const core::task::AgentTask& task);
// Without the store: the task's identity at `now`; queued at attempt 0
// without proposal or completion time; the message valid, of this task, at
// sequence 0, role user, its content the scope's instruction.
[[nodiscard]] StorageResult<void> validate_new_task(const core::task::AgentTask& task,
                                                    const core::task::TaskMessage& initial_message,
                                                    core::Timestamp now);
// Writes the lifecycle columns; NotFound("task", id) unless one row changed.
[[nodiscard]] StorageResult<void> persist_task(Database& db, const core::task::AgentTask& task);
// Reads and checks one task; nullopt when no row has the id. The identity is
// checked at the later of `now` and the scope's frozenAt: a clock stepped
// back does not make a stored task unreadable (a task that goes on is checked
// against the real now by the transitions' callers).
[[nodiscard]] StorageResult<std::optional<core::task::AgentTask>> load_task(Database& db,
                                                                            std::string_view task_id,
                                                                            core::Timestamp now);
// load_task, absent as NotFound("task", id).
[[nodiscard]] StorageResult<core::task::AgentTask> required_task(Database& db, std::string_view task_id,
                                                                 core::Timestamp now);
// `table` "workspaces" or "documents" (else InvalidData "unsupported task
// repository lookup table {}" before any statement); NotFound("workspace" |
// "document", id) when no row has the id.
[[nodiscard]] StorageResult<void> ensure_task_lookup_exists(Database& db, std::string_view table,
                                                            std::string_view id);
// InvalidTaskState with the id, the operation and the stored status text.
[[nodiscard]] StorageError invalid_task_state(const core::task::AgentTask& task, std::string_view operation);

// --- Messages ---

// Validates, then inserts only while the task holds fewer than 512 messages
// and the contents stay within 4 MiB (checked inside the INSERT): otherwise
// TaskMessageTooLarge.
[[nodiscard]] StorageResult<void> insert_message(Database& db, const core::task::TaskMessage& message);
// MAX(sequence) + 1, 0 for none; InvalidData "task message sequence
// overflow" at the largest value.
[[nodiscard]] StorageResult<std::int64_t> next_message_sequence(Database& db, std::string_view task_id);
// All messages in sequence order; an oversized message is never read into
// memory, and a history over any limit is TaskMessageTooLarge as a whole.
[[nodiscard]] StorageResult<std::vector<core::task::TaskMessage>> load_messages(Database& db,
                                                                                std::string_view task_id);

// --- Scope requests ---

[[nodiscard]] StorageResult<void> insert_scope_request(Database& db,
                                                       const core::task::AgentScopeRequest& request);
// The task's latest request by rowid (its latest pending one when
// `pending_only`), validated; nullopt when none.
[[nodiscard]] StorageResult<std::optional<core::task::AgentScopeRequest>> load_scope_request_with_filter(
    Database& db, std::string_view task_id, bool pending_only);

// --- Model routes ---

// One of the two shapes (platform: nothing else; byok: the fallback reason,
// a host of 1 to 255 bytes without blanks, controls or "#/?@", a model of 1
// to 256 bytes without controls or surrounding blanks, a lower-case 64-digit
// fingerprint) and an attempt of at least 1; else InvalidData "task model
// route is invalid".
[[nodiscard]] StorageResult<void> validate_model_route(const core::task::AgentModelRoute& route);
// Inside the caller's transaction: the task's current attempt (NotFound,
// InvalidData "task model route attempt is stale"), then one UPSERT that
// replaces the attempt's row only by the same route or platform by byok
// (else InvalidData "task model route transition is invalid").
[[nodiscard]] StorageResult<void> upsert_model_route(Database& db, std::string_view task_id,
                                                     const core::task::AgentModelRoute& route);
// The row of the highest attempt; nullopt when none.
[[nodiscard]] StorageResult<std::optional<core::task::AgentModelRoute>> load_latest_model_route(
    Database& db, std::string_view task_id);

// --- Proposals and the detail ---

// Every proposal of the task by attempt, then id, each checked against its
// row and the task (InvalidData "proposal {} has inconsistent persisted
// identity").
[[nodiscard]] StorageResult<std::vector<core::task::TaskProposalRecord>> load_proposals(
    Database& db, std::string_view task_id);

// One task_proposals row as stored.
struct StoredProposal {
  std::string task_id;
  std::int64_t task_attempt = 0;
  std::string proposal_json;
  std::string status;
  std::optional<std::string> resolved_at;
  std::optional<std::string> applied_change_id;
};
[[nodiscard]] StorageResult<std::optional<StoredProposal>> load_proposal(Database& db,
                                                                         std::string_view proposal_id);

// The receipt of a workspace-level task; nullopt for any other level.
[[nodiscard]] std::optional<core::task::WorkspaceTaskReceipt> workspace_task_receipt(
    const core::task::AgentTask& task, std::span<const core::task::TaskProposalRecord> proposals,
    std::span<const core::source::SourceCitation> citations);

// Everything the front-end shows of one task; NotFound("task", id).
[[nodiscard]] StorageResult<core::task::AgentTaskDetail> load_task_detail(Database& db,
                                                                          std::string_view task_id,
                                                                          core::Timestamp now);

}  // namespace orvo::storage
