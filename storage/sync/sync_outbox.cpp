// Staging, readiness, upload receipts, decoders and the workspace export of
// the sync outbox.
//
// Invariants kept here:
//   1. an object has at most one item of its kind (UNIQUE(object_kind,
//      object_id) and the NOT EXISTS test of every staging pass);
//   2. device sequences grow: each staging call numbers its items from
//      next_device_sequence and writes the next free value back in the same
//      transaction;
//   3. a receipt, the object's 'synced' status and the deletion of its item
//      are written together or not at all.

#include "storage/sync/sync_outbox.h"

#include <limits>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/text/utf8.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/blocks_hash.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/persisted_json.h"
#include "storage/repository/row_readers.h"
#include "storage/sync/sync_checks.h"

namespace orvo::storage {
namespace {

// The readiness rule, with ?1 the current time. Shared by the listing and
// the local-work test so the two can never disagree.
constexpr std::string_view kReadyItemCondition =
    "item.status IN ('pending','failed') AND (item.next_attempt_at IS NULL OR item.next_attempt_at<=?1) AND "
    "NOT EXISTS(SELECT 1 FROM sync_outbox AS blocker WHERE blocker.status='failed' AND "
    "blocker.next_attempt_at>?1 AND blocker.device_sequence<item.device_sequence)";

// ?1 is the current time and ?2 the row limit. A failed item still waiting for its retry holds
// back every item with a higher device_sequence, so nothing overtakes it. With item 5 failed until
// 12:05 and items 4 and 6 pending, a call at 12:00 lists only 4. list_ready_outbox reads the
// columns by position, so their order here must match it.
std::string ready_items_query() {
  return std::string(
             "SELECT outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,attempt_count "
             "FROM sync_outbox AS item WHERE ") +
         std::string(kReadyItemCondition) + " ORDER BY item.device_sequence LIMIT ?2";
}

// One SELECT that yields 0 or 1, with ?1 as the current time. Rows marked 'local' count only while
// they have no outbox item; once they have one, only the readiness rule decides, so an item
// waiting for its retry is not work. A share revoke counts while unread, and again once its
// landing deadline has passed if it was last read before it: with a deadline of 10:00 and a read
// at 09:50, it counts from 10:00 on.
std::string local_work_query() {
  return std::string(
             "SELECT EXISTS(SELECT 1 FROM pending_share_revokes WHERE operation_kind IN "
             "('publish_cleanup','revoke') AND (read_at IS NULL OR (landing_deadline IS NOT NULL AND "
             "landing_deadline<=?1 AND read_at<landing_deadline))) OR EXISTS(SELECT 1 FROM documents WHERE "
             "sync_status='local' AND "
             "NOT EXISTS(SELECT 1 FROM sync_outbox WHERE object_kind='snapshot' AND object_id=documents.id)) "
             "OR EXISTS(SELECT 1 FROM changesets WHERE sync_status='local' AND NOT EXISTS(SELECT 1 FROM "
             "sync_outbox WHERE object_kind='changeset' AND object_id=changesets.change_id)) OR "
             "EXISTS(SELECT "
             "1 FROM notebook_mutations WHERE sync_status='local' AND NOT EXISTS(SELECT 1 FROM sync_outbox "
             "WHERE object_kind='notebook' AND object_id=notebook_mutations.mutation_id)) OR EXISTS(SELECT 1 "
             "FROM sync_outbox AS item WHERE ") +
         std::string(kReadyItemCondition) + ")";
}

// The braces stand for the comparison operator that mutation_pass_sql puts in, which splits the
// table into moves and everything else. A payload without $.operation.kind yields NULL, which
// neither operator matches, so such a row is staged by neither pass.
constexpr std::string_view kMutationPassSql =
    "SELECT mutation_id,workspace_id,payload_json FROM notebook_mutations WHERE sync_status='local' AND "
    "json_extract(payload_json,'$.operation.kind') {} 'moveDocuments' AND NOT EXISTS(SELECT 1 FROM "
    "sync_outbox "
    "WHERE object_kind='notebook' AND object_id=notebook_mutations.mutation_id) ORDER BY "
    "created_at,mutation_id "
    "LIMIT ?1";

std::string mutation_pass_sql(bool moves) {
  std::string sql(kMutationPassSql);
  // Replaces the two characters of the single placeholder. The template must keep it, because
  // replace throws when find returns npos.
  sql.replace(sql.find("{}"), 2, moves ? "=" : "<>");
  return sql;
}

// Filled by column position, so every query given to read_queued_rows must select the object id,
// the workspace id and the payload in that order.
struct QueuedRow {
  std::string object_id;
  std::string workspace_id;
  std::string payload_json;
};

// Collects all rows before returning, so the select, whose NOT EXISTS looks at sync_outbox, has
// ended before the caller inserts into that table. A limit of 0 gives an empty list.
StorageResult<std::vector<QueuedRow>> read_queued_rows(Database& db, std::string_view sql,
                                                       std::int64_t limit) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(limit));
  std::vector<QueuedRow> rows;
  while (TRY(query.step())) {
    QueuedRow row;
    row.object_id = TRY(query.column_text(0));
    row.workspace_id = TRY(query.column_text(1));
    row.payload_json = TRY(query.column_text(2));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Numbers and inserts the items of one staging call.
class Stager {
 public:
  // next_sequence must have been read inside the transaction that also does the inserts, and the
  // caller writes next_sequence() back before it commits; otherwise two items could get the same
  // number.
  Stager(Database& db, std::int64_t next_sequence, std::size_t limit, std::string now)
      : m_db(db), m_next(next_sequence), m_limit(limit), m_now(std::move(now)) {}

  // What is left of the call's limit, shared by all passes: with a limit of 10 and 4 items staged,
  // the next pass may read 6 rows. Each pass uses this as its LIMIT and inserts at most one item
  // per row, so the unsigned subtraction cannot wrap.
  std::int64_t remaining() const { return static_cast<std::int64_t>(m_limit - m_staged); }
  std::int64_t next_sequence() const { return m_next; }
  const std::string& now() const { return m_now; }

  StorageResult<void> insert(std::string_view workspace_id, std::string_view kind, std::string_view object_id,
                             std::string_view payload) {
    Statement insert = TRY(m_db.prepare(
        "INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,"
        "status,attempt_count,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'pending',0,?7,?7)"));
    // ?7 fills both created_at and updated_at, so a new item starts with equal times. The payload
    // is stored as given; checking it is left to the decoders.
    TRY(insert.bind_all(core::new_id(), workspace_id, kind, object_id, m_next, payload, m_now));
    TRY(insert.run());
    // Both counters move only after the insert has succeeded. A failed insert returns above and
    // ends the whole staging call.
    ++m_next;
    ++m_staged;
    return {};
  }

 private:
  Database& m_db;
  std::int64_t m_next;
  std::size_t m_limit;
  std::size_t m_staged = 0;
  std::string m_now;
};

// With moves false it takes every operation kind except moveDocuments, with moves true only that
// one. The stored payload is passed on unchanged, oldest mutation first.
StorageResult<void> stage_mutations(Database& db, Stager& stager, bool moves) {
  const std::vector<QueuedRow> rows = TRY(read_queued_rows(db, mutation_pass_sql(moves), stager.remaining()));
  for (const QueuedRow& row : rows)
    TRY(stager.insert(row.workspace_id, "notebook", row.object_id, row.payload_json));
  return {};
}

// Builds a full snapshot of each local document at its current revision, the inbox first and then
// by creation time. It must run before stage_change_sets, because it marks the change sets a
// snapshot contains as synced and so keeps that pass from picking them up.
StorageResult<void> stage_documents(Database& db, Stager& stager, const BootstrapState& store,
                                    core::Timestamp now) {
  std::vector<std::pair<std::string, bool>> documents;
  {
    // The inner block ends the select before the loop below writes to sync_outbox, the table its
    // NOT EXISTS reads.
    Statement query =
        TRY(db.prepare("SELECT id,is_inbox FROM documents WHERE sync_status='local' AND NOT EXISTS(SELECT 1 "
                       "FROM sync_outbox "
                       "WHERE object_kind='snapshot' AND object_id=documents.id) ORDER BY is_inbox "
                       "DESC,created_at,id LIMIT ?1"));
    TRY(query.bind_all(stager.remaining()));
    while (TRY(query.step())) {
      std::string id = TRY(query.column_text(0));
      const std::int64_t inbox = TRY(query.column_int64(1));
      documents.emplace_back(std::move(id), inbox != 0);
    }
  }
  for (const auto& [document_id, is_inbox] : documents) {
    core::model::Document document = TRY(load_existing_document(db, document_id));
    PulledDocumentSnapshot record;
    record.snapshot.snapshot_id = core::new_id();
    record.snapshot.document_id = document.id;
    record.snapshot.revision = document.revision;
    // The id, the revision and the hash have to be taken before the document is moved into the
    // record a few lines below.
    record.snapshot.blocks_hash = TRY(blocks_hash(document));
    record.snapshot.device_id = store.device_id;
    record.snapshot.created_at = now;
    record.snapshot.document = std::move(document);
    record.is_inbox = is_inbox;
    // The item is filed under the document id, not the snapshot id, which lives only in the
    // payload. That is what lets the NOT EXISTS test find a document already queued, and why
    // settling an upload has to parse the payload.
    TRY(stager.insert(store.workspace_id, "snapshot", document_id, pulled_document_snapshot_json(record)));
    // The snapshot already carries these changes; they never travel alone.
    Statement covered = TRY(db.prepare(
        "UPDATE changesets SET sync_status='synced' WHERE document_id=?1 AND applied_revision<=?2 AND "
        "sync_status='local'"));
    // The bound is inclusive: a snapshot at revision 7 covers local change sets applied at 5, 6
    // and 7.
    TRY(covered.bind_all(document_id, record.snapshot.revision));
    TRY(covered.run());
  }
  return {};
}

// Runs last and gets whatever the limit still allows. Change sets go in the order they were
// applied, with change_id deciding between equal times so the numbering is repeatable.
StorageResult<void> stage_change_sets(Database& db, Stager& stager) {
  const std::vector<QueuedRow> rows = TRY(read_queued_rows(
      db,
      "SELECT change_id,workspace_id,payload_json FROM changesets WHERE sync_status='local' AND NOT "
      "EXISTS(SELECT 1 FROM sync_outbox WHERE object_kind='changeset' AND object_id=changesets.change_id) "
      "ORDER BY applied_at,change_id LIMIT ?1",
      stager.remaining()));
  for (const QueuedRow& row : rows)
    TRY(stager.insert(row.workspace_id, "changeset", row.object_id, row.payload_json));
  return {};
}

// Accepts sequences from 1 upwards and a device id that is not blank. Callers run it before
// opening their transaction, so a malformed receipt never takes the write lock.
StorageResult<void> check_receipt(std::int64_t server_seq, std::string_view source_device_id) {
  if (server_seq <= 0 || core::text::is_blank(source_device_id)) {
    return std::unexpected(StorageError::invalid_data("invalid sync receipt"));
  }
  return {};
}

// Column 0 (and 1 when asked) of the outbox row of that id and kind.
StorageResult<std::optional<std::pair<std::string, std::string>>> read_outbox_row(Database& db,
                                                                                  std::string_view sql,
                                                                                  std::string_view outbox_id,
                                                                                  bool with_payload) {
  Statement query = TRY(db.prepare(sql));
  TRY(query.bind_all(outbox_id));
  const bool found = TRY(query.step());
  // A missing row is an empty optional rather than an error, because the callers differ: a change
  // set upload carries on, a snapshot upload reports NotFound and a notebook upload reports
  // InvalidData.
  if (!found) return std::optional<std::pair<std::string, std::string>>();
  std::pair<std::string, std::string> row;
  row.first = TRY(query.column_text(0));
  // with_payload may be true only when the query selects a second column; otherwise the second
  // string stays empty.
  if (with_payload) row.second = TRY(query.column_text(1));
  return std::optional(std::move(row));
}

// The statement must take the id as its only parameter. An UPDATE or DELETE that matches no row
// still succeeds, which mark_change_uploaded relies on when the item is already gone.
StorageResult<void> run_with_id(Database& db, std::string_view sql, std::string_view id) {
  Statement statement = TRY(db.prepare(sql));
  TRY(statement.bind_all(id));
  return statement.run();
}

StorageResult<void> delete_item(Database& db, std::string_view outbox_id) {
  return run_with_id(db, "DELETE FROM sync_outbox WHERE outbox_id=?1", outbox_id);
}

template <class T>
StorageResult<T> read_payload(const core::json::Node& payload,
                              core::json::JsonResult<T> (*read)(const core::json::Node& value)) {
  // The reader's return type fixes T, and a JSON error is turned into a storage error, so the
  // decoders need no conversion of their own.
  return from_json_result(read(payload));
}

// The decoders call this first, so a payload of another kind is reported as the wrong kind and not
// as a JSON error.
StorageResult<void> require_kind(const SyncOutboxItem& item, std::string_view kind,
                                 std::string_view message) {
  if (item.object_kind != kind) return std::unexpected(StorageError::invalid_data(std::string(message)));
  return {};
}

}  // namespace

// Stages up to limit new items in one transaction, then returns the ready items of the whole
// outbox. The result can therefore include items from earlier calls and leave out new ones that
// are held back by a failed item or lie beyond the limit.
StorageResult<std::vector<SyncOutboxItem>> stage_local_changes_for_sync(Database& db,
                                                                        const BootstrapState& store,
                                                                        std::size_t limit,
                                                                        const ChangeClock& clock) {
  if (limit == 0 || limit > kMaxOutboxStageLimit) {
    return std::unexpected(StorageError::invalid_data("invalid outbox stage limit"));
  }
  {
    // An immediate transaction takes the write lock before next_device_sequence is read, so no
    // other connection can read the same value and hand out the same numbers.
    Transaction transaction = TRY(db.begin_immediate());
    // One reading for the whole call, at the millisecond the rows are
    // written with, so the snapshots' createdAt equals their items' times.
    const core::Timestamp reading = clock();
    // Integer division cuts the nanoseconds to whole milliseconds: 123'456'789 becomes
    // 123'000'000.
    const core::Timestamp now =
        core::Timestamp::from_unix(reading.unix_seconds(), reading.subsec_nanos() / 1'000'000 * 1'000'000);
    const std::string now_text = sync_time_text(now);
    // Creates the single state row on first use and leaves an existing one alone.
    // next_device_sequence is not named, so a new row takes the column's default.
    Statement ensure =
        TRY(db.prepare("INSERT INTO sync_device_state(singleton_id,updated_at) VALUES(1,?1) ON "
                       "CONFLICT(singleton_id) DO NOTHING"));
    TRY(ensure.bind_all(now_text));
    TRY(ensure.run());
    Statement read =
        TRY(db.prepare("SELECT next_device_sequence FROM sync_device_state WHERE singleton_id=1"));
    // The result of step needs no test, since the insert above guarantees that the row exists.
    TRY(read.step());
    const std::int64_t next = TRY(read.column_int64(0));

    Stager stager(db, next, limit, now_text);
    // Items are numbered as they are inserted, so the order of these four passes is the order of
    // upload. Starting at 40 with one other mutation, two documents, one move and three change
    // sets, they get 40, 41 to 42, 43 and 44 to 46, and 47 is written back. A move thus follows
    // the snapshots staged in the same call. When the limit runs out, the later passes wait for
    // another call.
    TRY(stage_mutations(db, stager, false));
    TRY(stage_documents(db, stager, store, now));
    TRY(stage_mutations(db, stager, true));
    TRY(stage_change_sets(db, stager));

    Statement write_back = TRY(db.prepare(
        "UPDATE sync_device_state SET next_device_sequence=?1,updated_at=?2 WHERE singleton_id=1"));
    TRY(write_back.bind_all(stager.next_sequence(), now_text));
    TRY(write_back.run());
    TRY(transaction.commit());
  }
  // Runs after the commit and reads the clock again. If the listing fails, the staged items stay
  // in the outbox and a later call can list them.
  return list_ready_outbox(db, limit, clock);
}

StorageResult<std::vector<SyncOutboxItem>> list_ready_outbox(Database& db, std::size_t limit,
                                                             const ChangeClock& clock) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Clamped because a larger size_t would turn negative in the cast, and SQLite treats a negative
  // LIMIT as no limit at all. A limit of 0 gives an empty list.
  const auto bound_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kMax));
  Statement query = TRY(db.prepare(ready_items_query()));
  TRY(query.bind_all(sync_time_text(clock()), bound_limit));
  std::vector<SyncOutboxItem> items;
  while (TRY(query.step())) {
    SyncOutboxItem item;
    item.outbox_id = TRY(query.column_text(0));
    item.workspace_id = TRY(query.column_text(1));
    item.object_kind = TRY(query.column_text(2));
    item.object_id = TRY(query.column_text(3));
    item.device_sequence = TRY(query.column_int64(4));
    const std::string payload = TRY(query.column_text(5));
    // A payload that is not valid JSON fails the whole listing instead of being skipped, so no
    // later item is sent ahead of it.
    item.payload_json = TRY(from_json_result(core::json::parse(payload)));
    item.attempt_count = TRY(query.column_int64(6));
    items.push_back(std::move(item));
  }
  return items;
}

