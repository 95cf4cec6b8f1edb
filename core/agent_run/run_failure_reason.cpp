#include "core/agent_run/run_failure_reason.h"

#include <array>

namespace orvo::core::agent_run {
namespace {

constexpr std::array<std::string_view, kDocumentAgentTaskFailureReasonCount> kTerminalReasonCodes = {
    "byok_not_configured",     "byok_credential_unavailable", "byok_request_rejected", "byok_rate_limited",
    "byok_model_incompatible", "byok_context_too_large",      "resource_stale",        "coverage_incomplete",
};
constexpr std::array<std::string_view, kDocumentAgentTaskFailureReasonCount> kTaskErrorCodes = {
    "BYOK_NOT_CONFIGURED",           "BYOK_CREDENTIAL_UNAVAILABLE",
    "BYOK_REQUEST_REJECTED",         "BYOK_RATE_LIMITED",
    "BYOK_MODEL_INCOMPATIBLE",       "BYOK_CONTEXT_TOO_LARGE",
    "DOCUMENT_AGENT_RESOURCE_STALE", "DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
};

}  // namespace

std::string_view terminal_reason_code(DocumentAgentTaskFailureReason reason) {
  return kTerminalReasonCodes[static_cast<std::size_t>(reason)];
}

std::string_view task_error_code(DocumentAgentTaskFailureReason reason) {
  return kTaskErrorCodes[static_cast<std::size_t>(reason)];
}

std::string_view terminal_reason_for_state(AgentRunState state) {
  return state == AgentRunState::ContextExhausted ? "model_usage_limit_exceeded" : "model_response_rejected";
}

}  // namespace orvo::core::agent_run
