// Local and pulled purges.
//
// Invariants kept here:
//   1. a tombstone is never removed, and a purged id stays purged;
//   2. a local purge takes consecutive device sequences in batch order and
//      writes the next one back;
//   3. a pulled purge loses no unsynced local work and no record of a public
//      share that may still be live; the work it keeps goes to the other
//      devices too.

#include "storage/sync/sync_purge.h"

#include <optional>
#include <set>

#include "core/id/new_id.h"
#include "core/text/utf8.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/document_snapshot.h"
#include "storage/repository/persisted_json.h"
#include "storage/sync/purged_content.h"
#include "storage/sync/sync_conflicts.h"
#include "storage/sync/sync_receipts.h"
#include "storage/sync/sync_transaction.h"
#include "storage/sync/unsynced_work.h"

namespace orvo::storage {
namespace {

// Gate of purge_documents, run for each id before its content goes. The document must exist, be in
// status Deleted, and have neither an active share nor a pending share operation. It fills
// workspace_id, which the tombstone and the outbox item need after the document's content has been
// removed.
StorageResult<void> check_purgeable(Database& db, const std::string& id, std::string& workspace_id) {
  Statement row = TRY(db.prepare("SELECT workspace_id,status_json FROM documents WHERE id=?1"));
  TRY(row.bind_all(id));
  if (!TRY(row.step())) return std::unexpected(StorageError::not_found("document", id));
  workspace_id = TRY(row.column_text(0));
  const std::string status_json = TRY(row.column_text(1));
  // The stored status is parsed, not compared as text, so an unreadable value ends the batch with
  // an error instead of counting as "not deleted".
  const core::model::DocumentStatus status =
      TRY(from_json_result(core::model::parse_document_status(status_json)));
  if (status != core::model::DocumentStatus::Deleted) {
    return std::unexpected(
        StorageError::invalid_data("document " + id + " is not eligible for permanent deletion"));
  }
  // Either table alone is enough to refuse. A document whose share is no longer active but still
  // has a row in pending_share_revokes is held back too, since that operation has yet to be
  // finished. SELECT EXISTS yields one row in every case, so the result of step() needs no check.
  Statement shared =
      TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM document_shares WHERE document_id=?1 AND status='active' "
                     "UNION ALL SELECT 1 "
                     "FROM pending_share_revokes WHERE document_id=?1)"));
  TRY(shared.bind_all(id));
  TRY(shared.step());
  if (TRY(shared.column_int64(0)) != 0) {
    return std::unexpected(
        StorageError::invalid_data("document " + id + " must be unshared before permanent deletion"));
  }
  return {};
}

// The pending share operation of a document, kept across the removal of its
// content.
struct PendingShareRow {
  std::string workspace_id, created_at, updated_at, operation_kind;
  std::optional<std::int64_t> expected_generation;
  std::optional<std::string> operation_id;
};

// Returns nullopt when the document has no pending share operation. apply_pulled_purge calls it
// before the content is removed and hands the row to restore_pending_share afterwards.
StorageResult<std::optional<PendingShareRow>> read_pending_share(Database& db, std::string_view document_id) {
  Statement read = TRY(db.prepare(
      "SELECT workspace_id,created_at,updated_at,operation_kind,expected_generation,operation_id FROM "
      "pending_share_revokes WHERE document_id=?1"));
  TRY(read.bind_all(document_id));
  if (!TRY(read.step())) return std::optional<PendingShareRow>();
  PendingShareRow row;
  row.workspace_id = TRY(read.column_text(0));
  row.created_at = TRY(read.column_text(1));
  row.updated_at = TRY(read.column_text(2));
  row.operation_kind = TRY(read.column_text(3));
  // NULL stays an empty optional, so a missing generation is not confused with generation 0 and
  // the row goes back as it was read.
  if (!read.column_is_null(4)) row.expected_generation = TRY(read.column_int64(4));
  if (!read.column_is_null(5)) row.operation_id = TRY(read.column_text(5));
  return std::optional<PendingShareRow>(std::move(row));
}

// A plain INSERT without a conflict clause: document_id is unique in this table, so it works only
// once the removal has taken the old row away. Both times are the saved ones, not a new clock
// reading.
StorageResult<void> restore_pending_share(Database& db, std::string_view document_id,
                                          const PendingShareRow& row) {
  Statement insert = TRY(db.prepare(
      "INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,operation_kind,"
      "expected_generation,operation_id) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  TRY(insert.bind_all(document_id, row.workspace_id, row.created_at, row.updated_at, row.operation_kind,
                      row.expected_generation, row.operation_id));
  return insert.run();
}

