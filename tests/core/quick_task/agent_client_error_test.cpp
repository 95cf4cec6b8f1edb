/*
 * Tests how gateway error codes become typed client errors, how call, request and record ids are
 * attached to them, and which names and texts they show. The first case runs a table of codes
 * through the mapper and looks inside the wrapper it returns. The second sends one error that
 * ignores debug context and one that keeps it through the same function, then wraps and copies the
 * latter. The last pins enum order and display strings.
 */
#include "core/quick_task/agent_client_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::quick_task {
namespace {

TEST(QuickTaskAgentClientError, EveryAccountCodeMapsToItsKindWrappedWithBothIds) {
  using K = AgentClientErrorKind;
  struct Row {
    std::string code;
    K kind;
  };
  // The prefix alone does not decide the kind: AGENT_RATE_LIMITED gives RateLimited and
  // BYOK_RATE_LIMITED gives ByokRateLimited, but ACCOUNT_RATE_LIMITED falls to Internal. Several
  // codes may share one kind, so the code cannot be recovered from the kind.
  const std::vector<Row> rows = {
      {"ACCOUNT_LOGIN_REQUIRED", K::LoginRequired},
      {"AGENT_ORGANIZATION_REQUIRED", K::OrganizationRequired},
      {"AGENT_ACCESS_DENIED", K::AccessDenied},
      {"AGENT_RATE_LIMITED", K::RateLimited},
      {"AGENT_QUOTA_EXCEEDED", K::QuotaExceeded},
      {"BYOK_NOT_CONFIGURED", K::ByokNotConfigured},
      {"BYOK_CREDENTIAL_UNAVAILABLE", K::ByokCredentialUnavailable},
      {"BYOK_REQUEST_REJECTED", K::ByokRequestRejected},
      {"BYOK_RATE_LIMITED", K::ByokRateLimited},
      {"BYOK_UNAVAILABLE", K::ByokUnavailable},
      {"BYOK_REQUEST_CANCELLED", K::ByokRequestCancelled},
      {"BYOK_MODEL_INCOMPATIBLE", K::ByokInvalidResponse},
      {"BYOK_CONTEXT_TOO_LARGE", K::ByokContextTooLarge},
      {"ACCOUNT_UNAVAILABLE", K::GatewayUnavailable},
      {"AGENT_GATEWAY_UNAVAILABLE", K::GatewayUnavailable},
      {"AGENT_REQUEST_REJECTED", K::RequestRejected},
      {"AGENT_REQUEST_TOO_LARGE", K::RequestRejected},
      {"AGENT_RESPONSE_TOO_LARGE", K::RequestRejected},
      {"AGENT_OUTPUT_TRUNCATED", K::OutputTruncated},
      {"AGENT_CONTEXT_TOO_LARGE", K::ContextTooLarge},
      {"ACCOUNT_NOT_CONFIGURED", K::Internal},
      {"ACCOUNT_RUNTIME_ERROR", K::Internal},
      {"ACCOUNT_LOGIN_INVALID_CALLBACK", K::Internal},
      {"ACCOUNT_LOGIN_DENIED", K::Internal},
      {"ACCOUNT_CODE_INVALID", K::Internal},
      {"ACCOUNT_RATE_LIMITED", K::Internal},
      {"ACCOUNT_SIGNUP_NOT_ALLOWED", K::Internal},
      {"ACCOUNT_LOGIN_FLOW_EXPIRED", K::Internal},
      {"ACCOUNT_MISMATCH", K::Internal},
      {"ACCOUNT_CREDENTIAL_STORE_UNAVAILABLE", K::Internal},
      {"ACCOUNT_SESSION_CHANGED", K::Internal},
      {"ACCOUNT_REQUEST_REJECTED", K::Internal},
      {"ACCOUNT_PROFILE_INVALID", K::Internal},
      {"ACCOUNT_PROFILE_WRITE_REQUIRED", K::Internal},
  };
  for (const auto& row : rows) {
    const auto error = map_gateway_request_error(row.code, std::string("req-1"), "call-1");
    // The outer kind is GatewayRequest for each row; the specific kind sits one level down in
    // source(). Callers that branch on the cause must look there.
    ASSERT_EQ(error.kind(), K::GatewayRequest) << row.code;
    EXPECT_EQ(error.model_call_id(), "call-1");
    EXPECT_EQ(error.gateway_request_id(), "req-1");
    // Must be an ASSERT, since the next line dereferences the pointer and an EXPECT would carry on
    // with null.
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->kind(), row.kind) << row.code;
  }
  // A missing request id stays nullopt instead of turning into an empty string.
  EXPECT_EQ(map_gateway_request_error("AGENT_RATE_LIMITED", std::nullopt, "c").gateway_request_id(),
            std::nullopt);
}

TEST(QuickTaskAgentClientError, DebugContextReachesOnlyInvalidGeneration) {
  // A kind other than InvalidGeneration comes back equal to its input, with all three ids dropped.
  const auto quota = AgentClientError::of(AgentClientErrorKind::QuotaExceeded);
  EXPECT_EQ(AgentClientError::with_debug_context(quota, "call", std::string("req"), std::string("rec")),
            quota);

  const auto invalid = AgentClientError::with_debug_context(
      AgentClientError::invalid_generation(InvalidGenerationReason::Citation), "call", std::string("req"),
      std::string("rec"));
  EXPECT_EQ(invalid.kind(), AgentClientErrorKind::InvalidGeneration);
  EXPECT_EQ(invalid.reason(), InvalidGenerationReason::Citation);
  EXPECT_EQ(invalid.model_call_id(), "call");
  EXPECT_EQ(invalid.gateway_request_id(), "req");
  EXPECT_EQ(invalid.client_debug_record_id(), "rec");
  // The message is the kind name, a colon and a space, then the text for the reason.
  EXPECT_EQ(invalid.message(), "InvalidGeneration: 模型返回了越出本次读取范围的引用");

  // Wrapping gives the error a source, which the copy check below needs.
  const auto copy = AgentClientError::with_gateway_request_context(invalid, "call", std::nullopt);
  const AgentClientError copied = copy;  // deep copy of the owned source
  EXPECT_EQ(copied, copy);
  // Differing pointers alongside equal values show that equality does not compare source
  // addresses. Two null sources would fail here as well.
  EXPECT_NE(copied.source(), copy.source());
}

TEST(QuickTaskAgentClientError, KindsAndReasonsKeepTheirOrderAndTexts) {
  EXPECT_EQ(agent_client_error_kind_name(AgentClientErrorKind::EmptyInstruction), "EmptyInstruction");
  // GatewayRequest has to stay the last enumerator, so a new kind goes before it and the count
  // constant rises with it.
  EXPECT_EQ(static_cast<int>(AgentClientErrorKind::GatewayRequest), kAgentClientErrorKindCount - 1);
  EXPECT_EQ(agent_client_error_kind_name(AgentClientErrorKind::GatewayRequest), "GatewayRequest");
  EXPECT_EQ(invalid_generation_text(InvalidGenerationReason::Envelope), "网关响应外层格式无法解析");
  EXPECT_EQ(invalid_generation_text(InvalidGenerationReason::ReplyRecord), "模型原文不是约定的 JSON 对象");
  EXPECT_EQ(invalid_generation_text(InvalidGenerationReason::StructuredMarkdown),
            "模型内容无法转换为有效的结构化 Markdown");
}

}  // namespace
}  // namespace orvo::core::quick_task
