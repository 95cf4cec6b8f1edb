#pragma once
// The bodies of the commands that drive a task once it exists: a new user
// turn or the same turn again (both re-queue the task and say which attempt
// the scheduler runs next), cancel, finish a conversation, accept or reject
// a proposal, list and read tasks, and delete a conversation session with
// every task derived from it. Each runs under the account's wrapper and
// holds the store mutex from its first store read to its return; every store
// operation is one transaction, so a refusal leaves the task as it was.
// Tasks made by external agents can be read and listed, never driven.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/task_runtime/scheduled_attempts.h"
#include "desktop/task_runtime/task_jobs.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// A re-queued task and the attempt to schedule for it; no kind when the
// attempt already ran within the command (an answer insertion proposed
// again), so that nothing is scheduled.
struct QueuedTaskAttempt {
  core::task::AgentTaskDetail detail;
  std::optional<ScheduledAgentTaskKind> kind = ScheduledAgentTaskKind::Run;
};

// The reply of delete_agent_session.
struct DeletedAgentSession {
  std::vector<std::string> task_ids;
};
// {"taskIds":[...]}.
[[nodiscard]] std::string deleted_agent_session_json(const DeletedAgentSession& deleted);

// The attempt a retried task runs: Run for an edit task; for a
// conversation, Answer when its scope request was settled answer-only and
// no user or assistant message came at or after that, else Intent.
[[nodiscard]] ScheduledAgentTaskKind retry_kind(const core::task::AgentTaskDetail& detail);

// An answer insertion takes no new turn: no model writes it
// ("INVALID_TASK_STATE", the task left as it was).
[[nodiscard]] CommandResult<QueuedTaskAttempt> continue_task(state::AppState& state, std::string_view task_id,
                                                             std::string instruction);
// An answer insertion is not re-queued: it proposes its answer again at once
// (propose_answer_insertion_again) and answers without a kind.
[[nodiscard]] CommandResult<QueuedTaskAttempt> retry_task(state::AppState& state, std::string_view task_id);
// Cancels the task in the store, then asks its running attempt (registered
// in `stops`, when given) to stop.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> cancel_task(state::AppState& state,
                                                                     TaskStopRegistry* stops,
                                                                     std::string_view task_id);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> finish_conversation_task(state::AppState& state,
                                                                                  std::string_view task_id);
// The frozen selection of a selection task is checked against the document
// first ("STALE_TASK_SELECTION"); then the store applies the proposal.
[[nodiscard]] CommandResult<TaskMutationResult> accept_task_proposal(state::AppState& state,
                                                                     std::string_view task_id,
                                                                     std::string_view proposal_id);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> reject_task_proposal(state::AppState& state,
                                                                              std::string_view task_id,
                                                                              std::string_view proposal_id);
[[nodiscard]] CommandResult<std::vector<core::task::AgentTaskDetail>> list_tasks(
    state::AppState& state, const std::optional<std::string>& document_id);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> get_task(state::AppState& state,
                                                                  std::string_view task_id);
// A failed clean-up of the session's temporary source files is recorded
// ("agent_session_delete"/"pending_source_cleanup_failed") and dropped.
[[nodiscard]] CommandResult<DeletedAgentSession> delete_agent_session(state::AppState& state,
                                                                      std::string_view task_id);

}  // namespace orvo::desktop::task_runtime
