#pragma once
// Steps the task store's write operations share (task_attempt_store.cpp,
// task_conversation_store.cpp, task_scope_request_store.cpp,
// task_external_store.cpp). Row functions on the caller's connection inside
// the caller's transaction; none begins or ends one.

#include <optional>
#include <string_view>

#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// "scope_request" and "answer_insert": how a session child was derived.
inline constexpr std::string_view kScopeRequestRelationship = "scope_request";
inline constexpr std::string_view kAnswerInsertRelationship = "answer_insert";
// The pause reasons of a conversation.
inline constexpr std::string_view kScopeChangeRequested = "scope_change_requested";
inline constexpr std::string_view kWaitingForUser = "waiting_for_user";

// A Fast Edit task whose purpose is conversation.
[[nodiscard]] bool is_conversation_task(const core::task::AgentTask& task);

// The admission of a new task, in this order: its workspace exists; its
// primary document, when it has one, exists (when `missing_target` is set a
// task without one is InvalidData with that text); the frozen scope holds
// against the stored documents; no task has its id (AlreadyExists "task").
[[nodiscard]] StorageResult<void> admit_new_task(
    Database& db, const core::task::AgentTask& task, const core::UtcClock& clock,
    std::optional<std::string_view> missing_target = std::nullopt);

// Resolves the task's pending write-scope request, if any, as "cancelled" at
// `now`: a conversation that ends never keeps a request nobody can answer.
[[nodiscard]] StorageResult<void> cancel_pending_scope_request(Database& db, std::string_view task_id,
                                                               core::Timestamp now);

// The earlier proposal task of this integration's request: nullopt when the
// request is new; InvalidData "local Agent request ID was reused with
// another payload" (another hash or tool), "local Agent proposal replay has
// no task"; otherwise the task's present detail.
[[nodiscard]] StorageResult<std::optional<core::task::AgentTaskDetail>> load_external_task_proposal_replay(
    Database& db, std::string_view integration_id, std::string_view request_id, std::string_view request_hash,
    core::Timestamp now);

}  // namespace orvo::storage
