/*
 * Turns a sync error into what a command returns or what background work records. Both functions
 * ask sync_error_text first and treat an empty answer as an account failure.
 */
#include "desktop/workspace_sync/sync_command_error.h"

namespace orvo::desktop::workspace_sync {

CommandError sync_command_error(WorkspaceSyncError error) {
  std::optional<SyncErrorText> text = sync_error_text(error);
  if (!text) return account::account_error(error.account);
  return CommandError::diagnosed_with_context(text->code, text->message, kSyncDiagnosticCategory,
                                              text->command_event, DiagnosticFacts{});
}

void record_sync_failure(const WorkspaceSyncError& error) {
  std::optional<SyncErrorText> text = sync_error_text(error);
  // An account failure has no sync text to take an event name from, so it is recorded under this
  // fixed one.
  std::string_view event = text ? text->record_event : std::string_view("sync_account_unavailable");
  static_cast<void>(record_diagnostic(DiagnosticReport{
      .category = kSyncDiagnosticCategory,
      .event_code = event,
      .source = kSourceNativeBackground,
      .severity = kSeverityError,
      .facts = {},
  }));
}

}  // namespace orvo::desktop::workspace_sync