// Only asks the question and stages nothing. The query is a chain of EXISTS tests, so it always
// returns exactly one row and step needs no check.
StorageResult<bool> has_local_sync_work(Database& db, const ChangeClock& clock) {
  Statement query = TRY(db.prepare(local_work_query()));
  TRY(query.bind_all(sync_time_text(clock())));
  TRY(query.step());
  const std::int64_t any = TRY(query.column_int64(0));
  return any != 0;
}

// Settles an accepted change set: receipt, status and deletion share one transaction. If the item
// is still there it must name change_id; an outbox row holding change A cannot be settled with a
// receipt for change B.
StorageResult<void> mark_change_uploaded(Database& db, std::string_view outbox_id, std::string_view change_id,
                                         std::int64_t server_seq, std::string_view source_device_id,
                                         const ChangeClock& clock) {
  TRY(check_receipt(server_seq, source_device_id));
  Transaction transaction = TRY(db.begin_immediate());
  const auto row = TRY(
      read_outbox_row(db, "SELECT object_id FROM sync_outbox WHERE outbox_id=?1 AND object_kind='changeset'",
                      outbox_id, false));
  // An item already gone (deleted by a pulled copy of the same change) still
  // gets its receipt.
  if (row && row->first != change_id)
    return std::unexpected(StorageError::invalid_data("outbox receipt mismatch"));
  TRY(insert_sync_receipt(db, change_id, server_seq, source_device_id, clock));
  TRY(run_with_id(db, "UPDATE changesets SET sync_status='synced' WHERE change_id=?1", change_id));
  TRY(delete_item(db, outbox_id));
  return transaction.commit();
}

