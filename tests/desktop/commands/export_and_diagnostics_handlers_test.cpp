// The handlers of the export window's two commands and of the renderer's
// diagnostics, called as the pages call them: what each reads, in which
// order, and what it answers.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/document_export/pdf_export.h"
#include "tests/desktop/support/command_shell.h"

namespace orvo::desktop::commands {
namespace {

using platform::shell::IpcAnswer;

// One row is one call and its expected answer. The pointers are stored as given, so they must
// point to text that outlives the table, as the literals and kExportWindow do. The successful row
// sets `json` and leaves `error_contains` null; the refused rows do the reverse.
struct HandlerCase {
  const char* name;
  // Without it, a handler that looks for the state answers "state not managed", which is how a row
  // shows that the state is read before the arguments.
  bool managed;  // PdfExportState registered
  const char* window;
  const char* command;
  // Raw JSON text handed to the call as it stands, so a row can leave out a key, give a number
  // where a string belongs, or add a key no handler knows.
  const char* arguments;
  // The answer: an exact JSON text, or with `error_contains` a JSON string
  // (argument error) or error object holding that text.
  bool ok;
  // nullptr skips this comparison. That differs from the text "null", which demands that the
  // command answer a JSON null.
  const char* json;
  const char* error_contains;
};

// The table's tests run under the suite name Table/Handlers, so they do not clash with the plain
// tests further down that are registered under Handlers.
class Handlers : public ::testing::TestWithParam<HandlerCase> {};

// A new shell is built for each row, so nothing one call leaves in the shell can reach the next.
TEST_P(Handlers, ReadTheirItemsInOrderAndAnswer) {
  const HandlerCase& c = GetParam();
  testing::CommandShell app({}, [&](platform::shell::Shell& shell) {
    // The state is registered new, with no export begun in it. That is why op-1 counts as an
    // unknown operation in the rows that get as far as looking it up.
    if (c.managed) shell.manage(std::make_shared<document_export::PdfExportState>());
  });
  IpcAnswer answer = app.call(c.command, c.arguments, c.window);
  // An EXPECT rather than an ASSERT, so the text checks below still run and a wrong outcome is
  // reported together with the wrong message.
  EXPECT_EQ(answer.ok, c.ok) << answer.json;
  if (c.json != nullptr) {
    EXPECT_EQ(answer.json, c.json);
  }
  if (c.error_contains != nullptr) {
    // Searching for a part of the text covers both shapes of error, the plain JSON string and the
    // object with a code, without fixing the rest of the wording.
    EXPECT_NE(answer.json.find(c.error_contains), std::string::npos) << answer.json;
  }
}

// The label ends in the operation id the rows send, op-1. The same id asked for from
// document-export-op-2 is refused with EXPORT_WINDOW_FORBIDDEN, so the label and the id have to be
// changed together.
constexpr const char* kExportWindow = "document-export-op-1";
// The prefix and 64 lower-case hexadecimal digits, 71 characters in all.
const std::string kFingerprint = "sha256:" + std::string(64, 'a');

// Reading order is shown by what fails first, often with a pair of rows. For example,
// import_pending_markdown_files with {} misses expectedWorkspaceId; once that is given, the
// failure moves on to `appState`. Swapping two reads in a handler therefore breaks a row even if
// both checks remain. The first field of a row becomes the test's name, so it must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Handlers,
    ::testing::Values(
        // The state is read before the operation id.
        HandlerCase{"snapshot_without_state", false, kExportWindow, "get_document_export_snapshot", "{}",
                    false, nullptr, "state not managed for field `state`"},
        HandlerCase{"snapshot_without_operation_id", true, kExportWindow, "get_document_export_snapshot",
                    "{}", false, nullptr, "missing required key operationId"},
        HandlerCase{"snapshot_with_a_number_for_the_id", true, kExportWindow, "get_document_export_snapshot",
                    R"({"operationId":7})", false, nullptr, "invalid args `operationId`"},
        // Window rules are the body's: an argument error comes first.
        HandlerCase{"snapshot_from_another_export_window_without_id", true, "document-export-op-2",
                    "get_document_export_snapshot", "{}", false, nullptr, "missing required key operationId"},
        HandlerCase{"snapshot_from_another_export_window", true, "document-export-op-2",
                    "get_document_export_snapshot", R"({"operationId":"op-1"})", false, nullptr,
                    "EXPORT_WINDOW_FORBIDDEN"},
        HandlerCase{"snapshot_of_an_unknown_operation", true, kExportWindow, "get_document_export_snapshot",
                    R"({"operationId":"op-1"})", false, nullptr, "PDF 导出任务已失效。"},
        HandlerCase{"completion_without_state", false, kExportWindow, "complete_pdf_export",
                    R"({"operationId":"op-1"})", false, nullptr, "state not managed for field `state`"},
        HandlerCase{"completion_without_operation_id", true, kExportWindow, "complete_pdf_export", "{}",
                    false, nullptr, "missing required key operationId"},
        HandlerCase{"completion_of_an_unknown_operation", true, kExportWindow, "complete_pdf_export",
                    R"({"operationId":"op-1"})", false, nullptr, "PDF_EXPORT_EXPIRED"},
        HandlerCase{"completion_from_the_main_window", true, "main", "complete_pdf_export",
                    R"({"operationId":"op-1"})", false, nullptr, "not allowed"},
        HandlerCase{"renderer_diagnostic_without_event_code", false, "main", "record_renderer_diagnostic",
                    R"({"faultFingerprint":"x"})", false, nullptr, "missing required key eventCode"},
        HandlerCase{"renderer_diagnostic_without_fingerprint", false, "main", "record_renderer_diagnostic",
                    R"({"eventCode":"window_error"})", false, nullptr,
                    "missing required key faultFingerprint"},
        HandlerCase{"renderer_diagnostic_of_an_unknown_kind", false, "quick-capture",
                    "record_renderer_diagnostic", R"({"eventCode":"oops","faultFingerprint":"sha256:aa"})",
                    false, nullptr, "CLIENT_DIAGNOSTIC_INVALID"},
        HandlerCase{"acknowledgement_without_id", false, "main", "acknowledge_last_crash_diagnostic", "{}",
                    false, nullptr, "missing required key diagnosticId"},
        HandlerCase{"acknowledgement_of_another_id", false, "main", "acknowledge_last_crash_diagnostic",
                    R"({"diagnosticId":"not-the-crash"})", false, nullptr, "客户端崩溃诊断确认失败"},
        HandlerCase{"network_available_reads_nothing", false, kExportWindow,
                    "notify_diagnostics_network_available", R"({"ignored":1})", true, "null", nullptr},
        // The other window handlers: with nothing managed, the first item
        // each reads names itself (a managed state by its key, or an argument).
        HandlerCase{"sampler_ready_reads_state_first", false, "main", "performance_sampler_ready", "{}",
                    false, nullptr, "state not managed for field `state`"},
        HandlerCase{"sampler_record_reads_state_first", false, "main", "performance_sampler_record", "{}",
                    false, nullptr, "state not managed for field `state`"},
        HandlerCase{"sampler_status_reads_state", false, "main", "performance_sampler_status", "{}", false,
                    nullptr, "state not managed for field `state`"},
        HandlerCase{"import_pending_reads_the_workspace_id_first", false, "main",
                    "import_pending_markdown_files", "{}", false, nullptr,
                    "missing required key expectedWorkspaceId"},
        HandlerCase{"import_pending_then_app_state", false, "main", "import_pending_markdown_files",
                    R"({"expectedWorkspaceId":"w"})", false, nullptr,
                    "state not managed for field `appState`"},
        HandlerCase{"acknowledge_pending_reads_the_batch_first", false, "main",
                    "acknowledge_pending_markdown_files", R"({"expectedWorkspaceId":"w"})", false, nullptr,
                    "missing required key batchId"},
        HandlerCase{"acknowledge_pending_then_the_workspace_id", false, "main",
                    "acknowledge_pending_markdown_files", R"({"batchId":"b"})", false, nullptr,
                    "missing required key expectedWorkspaceId"},
        HandlerCase{"initialize_appearance_reads_state_first", false, "main",
                    "initialize_appearance_session_snapshot", "{}", false, nullptr,
                    "state not managed for field `state`"},
        HandlerCase{"set_appearance_reads_state_first", false, "main", "set_appearance_session_snapshot",
                    "{}", false, nullptr, "state not managed for field `state`"},
        HandlerCase{"startup_ready_reads_state", false, "main", "main_startup_shell_ready", "{}", false,
                    nullptr, "state not managed for field `state`"},
        HandlerCase{"traffic_lights_read_state_first", false, "main", "sync_main_window_traffic_lights", "{}",
                    false, nullptr, "state not managed for field `state`"},
        HandlerCase{"read_image_reads_state_first", false, "main", "read_document_image", "{}", false,
                    nullptr, "state not managed for field `state`"},
        HandlerCase{"insert_image_reads_the_dialogs_first", false, "main", "insert_document_image", "{}",
                    false, nullptr, "state not managed for field `app`"}),
    [](const ::testing::TestParamInfo<HandlerCase>& row) { return std::string(row.param.name); });

// The accepted case, which the table cannot hold because the id in the answer is not known
// beforehand.
TEST(Handlers, ARendererDiagnosticAnswersItsNewId) {
  // No state is registered by this test, so the command has to succeed without PdfExportState.
  testing::CommandShell app({});
  nlohmann::json arguments = {{"eventCode", "window_error"}, {"faultFingerprint", kFingerprint}};
  IpcAnswer answer = app.call("record_renderer_diagnostic", arguments.dump(), "quick-capture");
  // Stops here on a refusal, since the lines below read the answer as an id.
  ASSERT_TRUE(answer.ok) << answer.json;
  auto id = nlohmann::json::parse(answer.json);
  // Reading a string out of another JSON type throws, so the type is settled before the value is
  // taken.
  ASSERT_TRUE(id.is_string());
  // Only the length is fixed; the value is left open.
  EXPECT_EQ(id.get<std::string>().size(), 36u);
  // Upper-case hexadecimal is not the fingerprint form.
  arguments["faultFingerprint"] = "sha256:" + std::string(64, 'A');
  // The event code and the number of digits stay the same as in the accepted call, so the letter
  // case is what makes the fingerprint unacceptable.
  EXPECT_FALSE(app.call("record_renderer_diagnostic", arguments.dump(), "main").ok);
}

// Taking the notice must not use it up. The two answers are compared with each other and not with
// a fixed text, so the test holds whether or not there is a crash to report.
TEST(Handlers, TheCrashNoticeIsTheSameWhenTakenTwice) {
  testing::CommandShell app({});
  IpcAnswer first = app.call("take_last_crash_diagnostic", "{}");
  IpcAnswer second = app.call("take_last_crash_diagnostic", "{}");
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.json, second.json);
}

}  // namespace
}  // namespace orvo::desktop::commands
