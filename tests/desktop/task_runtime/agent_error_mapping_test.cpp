/*
 * Checks how a failed agent call or a failed document-agent run becomes the CommandError shown to
 * the user, together with the diagnostic recorded for it. A call's error goes in with a debug
 * runtime and optional request ids, a run's failure as a bare reason. The debug setting changes
 * the message text, not the code or the recorded facts. The table cases read the record from a
 * RecordingDiagnostics, which has to exist before the mapping runs; one case installs its own
 * recorder, which writes to a real outbox and is removed again afterwards.
 */
#include "desktop/task_runtime/agent_error_mapping.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/client_debug/client_debug.h"
#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::quick_task::AgentClientError;
using core::quick_task::AgentClientErrorKind;
using core::quick_task::InvalidGenerationReason;
using K = AgentClientErrorKind;

// A client debug runtime in a private directory, switched on or off.
class MappingDebug {
 public:
  explicit MappingDebug(bool enabled)
      : m_runtime(client_debug::ClientDebugRuntime::open(m_directory.path())) {
    if (enabled) {
      // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
      // cannot be used in a constructor.
      EXPECT_TRUE(m_runtime->set_enabled(true).has_value());
    }
  }
  // Borrowed: the pointer is good only while this object lives.
  const client_debug::ClientDebugRuntime* get() const { return m_runtime.get(); }
  std::string log_path() const { return m_runtime->settings().log_path; }

 private:
  // Declared before the runtime because members are built in declaration order: open() needs the
  // directory's path, and on destruction the runtime goes first, while its directory object still
  // exists.
  orvo::testing::TempDirectory m_directory;
  std::unique_ptr<client_debug::ClientDebugRuntime> m_runtime;
};

// Builds one sample error per kind. Kinds that carry data go through their own factory; the rest
// need only the kind. GatewayRequest is a wrapper, so it gets an inner QuotaExceeded, and that is
// the code its table row expects.
AgentClientError error_of(AgentClientErrorKind kind) {
  switch (kind) {
    case K::Domain:
      return AgentClientError::domain(core::DomainError::make(core::DomainErrc::InvalidBlock, "bad block"));
    case K::OutputLimitExceeded: return AgentClientError::output_limit_exceeded(9000, 8192);
    case K::InvalidGeneration:
      return AgentClientError::invalid_generation(InvalidGenerationReason::Selection);
    case K::GatewayRequest:
      return AgentClientError::with_gateway_request_context(AgentClientError::of(K::QuotaExceeded), "call-1",
                                                            "gw-1");
    default: return AgentClientError::of(kind);
  }
}

