/*
 * Checks the adapter that carries a document agent's request to the model access and turns the
 * reply or error back into the agent's own terms. A test builds a request, prepare() ties it to a
 * call id, and dispatch() sends it to a double that gives back one fixed result. Errors must come
 * out as the expected failure and leave the recorder uncalled; replies must come back byte for
 * byte, with the received buffer wiped. The last test feeds replies through a real client debug
 * log, first switched off and then on.
 */
#include "desktop/agent_model/document_agent_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent_protocol/model_request.h"
#include "core/agent_run/run_contract.h"
#include "core/agent_tools/tool_registry.h"
#include "core/text/base64.h"
#include "desktop/agent_model/agent_model_runtime.h"
#include "desktop/client_debug/client_debug.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::agent_model {
namespace {

namespace proto = core::agent_protocol;
using account::AccountClientError;
using proto::DocumentAgentModelFailure;

// The model access of one test: answers every call with `result`, keeps what it was asked.
class AdapterModelDouble final : public AgentModelContext {
 public:
  explicit AdapterModelDouble(ModelCallResult result) : m_result(std::move(result)) {}

  // The adapter has to use the call that is not streamed, so both streaming overloads fail the
  // test on their own, whatever the caller does with the error.
  ModelCallResult invoke_stream(std::string_view, const nlohmann::json&,
                                const account::GatewayProgressCallback&) override {
    ADD_FAILURE() << "streamed";
    return std::unexpected(ModelCallFailure{AccountClientError::InvalidResponse, std::nullopt});
  }
  ModelCallResult invoke_stream_with_timeout(std::string_view, const nlohmann::json&,
                                             std::chrono::nanoseconds,
                                             const account::GatewayProgressCallback&) override {
    ADD_FAILURE() << "streamed";
    return std::unexpected(ModelCallFailure{AccountClientError::InvalidResponse, std::nullopt});
  }
  // The id and request are copied into owned strings because the views end with the call. The
  // result stays in the double, so a repeated call gets the same answer.
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override {
    calls.push_back({std::string(model_call_id), request.dump(), timeout});
    return m_result;
  }
  account::AccountResult<core::gateway::GatewayOverview> overview() override {
    return std::unexpected(AccountClientError::AccountUnavailable);
  }

  struct Call {
    std::string model_call_id;
    std::string request;
    std::chrono::nanoseconds timeout;
  };
  std::vector<Call> calls;

