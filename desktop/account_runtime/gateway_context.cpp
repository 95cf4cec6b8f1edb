/*
 * Runs AI gateway calls for the one user, organization and device held in the context. Both invoke
 * forms register the device first and then send the request with whatever time registration left,
 * so the caller's timeout covers the two steps together. A failure in registration ends the call
 * before a request is prepared.
 */
#include "desktop/account_runtime/gateway_context.h"

#include "core/result.h"

namespace orvo::desktop::account_runtime {

using account::AccountClientError;
using account::AccountResult;
using account::GatewayFailure;
using E = AccountClientError;
namespace chrono = std::chrono;

// An empty budget passes no time limit of its own; register_within passes the whole timeout.
AccountResult<void> register_gateway_device(account::AccountClient& client, std::string_view device_id,
                                            std::optional<chrono::nanoseconds> budget) {
  return client.register_gateway_device_before(device_id, account::kGatewayDeviceName,
                                               account::kGatewayDevicePlatform, account::kGatewayAppVersion,
                                               budget);
}

// Reads the overview without registering the device and without a time budget.
AccountResult<core::gateway::GatewayOverview> GatewayContext::overview() {
  return client.gateway_overview_before(user_id, organization_id, std::nullopt);
}

// The caller takes start just before this call, so the time spent registering is charged to the
// timeout. With 30 s allowed and 4 s used, 26 s remain.
AccountResult<chrono::nanoseconds> GatewayContext::register_within(chrono::nanoseconds timeout,
                                                                   chrono::steady_clock::time_point start) {
  TRY(register_gateway_device(client, device_id, timeout));
  const auto elapsed = chrono::steady_clock::now() - start;
  // Equality counts as expired, so a returned remainder is above zero.
  if (elapsed >= timeout) return std::unexpected(E::DeadlineExceeded);
  return timeout - chrono::duration_cast<chrono::nanoseconds>(elapsed);
}

std::expected<core::gateway::GatewayResponse, GatewayFailure> GatewayContext::invoke_with_timeout(
    std::string_view idempotency_key, const nlohmann::json& request, chrono::nanoseconds timeout,
    std::stop_token stop) {
  const auto start = chrono::steady_clock::now();
  auto remaining = register_within(timeout, start);
  // No request id exists yet at this point, so the failure carries none.
  if (!remaining) return std::unexpected(GatewayFailure{remaining.error(), std::nullopt});
  auto call = client.prepare_ai_gateway_for_account_with_timeout(user_id, organization_id, device_id,
                                                                 idempotency_key, request, *remaining);
  if (!call) return std::unexpected(GatewayFailure{call.error(), std::nullopt});
  // The stop token is attached to the prepared request only; registration before it is bounded by
  // the timeout alone.
  call->request.stop = std::move(stop);
  auto reply = client.dispatch_ai_gateway(*call);
  if (reply) return std::move(*reply);
  const account::GatewayDispatchFailure& failure = reply.error();
  std::optional<std::string> request_id;
  // The request id is passed on only for a rejection; other kinds of failure report none.
  if (failure.kind == account::GatewayDispatchFailure::Kind::Rejected) request_id = failure.request_id;
  return std::unexpected(GatewayFailure{failure.reported(), std::move(request_id)});
}

std::expected<core::gateway::GatewayResponse, GatewayFailure> GatewayContext::invoke_stream_with_timeout(
    std::string_view idempotency_key, const nlohmann::json& request, chrono::nanoseconds timeout,
    account::GatewayProgressCallback on_progress, std::stop_token stop) {
  const auto start = chrono::steady_clock::now();
  auto remaining = register_within(timeout, start);
  if (!remaining) return std::unexpected(GatewayFailure{remaining.error(), std::nullopt});
  // Unlike the plain form, preparing and dispatching happen inside this one client call, whose
  // result is returned as it is, failure included.
  return client.invoke_ai_gateway_stream_for_account_before(user_id, organization_id, device_id,
                                                            idempotency_key, request, *remaining,
                                                            std::move(on_progress), std::move(stop));
}

}  // namespace orvo::desktop::account_runtime