TEST(AgentErrorMapping, EveryKindHasItsCodeAndEventCodeWhateverTheDebugMode) {
  struct Row {
    AgentClientErrorKind kind;
    std::string_view code;
    std::string_view event_code;
  };
  // Several kinds share one answer: EmptyInstruction, Domain, Internal and InvalidGeneration give
  // AGENT_GENERATION_FAILED with invalid_generation. The two columns do not always use the same
  // words, as with ByokInvalidResponse (BYOK_MODEL_INCOMPATIBLE, byok_invalid_response) and
  // ContextTooLarge (AGENT_CONTEXT_TOO_LARGE, context_limit_exceeded), so neither can be derived
  // from the other.
  const std::vector<Row> rows = {
      {K::EmptyInstruction, "AGENT_GENERATION_FAILED", "invalid_generation"},
      {K::Domain, "AGENT_GENERATION_FAILED", "invalid_generation"},
      {K::LoginRequired, "ACCOUNT_LOGIN_REQUIRED", "login_required"},
      {K::OrganizationRequired, "AGENT_ORGANIZATION_REQUIRED", "organization_required"},
      {K::AccessDenied, "AGENT_ACCESS_DENIED", "access_denied"},
      {K::RateLimited, "AGENT_RATE_LIMITED", "rate_limited"},
      {K::QuotaExceeded, "AGENT_QUOTA_EXCEEDED", "quota_exceeded"},
      {K::ByokNotConfigured, "BYOK_NOT_CONFIGURED", "byok_not_configured"},
      {K::ByokCredentialUnavailable, "BYOK_CREDENTIAL_UNAVAILABLE", "byok_credential_unavailable"},
      {K::ByokRequestRejected, "BYOK_REQUEST_REJECTED", "byok_request_rejected"},
      {K::ByokRateLimited, "BYOK_RATE_LIMITED", "byok_rate_limited"},
      {K::ByokUnavailable, "BYOK_UNAVAILABLE", "byok_unavailable"},
      {K::ByokRequestCancelled, "BYOK_REQUEST_CANCELLED", "byok_request_cancelled"},
      {K::ByokInvalidResponse, "BYOK_MODEL_INCOMPATIBLE", "byok_invalid_response"},
      {K::ByokContextTooLarge, "BYOK_CONTEXT_TOO_LARGE", "byok_context_too_large"},
      {K::GatewayUnavailable, "AGENT_GATEWAY_UNAVAILABLE", "gateway_unavailable"},
      {K::RequestRejected, "AGENT_REQUEST_REJECTED", "request_rejected"},
      {K::OutputTruncated, "AGENT_OUTPUT_TRUNCATED", "output_truncated"},
      {K::ContextTooLarge, "AGENT_CONTEXT_TOO_LARGE", "context_limit_exceeded"},
      {K::CapabilityUnavailable, "AGENT_CAPABILITY_UNAVAILABLE", "capability_unavailable"},
      {K::OutputLimitExceeded, "DOCUMENT_REWRITE_OUTPUT_TOO_LARGE", "output_limit_exceeded"},
      {K::Internal, "AGENT_GENERATION_FAILED", "invalid_generation"},
      {K::InvalidGeneration, "AGENT_GENERATION_FAILED", "invalid_generation"},
      {K::GatewayRequest, "AGENT_QUOTA_EXCEEDED", "quota_exceeded"},
  };
  // Ties the table to the enum's count: a newly added kind fails here until it has a row.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(core::quick_task::kAgentClientErrorKindCount));
  for (const bool debug_enabled : {false, true}) {
    MappingDebug debug(debug_enabled);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(core::quick_task::agent_client_error_kind_name(row.kind)) +
                   (debug_enabled ? " debug" : ""));
      // A new recorder for each row restarts the ids at diag-1 and keeps the record count at one;
      // sharing it would break both checks below.
      testing::RecordingDiagnostics diagnostics;
      const CommandError error =
          agent_generation_error_with_context(debug.get(), error_of(row.kind), std::nullopt);
      EXPECT_EQ(error.code(), row.code);
      EXPECT_EQ(error.diagnostic_id(), "diag-1");
      EXPECT_NE(error.message().find("（诊断编号：diag-1）"), std::string::npos);
      const auto records = diagnostics.records();
      ASSERT_EQ(records.size(), 1U);
      EXPECT_EQ(records[0].category, "agent");
      EXPECT_EQ(records[0].event_code, row.event_code);
      EXPECT_EQ(records[0].user_facing_code, std::string(row.code));
      // No kind fills in a fingerprint or an HTTP status on this path.
      EXPECT_EQ(records[0].facts.fault_fingerprint, std::nullopt);
      EXPECT_EQ(records[0].facts.http_status, std::nullopt);
      const bool wrapped = row.kind == K::GatewayRequest;
      // No request ids are passed in, so the remote service can come only from the wrapper, and it
      // does so in either debug mode.
      EXPECT_EQ(records[0].facts.remote_service.has_value(), wrapped);
      // Only the wrapped failure, with debug mode on, says more after the id.
      const bool explained = wrapped && debug_enabled;
      // InvalidGeneration also grows in debug mode, but its detail goes in front of the id, so its
      // message still ends with the id.
      EXPECT_EQ(error.message().ends_with("（诊断编号：diag-1）"), !explained) << error.message();
    }
  }
}

TEST(AgentErrorMapping, PlainMessagesAreTheFixedTexts) {
  MappingDebug debug(false);
  // One recorder serves both calls, so the second diagnostic is numbered diag-2.
  testing::RecordingDiagnostics diagnostics;
  EXPECT_EQ(
      agent_generation_error_with_context(debug.get(), AgentClientError::of(K::RateLimited), std::nullopt)
          .message(),
      "Agent 请求过于频繁，请稍后重试（诊断编号：diag-1）");
  EXPECT_EQ(
      agent_generation_error_with_context(debug.get(), AgentClientError::of(K::ByokUnavailable), std::nullopt)
          .message(),
      "BYOK 服务暂时不可用，请稍后重试；不会改回平台路径重复计费（诊断编号：diag-2）");
}

