/*
 * Sorts failed model calls by their effect on the run and builds the request that a call is
 * dispatched with. One switch maps a failure to a run failure reason, and both the reason's code
 * and the test for a failed run are derived from it, so a new kind of failure is placed there
 * first.
 */
#include "core/agent_protocol/document_agent_model.h"

#include <nlohmann/json.hpp>

namespace orvo::core::agent_protocol {

std::optional<agent_run::DocumentAgentTaskFailureReason> run_failure_reason(
    DocumentAgentModelFailure failure) {
  using Reason = agent_run::DocumentAgentTaskFailureReason;
  using Failure = DocumentAgentModelFailure;
  switch (failure) {
    case Failure::ByokNotConfigured: return Reason::ByokNotConfigured;
    case Failure::ByokCredentialUnavailable: return Reason::ByokCredentialUnavailable;
    case Failure::ByokRequestRejected: return Reason::ByokRequestRejected;
    case Failure::ByokRateLimited: return Reason::ByokRateLimited;
    case Failure::ByokModelIncompatible: return Reason::ByokModelIncompatible;
    case Failure::ByokContextTooLarge: return Reason::ByokContextTooLarge;
    case Failure::ResourceStale: return Reason::ResourceStale;
    case Failure::CoverageIncomplete: return Reason::CoverageIncomplete;
    case Failure::AccessDenied: return Reason::AccessDenied;
    case Failure::RateLimited: return Reason::RateLimited;
    case Failure::RequestRejected: return Reason::RequestRejected;
    case Failure::ContextTooLarge: return Reason::ContextTooLarge;
    // These three have no reason to report. `Rejected` still fails the run, through the extra test
    // in fails_run.
    case Failure::QuotaInsufficient:
    case Failure::Uncertain:
    case Failure::Rejected: return std::nullopt;
  }
  // Reached only by a byte that matches no enumerator.
  return std::nullopt;
}

std::optional<std::string_view> run_failure_code(DocumentAgentModelFailure failure) {
  const auto reason = run_failure_reason(failure);
  if (!reason) return std::nullopt;
  return agent_run::terminal_reason_code(*reason);
}

bool fails_run(DocumentAgentModelFailure failure) {
  // QuotaInsufficient has no code and is not `Rejected`, so it gives false.
  return run_failure_code(failure).has_value() || failure == DocumentAgentModelFailure::Rejected;
}

DocumentAgentPrepareResult prepare_request(std::string_view model_call_id,
                                           const DocumentAgentModelRequest& request) {
  auto value = request_value(request);
  if (!value) return std::unexpected(DocumentAgentPrepareFailure{});
  // The id is copied because the view may not outlive this call. Copies of the prepared request
  // share one constant JSON value.
  return PreparedDocumentAgentRequest{std::string(model_call_id),
                                      std::make_shared<const nlohmann::json>(*std::move(value))};
}

}  // namespace orvo::core::agent_protocol
