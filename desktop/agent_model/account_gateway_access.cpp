/*
 * Forwards the router's model calls to the account's gateway context together with the attempt's
 * stop token. The timed calls and the overview go through the context's own methods, while the
 * untimed stream calls the client directly and so registers the device itself. The stop token has
 * to be set before a call, since each call passes on the one held at that moment.
 */
#include "desktop/agent_model/account_gateway_access.h"

#include <nlohmann/json.hpp>

namespace orvo::desktop::agent_model {

ModelCallResult AccountGatewayModelAccess::invoke_with_timeout(std::string_view model_call_id,
                                                               const nlohmann::json& request,
                                                               std::chrono::nanoseconds timeout) {
  return m_context.invoke_with_timeout(model_call_id, request, timeout, m_stop);
}

ModelCallResult AccountGatewayModelAccess::invoke_stream_with_timeout(
    std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
    const account::GatewayProgressCallback& progress) {
  return m_context.invoke_stream_with_timeout(model_call_id, request, timeout, progress, m_stop);
}

ModelCallResult AccountGatewayModelAccess::invoke_stream(std::string_view model_call_id,
                                                         const nlohmann::json& request,
                                                         const account::GatewayProgressCallback& progress) {
  auto registered =
      account_runtime::register_gateway_device(m_context.client, m_context.device_id, std::nullopt);
  // A failed registration ends the call before the request is sent, with no gateway request id to
  // report.
  if (!registered) return std::unexpected(ModelCallFailure{registered.error(), std::nullopt});
  // The empty optional stands for no deadline; the stop token can still end the stream.
  return m_context.client.invoke_ai_gateway_stream_for_account_before(
      m_context.user_id, m_context.organization_id, m_context.device_id, model_call_id, request, std::nullopt,
      progress, m_stop);
}

account::AccountResult<core::gateway::GatewayOverview> AccountGatewayModelAccess::overview() {
  return m_context.overview();
}

}  // namespace orvo::desktop::agent_model
