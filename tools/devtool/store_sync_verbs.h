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
// sync-pull-notebook SERVER_SEQ DEVICE_ID (NotebookMutation on stdin):
// apply_pulled_notebook_mutation, then the progress as sync-progress prints it.
[[nodiscard]] VerbResult store_sync_pull_notebook_verb(storage::ProfileStore& store,
                                                       std::span<const std::string_view> args,
                                                       std::string_view input, std::string& out);
// sync-pull-snapshot SERVER_SEQ DEVICE_ID (PulledDocumentSnapshot on stdin):
// apply_pulled_document_snapshot, then {"documentId","title"} of the
// document it answers (the installed one, the local one or the copy).
[[nodiscard]] VerbResult store_sync_pull_snapshot_verb(storage::ProfileStore& store,
                                                       std::span<const std::string_view> args,
                                                       std::string_view input, std::string& out);
// sync-pull-purge SERVER_SEQ DEVICE_ID (PurgeDocument on stdin):
// apply_pulled_purge, then {"purged":is_document_purged}.
[[nodiscard]] VerbResult store_sync_pull_purge_verb(storage::ProfileStore& store,
                                                    std::span<const std::string_view> args,
                                                    std::string_view input, std::string& out);
// purge-documents ID...: purge_documents, then the PurgeDocument records as
// one JSON array.
[[nodiscard]] VerbResult store_purge_documents_verb(storage::ProfileStore& store,
                                                    std::span<const std::string_view> args,
                                                    std::string_view input, std::string& out);
// share OPERATION DOCUMENT_ID ... (verbs_store_shares.cpp): one ShareStore
// operation on a document of the store's workspace; {"answer":bool} for those
// that answer, {} for the others.
[[nodiscard]] VerbResult store_share_verb(storage::ProfileStore& store,
                                          std::span<const std::string_view> args, std::string_view input,
                                          std::string& out);
// sync-workspace-snapshot: the WorkspaceSyncSnapshot of the default workspace.
[[nodiscard]] VerbResult store_sync_workspace_snapshot_verb(storage::ProfileStore& store,
                                                            std::span<const std::string_view> args,
                                                            std::string_view input, std::string& out);

}  // namespace orvo::devtool
