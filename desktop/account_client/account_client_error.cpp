/*
 * Holds the fixed texts of the account error values and sorts failed replies and transport
 * failures into those values. The enum value is the index into one constant table, from which the
 * three accessors and account_error read. Two mappers produce values instead: map_native_api_error
 * weighs the HTTP status against the code found in a JSON body, and gateway_transport_error
 * handles calls that ended without a reply. No state is kept between calls, and the returned views
 * point at string literals, so they stay valid for the whole run.
 */
#include "desktop/account_client/account_client_error.h"

#include <array>
#include <optional>
#include <string>

#include "core/json/json_reader.h"

namespace orvo::desktop::account {
namespace {

struct ErrorText {
  std::string_view name;
  std::string_view message;
  std::string_view code;
};

// Row order must follow the enum, since rows are found by position and the name column is not
// checked against it. A new value needs a row at the same place and a raised
// kAccountClientErrorCount: a surplus row fails to compile, but a missing one leaves empty views
// at the end. Codes may repeat; AgentQuotaExceeded and PersonalQuotaExceeded share
// AGENT_QUOTA_EXCEEDED and differ in name and message.
constexpr std::array<ErrorText, kAccountClientErrorCount> kTexts = {{
    {"InvalidConfiguration", "账户客户端配置无效", "ACCOUNT_NOT_CONFIGURED"},
    {"RandomUnavailable", "无法生成安全随机数", "ACCOUNT_RUNTIME_ERROR"},
    {"InvalidCallback", "授权回跳无效", "ACCOUNT_LOGIN_INVALID_CALLBACK"},
    {"StateMismatch", "授权回跳 state 不匹配", "ACCOUNT_LOGIN_INVALID_CALLBACK"},
    {"AuthorizationDenied", "用户或账户平台拒绝了授权", "ACCOUNT_LOGIN_DENIED"},
    {"CodeInvalid", "验证码不正确或已失效", "ACCOUNT_CODE_INVALID"},
    {"RateLimited", "请求过于频繁，请稍后重试", "ACCOUNT_RATE_LIMITED"},
    {"SignupNotAllowed", "当前暂未开放注册", "ACCOUNT_SIGNUP_NOT_ALLOWED"},
    {"LoginFlowExpired", "登录流程已过期，请重新开始", "ACCOUNT_LOGIN_FLOW_EXPIRED"},
    {"AccountMismatch", "验证的账号与当前工作区不一致，请从账户菜单切换账号", "ACCOUNT_MISMATCH"},
    {"CredentialStoreUnavailable", "操作系统安全凭据存储不可用", "ACCOUNT_CREDENTIAL_STORE_UNAVAILABLE"},
    {"LoginRequired", "需要重新授权", "ACCOUNT_LOGIN_REQUIRED"},
    {"SessionChanged", "账户会话已切换，请重试操作", "ACCOUNT_SESSION_CHANGED"},
    {"AccountUnavailable", "账户平台暂时不可用；本地功能不受影响", "ACCOUNT_UNAVAILABLE"},
    {"RequestRejected", "账户请求被拒绝", "ACCOUNT_REQUEST_REJECTED"},
    {"ProfileInvalid", "昵称不能为空、不能包含控制字符，且最多 40 个字符", "ACCOUNT_PROFILE_INVALID"},
    {"ProfileWriteRequired", "当前登录授权不包含修改昵称权限，请重新确认登录",
     "ACCOUNT_PROFILE_WRITE_REQUIRED"},
    {"OrganizationRequired", "需要先选择一个组织", "AGENT_ORGANIZATION_REQUIRED"},
    {"GatewayUnavailable", "AI Gateway 暂时不可用；本地功能不受影响", "AGENT_GATEWAY_UNAVAILABLE"},
    {"DeadlineExceeded", "Agent 处理时间已超过当前任务上限", "AGENT_CONTEXT_TOO_LARGE"},
    {"AgentAccessDenied", "当前账户未开通 Agent 或没有使用权限", "AGENT_ACCESS_DENIED"},
    {"AgentRateLimited", "Agent 请求过于频繁，请稍后重试", "AGENT_RATE_LIMITED"},
    {"AgentQuotaExceeded", "今日 Agent 调用次数已用完", "AGENT_QUOTA_EXCEEDED"},
    {"PersonalQuotaExceeded", "今日个人 Agent 免费调用次数已用完", "AGENT_QUOTA_EXCEEDED"},
    {"GatewayRequestRejected", "AI Gateway 请求被拒绝", "AGENT_REQUEST_REJECTED"},
    {"OutputTruncated", "模型输出达到长度限制", "AGENT_OUTPUT_TRUNCATED"},
    {"ContextTooLarge", "模型输入超过当前能力上限", "AGENT_CONTEXT_TOO_LARGE"},
    {"RequestTooLarge", "请求正文超过安全上限", "AGENT_REQUEST_TOO_LARGE"},
    {"ResponseTooLarge", "响应正文超过安全上限", "AGENT_RESPONSE_TOO_LARGE"},
    {"InvalidResponse", "服务端响应不符合协议", "ACCOUNT_RUNTIME_ERROR"},
    {"ByokNotConfigured", "免费额度已用完，请先在设置中配置并验证 BYOK", "BYOK_NOT_CONFIGURED"},
    {"ByokCredentialUnavailable", "BYOK 凭据当前不可用，请在设置中重新保存", "BYOK_CREDENTIAL_UNAVAILABLE"},
    {"ByokRequestRejected", "BYOK 服务拒绝了请求，请检查 API Key、模型和端点", "BYOK_REQUEST_REJECTED"},
    {"ByokRateLimited", "BYOK 服务请求过于频繁，请稍后重试", "BYOK_RATE_LIMITED"},
    {"ByokUnavailable", "BYOK 服务暂时不可用", "BYOK_UNAVAILABLE"},
    {"ByokRequestCancelled", "BYOK 请求已取消", "BYOK_REQUEST_CANCELLED"},
    {"ByokModelIncompatible", "BYOK 响应不符合 Agent 协议，请重新验证配置", "BYOK_MODEL_INCOMPATIBLE"},
    {"ByokContextTooLarge", "当前内容超过 BYOK 模型的兼容上限", "BYOK_CONTEXT_TOO_LARGE"},
    {"CoordinationUnavailable", "本地账户协调状态不可用", "ACCOUNT_RUNTIME_ERROR"},
}};

// There is no range check, so the value must be a declared enumerator. StateMismatch, for
// instance, is 3 and picks the fourth row.
const ErrorText& text_of(AccountClientError error) { return kTexts[static_cast<std::size_t>(error)]; }

// "error"."code" of an error envelope whose objects hold exactly "code",
// "message" and "requestId", all strings; nothing for any other body.
std::optional<std::string> envelope_code(std::string_view body) {
  namespace json = core::json;
  auto tree = json::parse(body);
  if (!tree) return std::nullopt;
  auto outer = json::ObjectReader::open(*tree, "struct AccountApiErrorEnvelope", json::UnknownKeys::Refuse);
  if (!outer) return std::nullopt;
  auto error_node = outer->required("error");
  if (!error_node || !outer->finish()) return std::nullopt;
  auto inner =
      json::ObjectReader::open(**error_node, "struct AccountApiErrorBody", json::UnknownKeys::Refuse);
  if (!inner) return std::nullopt;
  // The message and request id are read although only the code is returned, because the envelope
  // counts only when all three are present and no other key is. An extra inner key such as
  // "details" therefore yields no code and leaves the choice to the HTTP status.
  auto code = inner->required_string("code");
  auto message_text = inner->required_string("message");
  auto request_id = inner->required_string("requestId");
  if (!code || !message_text || !request_id || !inner->finish()) return std::nullopt;
  return *std::move(code);
}

}  // namespace

std::string_view error_name(AccountClientError error) { return text_of(error).name; }
std::string_view message(AccountClientError error) { return text_of(error).message; }
std::string_view code(AccountClientError error) { return text_of(error).code; }

CommandError account_error(AccountClientError error) {
  return CommandError::make(code(error), message(error));
}

// The order of the tests is their priority: a 5xx wins whatever the body says, then come the
// specific body codes, and the bare status is the last resort.
AccountClientError map_native_api_error(const http::HttpResponse& response, bool code_means_invalid) {
  using E = AccountClientError;
  if (response.status >= 500) return E::AccountUnavailable;
  std::optional<std::string> error_code;
  // Compares the first 16 characters, case included: "application/json; charset=utf-8" gets its
  // body read, while "text/html" leaves error_code unset.
  if (response.content_type && response.content_type->size() >= 16 &&
      std::string_view(*response.content_type).substr(0, 16) == "application/json") {
    error_code = envelope_code(response.body.view());
  }
  const std::string& c = error_code ? *error_code : std::string();
  if (c == "ACCOUNT_CODE_INVALID" || c == "ACCOUNT_CODE_ATTEMPTS_EXCEEDED") return E::CodeInvalid;
  if (c == "ACCOUNT_RATE_LIMITED") return E::RateLimited;
  if (c == "ACCOUNT_LOGIN_FLOW_EXPIRED" || c == "ACCOUNT_LOGIN_REQUEST_MISMATCH") return E::LoginFlowExpired;
  // Stands after the specific codes so that a 429 carrying ACCOUNT_CODE_ATTEMPTS_EXCEEDED still
  // becomes CodeInvalid; a 429 with none of the codes above ends here.
  if (response.status == 429) return E::RateLimited;
  if (c == "ACCOUNT_NATIVE_AUTH_DISABLED") return E::InvalidConfiguration;
  if (c == "ACCOUNT_SIGNUP_NOT_ALLOWED") return E::SignupNotAllowed;
  switch (response.status) {
    // With no recognised code in the body, the same 400 means a wrong code to the verify endpoint
    // and a plain rejection to the request endpoint.
    case 400: return code_means_invalid ? E::CodeInvalid : E::RequestRejected;
    case 403: return E::SignupNotAllowed;
    case 410: return E::LoginFlowExpired;
    default: return E::RequestRejected;
  }
}

// A timeout is DeadlineExceeded only when deadline_bound is true. With false it falls through to
// GatewayUnavailable, like the other transport errors except TooLarge.
AccountClientError gateway_transport_error(http::HttpTransportError error, bool deadline_bound) {
  if (error == http::HttpTransportError::Timeout && deadline_bound)
    return AccountClientError::DeadlineExceeded;
  if (error == http::HttpTransportError::TooLarge) return AccountClientError::ResponseTooLarge;
  return AccountClientError::GatewayUnavailable;
}

}  // namespace orvo::desktop::account