 private:
  ModelCallResult m_result;
};

// Passing std::nullopt stands for a reply without a server request id; leaving the argument out
// gives "req-1".
ModelCallResult adapter_reply(std::string body, std::optional<std::string> request_id = "req-1") {
  return core::gateway::GatewayResponse{core::SecretText(std::move(body)), std::move(request_id)};
}

// Two messages, a registry with a single tool and the hard limits as budget. Every call builds an
// equal request, so tests can compare what was sent with a request they made themselves.
proto::DocumentAgentModelRequest adapter_request() {
  const core::agent_tools::DocumentAgentToolRegistry registry{
      {core::agent_tools::DocumentAgentTool::ReadDraft}};
  return proto::DocumentAgentModelRequest::create({proto::DocumentAgentModelMessage::system("rules"),
                                                   proto::DocumentAgentModelMessage::user("task")},
                                                  registry,
                                                  core::agent_run::DocumentAgentBudget::hard_limits())
      .value();
}

// The run failure code wins when there is one. The names in the switch cover failures without such
// a code, and no table row expects "other", so a failure that lands there fails the table test.
std::string adapter_outcome(DocumentAgentModelFailure failure) {
  if (const auto code = proto::run_failure_code(failure)) return std::string(*code);
  switch (failure) {
    case DocumentAgentModelFailure::QuotaInsufficient: return "quota";
    case DocumentAgentModelFailure::Uncertain: return "uncertain";
    case DocumentAgentModelFailure::Rejected: return "rejected";
    default: return "other";
  }
}

TEST(GatewayDocumentAgentModel, EachClientErrorGivesItsOutcome) {
  struct Row {
    std::string message;
    std::string code;
    std::string outcome;
  };
  // Rows stand in the order of the AccountClientError values, as the loop turns the row index into
  // the error. The outcome cannot be derived from the code alone: AGENT_CONTEXT_TOO_LARGE appears
  // twice, once as "uncertain" and once as "context_limit_exceeded".
  const std::vector<Row> rows = {
      {"账户客户端配置无效", "ACCOUNT_NOT_CONFIGURED", "rejected"},
      {"无法生成安全随机数", "ACCOUNT_RUNTIME_ERROR", "uncertain"},
      {"授权回跳无效", "ACCOUNT_LOGIN_INVALID_CALLBACK", "uncertain"},
      {"授权回跳 state 不匹配", "ACCOUNT_LOGIN_INVALID_CALLBACK", "uncertain"},
      {"用户或账户平台拒绝了授权", "ACCOUNT_LOGIN_DENIED", "uncertain"},
      {"验证码不正确或已失效", "ACCOUNT_CODE_INVALID", "uncertain"},
      {"请求过于频繁，请稍后重试", "ACCOUNT_RATE_LIMITED", "uncertain"},
      {"当前暂未开放注册", "ACCOUNT_SIGNUP_NOT_ALLOWED", "uncertain"},
      {"登录流程已过期，请重新开始", "ACCOUNT_LOGIN_FLOW_EXPIRED", "uncertain"},
      {"验证的账号与当前工作区不一致，请从账户菜单切换账号", "ACCOUNT_MISMATCH", "uncertain"},
      {"操作系统安全凭据存储不可用", "ACCOUNT_CREDENTIAL_STORE_UNAVAILABLE", "uncertain"},
      {"需要重新授权", "ACCOUNT_LOGIN_REQUIRED", "uncertain"},
      {"账户会话已切换，请重试操作", "ACCOUNT_SESSION_CHANGED", "uncertain"},
      {"账户平台暂时不可用；本地功能不受影响", "ACCOUNT_UNAVAILABLE", "uncertain"},
      {"账户请求被拒绝", "ACCOUNT_REQUEST_REJECTED", "uncertain"},
      {"昵称不能为空、不能包含控制字符，且最多 40 个字符", "ACCOUNT_PROFILE_INVALID", "uncertain"},
      {"当前登录授权不包含修改昵称权限，请重新确认登录", "ACCOUNT_PROFILE_WRITE_REQUIRED", "uncertain"},
      {"需要先选择一个组织", "AGENT_ORGANIZATION_REQUIRED", "uncertain"},
      {"AI Gateway 暂时不可用；本地功能不受影响", "AGENT_GATEWAY_UNAVAILABLE", "uncertain"},
      {"Agent 处理时间已超过当前任务上限", "AGENT_CONTEXT_TOO_LARGE", "uncertain"},
      {"当前账户未开通 Agent 或没有使用权限", "AGENT_ACCESS_DENIED", "access_denied"},
      {"Agent 请求过于频繁，请稍后重试", "AGENT_RATE_LIMITED", "rate_limited"},
      {"今日 Agent 调用次数已用完", "AGENT_QUOTA_EXCEEDED", "quota"},
      {"今日个人 Agent 免费调用次数已用完", "AGENT_QUOTA_EXCEEDED", "quota"},
      {"AI Gateway 请求被拒绝", "AGENT_REQUEST_REJECTED", "request_rejected"},
      {"模型输出达到长度限制", "AGENT_OUTPUT_TRUNCATED", "uncertain"},
      {"模型输入超过当前能力上限", "AGENT_CONTEXT_TOO_LARGE", "context_limit_exceeded"},
      {"请求正文超过安全上限", "AGENT_REQUEST_TOO_LARGE", "request_rejected"},
      {"响应正文超过安全上限", "AGENT_RESPONSE_TOO_LARGE", "uncertain"},
      {"服务端响应不符合协议", "ACCOUNT_RUNTIME_ERROR", "uncertain"},
      {"免费额度已用完，请先在设置中配置并验证 BYOK", "BYOK_NOT_CONFIGURED", "byok_not_configured"},
      {"BYOK 凭据当前不可用，请在设置中重新保存", "BYOK_CREDENTIAL_UNAVAILABLE",
       "byok_credential_unavailable"},
      {"BYOK 服务拒绝了请求，请检查 API Key、模型和端点", "BYOK_REQUEST_REJECTED", "byok_request_rejected"},
      {"BYOK 服务请求过于频繁，请稍后重试", "BYOK_RATE_LIMITED", "byok_rate_limited"},
      {"BYOK 服务暂时不可用", "BYOK_UNAVAILABLE", "uncertain"},
      {"BYOK 请求已取消", "BYOK_REQUEST_CANCELLED", "uncertain"},
      {"BYOK 响应不符合 Agent 协议，请重新验证配置", "BYOK_MODEL_INCOMPATIBLE", "byok_model_incompatible"},
      {"当前内容超过 BYOK 模型的兼容上限", "BYOK_CONTEXT_TOO_LARGE", "byok_context_too_large"},
      {"本地账户协调状态不可用", "ACCOUNT_RUNTIME_ERROR", "rejected"},
  };
  // A new error value without a row stops the test here. A row in the wrong place is caught by the
  // message check in the loop.
  ASSERT_EQ(rows.size(), account::kAccountClientErrorCount);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto error = static_cast<AccountClientError>(i);
    ASSERT_EQ(account::message(error), rows[i].message) << i;
    ASSERT_EQ(account::code(error), rows[i].code) << rows[i].message;
    // The failure carries a request id, yet the recorder must still not be called.
    AdapterModelDouble model(std::unexpected(ModelCallFailure{error, "req-9"}));
    std::size_t recorded = 0;
    const GatewayDocumentAgentModel adapter(model, [&](auto&&...) { ++recorded; });
    const auto body = adapter.dispatch(*adapter.prepare("call-1", adapter_request()));
    ASSERT_FALSE(body) << rows[i].message;
    EXPECT_EQ(adapter_outcome(body.error()), rows[i].outcome) << rows[i].message;
    // dispatch() must agree with the free mapping function. Both sides come from the same enum, so
    // this check would not notice a change in its numbers.
    EXPECT_EQ(static_cast<int>(body.error()), static_cast<int>(document_agent_failure(error)));
    EXPECT_EQ(recorded, 0U) << "a failed call is not recorded";
  }
  // The one-byte codes.
  EXPECT_EQ(static_cast<int>(document_agent_failure(AccountClientError::ByokContextTooLarge)), 5);
  // These literals pin the numeric values themselves, which the loop above compares only by name
  // or with each other. 255 is the largest value one byte can hold.
  EXPECT_EQ(static_cast<int>(document_agent_failure(AccountClientError::ContextTooLarge)), 13);
  EXPECT_EQ(static_cast<int>(document_agent_failure(AccountClientError::CoordinationUnavailable)), 255);
  EXPECT_EQ(static_cast<int>(document_agent_failure(AccountClientError::DeadlineExceeded)), 9);
  EXPECT_EQ(static_cast<int>(document_agent_failure(AccountClientError::PersonalQuotaExceeded)), 8);
}

