/*
 * Checks the small helpers behind task commands: two fixed refusals, an agent error that is
 * recorded as a diagnostic, and the gate that runs an operation only with account access. The
 * fixed refusals carry just a code and a message, while the diagnosed error also puts its
 * diagnostic number into the text shown to the user.
 */
#include "desktop/task_runtime/task_command_helpers.h"

#include <gtest/gtest.h>

#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::task_runtime {
namespace {

TEST(TaskCommandHelpers, TheFixedRefusals) {
  EXPECT_EQ(invalid_task().to_json(), R"({"code":"INVALID_TASK","message":"任务内容无效，请调整后重试"})");
  EXPECT_EQ(invalid_task_scope().to_json(),
            R"({"code":"INVALID_TASK_SCOPE","message":"任务读取或修改范围无效，请重新创建任务"})");
}

TEST(TaskCommandHelpers, ADiagnosedAgentErrorNamesTheRequestOnlyWhenGiven) {
  struct Row {
    std::optional<AgentRequestIds> ids;
    std::optional<std::string> service;
    std::optional<std::string> remote;
    std::optional<std::string> client;
  };
  // The service is named only when request ids are given. A call id without a gateway id still
  // names it and leaves the remote request id empty.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {AgentRequestIds{"call-1", std::nullopt}, "control-plane", std::nullopt, "call-1"},
      {AgentRequestIds{"call-2", "gw-2"}, "control-plane", "gw-2", "call-2"},
  };
  for (const Row& row : rows) {
    // The recorder has to exist before the error is made. A new one for each row lets every row
    // expect diag-1 and exactly one record.
    testing::RecordingDiagnostics diagnostics;
    const CommandError error =
        diagnosed_agent_error("AGENT_RATE_LIMITED", "稍后重试", "rate_limited", row.ids);
    EXPECT_EQ(error.message(), "稍后重试（诊断编号：diag-1）");
    const auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].category, "agent");
    EXPECT_EQ(records[0].event_code, "rate_limited");
    EXPECT_EQ(records[0].source, "native_command");
    EXPECT_EQ(records[0].facts.remote_service, row.service);
    EXPECT_EQ(records[0].facts.remote_request_id, row.remote);
    EXPECT_EQ(records[0].facts.client_request_id, row.client);
    EXPECT_EQ(records[0].facts.http_status, std::nullopt);
  }
}

TEST(TaskCommandHelpers, WithoutAnAccountRuntimeTheOperationDoesNotRun) {
  state::AppState state;
  // The operation would raise this counter, so 0 afterwards proves that it was not entered, beyond
  // the error being returned.
  int ran = 0;
  const CommandResult<int> result = with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<int> { return ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(result.error().code(), "ACCOUNT_RUNTIME_ERROR");
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
