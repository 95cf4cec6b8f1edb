// The account client's smaller exchanges with the AI gateway's origin: the
// device registration before every model call and the daily usage report.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using http::HttpTransportError;
using E = AccountClientError;

namespace {

// Counted in bytes, not characters: 40 characters of three bytes each already fill it.
constexpr std::size_t kMaxDeviceTextBytes = 120;

// Not empty or blank, at most 120 bytes, no NUL; checked as given.
bool device_text_ok(std::string_view text) {
  if (text.empty() || text.size() > kMaxDeviceTextBytes || text.find('\0') != std::string_view::npos)
    return false;
  // One byte other than ASCII whitespace is enough, so " a " passes and "   " does not. A Unicode
  // space such as U+00A0 counts as text here, since its bytes are not in the list.
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
  });
}

}  // namespace

// Length 1 to 128, ASCII letters, digits, "_" and "-". An accepted identifier therefore holds no
// space, line break or separator when it is put into a header value.
bool is_gateway_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Works on a copy, so the configured URL stays as it is. Query and fragment are dropped before the
// join, and a join that fails is reported as a configuration error because the origin comes from
// m_config.
AccountResult<core::url::Url> AccountClient::gateway_endpoint(std::string_view path) const {
  core::url::Url url = m_config.gateway_url;
  url.query.reset();
  url.fragment.reset();
  auto joined = core::url::join_origin_path(url, path);
  if (!joined) return std::unexpected(E::InvalidConfiguration);
  return *std::move(joined);
}

// The budget covers the whole call, not just the exchange: the deadline is fixed at entry, handed
// to the token step, and what remains caps the HTTP timeout. With a 10 s budget and 3 s spent on
// the token, at most 7 s go to the request. Without a budget only kAccountTimeout applies.
AccountResult<void> AccountClient::register_gateway_device_before(
    std::string_view device_id, std::string_view name, std::string_view platform,
    std::string_view app_version, std::optional<std::chrono::nanoseconds> budget) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Bad arguments are turned down before a token is obtained or anything is sent.
  if (!is_gateway_identifier(device_id) || !device_text_ok(name) || !device_text_ok(platform) ||
      !device_text_ok(app_version)) {
    return std::unexpected(E::InvalidConfiguration);
  }
  Deadline deadline;
  if (budget) {
    // A budget of zero or less is already spent. One reaching past the clock's last time point is
    // refused too, because the addition below would overflow.
    if (budget->count() <= 0 || *budget > Clock::time_point::max() - start) {
      return std::unexpected(E::DeadlineExceeded);
    }
    deadline = start + std::chrono::duration_cast<Clock::duration>(*budget);
  }
  AccessCredential credential = TRY(current_access_token_before(deadline));
  nlohmann::json body = {
      {"appVersion", app_version}, {"deviceId", device_id}, {"name", name}, {"platform", platform}};
  std::chrono::milliseconds timeout = kAccountTimeout;
  bool deadline_bound = false;
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(E::DeadlineExceeded);
    // Rounded up, so 0.3 ms left becomes 1 ms and not 0.
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    // Remembers whose limit is in force, so that gateway_transport_error is told whether a failure
    // happened under the caller's deadline or under the fixed timeout. Equal values count as the
    // caller's.
    deadline_bound = left_ms <= kAccountTimeout;
    timeout = std::min<std::chrono::milliseconds>(left_ms, kAccountTimeout);
  }
  http::PreparedHttpRequest request;
  request.url = TRY(gateway_endpoint("/v1/devices"));
  std::string bearer = "Bearer ";
  bearer.append(credential.access_token.view());
  request.headers.push_back({"authorization", core::SecretText(std::move(bearer))});
  request.headers.push_back({"content-type", core::SecretText("application/json")});
  request.headers.push_back({"accept", core::SecretText("application/json")});
  request.body = core::SecretText(core::json::to_json_text(body));
  request.timeout = timeout;
  request.max_response_bytes = kAccountResponseBytes;
  request.method = http::HttpMethod::Post;
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(gateway_transport_error(response.error(), deadline_bound));
  // The session may have changed while the request was under way. No status or body is interpreted
  // unless the generation the token came with is still current.
  TRY(ensure_session_generation_current(credential.generation));
  switch (response->status) {
    case 200: {
      TRY(require_json_content_type(response->content_type));
      auto tree = core::json::parse(response->body.view());
      if (!tree) return std::unexpected(E::InvalidResponse);
      if (tree->type != core::json::NodeType::Object) return std::unexpected(E::InvalidResponse);
      const core::json::Node* device = nullptr;
      for (const auto& m : tree->members) {
        if (m.key == "device") device = &m.value;
      }
      // Success needs a JSON object whose "device" member is itself an object. The fields inside
      // it are not read, so they may change without affecting this call.
      if (device == nullptr || device->type != core::json::NodeType::Object)
        return std::unexpected(E::InvalidResponse);
      return {};
    }
    case 401: return std::unexpected(E::GatewayRequestRejected);
    case 403: return std::unexpected(E::AgentAccessDenied);
    case 429: return std::unexpected(E::AgentRateLimited);
    default:
      // Only 5xx means the gateway is unavailable; whatever is left, such as 404 or 204, counts as
      // a rejection.
      if (response->status >= 500 && response->status <= 599) return std::unexpected(E::GatewayUnavailable);
      return std::unexpected(E::GatewayRequestRejected);
  }
}

