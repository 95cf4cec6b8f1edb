#pragma once
// The command error of a failed agent model call: a fixed code and message
// per kind of AgentClientError and one diagnostic of category "agent" with
// the call's request ids. While client debug mode is on, an unusable model
// reply is explained in the message (which check failed, which request, where
// the raw reply was logged), and a failure of a gateway request names the
// request after the diagnostic id. The debug mode is read at each call.
// Called on the failing attempt's thread; recording the diagnostic is its
// only side effect. Never fails.

#include <optional>

#include "core/agent_run/run_failure_reason.h"
#include "core/quick_task/agent_client_error.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/task_command_helpers.h"

namespace orvo::desktop::client_debug {
class ClientDebugRuntime;
}

namespace orvo::desktop::task_runtime {

// With the process's client debug runtime (client_debug::runtime()).
[[nodiscard]] CommandError agent_generation_error_with_context(core::quick_task::AgentClientError error,
                                                               const std::optional<AgentRequestIds>& ids);
// With a given runtime; nullptr counts as debug mode off.
[[nodiscard]] CommandError agent_generation_error_with_context(const client_debug::ClientDebugRuntime* debug,
                                                               core::quick_task::AgentClientError error,
                                                               const std::optional<AgentRequestIds>& ids);

// The command error of a document-agent run that failed for `reason`: the
// model error's own code and message with its diagnostic (as above, without
// request ids), or the resource code of a stale or unfinished full-coverage
// run (no diagnostic).
[[nodiscard]] CommandError document_agent_failure_error(
    core::agent_run::DocumentAgentTaskFailureReason reason);

}  // namespace orvo::desktop::task_runtime
