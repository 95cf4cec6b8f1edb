#pragma once
// DocumentAgentTaskFailureReason: why a failed model call or run step ended
// a document-agent run, when the runner knows more than "failed". Each value
// has a terminal-reason code (the "terminalReason" of the run's last
// "state_changed" event) and the task error code the task's lastError takes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/agent_run/agent_run_state.h"

namespace orvo::core::agent_run {

enum class DocumentAgentTaskFailureReason : std::uint8_t {
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokModelIncompatible,
  ByokContextTooLarge,
  ResourceStale,
  CoverageIncomplete,
};
inline constexpr std::size_t kDocumentAgentTaskFailureReasonCount = 8;

// "byok_not_configured" … "coverage_incomplete".
[[nodiscard]] std::string_view terminal_reason_code(DocumentAgentTaskFailureReason reason);
// "BYOK_NOT_CONFIGURED" … "DOCUMENT_AGENT_COVERAGE_INCOMPLETE".
[[nodiscard]] std::string_view task_error_code(DocumentAgentTaskFailureReason reason);

// The terminal reason of a run that ended without a reason:
// "model_usage_limit_exceeded" for ContextExhausted, "model_response_rejected"
// otherwise.
[[nodiscard]] std::string_view terminal_reason_for_state(AgentRunState state);

}  // namespace orvo::core::agent_run
