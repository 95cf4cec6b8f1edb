// Receipts, cursors and remote device rows of the sync bookkeeping.
//
// Invariants kept here:
//   1. a receipt is written once per change id and never changed;
//   2. the pulled cursor only grows, by exactly one per newly applied server
//      sequence, and saturates at the largest 64-bit value;
//   3. the acknowledged cursor only grows and never passes the pulled one.

#include "storage/sync/sync_receipts.h"

#include <limits>

#include "core/patch/change_set.h"
#include "core/patch/patch_operation.h"
#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/stored_timestamp.h"

namespace orvo::storage {
namespace {

constexpr std::string_view kReceiptQuery =
    "SELECT server_seq,source_device_id FROM sync_receipts WHERE change_id=?1";

struct StoredReceipt {
  std::int64_t server_seq = 0;
  std::string source_device_id;
};

// Returns nullopt for an unknown change id. Both the replay check and the insert below compare
// against this row.
StorageResult<std::optional<StoredReceipt>> read_receipt(Database& db, std::string_view change_id) {
  Statement query = TRY(db.prepare(kReceiptQuery));
  TRY(query.bind_all(change_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<StoredReceipt>();
  StoredReceipt receipt;
  receipt.server_seq = TRY(query.column_int64(0));
  receipt.source_device_id = TRY(query.column_text(1));
  return std::optional<StoredReceipt>(std::move(receipt));
}

StorageError receipt_collision() { return StorageError::invalid_data("sync receipt collision"); }

}  // namespace

std::string sync_time_text(core::Timestamp instant) { return format_timestamp_millis(instant); }

// DO NOTHING on the id makes the call repeatable for every pulled object of a device, and it
// leaves a name or default flag already stored untouched.
StorageResult<void> ensure_sync_device_in_transaction(Database& db, std::string_view source_device_id,
                                                      const ChangeClock& clock) {
  Statement insert =
      TRY(db.prepare("INSERT INTO devices(id,name,is_default,sync_status,created_at,updated_at) "
                     "VALUES(?1,'Synced Device',0,'synced',?2,?2) ON CONFLICT(id) DO NOTHING"));
  TRY(insert.bind_all(source_device_id, sync_time_text(clock())));
  return insert.run();
}

// With a stored receipt of sequence 5 from device A, the pair 5 and A gives true, while 6 and A or
// 5 and B is a collision. An id without a receipt gives false. Nothing is written.
StorageResult<bool> sync_receipt_is_replay(Database& db, std::string_view change_id, std::int64_t server_seq,
                                           std::string_view source_device_id) {
  const std::optional<StoredReceipt> stored = TRY(read_receipt(db, change_id));
  if (!stored) return false;
  if (stored->server_seq == server_seq && stored->source_device_id == source_device_id) return true;
  return std::unexpected(receipt_collision());
}

StorageResult<void> insert_sync_receipt(Database& db, std::string_view change_id, std::int64_t server_seq,
                                        std::string_view source_device_id, const ChangeClock& clock) {
  // The conflict clause names change_id only, so a clash on another unique column still surfaces
  // as an error from run().
  Statement insert = TRY(db.prepare(
      "INSERT INTO sync_receipts(change_id,server_seq,source_device_id,applied_at) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(change_id) DO NOTHING"));
  TRY(insert.bind_all(change_id, server_seq, source_device_id, sync_time_text(clock())));
  TRY(insert.run());
  // DO NOTHING does not tell whether the row was inserted or was there before. Reading it back
  // covers both: a new or identical receipt passes, a different one is a collision and stays
  // unchanged.
  const std::optional<StoredReceipt> stored = TRY(read_receipt(db, change_id));
  if (stored && stored->server_seq == server_seq && stored->source_device_id == source_device_id) return {};
  return std::unexpected(receipt_collision());
}

// With the cursor at 41, sequence 42 moves it, 41 and 40 succeed without a change, and 43 is
// refused because 42 has not been applied. Callers run it after their other writes, in the same
// transaction, so the cursor never covers an object whose changes were rolled back.
StorageResult<void> advance_pulled_cursor(Database& db, std::int64_t server_seq, const ChangeClock& clock) {
  const std::string now = sync_time_text(clock());
  // A new store starts at 0, so the first sequence it accepts as new is 1.
  Statement ensure = TRY(db.prepare(
      "INSERT INTO sync_device_state(singleton_id,last_pulled_server_seq,updated_at) VALUES(1,0,?1) "
      "ON CONFLICT(singleton_id) DO NOTHING"));
  TRY(ensure.bind_all(now));
  TRY(ensure.run());
  Statement read =
      TRY(db.prepare("SELECT last_pulled_server_seq FROM sync_device_state WHERE singleton_id=1"));
  TRY(read.step());
  const std::int64_t last = TRY(read.column_int64(0));
  // Adding one to the largest 64-bit value would be signed overflow, which is undefined in C++. At
  // that limit next equals last, and every sequence falls into the no-change case below.
  const std::int64_t next = last == std::numeric_limits<std::int64_t>::max() ? last : last + 1;
  if (server_seq > next) {
    return std::unexpected(StorageError::invalid_data("pulled sync sequence contains a gap"));
  }
  if (server_seq <= last) return {};
  Statement update = TRY(db.prepare(
      "UPDATE sync_device_state SET last_pulled_server_seq=?1,updated_at=?2 WHERE singleton_id=1"));
  TRY(update.bind_all(server_seq, now));
  return update.run();
}

// Recognises a change set that is already stored, so that it is not applied twice. An equal one
// yields a Replayed outcome; one with the same id but other content is an error, because a change
// id stands for one content.
StorageResult<std::optional<ApplyOutcome>> replayed_persisted_change(Database& db,
                                                                     const core::patch::ChangeSet& pulled) {
  Statement query =
      TRY(db.prepare("SELECT payload_json,inverse_operations_json FROM changesets WHERE change_id=?1"));
  TRY(query.bind_all(pulled.id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<ApplyOutcome>();
  const std::string payload = TRY(query.column_text(0));
  const std::string inverse_text = TRY(query.column_text(1));
  core::patch::ChangeSet stored = TRY(from_json_result(core::patch::parse_change_set(payload)));
  // The same change reaches other devices under their own workspace and
  // device ids (a claimed guest workspace, this device's own upload pulled
  // back); those two fields say where it was applied, not what it is.
  stored.workspace_id = pulled.workspace_id;
  // Only the parsed copy is altered; the stored row keeps its own workspace and device ids. Every
  // other compared field must still match.
  stored.device_id = pulled.device_id;
  if (!(stored == pulled)) return std::unexpected(StorageError::change_id_collision(pulled.id));
  // This is the document as it stands now, including edits made after the change was first
  // applied.
  std::optional<core::model::Document> document = TRY(load_document(db, pulled.document_id));
  if (!document)
    return std::unexpected(StorageError::not_found("pulled ChangeSet document", pulled.document_id));
  // The inverse comes from the stored row. It is not worked out again, since the document may have
  // moved on since then.
  core::patch::PatchOperations inverse =
      TRY(from_json_result(core::patch::parse_patch_operations(inverse_text)));
  return std::optional<ApplyOutcome>(
      ApplyOutcome{*std::move(document), pulled, std::move(inverse), ApplyStatus::Replayed});
}

// A missing state row is not an error: the struct's defaults 1, 0 and 0 describe a device that has
// neither staged nor pulled anything.
StorageResult<SyncDeviceProgress> sync_device_progress(Database& db) {
  Statement query = TRY(db.prepare(
      "SELECT next_device_sequence,last_pulled_server_seq,last_acked_server_seq FROM sync_device_state "
      "WHERE singleton_id=1"));
  const bool found = TRY(query.step());
  if (!found) return SyncDeviceProgress{};
  SyncDeviceProgress progress;
  progress.next_device_sequence = TRY(query.column_int64(0));
  progress.last_pulled_server_seq = TRY(query.column_int64(1));
  progress.last_acked_server_seq = TRY(query.column_int64(2));
  return progress;
}

StorageResult<SyncDeviceProgress> mark_sync_acknowledged(Database& db, std::int64_t server_seq,
                                                         const ChangeClock& clock) {
  // The range check sits in the WHERE clause, so check and write are one statement. With 3
  // acknowledged and 8 pulled, 3 to 8 match the row, while 2 and 9 match none. Repeating 3
  // succeeds, because SQLite counts a matched row as changed even when its value stays the same.
  Statement update = TRY(db.prepare(
      "UPDATE sync_device_state SET last_acked_server_seq=?1,updated_at=?2 WHERE singleton_id=1 AND "
      "last_acked_server_seq<=?1 AND last_pulled_server_seq>=?1"));
  TRY(update.bind_all(server_seq, sync_time_text(clock())));
  TRY(update.run());
  // Must directly follow the UPDATE, as another write would replace the count. A missing state row
  // also gives 0 and ends in the same error, since this function does not create one.
  if (db.last_changes() == 0) {
    return std::unexpected(StorageError::invalid_data("sync acknowledgement is outside the pulled range"));
  }
  return sync_device_progress(db);
}

// A blank id is an error, so that a caller's empty id is not mistaken for an object without a
// receipt, which gives nullopt.
StorageResult<std::optional<std::int64_t>> sync_receipt_server_seq(Database& db, std::string_view change_id) {
  if (core::text::is_blank(change_id)) {
    return std::unexpected(StorageError::invalid_data("sync object ID cannot be empty"));
  }
  Statement query = TRY(db.prepare("SELECT server_seq FROM sync_receipts WHERE change_id=?1"));
  TRY(query.bind_all(change_id));
  const bool found = TRY(query.step());
  if (!found) return std::optional<std::int64_t>();
  const std::int64_t seq = TRY(query.column_int64(0));
  return std::optional<std::int64_t>(seq);
}

}  // namespace orvo::storage
