#pragma once
// The store's record of what the sync service sequenced: one receipt per
// object id, the pulled cursor (the highest server sequence pulled and
// applied without a gap), the acknowledged cursor, the device sequence, and
// one "Synced Device" row per remote source device.
//
// The *_in_transaction functions and the receipt/cursor steps run inside the
// caller's BEGIN IMMEDIATE transaction and never begin or end one; after an
// error the caller rolls back. Every time written here is UTC with exactly
// three fraction digits and "Z" (sync_time_text), so that text order is
// time order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/patch/change_set.h"
#include "core/time/timestamp.h"
#include "storage/change_log/change_log.h"
#include "storage/repository/change_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// "2025-03-01T08:30:00.250Z": milliseconds, always three digits, truncated.
[[nodiscard]] std::string sync_time_text(core::Timestamp instant);

struct SyncDeviceProgress {
  std::int64_t next_device_sequence = 1;
  std::int64_t last_pulled_server_seq = 0;
  std::int64_t last_acked_server_seq = 0;
  friend bool operator==(const SyncDeviceProgress&, const SyncDeviceProgress&) = default;
};

// Adds the device row of a remote device ("Synced Device", not default,
// 'synced'); an existing row, the local device's included, stays as it is.
// Errors: Sqlite.
[[nodiscard]] StorageResult<void> ensure_sync_device_in_transaction(Database& db,
                                                                    std::string_view source_device_id,
                                                                    const ChangeClock& clock);

// True when a receipt with this sequence and device exists, false when no
// receipt exists. Errors: InvalidData "sync receipt collision" when the
// stored receipt differs in either; Sqlite.
[[nodiscard]] StorageResult<bool> sync_receipt_is_replay(Database& db, std::string_view change_id,
                                                         std::int64_t server_seq,
                                                         std::string_view source_device_id);

// Records the receipt, or accepts an identical one (its first applied_at
// stays). Errors: InvalidData "sync receipt collision"; Sqlite, also for a
// server sequence already held by another change id.
[[nodiscard]] StorageResult<void> insert_sync_receipt(Database& db, std::string_view change_id,
                                                      std::int64_t server_seq,
                                                      std::string_view source_device_id,
                                                      const ChangeClock& clock);

// Moves the pulled cursor to `server_seq` when it is the next sequence; a
// sequence at or below the cursor changes nothing. Errors: InvalidData
// "pulled sync sequence contains a gap" (nothing changed); Sqlite.
[[nodiscard]] StorageResult<void> advance_pulled_cursor(Database& db, std::int64_t server_seq,
                                                        const ChangeClock& clock);

// The stored change set of that id, compared with the pulled one without its
// workspaceId and deviceId: nullopt when none is stored, a "replayed"
// outcome with the current document when equal. Errors: ChangeIdCollision;
// NotFound {"pulled ChangeSet document", id}; Serialization; Sqlite.
[[nodiscard]] StorageResult<std::optional<ApplyOutcome>> replayed_persisted_change(
    Database& db, const core::patch::ChangeSet& pulled);

// The device's counters; 1, 0, 0 when the state row does not exist (nothing
// is written). Errors: Sqlite.
[[nodiscard]] StorageResult<SyncDeviceProgress> sync_device_progress(Database& db);

// Moves the acknowledged cursor to `server_seq`, which must lie between the
// last acknowledged and the last pulled sequence (both included); one
// statement. Errors: InvalidData "sync acknowledgement is outside the pulled
// range" (nothing changed); Sqlite.
[[nodiscard]] StorageResult<SyncDeviceProgress> mark_sync_acknowledged(Database& db, std::int64_t server_seq,
                                                                       const ChangeClock& clock);

// The server sequence of the receipt of `change_id`, nullopt when none.
// Errors: InvalidData "sync object ID cannot be empty" for an id blank after
// trimming; Sqlite.
[[nodiscard]] StorageResult<std::optional<std::int64_t>> sync_receipt_server_seq(Database& db,
                                                                                 std::string_view change_id);

}  // namespace orvo::storage
