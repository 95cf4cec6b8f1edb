#pragma once
// The steps through which a document-agent run leaves its active states:
// its budget or active time spent, failed (with or without a failure kind),
// interrupted because a model call already sent has an uncertain outcome,
// or cancelled by the host; the test of spent active time; the two journal
// payload builders; and the outcome of a run that is no longer active.
//
// Each step copies the run, applies one transition at the environment's
// time, encodes the checkpoint and saves run, one event and the checkpoint
// in one store operation; the detail is consumed and the store's answer
// replaces it. A refused transition is InvalidState and writes nothing.

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "core/agent_run/run_checkpoint.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::document_agent_runtime {

// {"modelCallId", "modelCallSequence", "requestHash"} of the call, and with
// `uncertain` also "uncertainModelCallId".
[[nodiscard]] nlohmann::json model_identity_payload(
    const core::agent_run::PreparedModelCallIdentity& identity, bool uncertain);
// Null without a prepared call in the stored checkpoint; else its identity
// payload with "preparedCallAbandoned": true.
[[nodiscard]] nlohmann::json terminal_payload_for_prepared(const core::agent_run::AgentRunDetail& detail);

// Whether the run's active time (its active segments in the journal, and the
// open one up to `now` while the run is active) has reached maxActiveMs.
[[nodiscard]] bool active_time_exhausted(const core::agent_run::AgentRunDetail& detail, core::Timestamp now);
// The active time in milliseconds, saturating.
[[nodiscard]] std::uint64_t active_time_ms(const core::agent_run::AgentRunDetail& detail,
                                           core::Timestamp now);

// Ends the run budget-exhausted and answers BudgetExhausted. While a model
// call that was dispatched is still outstanding the run cannot end without
// losing that call's answer: the call is recorded as uncertain instead and
// the answer is Interrupted (modelCallUncertain); abandoning that call later
// ends the run budget-exhausted when no model turn is left, or resumes it
// into the next turn, whose active-time check stops it.
[[nodiscard]] RunnerResult<DocumentAgentRunOutcome> exhaust_budget(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment);

// Fails the run: without a kind through an ordinary "state_changed" step, with
// one through the store's failure step, which fails the task with the kind's
// error code. The event payload is terminal_payload_for_prepared.
[[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> fail_detail_with_reason(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, std::optional<DocumentAgentFailureKind> kind,
    const DocumentAgentRunnerEnvironment& environment);

// Interrupts a model-waiting run with modelCallUncertain for the dispatched
// call `identity` ("model_call_uncertain" with the uncertain identity).
[[nodiscard]] RunnerResult<core::agent_run::AgentRunDetail> persist_uncertain_model_call(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::agent_run::PreparedModelCallIdentity& identity,
    const DocumentAgentRunnerEnvironment& environment);

// Cancels the run and answers Cancelled.
[[nodiscard]] RunnerResult<DocumentAgentRunOutcome> cancel_run(
    storage::ProfileStore& store, core::agent_run::AgentRunDetail detail,
    const DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentRunnerEnvironment& environment);

// None while the run is preparing, model waiting or tool executing; else the
// outcome its stored state and terminal action stand for. Writes nothing.
[[nodiscard]] RunnerResult<std::optional<DocumentAgentRunOutcome>> outcome_for_inactive_run(
    const core::agent_run::AgentRunDetail& detail, const DocumentAgentRuntimeCheckpoint& checkpoint);

}  // namespace orvo::desktop::document_agent_runtime
