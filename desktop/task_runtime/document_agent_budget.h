#pragma once
// The budget a document-agent run may get from what the AI gateway serves:
// every capability value capped at the run's hard limit, so the gateway can
// only lower a budget; and the rule that resumes a run only while the gateway
// still grants at least the budget it was contracted with. Every refusal is
// the one capability error. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/gateway/gateway_overview.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

inline constexpr std::string_view kDocumentLoopV1 = "document-loop-v1";
inline constexpr std::string_view kDocumentLoopV11 = "document-loop-v1.1";
inline constexpr std::string_view kDocumentLoopV12 = "document-loop-v1.2";
inline constexpr std::string_view kResourceWorkspaceV1 = "resource-workspace-v1";
inline constexpr std::string_view kCoverageFirstV1 = "coverage-first-v1";
inline constexpr std::string_view kUtf8UpperBoundEstimation = "utf8-bytes-upper-bound-v1";

// Whether `label` is one of the gateway's `labels`, exactly.
[[nodiscard]] bool capability_lists(const std::vector<std::string>& labels, std::string_view label);

// The run budget for `protocol`, `tool_count` tools and a full-coverage run
// or not; "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE" when the gateway does not
// serve the protocol, estimates input otherwise, offers fewer tools, lacks
// coverage limits for a coverage run, or a value makes the budget invalid.
[[nodiscard]] CommandResult<core::agent_run::DocumentAgentBudget> document_agent_capability_budget(
    const core::gateway::GatewayAgentCapabilities& capabilities, std::string_view protocol,
    std::size_t tool_count, bool full_coverage);

// Refused as above unless every field of the budget the gateway grants now
// for the contract's protocol and tools is at least the contracted one. A run
// offering "submit_fragment_maps" is a full-coverage run.
[[nodiscard]] CommandResult<void> validate_document_agent_resume_capability(
    const core::gateway::GatewayAgentCapabilities& capabilities,
    const core::agent_run::DocumentAgentRunContract& contract);

}  // namespace orvo::desktop::task_runtime
