#pragma once
// The run journal's store primitives: the task_runs row, the append-only,
// gap-free task_run_events ledger and the one task_run_checkpoints row of a
// run. Every primitive runs on the caller's connection inside the caller's
// transaction and never begins, commits or rolls back; the first failure
// ends it. Sizes are measured in SQL (length(CAST(... AS BLOB))) before a
// large text is read; times are stored with nine fraction digits and "Z".
//
// Event numbering keeps the last four sequences (508-511) for steps that
// take a run out of its active states, so that a run whose ledger is nearly
// full can always still be failed, cancelled, interrupted or finished; in
// the same way a step that leaves the run active may not bring the payload
// total above kMaxActivePayloadBytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent_run/agent_run.h"
#include "core/agent_run/run_checkpoint.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage::agent_run_repository {

inline constexpr std::int64_t kMaxContractBytes = 262'144;
inline constexpr std::int64_t kMaxInterruptionBytes = 524'288;
inline constexpr std::int64_t kMaxEventPayloadBytes = 524'288;
inline constexpr std::int64_t kMaxEventsPerRun = 512;
inline constexpr std::int64_t kMaxPayloadBytesTotal = 8'388'608;
inline constexpr std::int64_t kMaxCheckpointBytes = 8'388'608;
// The sequences and payload bytes a step that leaves the run active may use:
// the rest is kept for the step that ends, interrupts or hands it to review.
inline constexpr std::int64_t kLastActiveEventSequence = 507;
inline constexpr std::int64_t kMaxActivePayloadBytes = kMaxPayloadBytesTotal - 65'536;

// Whether `error` is the journal's refusal of a step that would leave the
// run active with its event numbers or payload bytes for active steps used
// up; the reserved room still takes a step that ends the run.
[[nodiscard]] bool is_active_ledger_exhausted(const StorageError& error);

// Exact, case-sensitive decoding of the stored texts: InvalidData "unknown
// persisted Document Agent Run state {}" / "... event type {}".
[[nodiscard]] StorageResult<core::agent_run::AgentRunState> decode_run_state(std::string_view text);
[[nodiscard]] StorageResult<core::agent_run::AgentRunEventType> decode_event_type(std::string_view text);

// The compact JSON of an interruption, at most `max_bytes` ("Document Agent
// {label} exceeds its persistence bound").
[[nodiscard]] StorageResult<std::string> serialize_bounded(const core::agent_run::AgentRunInterruption& value,
                                                           std::int64_t max_bytes, std::string_view label);
// The same bound for a text already written.
[[nodiscard]] StorageResult<std::string> bounded_text(std::string text, std::int64_t max_bytes,
                                                      std::string_view label);

[[nodiscard]] StorageResult<void> insert_run(Database& db, const core::agent_run::AgentRun& run);
// InvalidData "Document Agent Run identity changed during update" unless
// exactly one row of this run id and contract hash changed.
[[nodiscard]] StorageResult<void> update_run(Database& db, const core::agent_run::AgentRun& run);
// Appends one event of a step that leaves the run in `leaves_in`: the payload
// at most 512 KiB, and the run's payload total after it at most 8 MiB, or
// 8 MiB less 64 KiB when `leaves_in` is active (checked in SQL first).
[[nodiscard]] StorageResult<void> insert_event(Database& db, const core::agent_run::AgentRunEvent& event,
                                               core::agent_run::AgentRunState leaves_in);
[[nodiscard]] StorageResult<void> upsert_checkpoint(Database& db,
                                                    const core::agent_run::AgentRunCheckpoint& checkpoint);
// The sequence for the next event of a step that leaves the run in
// `leaves_in`: at most 507 for an active state, at most 511 otherwise
// ("Document Agent Run event count is exhausted").
[[nodiscard]] StorageResult<std::int64_t> next_event_sequence(Database& db, std::string_view run_id,
                                                              core::agent_run::AgentRunState leaves_in);

[[nodiscard]] StorageResult<std::optional<core::agent_run::AgentRun>> load_run(Database& db,
                                                                               std::string_view run_id);
[[nodiscard]] StorageResult<std::optional<core::agent_run::AgentRun>> load_latest_run(
    Database& db, std::string_view task_id);
// The run, its whole ledger and its checkpoint, every bound and cross-check
// applied; NotFound("task run", id) without a row.
[[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> load_run_detail(Database& db,
                                                                             std::string_view run_id);

// The ending move of a reviewed proposal's run: the task's latest run goes
// from AwaitingReview to CompletedAccepted (accepted) or CompletedRejected,
// with endedAt `now` (never before its last change), one "state_changed"
// event and the checkpoint rewritten at it; the journal is reloaded. Runs
// inside the caller's transaction, beside the proposal's own writes.
// NotFound("task run", task id) when the task has no run; a run not awaiting
// review is refused by the state machine (InvalidTaskTransition).
[[nodiscard]] StorageResult<core::agent_run::AgentRunDetail> end_reviewed_run(Database& db,
                                                                              std::string_view task_id,
                                                                              bool accepted,
                                                                              core::Timestamp now);

}  // namespace orvo::storage::agent_run_repository
