#pragma once
// The gateway side of a model route over the account client: the signed-in
// account's user id, device id and organization (if any).

#include <memory>
#include <optional>
#include <string>

#include "desktop/account_client/account_client.h"
#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::agent_model {

class AccountGatewayModelAccess final : public GatewayModelAccess {
 public:
  AccountGatewayModelAccess(std::shared_ptr<account::AccountClient> client, std::string user_id,
                            std::string device_id, std::optional<std::string> organization_id)
      : m_client(std::move(client)),
        m_user_id(std::move(user_id)),
        m_device_id(std::move(device_id)),
        m_organization_id(std::move(organization_id)) {}

  bool has_organization() const override { return m_organization_id.has_value(); }
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override;
  ModelCallResult invoke_stream_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                             std::chrono::nanoseconds timeout,
                                             const account::GatewayProgressCallback& progress) override;
  ModelCallResult invoke_stream(std::string_view model_call_id, const nlohmann::json& request,
                                const account::GatewayProgressCallback& progress) override;
  account::AccountResult<core::gateway::GatewayOverview> overview() override;

 private:
  std::shared_ptr<account::AccountClient> m_client;
  std::string m_user_id;
  std::string m_device_id;
  std::optional<std::string> m_organization_id;
};

}  // namespace orvo::desktop::agent_model
