#include "desktop/agent_model/account_gateway_access.h"

#include <nlohmann/json.hpp>

namespace orvo::desktop::agent_model {

ModelCallResult AccountGatewayModelAccess::invoke_with_timeout(std::string_view model_call_id,
                                                               const nlohmann::json& request,
                                                               std::chrono::nanoseconds timeout) {
  auto prepared = m_client->prepare_ai_gateway_for_account_with_timeout(
      m_user_id, m_organization_id, m_device_id, model_call_id, request, timeout);
  if (!prepared) return std::unexpected(ModelCallFailure{prepared.error(), std::nullopt});
  auto reply = m_client->dispatch_ai_gateway(*prepared);
  if (!reply) return std::unexpected(ModelCallFailure{reply.error().reported(), reply.error().request_id});
  return *std::move(reply);
}

ModelCallResult AccountGatewayModelAccess::invoke_stream_with_timeout(
    std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
    const account::GatewayProgressCallback& progress) {
  return m_client->invoke_ai_gateway_stream_for_account_before(m_user_id, m_organization_id, m_device_id,
                                                               model_call_id, request, timeout, progress);
}

ModelCallResult AccountGatewayModelAccess::invoke_stream(std::string_view model_call_id,
                                                         const nlohmann::json& request,
                                                         const account::GatewayProgressCallback& progress) {
  auto registered = m_client->register_gateway_device_before(m_device_id, account::kGatewayDeviceName,
                                                             account::kGatewayDevicePlatform,
                                                             account::kGatewayAppVersion, std::nullopt);
  if (!registered) return std::unexpected(ModelCallFailure{registered.error(), std::nullopt});
  return m_client->invoke_ai_gateway_stream_for_account_before(
      m_user_id, m_organization_id, m_device_id, model_call_id, request, std::nullopt, progress);
}

account::AccountResult<core::gateway::GatewayOverview> AccountGatewayModelAccess::overview() {
  return m_client->gateway_overview_before(m_user_id, m_organization_id, std::nullopt);
}

}  // namespace orvo::desktop::agent_model