TEST(AgentErrorMapping, AWrappedQuotaFailureNamesItsRequest) {
  struct Row {
    bool debug;
    std::optional<std::string> gateway_request_id;
    // What follows the diagnostic id in the message; empty when nothing does.
    std::string tail;
  };
  // With debug mode on, the server's id is quoted alone when there is one: gw-7 appears and call-7
  // does not. Without it, the text says the server returned none and falls back to the client's
  // id. With debug mode off the tail stays empty in both cases.
  const std::vector<Row> rows = {
      {false, "gw-7", ""},
      {true, "gw-7", "；调试关联：服务端日志编号：gw-7"},
      {true, std::nullopt, "；调试关联：服务端未返回日志编号；客户端请求编号：call-7"},
      {false, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    MappingDebug debug(row.debug);
    testing::RecordingDiagnostics diagnostics;
    const AgentClientError wrapped = AgentClientError::with_gateway_request_context(
        AgentClientError::of(K::QuotaExceeded), "call-7", row.gateway_request_id);
    const CommandError error = agent_generation_error_with_context(debug.get(), wrapped, std::nullopt);
    // Code and message come from the wrapped quota error, not from the wrapper.
    EXPECT_EQ(error.code(), "AGENT_QUOTA_EXCEEDED");
    EXPECT_EQ(error.message(),
              "今日 Agent 免费调用次数已用完，可在账户菜单查看用量（诊断编号：diag-1）" + row.tail);
    const auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 1U);
    // The record keeps the ids whatever the debug mode, so they can be looked up even when the
    // message leaves them out. A missing server id stays absent and is not replaced by the
    // client's.
    EXPECT_EQ(records[0].facts.remote_service, "control-plane");
    EXPECT_EQ(records[0].facts.remote_request_id, row.gateway_request_id);
    EXPECT_EQ(records[0].facts.client_request_id, "call-7");
  }
}

TEST(AgentErrorMapping, AnOutputEstimateFillsTheTemplateAndCarriesNoRequestIds) {
  MappingDebug debug(true);
  testing::RecordingDiagnostics diagnostics;
  // The request ids are handed over and debug mode is on, yet neither has an effect for this kind:
  // no association is added to the message, and the record's service and id fields stay empty. The
  // two numbers, 9000 estimated and 8192 allowed, fill the message in that order.
  const CommandError error = agent_generation_error_with_context(
      debug.get(), AgentClientError::output_limit_exceeded(9000, 8192), AgentRequestIds{"call-1", "gw-1"});
  EXPECT_EQ(error.code(), "DOCUMENT_REWRITE_OUTPUT_TOO_LARGE");
  EXPECT_EQ(error.message(),
            "当前整篇改写预计需要约 9000 个输出 Token，超过当前模型单次上限 "
            "8192；请缩短文档后重试（诊断编号：diag-1）");
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].facts.remote_service, std::nullopt);
  EXPECT_EQ(records[0].facts.remote_request_id, std::nullopt);
  EXPECT_EQ(records[0].facts.client_request_id, std::nullopt);
}