TEST(GatewayDocumentAgentModel, PreparesTheRequestValueAndSendsItWithTheCallId) {
  AdapterModelDouble model(adapter_reply("{\"ok\":1}"));
  // A null recorder is allowed, and a successful dispatch has to work without one.
  const GatewayDocumentAgentModel adapter(model, nullptr);
  const auto request = adapter_request();
  auto prepared = adapter.prepare("call-7", request);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->model_call_id, "call-7");
  // Compares lengths only: the prepared value must serialize to as many bytes as the request text.
  // The full text is compared after the call.
  EXPECT_EQ(prepared->request->dump().size(), proto::request_text(request)->size());
  // The prepared call is moved into dispatch(), so its fields have to be checked before this
  // point.
  const auto body = adapter.dispatch(*std::move(prepared));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "{\"ok\":1}");
  ASSERT_EQ(model.calls.size(), 1U);
  EXPECT_EQ(model.calls[0].model_call_id, "call-7");
  // The test passes no timeout to prepare() or dispatch(); the 120 seconds come from the adapter.
  EXPECT_EQ(model.calls[0].timeout, std::chrono::seconds(120));
  EXPECT_EQ(model.calls[0].request, proto::request_value(request)->dump());
}

TEST(GatewayDocumentAgentModel, WipesTheReceivedBufferOverItsWholeCapacity) {
  // At 4096 bytes the reply is far too long for a string's inline storage, so the buffer in
  // question is on the heap.
  const std::string reply(4096, 'r');
  AdapterModelDouble model(adapter_reply(reply));
  GatewayDocumentAgentModel adapter(model, nullptr);
  std::string seen;
  // The probe copies the bytes when it is called, since the view cannot be relied on after the
  // buffer is gone.
  adapter.TEST_set_wiped_buffer_probe([&](std::string_view buffer) { seen = std::string(buffer); });
  const auto body = adapter.dispatch(*adapter.prepare("call-1", adapter_request()));
  ASSERT_TRUE(body);
  // The caller's body is intact, so the wipe must not touch the string that dispatch() returns.
  EXPECT_EQ(*body, reply);
  // The capacity may be larger than the reply, hence "at least". This check also guards the next
  // one, which an empty buffer would pass.
  ASSERT_GE(seen.size(), reply.size());
  // npos means that no byte other than zero was found in the whole buffer.
  EXPECT_EQ(seen.find_first_not_of('\0'), std::string::npos);
}

