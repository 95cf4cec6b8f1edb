#pragma once
// DocumentAgentTaskFailureReason: why a failed model call or run step ended
// a document-agent run, when the runner knows more than "failed". Each value
// has a terminal-reason code (the "terminalReason" of the run's last
// "state_changed" event), the error code of the model failure it stands for,
// and the text the task's lastError takes: the code itself where the task
// views translate it (the own-key and resource codes), the model error's own
// message otherwise, so that a failed task says why wherever it is shown.

#include <cstddef>
#include <cstdint>
#include <optional>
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
  // The model's replies could not be used: a reply that answers no scheduled
  // coverage phase, or three tool calls in a row that failed.
  InvalidGeneration,
  // The gateway refused the call for good.
  AccessDenied,
  RateLimited,
  RequestRejected,
  ContextTooLarge,
};
inline constexpr std::size_t kDocumentAgentTaskFailureReasonCount = 13;

// "byok_not_configured" … "coverage_incomplete", then "invalid_generation",
// "access_denied", "rate_limited", "request_rejected", "context_limit_exceeded".
[[nodiscard]] std::string_view terminal_reason_code(DocumentAgentTaskFailureReason reason);
// "BYOK_NOT_CONFIGURED" … "DOCUMENT_AGENT_COVERAGE_INCOMPLETE", then
// "AGENT_GENERATION_FAILED", "AGENT_ACCESS_DENIED", "AGENT_RATE_LIMITED",
// "AGENT_REQUEST_REJECTED", "AGENT_CONTEXT_TOO_LARGE".
[[nodiscard]] std::string_view task_error_code(DocumentAgentTaskFailureReason reason);
// What the failed task's lastError holds: the error code for the first
// eight, the message of the model error for the others.
[[nodiscard]] std::string_view task_last_error(DocumentAgentTaskFailureReason reason);
// The reason a failed task's lastError names; none for any other text
// ("document_agent_run_failed" among them).
[[nodiscard]] std::optional<DocumentAgentTaskFailureReason> failure_reason_of_last_error(
    std::string_view last_error);

// The terminal reason of a run that ended without a reason:
// "model_usage_limit_exceeded" for ContextExhausted, "model_response_rejected"
// otherwise.
[[nodiscard]] std::string_view terminal_reason_for_state(AgentRunState state);

}  // namespace orvo::core::agent_run
