#pragma once
// The decisions a document-agent step is checked against before it is
// written: which event the step may append, the next tool-call index of its
// checkpoint, the next model-call sequence, how payloads match the prepared
// model call, which interruption a run found active at start-up receives,
// and how the owning task follows the run. Pure functions over values the
// caller loaded; none reads or writes the store.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/agent_run/run_checkpoint.h"
#include "core/tasks/agent_task.h"
#include "storage/storage_error.h"

namespace orvo::storage::agent_run_repository {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunState;

[[nodiscard]] bool model_event_identities_match(const nlohmann::json& a, const nlohmann::json& b);
[[nodiscard]] bool model_event_matches_prepared(const AgentRunDetail& detail, const nlohmann::json& payload);
// The checkpoint's prepared call has a matching "model_call_dispatched" event.
[[nodiscard]] bool prepared_call_dispatched(const AgentRunDetail& detail);
[[nodiscard]] bool completed_model_response_is_ready(const AgentRunDetail& detail,
                                                     const nlohmann::json& payload);
[[nodiscard]] bool terminal_prepared_call_is_accounted_for(const AgentRunDetail& detail, AgentRunState state,
                                                           const nlohmann::json& payload);

// InvalidData "Document Agent Run event does not match its state-machine step".
[[nodiscard]] StorageResult<void> validate_run_step_event(const AgentRunDetail& detail,
                                                          const AgentRun& successor, AgentRunEventType type,
                                                          const nlohmann::json& payload);
[[nodiscard]] StorageResult<std::optional<std::uint64_t>> next_checkpoint_tool_call_index(
    const AgentRunDetail& detail, const AgentRun& successor, AgentRunEventType type);
[[nodiscard]] StorageResult<std::int64_t> next_model_call_sequence(const AgentRunDetail& detail);

struct RecoveryInterruption {
  core::agent_run::AgentRunInterruptionReason reason;
  std::optional<std::string> uncertain_model_call_id;
  friend bool operator==(const RecoveryInterruption&, const RecoveryInterruption&) = default;
};
[[nodiscard]] StorageResult<RecoveryInterruption> recovery_interruption(const AgentRunDetail& detail);

// Moves `task` in step with `successor` (pause, fail, complete without a
// proposal, cancel), with the successor's updatedAt as the time.
[[nodiscard]] StorageResult<void> synchronize_task_for_run(core::task::AgentTask& task,
                                                           const AgentRun& stored, const AgentRun& successor);
// InvalidTaskState with the task's id, `operation` and its status's display name.
[[nodiscard]] StorageError invalid_run_task_state(const core::task::AgentTask& task,
                                                  std::string_view operation);

}  // namespace orvo::storage::agent_run_repository