// Opens no transaction and does not check the sequence or the device id, so the caller must have
// done both, as mark_document_snapshot_uploaded does.
StorageResult<void> settle_snapshot_upload_in_transaction(Database& db, std::string_view outbox_id,
                                                          std::string_view snapshot_id,
                                                          std::int64_t server_seq,
                                                          std::string_view source_device_id,
                                                          const ChangeClock& clock) {
  const auto row = TRY(read_outbox_row(
      db, "SELECT object_id,payload_json FROM sync_outbox WHERE outbox_id=?1 AND object_kind='snapshot'",
      outbox_id, true));
  // Unlike a change set, a snapshot cannot be settled without its item, because the document id to
  // mark is taken from that row.
  if (!row) return std::unexpected(StorageError::not_found("sync_outbox", std::string(outbox_id)));
  const PulledDocumentSnapshot record = TRY(from_json_result(parse_pulled_document_snapshot(row->second)));
  // Two links are checked: the payload must hold the snapshot the receipt is for, and its document
  // must be the one the item is filed under.
  if (record.snapshot.snapshot_id != snapshot_id || record.snapshot.document_id != row->first) {
    return std::unexpected(StorageError::invalid_data("snapshot outbox receipt mismatch"));
  }
  TRY(insert_sync_receipt(db, snapshot_id, server_seq, source_device_id, clock));
  // The receipt is keyed by the snapshot id, but the status belongs to the document, hence
  // row->first here.
  TRY(run_with_id(db, "UPDATE documents SET sync_status='synced' WHERE id=?1", row->first));
  return delete_item(db, outbox_id);
}

