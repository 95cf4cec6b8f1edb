#include "storage/sync/purged_content.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvo::storage {
namespace {

// What a row costs beyond its variable columns (identifiers, times, hashes,
// record and index overhead), counted towards kPurgeStatementBytes.
constexpr std::int64_t kRowBytes = 256;
constexpr auto kStatementBytes = static_cast<std::int64_t>(kPurgeStatementBytes);
constexpr std::int64_t kMostRowsPerStatement = kStatementBytes / kRowBytes;

// Rows of the document changed a batch at a time, in the order of a key that
// is unique within the document.
struct Batched {
  // ?1 the document, ?2 the most rows: each row's key and its size in bytes,
  // in key order.
  std::string_view rows;
  // ?1 the document, ?2 the last key of the batch: changes the rows up to it,
  // which the next `rows` then no longer names.
  std::string_view change;
};

StorageResult<void> change_in_batches(Database& db, const Batched& batched, std::string_view document_id) {
  Statement rows = TRY(db.prepare(batched.rows));
  TRY(rows.bind_all(document_id, kMostRowsPerStatement));
  Statement change = TRY(db.prepare(batched.change));
  for (;;) {
    std::int64_t bytes = 0;
    std::optional<std::int64_t> last;
    while (bytes < kStatementBytes && TRY(rows.step())) {
      last = TRY(rows.column_int64(0));
      bytes += kRowBytes + TRY(rows.column_int64(1));
    }
    rows.reset();
    if (!last) return {};
    change.reset();
    TRY(change.bind_all(document_id, *last));
    TRY(change.run());
  }
}

// Each row's size is the bytes of its variable columns (length() of a text
// counts characters; of the same value as a blob, bytes).
constexpr Batched kUndoLinks = {
    "SELECT applied_revision, length(CAST(operations_json AS BLOB)) + length(CAST(inverse_operations_json AS "
    "BLOB)) + length(CAST(payload_json AS BLOB)) FROM changesets WHERE document_id=?1 "
    "AND undoes_change_id IS NOT NULL ORDER BY applied_revision LIMIT ?2",
    "UPDATE changesets SET undoes_change_id=NULL WHERE document_id=?1 AND undoes_change_id IS NOT NULL AND "
    "applied_revision<=?2",
};

constexpr Batched kChangeSets = {
    "SELECT applied_revision, length(CAST(operations_json AS BLOB)) + length(CAST(inverse_operations_json AS "
    "BLOB)) + length(CAST(payload_json AS BLOB)) FROM changesets WHERE document_id=?1 "
    "ORDER BY applied_revision LIMIT ?2",
    "DELETE FROM changesets WHERE document_id=?1 AND applied_revision<=?2",
};

constexpr Batched kBlocks = {
    "SELECT position, length(CAST(content AS BLOB)) + length(CAST(properties_json AS BLOB)) + "
    "ifnull(length(CAST(original_markdown AS BLOB)),0) + ifnull(length(CAST(markdown_source AS BLOB)),0) + "
    "ifnull(length(CAST(body_json AS BLOB)),0) FROM blocks WHERE document_id=?1 ORDER BY position LIMIT ?2",
    "DELETE FROM blocks WHERE document_id=?1 AND position<=?2",
};

StorageResult<void> run_for_document(Database& db, std::string_view sql, std::string_view document_id) {
  Statement statement = TRY(db.prepare(sql));
  TRY(statement.bind_all(document_id));
  return statement.run();
}

}  // namespace

StorageResult<void> remove_document_content_for_purge(Database& db, std::string_view document_id) {
  // Rows under a restricting key go before the document; undo links among
  // its change sets restrict too and are cleared before the change sets go.
  static constexpr std::array<std::string_view, 8> kBeforeChangeSets = {
      "DELETE FROM sync_outbox WHERE (object_kind='snapshot' AND object_id=?1) OR (object_kind='changeset' "
      "AND object_id IN (SELECT change_id FROM changesets WHERE document_id=?1))",
      "DELETE FROM task_proposals WHERE document_id=?1",
      "DELETE FROM tasks WHERE primary_document_id=?1",
      "DELETE FROM task_scope_requests WHERE document_id=?1",
      "DELETE FROM source_versions WHERE target_document_id=?1 OR source_id IN (SELECT source_id FROM "
      "document_sources WHERE document_id=?1)",
      "DELETE FROM document_sources WHERE document_id=?1",
      "DELETE FROM document_shares WHERE document_id=?1",
      "DELETE FROM pending_share_revokes WHERE document_id=?1",
  };
  for (std::string_view sql : kBeforeChangeSets) TRY(run_for_document(db, sql, document_id));
  TRY(change_in_batches(db, kUndoLinks, document_id));
  TRY(change_in_batches(db, kChangeSets, document_id));
  TRY(run_for_document(db, "DELETE FROM attachments WHERE document_id=?1", document_id));
  // Neither restricted nor watched by a trigger: a statement without a journal.
  TRY(run_for_document(db, "DELETE FROM snapshots WHERE document_id=?1", document_id));
  TRY(change_in_batches(db, kBlocks, document_id));
  return run_for_document(db, "DELETE FROM documents WHERE id=?1", document_id);
}

}  // namespace orvo::storage
