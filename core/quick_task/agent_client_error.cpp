/*
 * Builds, copies, compares and describes the error value of agent model calls, and turns account
 * IPC codes into its kinds. A failed gateway call enters through map_gateway_request_error, which
 * looks its code up in a table and wraps the resulting error in a GatewayRequest that owns it, so
 * errors form a chain. Copying, comparison and message() walk that chain recursively. The name and
 * text tables are indexed by enum value, so their order is tied to the enums in the header.
 */
#include "core/quick_task/agent_client_error.h"

#include <array>
#include <utility>

namespace orvo::core::quick_task {
namespace {

// Indexed by the enum's numeric value, so entries must stay in declaration order. Two swapped
// names still compile and mislabel errors, and a missing last entry becomes an empty name instead
// of a compile error.
constexpr std::array<std::string_view, kAgentClientErrorKindCount> kKindNames = {
    "EmptyInstruction",
    "Domain",
    "LoginRequired",
    "OrganizationRequired",
    "AccessDenied",
    "RateLimited",
    "QuotaExceeded",
    "ByokNotConfigured",
    "ByokCredentialUnavailable",
    "ByokRequestRejected",
    "ByokRateLimited",
    "ByokUnavailable",
    "ByokRequestCancelled",
    "ByokInvalidResponse",
    "ByokContextTooLarge",
    "GatewayUnavailable",
    "RequestRejected",
    "OutputTruncated",
    "ContextTooLarge",
    "CapabilityUnavailable",
    "OutputLimitExceeded",
    "Internal",
    "InvalidGeneration",
    "GatewayRequest",
};

// Position is the reason's numeric value: Citation = 5 picks the sixth text.
constexpr std::array<std::string_view, 10> kReasonTexts = {
    "网关响应外层格式无法解析",
    "模型原文不是约定的 JSON 对象",
    "回答为空、过长或包含非法字符",
    "生成内容为空、过长或包含非法字符",
    "模型返回了当前任务不允许的段落类型",
    "模型返回了越出本次读取范围的引用",
    "选区结果的数量、顺序或目标与请求不一致",
    "文档结果的段落数量或结构不符合约定",
    "模型返回的标题无法安全使用",
    "模型内容无法转换为有效的结构化 Markdown",
};

struct CodeKind {
  std::string_view code;
  AgentClientErrorKind kind;
};

// Several codes may share a kind: three of them end as RequestRejected, so the exact code can't be
// recovered from the error. Keep the array size equal to the number of rows: a spare row would
// have an empty code and kind 0, and an empty code would then match it as EmptyInstruction.
constexpr std::array<CodeKind, 20> kAccountCodes = {{
    {"ACCOUNT_LOGIN_REQUIRED", AgentClientErrorKind::LoginRequired},
    {"AGENT_ORGANIZATION_REQUIRED", AgentClientErrorKind::OrganizationRequired},
    {"AGENT_ACCESS_DENIED", AgentClientErrorKind::AccessDenied},
    {"AGENT_RATE_LIMITED", AgentClientErrorKind::RateLimited},
    {"AGENT_QUOTA_EXCEEDED", AgentClientErrorKind::QuotaExceeded},
    {"BYOK_NOT_CONFIGURED", AgentClientErrorKind::ByokNotConfigured},
    {"BYOK_CREDENTIAL_UNAVAILABLE", AgentClientErrorKind::ByokCredentialUnavailable},
    {"BYOK_REQUEST_REJECTED", AgentClientErrorKind::ByokRequestRejected},
    {"BYOK_RATE_LIMITED", AgentClientErrorKind::ByokRateLimited},
    {"BYOK_UNAVAILABLE", AgentClientErrorKind::ByokUnavailable},
    {"BYOK_REQUEST_CANCELLED", AgentClientErrorKind::ByokRequestCancelled},
    {"BYOK_MODEL_INCOMPATIBLE", AgentClientErrorKind::ByokInvalidResponse},
    {"BYOK_CONTEXT_TOO_LARGE", AgentClientErrorKind::ByokContextTooLarge},
    {"ACCOUNT_UNAVAILABLE", AgentClientErrorKind::GatewayUnavailable},
    {"AGENT_GATEWAY_UNAVAILABLE", AgentClientErrorKind::GatewayUnavailable},
    {"AGENT_REQUEST_REJECTED", AgentClientErrorKind::RequestRejected},
    {"AGENT_REQUEST_TOO_LARGE", AgentClientErrorKind::RequestRejected},
    {"AGENT_RESPONSE_TOO_LARGE", AgentClientErrorKind::RequestRejected},
    {"AGENT_OUTPUT_TRUNCATED", AgentClientErrorKind::OutputTruncated},
    {"AGENT_CONTEXT_TOO_LARGE", AgentClientErrorKind::ContextTooLarge},
}};

}  // namespace

std::string_view invalid_generation_text(InvalidGenerationReason reason) {
  // at() throws std::out_of_range for a value cast from outside the enum, where operator[] would
  // read past the table.
  return kReasonTexts.at(static_cast<std::size_t>(reason));
}

std::string_view agent_client_error_kind_name(AgentClientErrorKind kind) {
  return kKindNames.at(static_cast<std::size_t>(kind));
}

AgentClientError AgentClientError::of(AgentClientErrorKind kind) { return AgentClientError(kind); }

AgentClientError AgentClientError::domain(DomainError error) {
  AgentClientError result(AgentClientErrorKind::Domain);
  result.m_domain = std::move(error);
  return result;
}

AgentClientError AgentClientError::output_limit_exceeded(std::uint64_t estimated_output_tokens,
                                                         std::uint64_t output_token_limit) {
  AgentClientError result(AgentClientErrorKind::OutputLimitExceeded);
  result.m_estimated_output_tokens = estimated_output_tokens;
  result.m_output_token_limit = output_token_limit;
  return result;
}

AgentClientError AgentClientError::invalid_generation(InvalidGenerationReason reason) {
  AgentClientError result(AgentClientErrorKind::InvalidGeneration);
  result.m_reason = reason;
  return result;
}

AgentClientError AgentClientError::with_debug_context(AgentClientError error, std::string model_call_id,
                                                      std::optional<std::string> gateway_request_id,
                                                      std::optional<std::string> client_debug_record_id) {
  // Any other kind leaves early with all three ids discarded, so a GatewayRequest keeps the ids it
  // was built with.
  if (error.m_kind != AgentClientErrorKind::InvalidGeneration) return error;
  error.m_model_call_id = std::move(model_call_id);
  error.m_gateway_request_id = std::move(gateway_request_id);
  error.m_client_debug_record_id = std::move(client_debug_record_id);
  return error;
}

AgentClientError AgentClientError::with_gateway_request_context(
    AgentClientError error, std::string model_call_id, std::optional<std::string> gateway_request_id) {
  // The outer kind is GatewayRequest whatever is wrapped; callers reach the original kind through
  // source(). Wrapping an error that is already a GatewayRequest adds another level and keeps both
  // sets of ids.
  AgentClientError result(AgentClientErrorKind::GatewayRequest);
  result.m_model_call_id = std::move(model_call_id);
  result.m_gateway_request_id = std::move(gateway_request_id);
  result.m_source = std::make_unique<AgentClientError>(std::move(error));
  return result;
}

// Written by hand because the unique_ptr source can't be copied. The source is cloned down the
// whole chain, so no two errors share one. A new member must be added to this list, or copies
// silently carry its default.
AgentClientError::AgentClientError(const AgentClientError& other)
    : m_kind(other.m_kind),
      m_domain(other.m_domain),
      m_estimated_output_tokens(other.m_estimated_output_tokens),
      m_output_token_limit(other.m_output_token_limit),
      m_reason(other.m_reason),
      m_model_call_id(other.m_model_call_id),
      m_gateway_request_id(other.m_gateway_request_id),
      m_client_debug_record_id(other.m_client_debug_record_id),
      m_source(other.m_source ? std::make_unique<AgentClientError>(*other.m_source) : nullptr) {}

AgentClientError& AgentClientError::operator=(const AgentClientError& other) {
  // The full copy is made first and then moved in, so a throwing allocation leaves this error
  // unchanged, and assigning an error from its own source() works because the old chain is
  // released only after it was copied.
  if (this != &other) *this = AgentClientError(other);
  return *this;
}

AgentClientError::~AgentClientError() = default;

// Each wrapped level adds its own text after a colon: the code AGENT_RATE_LIMITED, once mapped,
// reads "GatewayRequest: RateLimited". The ids never appear in it. A Domain error without its
// DomainError, or a GatewayRequest whose source was moved away, gives the bare kind name.
std::string AgentClientError::message() const {
  std::string text(agent_client_error_kind_name(m_kind));
  if (m_kind == AgentClientErrorKind::InvalidGeneration) {
    text += ": ";
    text += invalid_generation_text(m_reason);
  } else if (m_kind == AgentClientErrorKind::Domain && m_domain) {
    text += ": " + m_domain->message();
  } else if (m_kind == AgentClientErrorKind::GatewayRequest && m_source) {
    text += ": " + m_source->message();
  }
  return text;
}

bool operator==(const AgentClientError& a, const AgentClientError& b) {
  // Sources are compared by content, not address, so a copy equals its original; a present source
  // never equals an absent one.
  const bool sources_equal =
      (!a.m_source && !b.m_source) || (a.m_source && b.m_source && *a.m_source == *b.m_source);
  return a.m_kind == b.m_kind && a.m_domain == b.m_domain &&
         a.m_estimated_output_tokens == b.m_estimated_output_tokens &&
         a.m_output_token_limit == b.m_output_token_limit && a.m_reason == b.m_reason &&
         a.m_model_call_id == b.m_model_call_id && a.m_gateway_request_id == b.m_gateway_request_id &&
         a.m_client_debug_record_id == b.m_client_debug_record_id && sources_equal;
}

AgentClientErrorKind agent_kind_of_account_code(std::string_view ipc_code) {
  // Exact, case-sensitive match; the first matching row wins.
  for (const auto& row : kAccountCodes) {
    if (row.code == ipc_code) return row.kind;
  }
  return AgentClientErrorKind::Internal;
}

AgentClientError map_gateway_request_error(std::string_view account_ipc_code,
                                           std::optional<std::string> gateway_request_id,
                                           std::string model_call_id) {
  // An unlisted code is still wrapped, with Internal as its source. The two ids are passed in the
  // opposite order to this function's own parameters.
  return AgentClientError::with_gateway_request_context(
      AgentClientError::of(agent_kind_of_account_code(account_ipc_code)), std::move(model_call_id),
      std::move(gateway_request_id));
}

}  // namespace orvo::core::quick_task
