#pragma once
// AgentClientError: the one error of every agent model call. It says what went
// wrong and, once known, which model call and which gateway request it
// concerns. A GatewayRequest error owns the failure it wraps.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain_error.h"

namespace orvo::core::quick_task {

// Declaration order is part of the contract (debug output, tables in tests).
enum class AgentClientErrorKind : std::uint8_t {
  EmptyInstruction,
  Domain,
  LoginRequired,
  OrganizationRequired,
  AccessDenied,
  RateLimited,
  QuotaExceeded,
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokUnavailable,
  ByokRequestCancelled,
  ByokInvalidResponse,
  ByokContextTooLarge,
  GatewayUnavailable,
  RequestRejected,
  OutputTruncated,
  ContextTooLarge,
  CapabilityUnavailable,
  OutputLimitExceeded,
  Internal,
  InvalidGeneration,
  GatewayRequest,
};

inline constexpr int kAgentClientErrorKindCount = 24;

// Why a model reply was unusable (InvalidGeneration), 0 to 9.
enum class InvalidGenerationReason : std::uint8_t {
  Envelope = 0,            // the reply body is not the gateway envelope
  ReplyRecord = 1,         // the message content is not the call's reply record
  Answer = 2,              // a conversation answer is blank, too long or holds NUL
  DraftContent = 3,        // drafted content is blank, too long or holds NUL
  BlockKind = 4,           // a drafted block kind is not allowed
  Citation = 5,            // a cited id was not offered, repeated, or too many
  Selection = 6,           // selection replacements do not match the targets
  DocumentBlocks = 7,      // an insertion's blocks have the wrong number or shape
  Title = 8,               // an insertion's title is unusable
  StructuredMarkdown = 9,  // drafted Markdown cannot become block content
};

// The diagnostic text of a reason.
[[nodiscard]] std::string_view invalid_generation_text(InvalidGenerationReason reason);

class AgentClientError {
 public:
  // A kind that carries nothing (not Domain, OutputLimitExceeded,
  // InvalidGeneration or GatewayRequest).
  [[nodiscard]] static AgentClientError of(AgentClientErrorKind kind);
  [[nodiscard]] static AgentClientError internal() { return of(AgentClientErrorKind::Internal); }
  [[nodiscard]] static AgentClientError domain(DomainError error);
  [[nodiscard]] static AgentClientError output_limit_exceeded(std::uint64_t estimated_output_tokens,
                                                              std::uint64_t output_token_limit);
  [[nodiscard]] static AgentClientError invalid_generation(InvalidGenerationReason reason);

  // InvalidGeneration gets the ids (its reason stays); any other kind is
  // returned unchanged and the record id is dropped.
  [[nodiscard]] static AgentClientError with_debug_context(AgentClientError error, std::string model_call_id,
                                                           std::optional<std::string> gateway_request_id,
                                                           std::optional<std::string> client_debug_record_id);
  // GatewayRequest with the ids and `error` as its source.
  [[nodiscard]] static AgentClientError with_gateway_request_context(
      AgentClientError error, std::string model_call_id, std::optional<std::string> gateway_request_id);

  AgentClientError(const AgentClientError& other);
  AgentClientError& operator=(const AgentClientError& other);
  AgentClientError(AgentClientError&&) noexcept = default;
  AgentClientError& operator=(AgentClientError&&) noexcept = default;
  ~AgentClientError();

  AgentClientErrorKind kind() const { return m_kind; }
  // Domain only.
  const std::optional<DomainError>& domain_error() const { return m_domain; }
  // OutputLimitExceeded only.
  std::uint64_t estimated_output_tokens() const { return m_estimated_output_tokens; }
  std::uint64_t output_token_limit() const { return m_output_token_limit; }
  // InvalidGeneration only.
  InvalidGenerationReason reason() const { return m_reason; }
  const std::optional<std::string>& client_debug_record_id() const { return m_client_debug_record_id; }
  // InvalidGeneration (optional) and GatewayRequest (always set).
  const std::optional<std::string>& model_call_id() const { return m_model_call_id; }
  const std::optional<std::string>& gateway_request_id() const { return m_gateway_request_id; }
  // GatewayRequest only: the wrapped failure.
  const AgentClientError* source() const { return m_source.get(); }

  // The kind's name ("InvalidGeneration"), then the reason text, when any.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const AgentClientError& a, const AgentClientError& b);

 private:
  explicit AgentClientError(AgentClientErrorKind kind) : m_kind(kind) {}

  AgentClientErrorKind m_kind;
  std::optional<DomainError> m_domain;
  std::uint64_t m_estimated_output_tokens = 0;
  std::uint64_t m_output_token_limit = 0;
  InvalidGenerationReason m_reason = InvalidGenerationReason::Envelope;
  std::optional<std::string> m_model_call_id;
  std::optional<std::string> m_gateway_request_id;
  std::optional<std::string> m_client_debug_record_id;
  std::unique_ptr<AgentClientError> m_source;
};

template <typename T>
using AgentResult = std::expected<T, AgentClientError>;

// "LoginRequired", "InvalidGeneration", ...
[[nodiscard]] std::string_view agent_client_error_kind_name(AgentClientErrorKind kind);

// The agent kind of an account-client failure, by the failure's IPC code
// ("ACCOUNT_LOGIN_REQUIRED" → LoginRequired); unlisted codes are Internal.
[[nodiscard]] AgentClientErrorKind agent_kind_of_account_code(std::string_view ipc_code);

// A failed model call: the account-client failure (its IPC code) mapped to
// its kind, wrapped with the model call id and the gateway request id.
[[nodiscard]] AgentClientError map_gateway_request_error(std::string_view account_ipc_code,
                                                         std::optional<std::string> gateway_request_id,
                                                         std::string model_call_id);

}  // namespace orvo::core::quick_task