StorageResult<void> mark_document_snapshot_uploaded(Database& db, std::string_view outbox_id,
                                                    std::string_view snapshot_id, std::int64_t server_seq,
                                                    std::string_view source_device_id,
                                                    const ChangeClock& clock) {
  TRY(check_receipt(server_seq, source_device_id));
  Transaction transaction = TRY(db.begin_immediate());
  TRY(settle_snapshot_upload_in_transaction(db, outbox_id, snapshot_id, server_seq, source_device_id, clock));
  return transaction.commit();
}

StorageResult<void> mark_notebook_mutation_uploaded(Database& db, std::string_view outbox_id,
                                                    std::string_view mutation_id, std::int64_t server_seq,
                                                    std::string_view source_device_id,
                                                    const ChangeClock& clock) {
  TRY(check_receipt(server_seq, source_device_id));
  Transaction transaction = TRY(db.begin_immediate());
  const auto row = TRY(
      read_outbox_row(db, "SELECT object_id FROM sync_outbox WHERE outbox_id=?1 AND object_kind='notebook'",
                      outbox_id, false));
  // A missing item and an item for another mutation give the same error; there is no allowance for
  // an item already gone, as there is for change sets.
  if (!row || row->first != mutation_id) {
    return std::unexpected(StorageError::invalid_data("notebook outbox receipt mismatch"));
  }
  TRY(insert_sync_receipt(db, mutation_id, server_seq, source_device_id, clock));
  TRY(run_with_id(db, "UPDATE notebook_mutations SET sync_status='synced' WHERE mutation_id=?1",
                  mutation_id));
  TRY(delete_item(db, outbox_id));
  return transaction.commit();
}

