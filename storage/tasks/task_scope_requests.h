#pragma once
// The checks of a conversation's write-scope requests: whether a new request
// fits the conversation that asks, and whether the child edit task of an
// approval fits the request it answers. Pure functions of the records.

#include <string_view>

#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The most Block ids a request may name.
inline constexpr std::size_t kMaxScopeRequestBlocks = 32;

// InvalidData, first failure wins: "write-scope request exceeds the
// read-only parent", "write-scope request target is outside read Scope",
// then the kind's own rule ("exact-selection request requires a frozen
// selection", "exact-selection request changed the frozen selection",
// "Block request conflicts with the frozen selection", "document request
// conflicts with the frozen document Scope", "insert request cannot widen an
// exact selection").
[[nodiscard]] StorageResult<void> validate_scope_request(const core::task::AgentTask& task,
                                                         const core::task::AgentScopeRequest& request);
// InvalidData "approved child task does not match its parent request", then
// "approved child write Scope differs from the request".
[[nodiscard]] StorageResult<void> validate_child_scope_for_request(
    const core::task::AgentTask& parent, const core::task::AgentScopeRequest& request,
    const core::task::AgentTask& child, std::string_view instruction);

}  // namespace orvo::storage
