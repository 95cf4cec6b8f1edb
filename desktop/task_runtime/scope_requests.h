#pragma once
// The person's decision on a conversation's pending write-scope request:
// answer without the write rights (the conversation is queued for another
// answer), approve (a child edit task is frozen from the request and the
// current document, reading what the conversation could read, and queued;
// the conversation completes), or cancel (the conversation is cancelled).
// Each runs under the account's gateway wrapper and holds the store mutex for
// its whole run. Approval changes nothing in the store before its one final
// transaction.

#include <optional>
#include <string>
#include <string_view>

#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// The conversation re-queued; the scheduler then runs an Answer attempt.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> answer_agent_scope_request(state::AppState& state,
                                                                                    std::string_view task_id);
// The child edit task, queued; the scheduler then runs it. The given anchor
// is read only for an insertAfterAnchor request, where it wins over the
// request's own.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> approve_agent_scope_request(
    state::AppState& state, std::string_view task_id, const std::optional<std::string>& anchor_block_id);
// The conversation cancelled with its request.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> cancel_agent_scope_request(state::AppState& state,
                                                                                    std::string_view task_id);

}  // namespace orvo::desktop::task_runtime
