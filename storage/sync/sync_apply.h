#pragma once
// What other devices made, taken into the store: a pulled change set, a
// pulled notebook mutation, or only a receipt (for an object of a document
// purged here). Each runs as one BEGIN IMMEDIATE transaction that applies the
// object, records its sync receipt and moves the pulled cursor together, so
// that a crash leaves all three or none. Sender-side workspace ids are
// replaced by the store's own before anything is written or compared.

#include <cstdint>
#include <string_view>

#include "core/patch/change_set.h"
#include "storage/change_log/change_log.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_records.h"

namespace orvo::storage {

// The reason stored with a conflict copy, by the error's variant:
// "remote_uuid_constraint" (Sqlite), "remote_target_missing" (NotFound),
// "remote_uuid_collision" (AlreadyExists), "remote_revision_conflict",
// "remote_projection_conflict" (InvalidData), "remote_patch_conflict"
// (Domain), else "remote_sync_conflict".
[[nodiscard]] std::string_view sync_conflict_reason(const StorageError& error);

// Whether a failed apply is a conflict with local content rather than an
// error: NotFound, AlreadyExists, RevisionConflict, InvalidData, Domain, or a
// SQLite constraint violation (by its extended result code).
[[nodiscard]] bool is_sync_conflict(const StorageError& error);

// The receipt of a pulled object and the cursor step: insert_sync_receipt,
// then advance_pulled_cursor. Inside the caller's transaction.
[[nodiscard]] StorageResult<void> finish_pulled_object(Database& db, std::string_view object_id,
                                                       std::int64_t server_seq,
                                                       std::string_view source_device_id,
                                                       const ChangeClock& clock);

// Applies a pulled change set under the store's workspace id. A change this
// store already holds with the same content (its own upload coming back) is
// marked 'synced' and answered "replayed". A set_document_status to
// "deleted" revokes the document's active public share locally and keeps
// (or records as 'legacy') its pending share operation.
// Errors: InvalidData "pulled ChangeSet metadata is invalid" (sequence below
// 1, blank device id, or the change's device differs; nothing is opened),
// "sync receipt collision", "sync receipt exists without its pulled ChangeSet
// projection", "pulled sync sequence contains a gap"; ChangeIdCollision; the
// apply's errors that are no conflict (is_sync_conflict); Sqlite. A conflict
// keeps the remote change as a conflict copy (answered "applied" with the
// copy and no inverse) and still records the receipt and cursor step; a
// replay of it answers the same copy. On any error nothing is written.
[[nodiscard]] StorageResult<ApplyOutcome> apply_pulled_change(Database& db, std::string_view workspace_id,
                                                              core::patch::ChangeSet change,
                                                              std::int64_t server_seq,
                                                              std::string_view source_device_id,
                                                              const ChangeClock& clock);

struct PulledSnapshotOutcome {
  // The installed document, the identical local one, or the conflict copy.
  core::model::Document document;
  // The pulled Inbox now holds the flag: the store's Inbox id becomes it.
  bool became_inbox = false;
};

// Installs a pulled whole-document snapshot under the store's workspace id.
// A document absent here is inserted (as 'synced'; a pulled Inbox first
// retires the local one); one present with equal content is kept (and takes
// the Inbox flag when pulled as the Inbox); one with other content stays
// untouched and the snapshot becomes a conflict copy ("remote_snapshot_
// document_collision"). A notebook missing or deleted here is left out. A
// snapshot still staged in this store's outbox is its own upload coming back
// after the upload mark was lost: it is settled as the mark would have.
// Errors: InvalidData "pulled document snapshot metadata is invalid" (nothing
// opened), those of validate_snapshot, "sync receipt exists without its
// pulled snapshot projection", "pulled Quick Capture target could not be
// installed"; the receipt, cursor and copy errors; Sqlite. On any error
// nothing is written.
[[nodiscard]] StorageResult<PulledSnapshotOutcome> apply_pulled_document_snapshot(
    Database& db, std::string_view workspace_id, PulledDocumentSnapshot pulled, std::int64_t server_seq,
    std::string_view source_device_id, const ChangeClock& clock);

// Applies a pulled notebook mutation under the store's workspace id. A local
// create, rename or delete of the notebook not yet uploaded holds a pulled
// create or rename back; a local move not yet uploaded holds the move of that
// document back; a pulled delete is never held back. Held back or not, the
// receipt and cursor are recorded. Errors: InvalidData "pulled notebook
// mutation metadata is invalid" (nothing opened), those of
// validate_notebook_mutation, "notebook sync IDs collide across workspaces",
// "notebook mutation repeats a document ID", "pulled notebook move targets an
// ineligible document"; NotFound {"document", id}; the receipt and cursor
// errors; Sqlite. On any error nothing is written.
[[nodiscard]] StorageResult<void> apply_pulled_notebook_mutation(Database& db, std::string_view workspace_id,
                                                                 NotebookMutation mutation,
                                                                 std::int64_t server_seq,
                                                                 std::string_view source_device_id,
                                                                 const ChangeClock& clock);

// Only the receipt and the cursor step, for an object of a document purged
// here. Errors: InvalidData "sync object ID cannot be empty", "sync source
// device ID cannot be empty", "invalid sync receipt" (sequence below 1), then
// the receipt and cursor errors.
[[nodiscard]] StorageResult<void> record_pulled_sync_receipt(Database& db, std::string_view object_id,
                                                             std::int64_t server_seq,
                                                             std::string_view source_device_id,
                                                             const ChangeClock& clock);

}  // namespace orvo::storage
