#pragma once
// The document-agent task commands' bodies, run inside the account wrapper:
// the two preflights (no run permit, nothing stored), the start (prepared
// again for the confirmed task id and time, matched, stored, then its first
// step), the resume of a task's latest run and one step of the loop. A step
// works on a store connection of its own (WAL, 5,000 ms busy timeout, closed
// when the step ends), so the shared store stays free for edits while the
// model is waited for; it takes the shared store's mutex only to read the
// task's model route.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gateway/gateway_overview.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/tasks/agent_task.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/command_error.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/task_runtime/document_agent_loop_records.h"
#include "desktop/task_runtime/document_agent_resource_task.h"
#include "desktop/task_runtime/quick_task_run.h"
#include "desktop/task_runtime/task_events.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// The request again with what the confirmed preflight reported.
struct DocumentAgentStartRequest {
  DocumentAgentTaskRequest request;  // its preferred anchor is the confirmed anchor
  std::string proposed_task_id;
  core::Timestamp frozen_at;
  std::int64_t expected_revision = 0;
  std::string expected_anchor_hash;
  std::string expected_scope_hash;
  std::string expected_selection_hash;
  std::string expected_manifest_hash;
};

// The run loop's hooks for one step: never cancelled; coverage progress sent
// as "agent-task-progress" with the stage "analyzing".
class EmittingDocumentAgentRunControl final : public document_agent_runtime::DocumentAgentRunControl {
 public:
  EmittingDocumentAgentRunControl(TaskEventSink& events, std::string task_id, std::int64_t attempt,
                                  core::task::TaskEntryPoint entry_point)
      : m_events(&events), m_task_id(std::move(task_id)), m_attempt(attempt), m_entry_point(entry_point) {}
  [[nodiscard]] bool cancellation_requested() override { return false; }
  void coverage_progress(const core::coverage::CoverageCounts& counts) override;

 private:
  TaskEventSink* m_events;
  std::string m_task_id;
  std::int64_t m_attempt;
  core::task::TaskEntryPoint m_entry_point;
};

void emit_task_coverage_progress(TaskEventSink& events, std::string_view task_id,
                                 core::task::TaskEntryPoint entry_point, std::int64_t attempt,
                                 std::uint64_t total_units, std::uint64_t covered_units);

// `now` as its RFC 3339 text reads back, so that a preflight's `frozenAt`
// sent back by the start names the same instant.
[[nodiscard]] core::Timestamp document_agent_frozen_at(core::Timestamp now);

[[nodiscard]] CommandResult<DocumentAgentResourcePreflight> preflight_document_agent_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, DocumentAgentTaskRequest request);
[[nodiscard]] CommandResult<DocumentAgentResourcePreflight> preflight_failed_document_agent_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, std::string task_id);
[[nodiscard]] CommandResult<DocumentAgentLoopResult> start_document_agent_resource_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    DocumentAgentStartRequest start);
[[nodiscard]] CommandResult<DocumentAgentLoopResult> resume_document_agent_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string task_id);
// The loop command's body: the overview's capabilities, then one step.
[[nodiscard]] CommandResult<DocumentAgentLoopResult> drive_document_agent_loop_inner(
    state::AppState& state, account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    const DocumentAgentLoopAction& action);
// One step: the action's runner entry, the run loop until the run stops, the
// finalization of a ready answer or proposal, the result.
[[nodiscard]] CommandResult<DocumentAgentLoopResult> drive_document_agent_loop_with_capabilities(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    const core::gateway::GatewayAgentCapabilities& capabilities, const DocumentAgentLoopAction& action);

}  // namespace orvo::desktop::task_runtime
