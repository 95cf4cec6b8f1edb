/*
 * Checks how the end of an agent run is turned into what the caller sees. An outcome becomes
 * either a plain code or a command error with a fixed message, and a runner error becomes a
 * command error. Failures with no code of their own are reported through the process-wide
 * diagnostic recorder, and the id it returns is added to the user's message. The recorder must
 * therefore be in place before the mapping is called. Most tests use a recording one, and the last
 * sends the event through the real diagnostics into a database file.
 */
#include "desktop/document_agent_runtime/outcome_codes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "desktop/diagnostic_sink.h"
#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunInterruptionReason;

// The fixed part of the internal error's message. The diagnostic id follows it in full-width
// brackets, so tests append that part themselves.
const std::string kInternalMessage = "文档 Agent 无法继续，请查看并复制诊断编号。";

// An outcome of run "r" with its other fields empty.
template <class Outcome>
DocumentAgentRunOutcome outcome_of(std::string run_id = "r") {
  // Works for any alternative that can be default-constructed and has a run_id. The return
  // converts it to the variant.
  Outcome outcome;
  outcome.run_id = std::move(run_id);
  return outcome;
}

// What a step answers: the result's code, or "CODE message".
std::string answer_text(const DocumentAgentRunOutcome& outcome) {
  // Joins both kinds of answer into one string, so a single table can hold plain codes and errors
  // alike.
  const auto answer = document_agent_outcome_answer(outcome);
  if (answer) return std::string(*answer);
  return std::string(answer.error().code()) + " " + answer.error().message();
}