StorageResult<void> mark_purge_uploaded(Database& db, std::string_view outbox_id, std::string_view purge_id,
                                        std::int64_t server_seq, std::string_view source_device_id,
                                        const ChangeClock& clock) {
  if (server_seq <= 0) return std::unexpected(StorageError::invalid_data("invalid purge receipt"));
  Transaction transaction = TRY(db.begin_immediate());
  Statement query =
      TRY(db.prepare("SELECT payload_json FROM sync_outbox WHERE outbox_id=?1 AND object_kind='tombstone' "
                     "AND object_id=?2"));
  // Both ids must match the same row, so a purge id that belongs to another item gives NotFound
  // rather than a mismatch error.
  TRY(query.bind_all(outbox_id, purge_id));
  const bool found = TRY(query.step());
  if (!found) return std::unexpected(StorageError::not_found("sync_outbox", std::string(outbox_id)));
  const std::string payload = TRY(query.column_text(0));
  // Ends the select before the writes below, one of which deletes the very row it stands on. The
  // payload has already been copied out.
  query.reset();
  const PurgeDocument purge = TRY(from_json_result(parse_purge_document(payload)));
  TRY(validate_purge(purge));
  TRY(insert_sync_receipt(db, purge_id, server_seq, source_device_id, clock));
  Statement mark =
      TRY(db.prepare("UPDATE purged_documents SET sync_status='synced',server_seq=?2 WHERE document_id=?1"));
  // The document id comes from the payload, since the caller passes only the purge id. The server
  // sequence is kept on the purge row as well as in the receipt.
  TRY(mark.bind_all(purge.document_id, server_seq));
  TRY(mark.run());
  TRY(delete_item(db, outbox_id));
  return transaction.commit();
}

