#pragma once
// How the application reaches the sync engine: one engine per use, built
// from the signed-in account's sync context; the best-effort round right
// after sign-in and claims; and the event that tells every window that a
// round changed the workspace.

#include <string_view>

#include "desktop/account_runtime/workspace_sync_context.h"
#include "desktop/command_error.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/workspace_sync/sync_engine.h"

namespace orvo::desktop::workspace_sync {

inline constexpr std::string_view kWorkspaceSyncUpdatedEvent = "workspace-sync-updated";

// An engine over a copy of the context's client, user and sync device id,
// with the sync origin read from the environment now; a refusal is answered
// through sync_command_error.
[[nodiscard]] CommandResult<WorkspaceSyncEngine> workspace_sync_engine_from_context(
    const account_runtime::WorkspaceSyncContext& context);

// Registers the device, then runs one round on a store the caller holds.
// True when both succeeded; a failure is recorded (record_sync_failure) and
// answered false, and a failed registration runs no round. Takes no lock.
[[nodiscard]] bool sync_account_best_effort(const WorkspaceSyncEngine& engine, storage::ProfileStore& store,
                                            std::string_view remote_workspace_id);

// Sends "workspace-sync-updated" (payload null) to every window; a failure
// is recorded as "workspace_sync_event_emit_failed", never returned.
void emit_workspace_sync_updated(platform::shell::Shell& app);

}  // namespace orvo::desktop::workspace_sync