TEST(AgentErrorMapping, AnUnusableReplyIsExplainedOnlyInDebugMode) {
  // The text without debug detail; it names no reason for the failure.
  const std::string plain = "Agent 返回的内容无效，请重新生成（诊断编号：diag-1）";
  {
    // The enclosing block ends this runtime and recorder before the debug-mode ones are created.
    MappingDebug debug(false);
    testing::RecordingDiagnostics diagnostics;
    EXPECT_EQ(agent_generation_error_with_context(
                  debug.get(), AgentClientError::invalid_generation(InvalidGenerationReason::Selection),
                  std::nullopt)
                  .message(),
              plain);
  }
  // Must stay above the table, whose third row builds its expected text from this runtime's log
  // path.
  MappingDebug debug(true);
  struct Row {
    AgentClientError error;
    std::string message;
  };
  // The rows differ in what is known about the call. With no context, both ids are reported as
  // unavailable. With only a client id, call-2 is quoted and the server's is said to be missing.
  // With a server id, gw-3 is quoted and call-3 is left out. The raw reply is said to be logged,
  // with path and record id, only in the row that has record-3; the others say the log could not
  // be written.
  const std::vector<Row> rows = {
      {AgentClientError::invalid_generation(InvalidGenerationReason::Selection),
       "Agent "
       "返回的内容无效，请重新生成。调试详情：选区结果的数量、顺序或目标与请求不一致；服务端与客户端请求编号"
       "均不可用；"
       "模型原始响应日志未能写入（诊断编号：diag-1）"},
      {AgentClientError::with_debug_context(
           AgentClientError::invalid_generation(InvalidGenerationReason::Envelope), "call-2", std::nullopt,
           std::nullopt),
       "Agent "
       "返回的内容无效，请重新生成。调试详情：网关响应外层格式无法解析；服务端未返回日志编号；客户端请求编号"
       "：call-2；"
       "模型原始响应日志未能写入（诊断编号：diag-1）"},
      {AgentClientError::with_debug_context(
           AgentClientError::invalid_generation(InvalidGenerationReason::Title), "call-3", "gw-3",
           "record-3"),
       "Agent "
       "返回的内容无效，请重新生成。调试详情：模型返回的标题无法安全使用；服务端日志编号：gw-"
       "3；模型原始响应已记录到 " +
           debug.log_path() + "（本地记录编号：record-3）（诊断编号：diag-1）"},
      // Inside a gateway request: its own detail, then the wrapper's association.
      {AgentClientError::with_gateway_request_context(
           AgentClientError::with_debug_context(
               AgentClientError::invalid_generation(InvalidGenerationReason::ReplyRecord), "call-4", "gw-4",
               std::nullopt),
           "call-5", std::nullopt),
       "Agent 返回的内容无效，请重新生成。调试详情：模型原文不是约定的 JSON "
       "对象；服务端日志编号：gw-4；模型原始响应日志未能写入"
       "（诊断编号：diag-1）；调试关联：服务端未返回日志编号；客户端请求编号：call-5"},
  };
  for (const Row& row : rows) {
    // Again one recorder per row, since each expected text contains diag-1.
    testing::RecordingDiagnostics diagnostics;
    EXPECT_EQ(agent_generation_error_with_context(debug.get(), row.error, std::nullopt).message(),
              row.message);
  }
}

// The diagnostic lands in the diagnostics outbox with the call's ids.
TEST(AgentErrorMapping, TheOutboxHoldsTheAgentEventWithBothIds) {
  orvo::testing::TempDirectory directory;
  const diagnostics::DiagnosticsStart start = diagnostics::start_diagnostics(directory.path());
  // Fatal, because the recorder below dereferences the runtime.
  ASSERT_TRUE(start.runtime);
  // The recorder's return value becomes the error's diagnostic id, so it must return the id of the
  // event it stored; the final comparison depends on that. The capture copies the runtime handle,
  // so the lambda does not refer back to start.
  set_diagnostic_recorder([runtime = start.runtime](const DiagnosticReport& report) {
    diagnostics::DiagnosticContext context;
    context.user_facing_code = report.facts.user_facing_code;
    context.remote_service = report.facts.remote_service;
    context.remote_request_id = report.facts.remote_request_id;
    context.client_request_id = report.facts.client_request_id;
    diagnostics::DiagnosticEvent event = diagnostics::new_event(
        report.category, report.event_code, diagnostics::DiagnosticSource::NativeCommand,
        diagnostics::DiagnosticSeverity::Error, std::move(context));
    runtime->record(event);
    return event.diagnostic_id;
  });
  // A null debug runtime is accepted, and the ids still reach the record.
  const CommandError error =
      agent_generation_error_with_context(nullptr,
                                          AgentClientError::with_gateway_request_context(
                                              AgentClientError::of(K::QuotaExceeded), "call-9", "gw-9"),
                                          std::nullopt);
  // Removed before the first assertion after the call, because a failing ASSERT returns at once
  // and would leave this recorder, with its copy of the runtime handle, in place for later tests.
  set_diagnostic_recorder({});
  ASSERT_TRUE(error.diagnostic_id().has_value());
  // Reads the database from outside the process with the sqlite3 command-line tool, which must be
  // installed. The payload is JSON with camelCase keys; if a key is renamed, json_extract yields
  // NULL and the column comes out empty.
  const auto rows = orvo::testing::run_command(
      "sqlite3 -separator '|' '" + start.runtime->outbox_path().string() +
      "' \"SELECT diagnostic_id, json_extract(payload, '$.category'), json_extract(payload, '$.eventCode'), "
      "json_extract(payload, '$.remoteService'), json_extract(payload, '$.remoteRequestId'), "
      "json_extract(payload, '$.clientRequestId'), json_extract(payload, '$.userFacingCode') "
      "FROM diagnostic_outbox\"");
  ASSERT_EQ(rows.exit_code, 0);
  // The whole output is compared, so a second stored row would fail the test too.
  EXPECT_EQ(rows.out, *error.diagnostic_id() +
                          "|agent|quota_exceeded|control-plane|gw-9|call-9|AGENT_QUOTA_EXCEEDED\n");
}

}  // namespace
}  // namespace orvo::desktop::task_runtime