StorageResult<core::patch::ChangeSet> decode_outbox_change(const SyncOutboxItem& item) {
  TRY(require_kind(item, "changeset", "outbox item is not a ChangeSet"));
  return read_payload(item.payload_json, &core::patch::read_change_set);
}

StorageResult<PulledDocumentSnapshot> decode_outbox_document_snapshot(const SyncOutboxItem& item) {
  TRY(require_kind(item, "snapshot", "outbox item is not a document snapshot"));
  return read_payload(item.payload_json, &read_pulled_document_snapshot);
}

// Reading checks the JSON shape and validation then checks the content, so a caller gets a
// mutation only when both pass.
StorageResult<NotebookMutation> decode_outbox_notebook_mutation(const SyncOutboxItem& item) {
  TRY(require_kind(item, "notebook", "outbox item is not a notebook mutation"));
  NotebookMutation mutation = TRY(read_payload(item.payload_json, &read_notebook_mutation));
  TRY(validate_notebook_mutation(mutation));
  return mutation;
}

StorageResult<PurgeDocument> decode_outbox_purge(const SyncOutboxItem& item) {
  TRY(require_kind(item, "tombstone", "outbox item is not a purge"));
  PurgeDocument purge = TRY(read_payload(item.payload_json, &read_purge_document));
  TRY(validate_purge(purge));
  // mark_purge_uploaded looks the item up by object_id, so a payload with a different purge id
  // could be sent but never settled.
  if (purge.purge_id != item.object_id) {
    return std::unexpected(StorageError::invalid_data("purge outbox identity mismatch"));
  }
  return purge;
}

