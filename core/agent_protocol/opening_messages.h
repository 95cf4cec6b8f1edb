#pragma once
// The two messages every document-agent run opens its conversation with: one
// fixed system text with the agent's rules (the same for every run) and one
// user message that carries the run's frozen task data as compact JSON (keys
// in byte order at every depth, absent values written as null) behind a
// fixed prefix. One builder for a run over the task's single frozen document
// scope, one for a run over a frozen resource workspace. Each first checks
// that the records it is given belong together; any failed check, or task
// data that cannot be written, gives no messages and no detail.
//
// Pure apart from the clock the selection check reads; keeps nothing.

#include <optional>
#include <string_view>
#include <vector>

#include "core/agent_protocol/model_request.h"
#include "core/time/utc_clock.h"

namespace orvo::core::agent_run {
struct DocumentAgentRunContract;
}

namespace orvo::core::scope {
struct TaskScope;
}

namespace orvo::core::resource_workspace {
struct ResourceSelection;
struct ResourceManifest;
}  // namespace orvo::core::resource_workspace

namespace orvo::core::coverage {
struct CoverageLedger;
}

namespace orvo::core::agent_protocol::context {

// The system text (569 bytes: six lines joined by line feeds, none after the last).
[[nodiscard]] std::string_view system_text();
// The user prefixes, each ending with a line feed (55 and 121 bytes).
[[nodiscard]] std::string_view document_user_prefix();
[[nodiscard]] std::string_view resource_user_prefix();

// Task data {"goal","limits","scope","target"}. Checks: the contract's task
// is the scope's, its scope hash the scope's, the write scope's first
// document the contract's target, the instruction not blank and free of NUL.
[[nodiscard]] std::optional<std::vector<DocumentAgentModelMessage>> initial_messages(
    const agent_run::DocumentAgentRunContract& contract, const scope::TaskScope& scope);

// Task data {"coverage","goal","limits","manifestHash","resources",
// "retrievalPolicy","selectionHash","targetResourceId","write"}. Checks: the
// selection against the scope, the manifest against the selection, task and
// scope hash as above, the instruction, and a given ledger bound to the
// manifest and to the selection's coverage schema (id and version).
[[nodiscard]] std::optional<std::vector<DocumentAgentModelMessage>> initial_resource_messages(
    const agent_run::DocumentAgentRunContract& contract, const scope::TaskScope& scope,
    const resource_workspace::ResourceSelection& selection,
    const resource_workspace::ResourceManifest& manifest, const coverage::CoverageLedger* ledger,
    const UtcClock& clock = system_utc_clock());

}  // namespace orvo::core::agent_protocol::context
