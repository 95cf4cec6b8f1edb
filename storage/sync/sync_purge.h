#pragma once
// Permanent deletion: a local purge of documents in the trash (a 'local'
// tombstone and a staged 'tombstone' item each), a purge pulled from another
// device (a 'synced' tombstone with its receipt and cursor step), and the
// question whether a document id was purged. Each is one BEGIN IMMEDIATE
// transaction; on any error nothing of it remains.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_records.h"

namespace orvo::storage {

// Purges every document of the batch or none; tombstones take device
// sequences in batch order. Errors: InvalidData "purge document batch must
// not be empty" (nothing opened), "document ID cannot be empty", "purge
// document batch contains duplicate ids", "document {id} is not eligible for
// permanent deletion" (not in the trash), "document {id} must be unshared
// before permanent deletion"; NotFound {"document", id}; Serialization;
// Sqlite.
[[nodiscard]] StorageResult<std::vector<PurgeDocument>> purge_documents(
    Database& db, const std::vector<std::string>& document_ids, const ChangeClock& clock);

// Applies another device's purge. Text written here that the purged
// document's last synced state did not hold (its change sets still 'local')
// is first kept in a copy of its own ("remote_purge_conflict",
// keep_unsynced_text); nothing else of the document is. A public share that may still
// be live keeps (or gets, as 'legacy') its pending share operation so that
// it is still withdrawn. Errors: those of validate_purge; InvalidData "sync
// source device ID cannot be empty", "invalid purge receipt", "sync receipt
// collision", "pulled sync sequence contains a gap"; Sqlite.
[[nodiscard]] StorageResult<void> apply_pulled_purge(Database& db, std::string_view workspace_id,
                                                     const PurgeDocument& purge, std::int64_t server_seq,
                                                     std::string_view source_device_id,
                                                     const ChangeClock& clock);

// A tombstone exists for the id, in any workspace and state. Errors:
// InvalidData "document ID cannot be empty"; Sqlite.
[[nodiscard]] StorageResult<bool> is_document_purged(Database& db, std::string_view document_id);

// Inside the caller's transaction: records a 'legacy' pending share
// operation for the document's active share unless one is pending already.
// Errors: Sqlite.
[[nodiscard]] StorageResult<void> keep_share_withdrawal(Database& db, std::string_view document_id,
                                                        const ChangeClock& clock);

}  // namespace orvo::storage
