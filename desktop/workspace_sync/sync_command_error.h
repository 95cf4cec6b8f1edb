#pragma once
// How sync failures reach the person: a command answers the error's fixed
// code and message with a diagnostic (category "workspace_sync"); background
// work records the diagnostic alone. The service's status and code, a
// conflict's change id and a store error's text never reach the message.

#include "desktop/command_error.h"
#include "desktop/workspace_sync/workspace_sync_error.h"

namespace orvo::desktop::workspace_sync {

inline constexpr std::string_view kSyncDiagnosticCategory = "workspace_sync";

// The command error of a sync failure, with its diagnostic recorded; for the
// Account kind, the account error's own (no diagnostic of its own). Never fails.
[[nodiscard]] CommandError sync_command_error(WorkspaceSyncError error);

// Records one background diagnostic for a sync failure (source
// native_background, severity error, no facts). Never fails.
void record_sync_failure(const WorkspaceSyncError& error);

}  // namespace orvo::desktop::workspace_sync
