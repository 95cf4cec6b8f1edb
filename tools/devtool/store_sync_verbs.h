#pragma once
// Sub-verbs of `store` over the sync bookkeeping, defined in
// verbs_store_sync.cpp and listed in the `store` verb table, so that the
// outbox and the device's counters can be driven and read from outside.

#include <span>
#include <string>
#include <string_view>

#include "tools/devtool/devtool.h"

namespace orvo::storage {
class ProfileStore;
}  // namespace orvo::storage

namespace orvo::devtool {

// sync-stage LIMIT: stages local changes, then prints each ready item as one
// JSON line with the outbox column names (payload_json as JSON, not text).
[[nodiscard]] VerbResult store_sync_stage_verb(storage::ProfileStore& store,
                                               std::span<const std::string_view> args, std::string_view input,
                                               std::string& out);
// sync-progress: {"next_device_sequence":..,"last_pulled_server_seq":..,"last_acked_server_seq":..}
[[nodiscard]] VerbResult store_sync_progress_verb(storage::ProfileStore& store,
                                                  std::span<const std::string_view> args,
                                                  std::string_view input, std::string& out);
// sync-pull-receipt CHANGE_ID SERVER_SEQ DEVICE_ID: the bookkeeping of one
// pulled object in one transaction (device row, replay check, receipt,
// cursor), then the progress as sync-progress prints it.
[[nodiscard]] VerbResult store_sync_pull_receipt_verb(storage::ProfileStore& store,
                                                      std::span<const std::string_view> args,
                                                      std::string_view input, std::string& out);
// sync-acknowledge SERVER_SEQ: mark_sync_acknowledged, then the progress.
[[nodiscard]] VerbResult store_sync_acknowledge_verb(storage::ProfileStore& store,
                                                     std::span<const std::string_view> args,
                                                     std::string_view input, std::string& out);
// sync-pull-change SERVER_SEQ DEVICE_ID (ChangeSet on stdin):
// apply_pulled_change, then {"status","documentId"} of the outcome.
[[nodiscard]] VerbResult store_sync_pull_change_verb(storage::ProfileStore& store,
                                                     std::span<const std::string_view> args,
                                                     std::string_view input, std::string& out);
// sync-workspace-snapshot: the WorkspaceSyncSnapshot of the default workspace.
[[nodiscard]] VerbResult store_sync_workspace_snapshot_verb(storage::ProfileStore& store,
                                                            std::span<const std::string_view> args,
                                                            std::string_view input, std::string& out);

}  // namespace orvo::devtool
