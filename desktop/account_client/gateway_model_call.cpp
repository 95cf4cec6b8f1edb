// The model call towards the AI gateway once the overview has been read:
// preparing the request, and reading a JSON or event-stream reply into a
// GatewayResponse or the exact failure.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using core::gateway::GatewayResponse;
using http::HttpTransportError;
using E = AccountClientError;
using Kind = GatewayDispatchFailure::Kind;

namespace {

// Two limits apply together: the key must pass the request id rule and also stay within 160 bytes,
// so one of 161 bytes is refused whatever the id rule says.
bool idempotency_key_ok(std::string_view key) {
  return key.size() <= 160 && core::gateway::is_gateway_request_id(key);
}

GatewayDispatchFailure rejected(E error, std::optional<std::string> request_id) {
  return {Kind::Rejected, error, std::move(request_id)};
}

// Takes no error argument: this kind stands for GatewayUnavailable alone, and only the request id
// tells one case from another.
GatewayDispatchFailure unavailable(std::optional<std::string> request_id) {
  return {Kind::Unavailable, E::GatewayUnavailable, std::move(request_id)};
}

}  // namespace

// Reduces a failure to one error code. The stored error is used for Rejected alone; the other two
// kinds determine the code by themselves.
AccountClientError GatewayDispatchFailure::reported() const {
  switch (kind) {
    case Kind::Rejected: return error;
    case Kind::Unavailable: return E::GatewayUnavailable;
    case Kind::TimedOut: return E::DeadlineExceeded;
  }
  // Reached only if kind holds a value outside the three enumerators; the switch has no default,
  // so the function still needs a result here.
  return E::GatewayUnavailable;
}

// Builds the request without sending it. The result also carries what the dispatch needs to judge
// the outcome: the session generation of the token and whether the caller's deadline set the
// timeout. `stream` changes nothing but the Accept header, so the caller must pair it with the
// matching dispatch method.
AccountResult<PreparedGatewayCall> AccountClient::prepare_ai_gateway_request(
    const std::optional<std::string>& organization_id, std::string_view device_id,
    std::string_view idempotency_key, const nlohmann::json& request,
    std::optional<std::chrono::nanoseconds> time_left, bool stream) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if ((organization_id && !is_gateway_identifier(*organization_id)) || !is_gateway_identifier(device_id) ||
      !idempotency_key_ok(idempotency_key)) {
    return std::unexpected(E::InvalidConfiguration);
  }
  Deadline deadline;
  if (time_left) {
    // Must come before the addition below: start plus a span longer than what the clock has left
    // would overflow.
    if (time_left->count() <= 0 || *time_left > Clock::time_point::max() - start) {
      return std::unexpected(E::DeadlineExceeded);
    }
    deadline = start + std::chrono::duration_cast<Clock::duration>(*time_left);
  }
  AccessCredential credential = TRY(current_access_token_before(deadline));
  core::SecretText body;
  // A JSON exception raised while serializing is turned into an error value, since callers look at
  // the result and do not expect a throw.
  try {
    body = core::SecretText(core::json::to_json_text(request));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(E::InvalidConfiguration);
  }
  // Measured on the serialized bytes, which are what goes on the wire; a body of exactly the limit
  // still passes.
  if (body.size() > kGatewayRequestBytes) return std::unexpected(E::RequestTooLarge);
  PreparedGatewayCall call;
  std::string bearer = "Bearer ";
  bearer.append(credential.access_token.view());
  auto& headers = call.request.headers;
  headers.push_back({"authorization", core::SecretText(std::move(bearer))});
  headers.push_back({"x-orvo-device-id", core::SecretText(std::string(device_id))});
  headers.push_back({"idempotency-key", core::SecretText(std::string(idempotency_key))});
  headers.push_back({"content-type", core::SecretText("application/json")});
  headers.push_back({"accept", core::SecretText(stream ? "text/event-stream" : "application/json")});
  // With no organization the header is left out altogether, not sent empty.
  if (organization_id) headers.push_back({"x-orvo-organization-id", core::SecretText(*organization_id)});
  std::chrono::milliseconds timeout = kGatewayTimeout;
  if (deadline) {
    // Read after the token and the serialization, so both are paid from the caller's time: with 20
    // s given and 2 s used, 18 s remain for the exchange.
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(E::DeadlineExceeded);
    // Never below 1 ms: libcurl would read 0 as no limit at all.
    auto left_ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
    // Strictly less: when both limits are equal, the fixed one is taken to be in force, and a
    // timeout is then not blamed on the caller's deadline.
    call.deadline_bound = left_ms < kGatewayTimeout;
    timeout = std::min<std::chrono::milliseconds>(left_ms, kGatewayTimeout);
  }
  call.request.url = TRY(gateway_endpoint("/v1/ai/responses"));
  call.request.body = std::move(body);
  call.request.timeout = timeout;
  call.request.max_response_bytes = kGatewayResponseBytes;
  call.request.method = http::HttpMethod::Post;
  // Kept with the call because dispatch may run later; it compares this generation with the
  // session's current one.
  call.generation = credential.generation;
  return call;
}

