#pragma once
// What an account-bound command body receives: the account it runs for,
// checked by the runtime's wrapper just before, and the model calls made in
// that account's name. Each model call first announces this installation to
// the gateway, within the call's own time budget; nothing remembers an earlier
// announcement, and the gateway accepts repeated ones.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account_runtime {

struct GatewayContext {
  account::AccountClient client;
  std::string user_id;
  std::optional<std::string> organization_id;
  std::string device_id;

  // The gateway overview of the context's account, without a time limit.
  [[nodiscard]] account::AccountResult<core::gateway::GatewayOverview> overview();
  // One model call; `timeout` bounds the registration and the call together.
  // A requested `stop` ends the call's transfer.
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, account::GatewayFailure> invoke_with_timeout(
      std::string_view idempotency_key, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      std::stop_token stop = {});
  [[nodiscard]] std::expected<core::gateway::GatewayResponse, account::GatewayFailure>
  invoke_stream_with_timeout(std::string_view idempotency_key, const nlohmann::json& request,
                             std::chrono::nanoseconds timeout, account::GatewayProgressCallback on_progress,
                             std::stop_token stop = {});

 private:
  // The registration and the time left after it (DeadlineExceeded when none).
  [[nodiscard]] account::AccountResult<std::chrono::nanoseconds> register_within(
      std::chrono::nanoseconds timeout, std::chrono::steady_clock::time_point start);
};

struct CloudIntegrationContext {
  account::AccountClient client;
  std::string user_id;
};

// Announces the installation to the gateway with the build's device identity.
[[nodiscard]] account::AccountResult<void> register_gateway_device(
    account::AccountClient& client, std::string_view device_id,
    std::optional<std::chrono::nanoseconds> budget);

}  // namespace orvo::desktop::account_runtime