// Keeps in a copy the text this store had written in the document and not
// synced yet: the device that purged never had it. Nothing else of the
// document is kept, since another device chose to remove it.
StorageResult<void> keep_unsynced_work(Database& db, const PurgeDocument& purge, std::int64_t server_seq) {
  // Must run while the document's content is still there; after the removal there would be nothing
  // left to read. Without unsynced work no copy is made.
  const std::optional<UnsyncedWork> work = TRY(read_unsynced_work(db, purge.document_id));
  if (!work) return {};
  const std::string payload = purge_document_json(purge);
  // The conflict is looked up by purge id, server sequence and payload, so the same purge applied
  // again does not produce a second copy of the text.
  if (TRY(replayed_sync_conflict_document(db, purge.purge_id, server_seq, payload))) return {};
  TRY(keep_unsynced_text(db, *work, nullptr,
                         {purge.purge_id, server_seq, kPurgeKeptWorkReason, payload, purge.purged_at}));
  return {};
}

}  // namespace

// Reads document_shares, so it has to run before the document's content is removed. Without an
// active share the SELECT yields no row and nothing is inserted. An operation already pending wins
// through DO NOTHING and keeps its kind, generation and operation id.
StorageResult<void> keep_share_withdrawal(Database& db, std::string_view document_id,
                                          const ChangeClock& clock) {
  Statement insert = TRY(db.prepare(
      "INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,operation_kind) "
      "SELECT document_id,workspace_id,?2,?2,'legacy' FROM document_shares WHERE document_id=?1 AND "
      "status='active' ON CONFLICT(document_id) DO NOTHING"));
  TRY(insert.bind_all(document_id, sync_time_text(clock())));
  return insert.run();
}

StorageResult<std::vector<PurgeDocument>> purge_documents(Database& db,
                                                          const std::vector<std::string>& document_ids,
                                                          const ChangeClock& clock) {
  if (document_ids.empty()) {
    return std::unexpected(StorageError::invalid_data("purge document batch must not be empty"));
  }
  // One reading for the whole batch: every tombstone, item and payload carries the same instant.
  const core::Timestamp now = clock();
  const std::string now_text = sync_time_text(now);
  return in_write_transaction(db, [&](Database& database) -> StorageResult<std::vector<PurgeDocument>> {
    // Makes sure the single state row exists, so the SELECT below finds a row and the UPDATE at
    // the end has one to change. An existing row keeps its counter.
    Statement ensure =
        TRY(database.prepare("INSERT INTO sync_device_state(singleton_id,updated_at) VALUES(1,?1) ON "
                             "CONFLICT(singleton_id) DO NOTHING"));
    TRY(ensure.bind_all(now_text));
    TRY(ensure.run());
    Statement next =
        TRY(database.prepare("SELECT next_device_sequence FROM sync_device_state WHERE singleton_id=1"));
    TRY(next.step());
    // The counter is held in memory during the loop and stored once at the end. With a stored 7
    // and three documents, the items take 7, 8 and 9 and 10 is written back.
    std::int64_t sequence = TRY(next.column_int64(0));
    std::vector<PurgeDocument> purged;
    // The views point into document_ids, which outlives the loop, so no id is copied.
    std::set<std::string_view> seen;
    for (const std::string& id : document_ids) {
      if (core::text::is_blank(id))
        return std::unexpected(StorageError::invalid_data("document ID cannot be empty"));
      // Found only when the loop reaches the repeated id. Documents handled before it have already
      // been changed by then; the error return makes the transaction undo them.
      if (!seen.insert(id).second) {
        return std::unexpected(StorageError::invalid_data("purge document batch contains duplicate ids"));
      }
      std::string workspace_id;
      // Checked inside the write transaction, so no other connection can restore or share the
      // document between the check and the removal.
      TRY(check_purgeable(database, id, workspace_id));
      // The fresh purge id ties the records together: it is stored in the tombstone, is the object
      // id of the outbox item and goes into the payload. decode_outbox_purge rejects an item whose
      // object id and payload disagree on it.
      PurgeDocument purge{kPurgeSchemaVersion, core::new_id(), id, now};
      TRY(remove_document_content_for_purge(database, id));
      Statement tombstone = TRY(database.prepare(
          "INSERT INTO purged_documents (document_id,workspace_id,purge_id,purged_at,sync_status) "
          "VALUES(?1,?2,?3,?4,'local')"));
      TRY(tombstone.bind_all(id, workspace_id, purge.purge_id, now_text));
      TRY(tombstone.run());
      Statement stage = TRY(database.prepare(
          "INSERT INTO sync_outbox "
          "(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,"
          "status,created_at,updated_at) VALUES(?1,?2,'tombstone',?3,?4,?5,'pending',?6,?6)"));
      TRY(stage.bind_all(core::new_id(), workspace_id, purge.purge_id, sequence, purge_document_json(purge),
                         now_text));
      TRY(stage.run());
      ++sequence;
      purged.push_back(std::move(purge));
    }
    // Without this write the next staged object would take the same sequences again.
    Statement write_back = TRY(database.prepare(
        "UPDATE sync_device_state SET next_device_sequence=?1,updated_at=?2 WHERE singleton_id=1"));
    TRY(write_back.bind_all(sequence, now_text));
    TRY(write_back.run());
    return purged;
  });
}