TEST(DocumentAgentOutcomeCodes, EachOutcomeHasItsCodeInVariantOrder) {
  const std::vector<std::pair<DocumentAgentRunOutcome, std::string>> rows = {
      {outcome_of<run_outcome::ProposalReady>(), "proposalReady"},
      {outcome_of<run_outcome::AnswerReady>(), "answerReady"},
      {outcome_of<run_outcome::CompletedNoChanges>(), "completedNoChanges"},
      {outcome_of<run_outcome::Interrupted>(), "interrupted"},
      {outcome_of<run_outcome::BudgetExhausted>(), "budgetExhausted"},
      {outcome_of<run_outcome::ContextExhausted>(), "contextExhausted"},
      {outcome_of<run_outcome::Failed>(), "failed"},
      {outcome_of<run_outcome::Cancelled>(), "cancelled"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Ties each row to its position in the variant. Reordering the alternatives or inserting one
    // before the end breaks this check even if the codes stay right.
    EXPECT_EQ(rows[i].first.index(), i);
    EXPECT_EQ(document_agent_outcome_code(rows[i].first), rows[i].second);
  }
}

TEST(DocumentAgentOutcomeCodes, TheAnswerRule) {
  // Created before the first mapping so that it catches each report made in this test.
  desktop::testing::RecordingDiagnostics diagnostics;
  // The reason alone decides how an interruption is answered, so the rows vary nothing else.
  const auto interrupted = [](AgentRunInterruptionReason reason) {
    return DocumentAgentRunOutcome(run_outcome::Interrupted{"r", reason});
  };
  // An interruption is not an error in itself: the quota and uncertain-call reasons become errors
  // with a message, and the other four answer the plain code. Cancelling is a plain code too,
  // while running out of budget or context is an error.
  const std::vector<std::pair<DocumentAgentRunOutcome, std::string>> rows = {
      {outcome_of<run_outcome::ProposalReady>(), "proposalReady"},
      {outcome_of<run_outcome::AnswerReady>(), "answerReady"},
      {outcome_of<run_outcome::CompletedNoChanges>(), "completedNoChanges"},
      {interrupted(AgentRunInterruptionReason::QuotaInsufficient),
       "DOCUMENT_AGENT_QUOTA_INSUFFICIENT 当前额度不足；额度可用后可继续原任务。"},
      {interrupted(AgentRunInterruptionReason::ModelCallUncertain),
       "DOCUMENT_AGENT_NETWORK_UNCERTAIN 网络结果不确定，请恢复原任务。"},
      {interrupted(AgentRunInterruptionReason::ManualPause), "interrupted"},
      {interrupted(AgentRunInterruptionReason::UserInputRequired), "interrupted"},
      {interrupted(AgentRunInterruptionReason::InsufficientContext), "interrupted"},
      {interrupted(AgentRunInterruptionReason::ClientRestarted), "interrupted"},
      {outcome_of<run_outcome::BudgetExhausted>(),
       "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED 本次检查的工作预算已用完，请确认追加预算。"},
      {outcome_of<run_outcome::ContextExhausted>(),
       "AGENT_CONTEXT_TOO_LARGE 当前范围超过 Agent 的单次处理上限，请缩小范围。"},
      {outcome_of<run_outcome::Cancelled>(), "cancelled"},
  };
  for (const auto& [outcome, expected] : rows) EXPECT_EQ(answer_text(outcome), expected) << expected;
  // Errors the user can act on leave no diagnostic. This also means the failed run below gets the
  // first id.
  EXPECT_TRUE(diagnostics.records().empty());
  // A failed run is an internal error with a diagnostic.
  const auto failed = document_agent_outcome_answer(outcome_of<run_outcome::Failed>());
  // The error may be read only when there is no value, so this has to stop the test.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "DOCUMENT_AGENT_INTERNAL");
  // The id in the text and the one in diagnostic_id() must agree, since the user is asked to copy
  // it from the message.
  EXPECT_EQ(failed.error().message(), kInternalMessage + "（诊断编号：diag-1）");
  EXPECT_EQ(failed.error().diagnostic_id(), "diag-1");
  const auto records = diagnostics.records();
  // Exactly one record: mapping a failed outcome reports it once.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "document_agent_internal");
  EXPECT_EQ(records[0].event_code, "runner_returned_failed_outcome");
}

TEST(DocumentAgentOutcomeCodes, RunnerErrorsKeepThreeCodesAndAreOtherwiseInternal) {
  desktop::testing::RecordingDiagnostics diagnostics;
  struct Row {
    DocumentAgentRunnerError error;
    std::string expected;
  };
  // The budget error shares its code with the exhausted outcome of the previous test, but its
  // message speaks of the full-text check. A caller going by the code treats both alike.
  const std::vector<Row> rows = {
      {runner_error::StaleRuntimeInputs{},
       "DOCUMENT_AGENT_RESOURCE_STALE 文档或资料已发生变化，请基于最新内容重新检查。"},
      {runner_error::CoverageIncomplete{},
       "DOCUMENT_AGENT_COVERAGE_INCOMPLETE 全文覆盖尚未闭合，请基于最新内容重新发起检查。"},
      {runner_error::WorkBudgetExhausted{},
       "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED 本次全文检查的工作预算已用完，请确认追加预算。"},
  };
  for (const Row& row : rows) {
    const CommandError error = document_agent_runtime_error(row.error);
    EXPECT_EQ(std::string(error.code()) + " " + error.message(), row.expected);
    // These three are expected conditions, so they carry no diagnostic id and, as checked after
    // the loop, record nothing.
    EXPECT_FALSE(error.diagnostic_id().has_value());
  }
  EXPECT_TRUE(diagnostics.records().empty());
  // The remaining kinds share one code towards the user. Even a storage error's own details do not
  // choose a different one.
  const std::vector<DocumentAgentRunnerError> internal = {
      runner_error::Storage{storage::StorageError::not_found("task", "t")},
      runner_error::InvalidCheckpoint{},
      runner_error::InvalidState{},
      runner_error::InvalidSetup{},
      runner_error::InvalidToolState{},
  };
  for (const auto& error : internal) {
    const CommandError mapped = document_agent_runtime_error(error);
    EXPECT_EQ(mapped.code(), "DOCUMENT_AGENT_INTERNAL") << runner_error_name(error);
    EXPECT_TRUE(mapped.diagnostic_id().has_value());
  }
  const auto records = diagnostics.records();
  // One record for each mapped error, none merged or dropped although they share the same event
  // code.
  ASSERT_EQ(records.size(), internal.size());
  for (const auto& record : records) {
    EXPECT_EQ(record.category, "document_agent_internal");
    EXPECT_EQ(record.event_code, "document_agent_runtime_invariant_failure");
    EXPECT_EQ(record.user_facing_code, "DOCUMENT_AGENT_INTERNAL");
    // No task, run, document or source identifier travels with it.
    EXPECT_FALSE(record.facts.client_request_id || record.facts.remote_request_id ||
                 record.facts.remote_service || record.facts.fault_fingerprint || record.facts.http_status);
  }
}

TEST(DocumentAgentOutcomeCodes, TheFixedErrors) {
  const CommandError untyped = document_agent_runtime_error_untyped();
  // The whole JSON text is compared, so an added field, such as a diagnostic id, would fail here.
  EXPECT_EQ(
      untyped.to_json(),
      R"({"code":"DOCUMENT_AGENT_RUNTIME_FAILED","message":"文档 Agent Loop 无法继续；本地文档未被修改"})");
  const CommandError capability = document_agent_capability_unavailable();
  EXPECT_EQ(capability.code(), "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(capability.message(), "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
}

// Through the application's diagnostics: the event lands in the outbox file.
TEST(DocumentAgentOutcomeCodes, AFailedOutcomesDiagnosticIsQueuedWithoutContext) {
  ::orvo::testing::TempDirectory dir;
  // The runtime writes into the temporary directory and is captured by value in the recorder,
  // which uses it for as long as it is installed.
  const auto runtime = diagnostics::start_diagnostics(dir.path()).runtime;
  // Takes the place of the recording double. It copies just three facts into the event's context,
  // and the id it returns is the one the error shows.
  set_diagnostic_recorder([runtime](const DiagnosticReport& report) {
    diagnostics::DiagnosticContext context;
    context.user_facing_code = report.facts.user_facing_code;
    context.client_request_id = report.facts.client_request_id;
    context.remote_request_id = report.facts.remote_request_id;
    diagnostics::DiagnosticEvent event = diagnostics::new_event(
        report.category, report.event_code, diagnostics::DiagnosticSource::NativeCommand,
        diagnostics::DiagnosticSeverity::Error, std::move(context));
    runtime->record(event);
    // The event is passed to record without being moved from, so its id can still be read here.
    // The same id then links the user's message to the stored row.
    return event.diagnostic_id;
  });
  // The run id is a distinctive string, so a plain search of the stored row can show whether it
  // leaked.
  const auto failed = document_agent_outcome_answer(outcome_of<run_outcome::Failed>("run-secret-id"));
  // Cleared before any assertion can end the test early; the recorder is shared by the process and
  // would otherwise stay installed for later tests.
  set_diagnostic_recorder({});
  ASSERT_FALSE(failed);
  const std::string id = *failed.error().diagnostic_id();
  EXPECT_EQ(failed.error().message(), kInternalMessage + "（诊断编号：" + id + "）");
  // Reads the file with the sqlite3 command, so the check relies on what was really written. The
  // payload is cast to text to be printed as JSON.
  const auto rows = ::orvo::testing::run_command(
      "sqlite3 " + ::orvo::testing::shell_quote((dir.path() / "client-diagnostics.sqlite3").string()) +
      " 'SELECT diagnostic_id, CAST(payload AS TEXT) FROM diagnostic_outbox'");
  ASSERT_EQ(rows.exit_code, 0);
  // The command separates columns with a bar, so the output starts with the id and a bar, and the
  // rest is the payload.
  ASSERT_EQ(rows.out.substr(0, id.size() + 1), id + "|") << rows.out;
  // Trailing whitespace is accepted, but a second row after the payload would make the parse
  // throw. This also shows that a single event was queued.
  const auto payload = nlohmann::json::parse(rows.out.substr(id.size() + 1));
  EXPECT_EQ(payload["category"], "document_agent_internal");
  EXPECT_EQ(payload["eventCode"], "runner_returned_failed_outcome");
  EXPECT_EQ(payload["userFacingCode"], "DOCUMENT_AGENT_INTERNAL");
  for (const char* key : {"clientRequestId", "remoteRequestId", "remoteService", "faultFingerprint"}) {
    // A fact that was not given may be left out or written as null; both count as absent.
    EXPECT_TRUE(!payload.contains(key) || payload[key].is_null()) << key;
  }
  // Searches the full output, so the run id would be found in any field of the payload, named
  // above or not.
  EXPECT_EQ(rows.out.find("run-secret-id"), std::string::npos);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