// Puts the text together by hand so the keys keep the order written here. The two strings go
// through nlohmann for quoting and escaping; the counts are unsigned integers and need neither.
std::string ClientDailyMetricsPayload::to_json() const {
  std::string out = "{\"reportDate\":" + nlohmann::json(report_date).dump() +
                    ",\"workspaceKey\":" + nlohmann::json(workspace_key).dump();
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"documentCount", document_count},
      {"activeDocumentCount", active_document_count},
      {"archivedDocumentCount", archived_document_count},
      {"deletedDocumentCount", deleted_document_count},
      {"blockCount", block_count},
      {"notebookCount", notebook_count},
      {"sourceFileCount", source_file_count},
      {"readySourceFileCount", ready_source_file_count},
      {"attachmentCount", attachment_count},
      {"attachmentBytes", attachment_bytes},
      {"taskCount", task_count},
      {"activeTaskCount", active_task_count},
      {"completedTaskCount", completed_task_count},
      {"failedTaskCount", failed_task_count},
      {"agentRunCount", agent_run_count},
      {"completedAgentRunCount", completed_agent_run_count},
      {"agentModelCallCount", agent_model_call_count},
      {"agentToolCallCount", agent_tool_call_count},
      {"localAgentInvocationCount", local_agent_invocation_count},
  };
  // Each entry brings its own leading comma, which works because two members are already in the
  // text: a document count of 3 adds ,"documentCount":3.
  for (const auto& [key, value] : counts) out += ",\"" + std::string(key) + "\":" + std::to_string(value);
  return out + "}";
}

AccountResult<void> AccountClient::report_client_daily_metrics(std::string_view device_id,
                                                               const ClientDailyMetricsPayload& payload) {
  if (!is_gateway_identifier(device_id)) return std::unexpected(E::InvalidConfiguration);
  core::url::Url url = TRY(gateway_endpoint("/v1/analytics/client-daily"));
  // Unlike the registration above, this call sets no bearer header, timeout or generation check of
  // its own; it hands over just the content type, the device id and the body.
  AuthorizedServiceResponse response = TRY(execute_authorized_service(
      ServiceMethod::Post, url,
      {{"content-type", "application/json"}, {"x-orvo-device-id", std::string(device_id)}},
      core::SecretText(payload.to_json())));
  switch (response.status) {
    case 200:
    case 202: {
      TRY(require_json_content_type(response.content_type));
      auto tree = core::json::parse(response.body.view());
      if (!tree || tree->type != core::json::NodeType::Object) return std::unexpected(E::InvalidResponse);
      for (const auto& m : tree->members) {
        // Only the boolean true confirms the report. A false, the string "true" or a missing
        // member falls through to InvalidResponse, even with status 200 or 202.
        if (m.key == "accepted" && m.value.type == core::json::NodeType::Boolean && m.value.boolean)
          return {};
      }
      return std::unexpected(E::InvalidResponse);
    }
    case 401:
    case 403:
    case 404:
    case 409:
    case 422: return std::unexpected(E::RequestRejected);
    case 429: return std::unexpected(E::RateLimited);
    default:
      // The error set differs from the registration's: 5xx is AccountUnavailable here, and a
      // status not listed is InvalidResponse instead of a rejection.
      if (response.status >= 500 && response.status <= 599) return std::unexpected(E::AccountUnavailable);
      return std::unexpected(E::InvalidResponse);
  }
}

}  // namespace orvo::desktop::account
