// The gateway overview request and the model calls' steps that depend on it.

#include <algorithm>

#include "core/result.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using core::gateway::GatewayOverview;
using http::HttpTransportError;
using E = AccountClientError;
using Clock = std::chrono::steady_clock;

// No limit stays no limit, returned as an empty optional inside a success. Otherwise the time
// since `start` is deducted: 5 s with 2 s elapsed gives 3 s, while exactly 5 s elapsed is
// DeadlineExceeded. A returned value is thus greater than zero.
AccountResult<std::optional<std::chrono::nanoseconds>> remaining_optional_gateway_timeout(
    std::optional<std::chrono::nanoseconds> limit, Clock::time_point start) {
  if (!limit) return std::optional<std::chrono::nanoseconds>();
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (elapsed >= *limit) return std::unexpected(E::DeadlineExceeded);
  return std::optional<std::chrono::nanoseconds>(*limit - elapsed);
}

// One overview exchange: obtain the token, send the GET, map the status, then read the body and
// check it against the user and organization asked for. The time limit covers all of it from entry
// on.
AccountResult<GatewayOverview> AccountClient::request_gateway_overview_before(
    std::string_view user_id, const std::optional<std::string>& organization_id,
    std::optional<std::chrono::nanoseconds> time_limit) {
  const auto start = Clock::now();
  Deadline deadline;
  if (time_limit) {
    // Guards the sum below: a span that does not fit between start and the clock's maximum would
    // overflow, and zero or less leaves no time to work with.
    if (time_limit->count() <= 0 || *time_limit > Clock::time_point::max() - start) {
      return std::unexpected(E::DeadlineExceeded);
    }
    deadline = start + std::chrono::duration_cast<Clock::duration>(*time_limit);
  }
  AccessCredential credential = TRY(current_access_token_before(deadline));
  // Taken again after the token step, since waiting for a token uses up the same limit.
  auto left = TRY(remaining_optional_gateway_timeout(time_limit, start));
  http::PreparedHttpRequest request;
  std::string bearer = "Bearer ";
  bearer.append(credential.access_token.view());
  request.headers.push_back({"authorization", core::SecretText(std::move(bearer))});
  request.headers.push_back({"accept", core::SecretText("application/json")});
  if (organization_id)
    request.headers.push_back({"x-orvo-organization-id", core::SecretText(*organization_id)});
  request.timeout = kAccountTimeout;
  bool deadline_bound = false;
  if (left) {
    // Rounding up gives a request with 0.2 ms left a timeout of 1 ms; truncating would make it 0.
    auto left_ms =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(*left), std::chrono::milliseconds(1));
    deadline_bound = left_ms <= kAccountTimeout;
    request.timeout = std::min<std::chrono::milliseconds>(left_ms, kAccountTimeout);
  }
  request.url = TRY(gateway_endpoint("/v1/agent/overview"));
  request.max_response_bytes = kAccountResponseBytes;
  request.method = http::HttpMethod::Get;
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(gateway_transport_error(response.error(), deadline_bound));
  TRY(ensure_session_generation_current(credential.generation));
  switch (response->status) {
    // The only status that goes on to the body; the other cases all return.
    case 200: break;
    case 401: return std::unexpected(E::GatewayRequestRejected);
    case 402: return std::unexpected(E::AgentQuotaExceeded);
    case 403: return std::unexpected(E::AgentAccessDenied);
    case 429: return std::unexpected(E::AgentRateLimited);
    default:
      if (response->status >= 500 && response->status <= 599) return std::unexpected(E::GatewayUnavailable);
      return std::unexpected(E::GatewayRequestRejected);
  }
  TRY(require_json_content_type(response->content_type));
  auto overview = core::gateway::read_gateway_overview(response->body.view());
  // Unreadable text and an overview that fails the check for this user and organization are
  // treated alike: neither is passed on to decide how a model call runs.
  if (!overview || !core::gateway::check_gateway_overview(*overview, user_id, organization_id)) {
    return std::unexpected(E::InvalidResponse);
  }
  // The second look at the generation comes after the body has been read, right before the
  // overview is handed out, so a session that changed in between does not receive it.
  TRY(ensure_session_generation_current(credential.generation));
  return *std::move(overview);
}

