/*
 * Carries a document-agent turn to the model access and turns the outcome into reply text or a
 * failure value. A request is first built by prepare, then consumed by dispatch, which blocks for
 * the reply, shows it to the recorder, copies the text out and clears the received buffer. Call
 * errors pass through document_agent_failure, which separates refusals from outcomes that stay
 * uncertain. The methods are const and change no member, so nothing carries over from one dispatch
 * to the next.
 */
#include "desktop/agent_model/document_agent_adapter.h"

#include <nlohmann/json.hpp>

#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::agent_model {
namespace {

using core::agent_protocol::DocumentAgentModelFailure;
using Failure = DocumentAgentModelFailure;
using account::AccountClientError;

}  // namespace

// Similar names can land on different sides: AgentRateLimited becomes RateLimited, while the plain
// RateLimited becomes Uncertain. Check the prefix before moving a case.
DocumentAgentModelFailure document_agent_failure(AccountClientError error) {
  switch (error) {
    // The call was refused before it could have been served: the run fails,
    // with the refusal's own kind where the gateway named one.
    case AccountClientError::AgentAccessDenied: return Failure::AccessDenied;
    case AccountClientError::AgentRateLimited: return Failure::RateLimited;
    case AccountClientError::GatewayRequestRejected:
    case AccountClientError::RequestTooLarge: return Failure::RequestRejected;
    case AccountClientError::ContextTooLarge: return Failure::ContextTooLarge;
    // The runner cannot tell these two from a prepared request that holds no request, since
    // dispatch reports that as Rejected too.
    case AccountClientError::InvalidConfiguration:
    case AccountClientError::CoordinationUnavailable: return Failure::Rejected;
    case AccountClientError::ByokNotConfigured: return Failure::ByokNotConfigured;
    case AccountClientError::ByokCredentialUnavailable: return Failure::ByokCredentialUnavailable;
    case AccountClientError::ByokRequestRejected: return Failure::ByokRequestRejected;
    case AccountClientError::ByokRateLimited: return Failure::ByokRateLimited;
    case AccountClientError::ByokModelIncompatible: return Failure::ByokModelIncompatible;
    case AccountClientError::ByokContextTooLarge: return Failure::ByokContextTooLarge;
    case AccountClientError::AgentQuotaExceeded:
    case AccountClientError::PersonalQuotaExceeded: return Failure::QuotaInsufficient;
    // Everything else may have reached the model: its outcome is unknown.
    case AccountClientError::RandomUnavailable:
    case AccountClientError::InvalidCallback:
    case AccountClientError::StateMismatch:
    case AccountClientError::AuthorizationDenied:
    case AccountClientError::CodeInvalid:
    case AccountClientError::RateLimited:
    case AccountClientError::SignupNotAllowed:
    case AccountClientError::LoginFlowExpired:
    case AccountClientError::AccountMismatch:
    case AccountClientError::CredentialStoreUnavailable:
    case AccountClientError::LoginRequired:
    case AccountClientError::SessionChanged:
    case AccountClientError::AccountUnavailable:
    case AccountClientError::RequestRejected:
    case AccountClientError::ProfileInvalid:
    case AccountClientError::ProfileWriteRequired:
    case AccountClientError::OrganizationRequired:
    case AccountClientError::GatewayUnavailable:
    case AccountClientError::DeadlineExceeded:
    case AccountClientError::OutputTruncated:
    case AccountClientError::ResponseTooLarge:
    case AccountClientError::InvalidResponse:
    case AccountClientError::ByokUnavailable:
    case AccountClientError::ByokRequestCancelled: return Failure::Uncertain;
  }
  // Reached only by a value outside the listed enumerators. With no default label in the switch, a
  // compiler can warn when a new error has no case.
  return Failure::Uncertain;
}

core::agent_protocol::DocumentAgentPrepareResult GatewayDocumentAgentModel::prepare(
    std::string_view model_call_id, const core::agent_protocol::DocumentAgentModelRequest& request) const {
  return core::agent_protocol::prepare_request(model_call_id, request);
}

core::agent_protocol::DocumentAgentDispatchResult GatewayDocumentAgentModel::dispatch(
    core::agent_protocol::PreparedDocumentAgentRequest prepared) const {
  // Taken over: released before returning, whatever the outcome.
  const core::agent_protocol::PreparedDocumentAgentRequest call = std::move(prepared);
  // Tested before the dereference below; the model is not called and nothing is recorded.
  if (!call.request) return std::unexpected(DocumentAgentModelFailure::Rejected);
  ModelCallResult result =
      m_model->invoke_with_timeout(call.model_call_id, *call.request, kDocumentAgentCallTimeout);
  if (!result) return std::unexpected(document_agent_failure(result.error().error));

  core::gateway::GatewayResponse& response = *result;
  // The recorder gets a view into the received body, so it has to run before the clear. An empty
  // recorder is skipped, because calling an empty std::function throws.
  if (m_record)
    m_record(kDocumentAgentDebugOperation, call.model_call_id, response.request_id, response.body.view());
  // This copy is what the caller receives, so it must be taken before the body is cleared.
  std::string body(response.body.view());
  response.body.clear();
  if (m_wiped_probe) {
    const std::string& wiped = response.body.str();
    m_wiped_probe(std::string_view(wiped.data(), wiped.capacity()));
  }
  return body;
}

}  // namespace orvo::desktop::agent_model
