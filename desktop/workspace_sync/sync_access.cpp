/*
 * Ties the signed-in account to the sync engine for callers that hold a sync context or an open
 * store. Building an engine is the one step whose error goes back to the caller; a failed round is
 * reduced to false, and a failed event ends as a diagnostic.
 */
#include "desktop/workspace_sync/sync_access.h"

#include "desktop/workspace_sync/sync_command_error.h"

namespace orvo::desktop::workspace_sync {

CommandResult<WorkspaceSyncEngine> workspace_sync_engine_from_context(
    const account_runtime::WorkspaceSyncContext& context) {
  auto engine =
      WorkspaceSyncEngine::from_environment(context.client, context.user_id, context.sync_device_id);
  // Moved rather than copied, because sync_command_error takes the error by value and may pass on
  // the account error inside it.
  if (!engine) return std::unexpected(sync_command_error(std::move(engine).error()));
  return std::move(*engine);
}

bool sync_account_best_effort(const WorkspaceSyncEngine& engine, storage::ProfileStore& store,
                              std::string_view remote_workspace_id) {
  if (auto registered = engine.register_device(account::kGatewayDeviceName, account::kGatewayDevicePlatform,
                                               account::kGatewayAppVersion);
      !registered) {
    record_sync_failure(registered.error());
    return false;
  }
  BorrowedWorkspaceSyncRepository access(store);
  if (auto round = engine.sync_once_with_access(access, remote_workspace_id); !round) {
    record_sync_failure(round.error());
    return false;
  }
  return true;
}

void emit_workspace_sync_updated(platform::shell::Shell& app) {
  // The payload is the JSON text null, so a listener learns only that something changed and has to
  // read the new state itself.
  if (app.emit(kWorkspaceSyncUpdatedEvent, "null")) return;
  static_cast<void>(record_diagnostic(DiagnosticReport{
      .category = kSyncDiagnosticCategory,
      .event_code = "workspace_sync_event_emit_failed",
      .source = kSourceNativeBackground,
      .severity = kSeverityError,
      .facts = {},
  }));
}

}  // namespace orvo::desktop::workspace_sync