namespace orvo::desktop::task_runtime {
namespace {

// A document-agent run that failed for a reason it kept answers that reason: the model error's own
// code and message with an "agent" diagnostic, the message being what the failed task says where
// the task keeps a message; a stale or unfinished full-coverage run its own code without one.
TEST(AgentErrorMapping, AFailedRunAnswersTheReasonItKept) {
  using Reason = core::agent_run::DocumentAgentTaskFailureReason;
  struct Row {
    Reason reason;
    std::string_view code;
    // Only a view: the text must outlive the table, so a temporary std::string cannot be used
    // here.
    std::string_view message;
    std::string_view event_code;  // empty: no diagnostic
  };
  // Literal messages pin the wording. The rows that use task_last_error check instead that the
  // error says the same as the failed task, whatever that text is.
  const std::vector<Row> rows = {
      {Reason::ByokNotConfigured, "BYOK_NOT_CONFIGURED",
       "今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试", "byok_not_configured"},
      {Reason::ByokCredentialUnavailable, "BYOK_CREDENTIAL_UNAVAILABLE",
       "BYOK 凭据当前不可用，请前往账户设置重新保存后重试", "byok_credential_unavailable"},
      {Reason::ByokRequestRejected, "BYOK_REQUEST_REJECTED",
       "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点", "byok_request_rejected"},
      {Reason::ByokRateLimited, "BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试",
       "byok_rate_limited"},
      {Reason::ByokModelIncompatible, "BYOK_MODEL_INCOMPATIBLE",
       "BYOK 响应不符合 Agent 协议，请前往账户设置重新验证配置", "byok_invalid_response"},
      {Reason::ByokContextTooLarge, "BYOK_CONTEXT_TOO_LARGE",
       "当前内容超过 BYOK 模型兼容上限，请缩小范围或更换模型后重新验证", "byok_context_too_large"},
      {Reason::ResourceStale, "DOCUMENT_AGENT_RESOURCE_STALE",
       "文档或资料已发生变化，请基于最新内容重新检查。", ""},
      {Reason::CoverageIncomplete, "DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
       "全文覆盖尚未闭合，请基于最新内容重新发起检查。", ""},
      {Reason::InvalidGeneration, "AGENT_GENERATION_FAILED",
       core::agent_run::task_last_error(Reason::InvalidGeneration), "invalid_generation"},
      {Reason::AccessDenied, "AGENT_ACCESS_DENIED", core::agent_run::task_last_error(Reason::AccessDenied),
       "access_denied"},
      {Reason::RateLimited, "AGENT_RATE_LIMITED", core::agent_run::task_last_error(Reason::RateLimited),
       "rate_limited"},
      {Reason::RequestRejected, "AGENT_REQUEST_REJECTED",
       core::agent_run::task_last_error(Reason::RequestRejected), "request_rejected"},
      {Reason::ContextTooLarge, "AGENT_CONTEXT_TOO_LARGE",
       core::agent_run::task_last_error(Reason::ContextTooLarge), "context_limit_exceeded"},
  };
  // As with the error kinds, a reason added to the enum fails here until it has a row.
  ASSERT_EQ(rows.size(), core::agent_run::kDocumentAgentTaskFailureReasonCount);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    testing::RecordingDiagnostics diagnostics;
    const CommandError error = document_agent_failure_error(row.reason);
    EXPECT_EQ(error.code(), row.code);
    // Checks the two mappings against each other, so that the code answered here and the one from
    // task_error_code cannot drift apart.
    EXPECT_EQ(error.code(), core::agent_run::task_error_code(row.reason));
    const auto records = diagnostics.records();
    // Without a diagnostic the message gets no id suffix and nothing is recorded; the continue is
    // needed because records[0] would not exist.
    if (row.event_code.empty()) {
      EXPECT_EQ(error.message(), row.message);
      EXPECT_TRUE(records.empty());
      continue;
    }
    // The kept text comes first and the id is appended, so the expected message and the error
    // differ only in this suffix.
    EXPECT_EQ(error.message(), std::string(row.message) + "（诊断编号：diag-1）");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].category, "agent");
    EXPECT_EQ(records[0].event_code, row.event_code);
    EXPECT_EQ(records[0].user_facing_code, std::string(row.code));
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