// Sends a prepared call and sorts each failure into three kinds: TimedOut when the caller's
// deadline ran out, Rejected when the reply maps to a specific error, Unavailable for the rest.
// The status decides first, and the error code in the body refines 402, 409, 413 and 5xx.
std::expected<GatewayResponse, GatewayDispatchFailure> AccountClient::dispatch_ai_gateway(
    const PreparedGatewayCall& call) {
  auto response = m_transport->execute(call.request);
  if (!response) {
    // Both conditions are needed. A timeout under the fixed kGatewayTimeout says nothing about the
    // caller's deadline and is reported as Unavailable, like any other transport error.
    if (response.error() == HttpTransportError::Timeout && call.deadline_bound) {
      return std::unexpected(GatewayDispatchFailure{Kind::TimedOut, E::DeadlineExceeded, std::nullopt});
    }
    return std::unexpected(unavailable(std::nullopt));
  }
  // A reply that belongs to an earlier session is dropped before its headers or body are looked
  // at, hence no request id.
  if (!ensure_session_generation_current(call.generation)) return std::unexpected(unavailable(std::nullopt));
  auto header_id = core::gateway::validated_gateway_request_id(response->request_id);
  if (response->status == 200) {
    if (!require_json_content_type(response->content_type)) return std::unexpected(unavailable(header_id));
    if (!ensure_session_generation_current(call.generation)) return std::unexpected(unavailable(header_id));
    auto body_id = core::gateway::extract_gateway_request_id(response->body.view());
    // An id found in the body wins over the one from the header. It has to be extracted before the
    // body is moved into the response.
    return GatewayResponse{std::move(response->body), body_id ? body_id : header_id};
  }
  auto body_id = core::gateway::extract_gateway_request_id(response->body.view());
  std::optional<std::string> request_id = body_id ? body_id : header_id;
  auto error_code = core::gateway::extract_gateway_error_code(response->body.view());
  // The id and the error code have been taken out by now, and nothing below needs the body.
  response->body.clear();
  const std::string code = error_code.value_or("");
  const std::uint16_t status = response->status;
  switch (status) {
    case 400:
    case 401:
    case 422: return std::unexpected(rejected(E::GatewayRequestRejected, request_id));
    case 402:
      // A 402 with any other code, or with none at all, counts as the agent quota.
      return std::unexpected(rejected(
          code == "DAILY_QUOTA_EXHAUSTED" ? E::PersonalQuotaExceeded : E::AgentQuotaExceeded, request_id));
    case 403: return std::unexpected(rejected(E::AgentAccessDenied, request_id));
    case 408: return std::unexpected(unavailable(request_id));
    case 409:
      // These two codes make a 409 a final rejection. Any other 409, including one without a code,
      // is Unavailable.
      if (code == "REQUEST_ALREADY_PROCESSED" || code == "IDEMPOTENCY_KEY_REUSED") {
        return std::unexpected(rejected(E::GatewayRequestRejected, request_id));
      }
      return std::unexpected(unavailable(request_id));
    case 413:
      return std::unexpected(rejected(
          code == "MODEL_INPUT_TOO_LARGE" ? E::ContextTooLarge : E::GatewayRequestRejected, request_id));
    case 429: return std::unexpected(rejected(E::AgentRateLimited, request_id));
    default:
      if (status >= 500 && status <= 599) {
        // A truncated output arrives as 5xx but is a definite result, so it is picked out before
        // the general Unavailable.
        if (code == "MODEL_OUTPUT_TRUNCATED")
          return std::unexpected(rejected(E::OutputTruncated, request_id));
        return std::unexpected(unavailable(request_id));
      }
      // Left for statuses outside the cases above, such as 404 or a 204 that carries no answer.
      return std::unexpected(rejected(E::InvalidResponse, request_id));
  }
}

