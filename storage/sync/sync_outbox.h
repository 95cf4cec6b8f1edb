#pragma once
// The sync outbox: the durable queue of local objects this device still has
// to upload. Editing paths only write objects with sync_status 'local';
// staging turns them into numbered items (the device sequence), the sync
// round uploads the ready items in sequence order and reports each accepted
// one back, which records the receipt, marks the object 'synced' and deletes
// the item.
//
// Functions that write open their own BEGIN IMMEDIATE transaction and leave
// the store unchanged when they fail; the read-only ones open none. One call
// uses one clock reading for every time it writes (sync_time_text: three
// fraction digits and "Z", so the readiness rule can compare text).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_reader.h"
#include "core/model/document.h"
#include "core/model/notebook.h"
#include "core/patch/change_set.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/repository/bootstrap_defaults.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_receipts.h"
#include "storage/sync/sync_records.h"

namespace orvo::storage {

// One ready item as handed to the sync engine.
struct SyncOutboxItem {
  std::string outbox_id;
  std::string workspace_id;
  std::string object_kind;  // as stored: 'notebook', 'snapshot', 'changeset', 'tombstone', 'blob'
  std::string object_id;
  std::int64_t device_sequence = 0;
  // The column parsed, members in text order and repeated keys kept, so
  // that the decoders read it as strictly as the stored text.
  core::json::Node payload_json;
  std::int64_t attempt_count = 0;
};

inline constexpr std::size_t kMaxOutboxStageLimit = 1000;

// Stages up to `limit` (1 to 1000) new items in four passes sharing the
// limit: notebook mutations other than moves, documents never uploaded (the
// Inbox first, each as a PulledDocumentSnapshot that also turns the change
// sets it contains to 'synced'), moves, change sets; then writes the running
// device sequence back (also when nothing was staged) and returns
// list_ready_outbox(limit). Errors: InvalidData "invalid outbox stage limit"
// (before the store is touched); NotFound {"document", id}; Serialization;
// Sqlite.
[[nodiscard]] StorageResult<std::vector<SyncOutboxItem>> stage_local_changes_for_sync(
    Database& db, const BootstrapState& store, std::size_t limit, const ChangeClock& clock);

// The ready items, lowest device sequence first, at most `limit`: pending or
// failed, retry time (if any) come, and no failed item with a smaller
// sequence still waiting for its retry. Errors: Serialization for a payload
// that does not parse (the whole list); Sqlite.
[[nodiscard]] StorageResult<std::vector<SyncOutboxItem>> list_ready_outbox(Database& db, std::size_t limit,
                                                                           const ChangeClock& clock);

// True when a share publish or revoke has a read of the service due (none
// since it was written, or none since an upload that might still land can
// no longer), or a local document, change set or notebook mutation has no
// item of its kind yet, or an item is ready.
[[nodiscard]] StorageResult<bool> has_local_sync_work(Database& db, const ChangeClock& clock);

// Upload receipts: check the receipt, check the item belongs to it, record
// the receipt, mark the object 'synced', delete the item; one transaction.
// Errors beyond insert_sync_receipt's: InvalidData "invalid sync receipt"
// (server_seq below 1 or a blank device), "outbox receipt mismatch",
// "snapshot outbox receipt mismatch", "notebook outbox receipt mismatch"
// (also for an absent item), "invalid purge receipt" (server_seq below 1);
// NotFound {"sync_outbox", outbox id} for an absent snapshot or tombstone
// item; Serialization; the errors of validate_purge. An absent change-set
// item is accepted.
[[nodiscard]] StorageResult<void> mark_change_uploaded(Database& db, std::string_view outbox_id,
                                                       std::string_view change_id, std::int64_t server_seq,
                                                       std::string_view source_device_id,
                                                       const ChangeClock& clock);
[[nodiscard]] StorageResult<void> mark_document_snapshot_uploaded(Database& db, std::string_view outbox_id,
                                                                  std::string_view snapshot_id,
                                                                  std::int64_t server_seq,
                                                                  std::string_view source_device_id,
                                                                  const ChangeClock& clock);
// The body of mark_document_snapshot_uploaded inside the caller's
// transaction, without the receipt checks.
[[nodiscard]] StorageResult<void> settle_snapshot_upload_in_transaction(
    Database& db, std::string_view outbox_id, std::string_view snapshot_id, std::int64_t server_seq,
    std::string_view source_device_id, const ChangeClock& clock);
[[nodiscard]] StorageResult<void> mark_notebook_mutation_uploaded(Database& db, std::string_view outbox_id,
                                                                  std::string_view mutation_id,
                                                                  std::int64_t server_seq,
                                                                  std::string_view source_device_id,
                                                                  const ChangeClock& clock);
[[nodiscard]] StorageResult<void> mark_purge_uploaded(Database& db, std::string_view outbox_id,
                                                      std::string_view purge_id, std::int64_t server_seq,
                                                      std::string_view source_device_id,
                                                      const ChangeClock& clock);

// Decoders of one item; they do not touch the store. A wrong kind is
// InvalidData ("outbox item is not a ChangeSet", "... a document snapshot",
// "... a notebook mutation", "... a purge"); an unreadable payload is
// Serialization. The mutation is validated by validate_notebook_mutation,
// the purge by validate_purge and must carry the item's object id as its
// purgeId ("purge outbox identity mismatch").
[[nodiscard]] StorageResult<core::patch::ChangeSet> decode_outbox_change(const SyncOutboxItem& item);
[[nodiscard]] StorageResult<PulledDocumentSnapshot> decode_outbox_document_snapshot(
    const SyncOutboxItem& item);
[[nodiscard]] StorageResult<NotebookMutation> decode_outbox_notebook_mutation(const SyncOutboxItem& item);
[[nodiscard]] StorageResult<PurgeDocument> decode_outbox_purge(const SyncOutboxItem& item);

// A whole workspace in one record; only written, never read.
struct WorkspaceSyncSnapshot {
  std::uint32_t schema_version = 2;
  std::string source_workspace_id;
  std::string inbox_document_id;
  std::vector<core::model::Notebook> notebooks;
  std::vector<core::model::Document> documents;
};

// Compact: "schemaVersion", "sourceWorkspaceId", "inboxDocumentId",
// "notebooks", "documents", in this order (a hashed format).
[[nodiscard]] std::string workspace_sync_snapshot_json(const WorkspaceSyncSnapshot& snapshot);

// Every notebook of the workspace (deleted ones included, by created_at,
// id) and every document with its blocks (favourites first, then the most
// recently updated, id); schemaVersion 2. Read-only.
[[nodiscard]] StorageResult<WorkspaceSyncSnapshot> export_workspace_sync_snapshot(
    Database& db, const BootstrapState& store);

}  // namespace orvo::storage
