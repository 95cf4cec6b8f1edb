#include "core/agent_run/run_failure_reason.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace orvo::core::agent_run {
namespace {

using Reason = DocumentAgentTaskFailureReason;

// Each reason's journal code, its error code and what its failed task says: the code where the
// task views translate it, the model error's message otherwise; and back from what the task says.
TEST(DocumentAgentTaskFailureReason, EachReasonNamesItselfAndIsReadBackFromItsTask) {
  struct Row {
    Reason reason;
    std::string_view terminal;
    std::string_view code;
    std::string_view last_error;
  };
  const std::vector<Row> rows = {
      {Reason::ByokNotConfigured, "byok_not_configured", "BYOK_NOT_CONFIGURED", "BYOK_NOT_CONFIGURED"},
      {Reason::ByokCredentialUnavailable, "byok_credential_unavailable", "BYOK_CREDENTIAL_UNAVAILABLE",
       "BYOK_CREDENTIAL_UNAVAILABLE"},
      {Reason::ByokRequestRejected, "byok_request_rejected", "BYOK_REQUEST_REJECTED",
       "BYOK_REQUEST_REJECTED"},
      {Reason::ByokRateLimited, "byok_rate_limited", "BYOK_RATE_LIMITED", "BYOK_RATE_LIMITED"},
      {Reason::ByokModelIncompatible, "byok_model_incompatible", "BYOK_MODEL_INCOMPATIBLE",
       "BYOK_MODEL_INCOMPATIBLE"},
      {Reason::ByokContextTooLarge, "byok_context_too_large", "BYOK_CONTEXT_TOO_LARGE",
       "BYOK_CONTEXT_TOO_LARGE"},
      {Reason::ResourceStale, "resource_stale", "DOCUMENT_AGENT_RESOURCE_STALE",
       "DOCUMENT_AGENT_RESOURCE_STALE"},
      {Reason::CoverageIncomplete, "coverage_incomplete", "DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
       "DOCUMENT_AGENT_COVERAGE_INCOMPLETE"},
      {Reason::InvalidGeneration, "invalid_generation", "AGENT_GENERATION_FAILED",
       "Agent 返回的内容无效，请重新生成"},
      {Reason::AccessDenied, "access_denied", "AGENT_ACCESS_DENIED",
       "当前组织未开通 Agent，或你没有使用权限"},
      {Reason::RateLimited, "rate_limited", "AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试"},
      {Reason::RequestRejected, "request_rejected", "AGENT_REQUEST_REJECTED",
       "Agent 请求未被服务端接受，请检查内容后重试"},
      {Reason::ContextTooLarge, "context_limit_exceeded", "AGENT_CONTEXT_TOO_LARGE",
       "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试"},
  };
  ASSERT_EQ(rows.size(), kDocumentAgentTaskFailureReasonCount);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.terminal);
    EXPECT_EQ(terminal_reason_code(row.reason), row.terminal);
    EXPECT_EQ(task_error_code(row.reason), row.code);
    EXPECT_EQ(task_last_error(row.reason), row.last_error);
    EXPECT_EQ(failure_reason_of_last_error(row.last_error), row.reason);
  }
  // A run failed without a reason, and a reason's text with more after it, name none.
  EXPECT_EQ(failure_reason_of_last_error("document_agent_run_failed"), std::nullopt);
  EXPECT_EQ(failure_reason_of_last_error("BYOK_REQUEST_REJECTED（诊断编号：d-1）"), std::nullopt);
  EXPECT_EQ(failure_reason_of_last_error(""), std::nullopt);
}

}  // namespace
}  // namespace orvo::core::agent_run