// Feeds the reply to the accumulator piece by piece while it arrives, then decides in order:
// transport failure, session, status, content type, session again. Only after all of these does
// finish() turn the collected events into a response.
std::expected<GatewayResponse, GatewayFailure> AccountClient::dispatch_ai_gateway_stream(
    const PreparedGatewayCall& call, GatewayProgressCallback progress) {
  GatewaySseAccumulator accumulator(std::move(progress));
  auto response = m_transport->execute_stream(
      call.request, [&](std::string_view piece) { return accumulator.feed(piece); });
  if (!response) {
    // Asked before the transport error is mapped: if the accumulator itself ended the transfer,
    // its verdict is the real cause and the transport error only follows from it.
    if (auto stopped = accumulator.stopped()) {
      return std::unexpected(GatewayFailure{
          *stopped == http::SinkVerdict::TooLarge ? E::ResponseTooLarge : E::InvalidResponse, std::nullopt});
    }
    return std::unexpected(
        GatewayFailure{gateway_transport_error(response.error(), call.deadline_bound), std::nullopt});
  }
  // The session error is passed on as it is, whereas dispatch_ai_gateway reports the same
  // situation as Unavailable.
  if (auto current = ensure_session_generation_current(call.generation); !current) {
    return std::unexpected(GatewayFailure{current.error(), std::nullopt});
  }
  auto header_id = core::gateway::validated_gateway_request_id(response->request_id);
  if (response->status != 200) {
    auto body_id = core::gateway::extract_gateway_request_id(response->body.view());
    std::optional<std::string> request_id = body_id ? body_id : header_id;
    const std::string code = core::gateway::extract_gateway_error_code(response->body.view()).value_or("");
    response->body.clear();
    const std::uint16_t status = response->status;
    E error = E::InvalidResponse;
    if (status == 402) {
      error = code == "DAILY_QUOTA_EXHAUSTED" ? E::PersonalQuotaExceeded : E::AgentQuotaExceeded;
    } else if (status == 403) {
      // Has to stand before the next branch, which takes every other 413 as a plain rejection.
      error = E::AgentAccessDenied;
    } else if (status == 413 && code == "MODEL_INPUT_TOO_LARGE") {
      error = E::ContextTooLarge;
    } else if (status == 400 || status == 401 || status == 408 || status == 409 || status == 422 ||
               status == 413) {
      error = E::GatewayRequestRejected;
    } else if (status == 429) {
      error = E::AgentRateLimited;
    } else if (status >= 500 && status <= 599) {
      error = code == "MODEL_OUTPUT_TRUNCATED" ? E::OutputTruncated : E::GatewayUnavailable;
    }
    return std::unexpected(GatewayFailure{error, std::move(request_id)});
  }
  if (!require_sse_content_type(response->content_type)) {
    return std::unexpected(GatewayFailure{E::InvalidResponse, std::nullopt});
  }
  if (auto current = ensure_session_generation_current(call.generation); !current) {
    return std::unexpected(GatewayFailure{current.error(), std::nullopt});
  }
  return accumulator.finish(header_id);
}

}  // namespace orvo::desktop::account