// Reads one JSON record per line. A log file that does not exist yields no lines and so an empty
// list, while a malformed line makes parse() throw and fails the test.
std::vector<nlohmann::json> adapter_records(const client_debug::ClientDebugRuntime& runtime) {
  std::ifstream file(runtime.log_path());
  std::vector<nlohmann::json> records;
  for (std::string line; std::getline(file, line);) records.push_back(nlohmann::json::parse(line));
  return records;
}

TEST(GatewayDocumentAgentModel, RecordsEveryReplyForClientDebug) {
  orvo::testing::TempDirectory dir;
  auto runtime = client_debug::ClientDebugRuntime::open(dir.path());
  ASSERT_TRUE(runtime);
  // The recorder drops the result of record(), so a failed write shows up only as a missing record
  // in the log.
  const auto recorder = [&](std::string_view operation, std::string_view client_request_id,
                            const std::optional<std::string>& server_request_id, std::string_view body) {
    (void)runtime->record(operation, client_request_id, server_request_id, body);
  };
  // The bytes are 7B FF FE 7D. FF and FE never occur in UTF-8, so this reply cannot be logged as
  // text and must take the base64 form, "e//+fQ==" in the standard alphabet.
  const std::string binary("{\xff\xfe}", 4);
  const std::vector<std::pair<std::string, std::optional<std::string>>> replies = {{"{\"a\":\"é\"}", "req-1"},
                                                                                   {binary, std::nullopt}};

  // First pass with logging still off. The recorder is passed all the same, so the empty log shows
  // that the debug runtime itself holds records back.
  std::vector<std::string> bodies_off;
  for (const auto& [reply, id] : replies) {
    AdapterModelDouble model(adapter_reply(reply, id));
    const GatewayDocumentAgentModel adapter(model, recorder);
    bodies_off.push_back(adapter.dispatch(*adapter.prepare("call-1", adapter_request())).value());
  }
  EXPECT_TRUE(adapter_records(*runtime).empty());

  // The second pass sends the same replies through the same runtime, so the switch is the only
  // difference.
  ASSERT_TRUE(runtime->set_enabled(true));
  std::vector<std::string> bodies_on;
  for (const auto& [reply, id] : replies) {
    AdapterModelDouble model(adapter_reply(reply, id));
    const GatewayDocumentAgentModel adapter(model, recorder);
    bodies_on.push_back(adapter.dispatch(*adapter.prepare("call-1", adapter_request())).value());
  }
  // Logging must not alter what the caller receives, including the bytes that are not valid UTF-8.
  EXPECT_EQ(bodies_on, bodies_off);
  EXPECT_EQ(bodies_on[1], binary);

  const auto records = adapter_records(*runtime);
  // Exactly two: the replies of the first pass are not written later, once logging is on.
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0]["operation"], "documentAgentLoop");
  // This is the model call id given to prepare(), whereas the server id below comes from the
  // reply.
  EXPECT_EQ(records[0]["clientRequestId"], "call-1");
  EXPECT_EQ(records[0]["serverRequestId"], "req-1");
  EXPECT_EQ(records[0]["responseEncoding"], "utf8");
  EXPECT_EQ(records[0]["responseBody"], "{\"a\":\"é\"}");
  // A reply without a server id may either leave the field out or write it as null; both pass.
  EXPECT_FALSE(records[1].contains("serverRequestId") && !records[1]["serverRequestId"].is_null());
  EXPECT_EQ(records[1]["responseEncoding"], "base64");
  EXPECT_EQ(records[1]["responseBody"], core::base64_encode(binary));
}

}  // namespace
}  // namespace orvo::desktop::agent_model