// Keys are written in a fixed order and both arrays keep the order of their vectors, so equal
// snapshots give the same text.
std::string workspace_sync_snapshot_json(const WorkspaceSyncSnapshot& snapshot) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("schemaVersion").unsigned_integer(snapshot.schema_version);
  out.key("sourceWorkspaceId").string(snapshot.source_workspace_id);
  out.key("inboxDocumentId").string(snapshot.inbox_document_id);
  out.key("notebooks").begin_array();
  for (const core::model::Notebook& notebook : snapshot.notebooks) core::model::write_notebook(out, notebook);
  out.end_array();
  out.key("documents").begin_array();
  for (const core::model::Document& document : snapshot.documents) core::model::write_document(out, document);
  out.end_array();
  out.end_object();
  return out.take();
}

// Lists the workspace's document ids first and then loads the documents by those ids.
// schema_version is not set here and keeps the struct's initial value.
StorageResult<WorkspaceSyncSnapshot> export_workspace_sync_snapshot(Database& db,
                                                                    const BootstrapState& store) {
  WorkspaceSyncSnapshot snapshot;
  snapshot.source_workspace_id = store.workspace_id;
  snapshot.inbox_document_id = store.inbox_document_id;
  snapshot.notebooks = TRY(list_all_notebooks(db, store.workspace_id));
  const std::vector<std::string> ids = TRY(list_workspace_document_ids(db, store.workspace_id));
  snapshot.documents = TRY(load_documents_by_id(db, ids));
  return snapshot;
}

}  // namespace orvo::storage