// The order of steps matters: unsynced text and share state are saved first, then the content is
// removed, then the tombstone, receipt and cursor are written. An error at any step undoes all of
// them.
StorageResult<void> apply_pulled_purge(Database& db, std::string_view workspace_id,
                                       const PurgeDocument& purge, std::int64_t server_seq,
                                       std::string_view source_device_id, const ChangeClock& clock) {
  TRY(validate_purge(purge));
  if (core::text::is_blank(source_device_id)) {
    return std::unexpected(StorageError::invalid_data("sync source device ID cannot be empty"));
  }
  if (server_seq <= 0) return std::unexpected(StorageError::invalid_data("invalid purge receipt"));
  return in_write_transaction(db, [&](Database& database) -> StorageResult<void> {
    TRY(ensure_sync_device_in_transaction(database, source_device_id, clock));
    // Only a collision stops here. For an identical receipt the returned true is not used and the
    // steps below run again: the tombstone upsert, the receipt and the cursor all accept a repeat.
    TRY(sync_receipt_is_replay(database, purge.purge_id, server_seq, source_device_id));
    TRY(keep_unsynced_work(database, purge, server_seq));
    // Comes before read_pending_share, so that a 'legacy' row added here for an active share is
    // also read and carried across the removal.
    TRY(keep_share_withdrawal(database, purge.document_id, clock));
    const std::optional<PendingShareRow> pending = TRY(read_pending_share(database, purge.document_id));
    TRY(remove_document_content_for_purge(database, purge.document_id));
    if (pending) TRY(restore_pending_share(database, purge.document_id, *pending));
    // A tombstone already present, such as one from a local purge, keeps its own purge id and
    // time. The sequence only rises: NULL with a pulled 12 gives 12, and a later 9 leaves 12.
    // COALESCE is needed because SQLite's two-argument MAX returns NULL when either value is NULL.
    Statement tombstone = TRY(database.prepare(
        "INSERT INTO purged_documents (document_id,workspace_id,purge_id,purged_at,server_seq,sync_status) "
        "VALUES(?1,?2,?3,?4,?5,'synced') ON CONFLICT(document_id) DO UPDATE SET "
        "server_seq=MAX(COALESCE(purged_documents.server_seq,0),excluded.server_seq), sync_status='synced'"));
    TRY(tombstone.bind_all(purge.document_id, workspace_id, purge.purge_id, sync_time_text(purge.purged_at),
                           server_seq));
    TRY(tombstone.run());
    // The document is now purged on the service, so a local purge of it need not be uploaded. Its
    // item holds its own purge id as object_id, which can differ from the pulled one, hence the
    // match on documentId in the payload.
    Statement unstage =
        TRY(database.prepare("DELETE FROM sync_outbox WHERE object_kind='tombstone' AND "
                             "json_extract(payload_json,'$.documentId')=?1"));
    TRY(unstage.bind_all(purge.document_id));
    TRY(unstage.run());
    TRY(insert_sync_receipt(database, purge.purge_id, server_seq, source_device_id, clock));
    // Last step, yet still able to refuse everything: a gap in the server sequence returns an
    // error, and the removal, tombstone and receipt are rolled back with it.
    return advance_pulled_cursor(database, server_seq, clock);
  });
}

StorageResult<bool> is_document_purged(Database& db, std::string_view document_id) {
  if (core::text::is_blank(document_id)) {
    return std::unexpected(StorageError::invalid_data("document ID cannot be empty"));
  }
  Statement query = TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM purged_documents WHERE document_id=?1)"));
  TRY(query.bind_all(document_id));
  TRY(query.step());
  return TRY(query.column_int64(0)) != 0;
}

}  // namespace orvo::storage
