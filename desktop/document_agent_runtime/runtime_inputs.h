#pragma once
// The inputs a document-agent run froze when it began (the task's scope, the
// target document as its tool state froze it, and for a resource run the
// selection, the manifest and the coverage ledger) are checked again before
// every turn, resume, continuation and finalization. When the content a run
// reads changed underneath it, the run is settled (ended, or its in-flight
// model call given up and then ended) instead of going on.
//
// Scope drift (InvalidState) and hash disagreement (InvalidCheckpoint) are
// internal faults and settle nothing; any failure to rebuild the frozen
// document or workspace is stale content (StaleRuntimeInputs).

#include <optional>

#include "core/agent_run/run_checkpoint.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::document_agent_runtime {

// Checks the task's scope, then the target document, then a resource run's
// selection, manifest, workspace and coverage ledger; the first failure is
// returned.
[[nodiscard]] RunnerResult<void> validate_runtime_inputs(storage::ProfileStore& store,
                                                         const core::agent_run::AgentRunDetail& detail,
                                                         const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                         const DocumentAgentRunnerEnvironment& environment);

// The checkpoint's prepared call has a "model_call_dispatched" event with
// the same sequence (a non-negative integer), id and request hash.
[[nodiscard]] bool model_call_in_flight(const core::agent_run::AgentRunDetail& detail);

// Settles a run whose inputs are stale: a call in flight is recorded as
// uncertain and abandoned through the store's stale abandonment; otherwise
// the run fails with the stale-resource kind. Always an error:
// StaleRuntimeInputs once settled, else the store's error.
[[nodiscard]] RunnerResult<DocumentAgentRunOutcome> settle_stale_runtime_inputs(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment);

// After the store resumed or began a run: the same detail when its inputs
// hold; stale ones are settled (a budget-exhausted run by the store's
// recovery settlement) and answered StaleRuntimeInputs.
[[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> validate_transitioned_runtime_inputs_or_settle(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment);

// The run's resource provider rebuilt from its checkpoint; none for a run
// without resources.
[[nodiscard]] RunnerResult<std::optional<RepositoryDocumentAgentResourceProvider>>
resource_provider_for_checkpoint(storage::ProfileStore& store, const core::agent_run::AgentRunDetail& detail,
                                 const DocumentAgentRuntimeCheckpoint& checkpoint,
                                 const DocumentAgentRunnerEnvironment& environment);

}  // namespace orvo::desktop::document_agent_runtime
