/*
 * Bridges the pages' diagnostics calls to the diagnostics functions: a handler reads its text
 * arguments, passes them on and turns the result into JSON text, null or a coded failure. The
 * handlers keep no state of their own. The pending crash id lives behind the diagnostics
 * functions, so taking it and acknowledging it are two separate calls. The list at the end ties
 * the handlers to their names, windows and body limits.
 */
#include "desktop/commands/diagnostics/diagnostics_commands.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/recording.h"

namespace orvo::desktop::commands::diagnostics {
namespace {

namespace diag = desktop::diagnostics;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;

constexpr std::string_view kInvalidCode = "CLIENT_DIAGNOSTIC_INVALID";
constexpr std::string_view kInvalidMessage = "客户端诊断信息格式无效";
constexpr std::string_view kAckFailedCode = "CLIENT_DIAGNOSTIC_ACK_FAILED";
constexpr std::string_view kAckFailedMessage = "客户端崩溃诊断确认失败";

// Answers are JSON text, so a bare id has to be quoted and escaped first: ab12 goes out as "ab12",
// quotes included.
std::string json_string(std::string_view text) {
  std::string out;
  core::json::append_json_string(out, text);
  return out;
}

CommandOutcome record_renderer_diagnostic(const CommandCall& call) {
  std::string event_code = TRY(call.arguments.text("eventCode"));
  std::string fingerprint = TRY(call.arguments.text("faultFingerprint"));
  // The id comes back only when the recorder accepts both strings; an empty optional becomes
  // CLIENT_DIAGNOSTIC_INVALID.
  std::optional<std::string> id = diag::record_renderer_exception(event_code, fingerprint);
  if (!id) return std::unexpected(CommandFailure(CommandError::make(kInvalidCode, kInvalidMessage)));
  return json_string(*id);
}

// The pending crash notice's id; asking again before the acknowledgement
// gives the same id.
CommandOutcome take_last_crash_diagnostic(const CommandCall&) {
  std::optional<std::string> id = diag::take_last_crash_id();
  // Having no pending crash is a normal answer, null, and not a failure.
  if (!id) return ipc::null_answer();
  return json_string(*id);
}

CommandOutcome acknowledge_last_crash_diagnostic(const CommandCall& call) {
  std::string id = TRY(call.arguments.text("diagnosticId"));
  // A false return is reported as a failure, so the page never takes a refused acknowledgement for
  // a done one.
  if (!diag::acknowledge_last_crash_id(id))
    return std::unexpected(CommandFailure(CommandError::make(kAckFailedCode, kAckFailedMessage)));
  return ipc::null_answer();
}

// Wakes the uploader once (the channel never blocks the sender); before
// diagnostics run there is nothing to wake.
CommandOutcome notify_diagnostics_network_available(const CommandCall&) {
  // The shared pointer held by the condition keeps the runtime alive until send returns, even if
  // its owner lets go meanwhile.
  if (std::shared_ptr<diag::DiagnosticRuntime> runtime = diag::runtime()) runtime->uploader_wake().send();
  return ipc::null_answer();
}

}  // namespace

std::vector<ipc::CommandDefinition> diagnostics_commands() {
  using ipc::kEveryWindow;
  using ipc::kMainWindow;
  return {
      {"record_renderer_diagnostic", CommandKind::Synchronous, kEveryWindow, record_renderer_diagnostic,
       kDiagnosticsBodyLimit},
      // Asynchronous: the answer waits for the start-up's crash recovery,
      // which runs once the window shows its first content.
      {"take_last_crash_diagnostic", CommandKind::Asynchronous, kMainWindow, take_last_crash_diagnostic,
       kDiagnosticsBodyLimit},
      {"acknowledge_last_crash_diagnostic", CommandKind::Synchronous, kMainWindow,
       acknowledge_last_crash_diagnostic, kDiagnosticsBodyLimit},
      {"notify_diagnostics_network_available", CommandKind::Synchronous, kEveryWindow,
       notify_diagnostics_network_available, kDiagnosticsBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::diagnostics