// Asks first without an organization, to learn the mode. Only if that is "organization" and the
// caller named one does a second request follow, this time for that organization. Both share the
// one time limit.
AccountResult<GatewayOverview> AccountClient::gateway_overview_before(
    std::string_view user_id, const std::optional<std::string>& organization_id,
    std::optional<std::chrono::nanoseconds> time_limit) {
  const auto start = Clock::now();
  if (!is_gateway_identifier(user_id) || (organization_id && !is_gateway_identifier(*organization_id))) {
    return std::unexpected(E::InvalidConfiguration);
  }
  auto left = TRY(remaining_optional_gateway_timeout(time_limit, start));
  GatewayOverview first = TRY(request_gateway_overview_before(user_id, std::nullopt, left));
  // A personal account, or a caller without an organization, is done after one request. In the
  // second case the mode is still "organization", and call_organization decides what that means.
  if (first.mode != "organization" || !organization_id) return first;
  // Counted from the same start: with a 10 s limit and a first request of 4 s, the second gets 6
  // s.
  auto second_left = TRY(remaining_optional_gateway_timeout(time_limit, start));
  return request_gateway_overview_before(user_id, organization_id, second_left);
}

namespace {

// The organization a model call runs under, from the overview's mode.
AccountResult<std::optional<std::string>> call_organization(const GatewayOverview& overview) {
  // In this mode an overview without an organization cannot carry a model call and gives
  // OrganizationRequired. Personal mode yields an empty optional, which later leaves the
  // organization header out; an unknown mode is an invalid response.
  if (overview.mode == "organization") {
    if (!overview.organization) return std::unexpected(E::OrganizationRequired);
    return std::optional<std::string>(overview.organization->organization_id);
  }
  if (overview.mode == "personal") return std::optional<std::string>();
  return std::unexpected(E::InvalidResponse);
}

}  // namespace

// Overview and preparation draw on one timeout: of 30 s, an overview that takes 4 s leaves 26 s
// for the call. The organization passed on is the one the overview names, not the argument. The
// returned call is for dispatch_ai_gateway, as it is prepared without streaming.
AccountResult<PreparedGatewayCall> AccountClient::prepare_ai_gateway_for_account_with_timeout(
    std::string_view user_id, const std::optional<std::string>& organization_id, std::string_view device_id,
    std::string_view idempotency_key, const nlohmann::json& request, std::chrono::nanoseconds timeout) {
  const auto start = Clock::now();
  GatewayOverview overview = TRY(gateway_overview_before(user_id, organization_id, timeout));
  std::optional<std::string> organization = TRY(call_organization(overview));
  auto left = TRY(remaining_optional_gateway_timeout(timeout, start));
  return prepare_ai_gateway_request(organization, device_id, idempotency_key, request, left, false);
}

// Runs the whole chain: overview, organization, remaining time, preparation, streaming dispatch.
// The steps are unwrapped by hand because they return plain error codes, while this method must
// return a GatewayFailure.
std::expected<core::gateway::GatewayResponse, GatewayFailure>
AccountClient::invoke_ai_gateway_stream_for_account_before(
    std::string_view user_id, const std::optional<std::string>& organization_id, std::string_view device_id,
    std::string_view idempotency_key, const nlohmann::json& request,
    std::optional<std::chrono::nanoseconds> timeout, GatewayProgressCallback progress, std::stop_token stop) {
  const auto start = Clock::now();
  // Failures before the dispatch have no request id, as no model request has been sent yet.
  auto fail = [](E error) { return std::unexpected(GatewayFailure{error, std::nullopt}); };
  auto overview = gateway_overview_before(user_id, organization_id, timeout);
  if (!overview) return fail(overview.error());
  auto organization = call_organization(*overview);
  if (!organization) return fail(organization.error());
  auto left = remaining_optional_gateway_timeout(timeout, start);
  if (!left) return fail(left.error());
  auto call = prepare_ai_gateway_request(*organization, device_id, idempotency_key, request, *left, true);
  if (!call) return fail(call.error());
  // Set once the request exists and before it is sent, so a stop request reaches the streaming
  // exchange.
  call->request.stop = std::move(stop);
  return dispatch_ai_gateway_stream(*call, std::move(progress));
}

}  // namespace orvo::desktop::account
