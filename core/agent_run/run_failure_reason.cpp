/*
 * Maps each failure reason to its fixed texts through one table, and maps a stored lastError back
 * to its reason by searching the same table. Both directions go through task_last_error, so they
 * cannot drift apart.
 */
#include "core/agent_run/run_failure_reason.h"

#include <array>

namespace orvo::core::agent_run {
namespace {

struct ReasonTexts {
  std::string_view terminal_reason;
  std::string_view error_code;
  // Empty where the task keeps the code.
  std::string_view message;
};

// The enum value is the index, so rows have to follow the order of DocumentAgentTaskFailureReason.
// A row out of place would compile and give a reason the texts of another.
constexpr std::array<ReasonTexts, kDocumentAgentTaskFailureReasonCount> kReasons = {{
    {"byok_not_configured", "BYOK_NOT_CONFIGURED", ""},
    {"byok_credential_unavailable", "BYOK_CREDENTIAL_UNAVAILABLE", ""},
    {"byok_request_rejected", "BYOK_REQUEST_REJECTED", ""},
    {"byok_rate_limited", "BYOK_RATE_LIMITED", ""},
    {"byok_model_incompatible", "BYOK_MODEL_INCOMPATIBLE", ""},
    {"byok_context_too_large", "BYOK_CONTEXT_TOO_LARGE", ""},
    {"resource_stale", "DOCUMENT_AGENT_RESOURCE_STALE", ""},
    {"coverage_incomplete", "DOCUMENT_AGENT_COVERAGE_INCOMPLETE", ""},
    {"invalid_generation", "AGENT_GENERATION_FAILED", "Agent 返回的内容无效，请重新生成"},
    {"access_denied", "AGENT_ACCESS_DENIED", "当前组织未开通 Agent，或你没有使用权限"},
    {"rate_limited", "AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试"},
    {"request_rejected", "AGENT_REQUEST_REJECTED", "Agent 请求未被服务端接受，请检查内容后重试"},
    {"context_limit_exceeded", "AGENT_CONTEXT_TOO_LARGE",
     "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试"},
}};

const ReasonTexts& texts_of(DocumentAgentTaskFailureReason reason) {
  return kReasons[static_cast<std::size_t>(reason)];
}

}  // namespace

std::string_view terminal_reason_code(DocumentAgentTaskFailureReason reason) {
  return texts_of(reason).terminal_reason;
}

std::string_view task_error_code(DocumentAgentTaskFailureReason reason) {
  return texts_of(reason).error_code;
}

std::string_view task_last_error(DocumentAgentTaskFailureReason reason) {
  const ReasonTexts& texts = texts_of(reason);
  return texts.message.empty() ? texts.error_code : texts.message;
}

// Compares with what task_last_error returns, so a row with a message is found by that message:
// BYOK_RATE_LIMITED finds its reason, while AGENT_RATE_LIMITED finds none. Two rows with equal
// text would both resolve to the earlier one.
std::optional<DocumentAgentTaskFailureReason> failure_reason_of_last_error(std::string_view last_error) {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    const auto reason = static_cast<DocumentAgentTaskFailureReason>(i);
    if (task_last_error(reason) == last_error) return reason;
  }
  return std::nullopt;
}

std::string_view terminal_reason_for_state(AgentRunState state) {
  return state == AgentRunState::ContextExhausted ? "model_usage_limit_exceeded" : "model_response_rejected";
}

}  // namespace orvo::core::agent_run
