#pragma once
// The gateway side of a model route: the account runtime's gateway context
// of the signed-in account (user, device, organization if any), whose every
// model call first announces this installation to the gateway.

#include <utility>

#include "desktop/account_runtime/gateway_context.h"
#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::agent_model {

class AccountGatewayModelAccess final : public GatewayModelAccess {
 public:
  explicit AccountGatewayModelAccess(account_runtime::GatewayContext context)
      : m_context(std::move(context)) {}

  bool has_organization() const override { return m_context.organization_id.has_value(); }
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override;
  ModelCallResult invoke_stream_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                             std::chrono::nanoseconds timeout,
                                             const account::GatewayProgressCallback& progress) override;
  ModelCallResult invoke_stream(std::string_view model_call_id, const nlohmann::json& request,
                                const account::GatewayProgressCallback& progress) override;
  account::AccountResult<core::gateway::GatewayOverview> overview() override;
  void set_stop(std::stop_token stop) override { m_stop = std::move(stop); }

 private:
  account_runtime::GatewayContext m_context;
  std::stop_token m_stop;
};

}  // namespace orvo::desktop::agent_model
