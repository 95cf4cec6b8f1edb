// Share records and pending share operations.
//
// Invariants kept here:
//   1. at most one pending operation per document; every operation but a
//      legacy one carries a generation above 0 and an operation id;
//   2. a share row never changes without its pending row changing in the
//      same transaction;
//   3. a pending row keeps the created_at of its first write.

#include "storage/shares/document_shares.h"

#include <array>
#include <utility>

#include "core/text/utf8.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sync/sync_receipts.h"
#include "storage/sync/sync_transaction.h"

namespace orvo::storage {
namespace {

constexpr std::array<std::string_view, 4> kKindTexts = {"legacy", "publish_cleanup", "revoke",
                                                        "remote_unknown"};

StorageError invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

StorageResult<bool> exists(Database& db, std::string_view sql, std::string_view first,
                           std::optional<std::string_view> second = std::nullopt) {
  Statement query = TRY(db.prepare(sql));
  if (second) {
    TRY(query.bind_all(first, *second));
  } else {
    TRY(query.bind_all(first));
  }
  TRY(query.step());
  return TRY(query.column_int64(0)) != 0;
}

StorageResult<std::optional<core::Timestamp>> optional_time(Statement& query, int column) {
  if (query.column_is_null(column)) return std::optional<core::Timestamp>();
  const std::string text = TRY(query.column_text(column));
  return std::optional<core::Timestamp>(TRY(parse_timestamp(text)));
}

StorageResult<PendingDocumentShareRevoke> read_pending_row(Statement& query) {
  std::string document_id = TRY(query.column_text(0));
  std::string workspace_id = TRY(query.column_text(1));
  std::optional<std::int64_t> generation;
  if (!query.column_is_null(2)) generation = TRY(query.column_int64(2));
  const std::string kind = TRY(query.column_text(3));
  std::optional<std::string> operation_id;
  if (!query.column_is_null(4)) operation_id = TRY(query.column_text(4));
  std::optional<std::string> landing_operation_id = TRY(query.column_optional_text(5));
  std::optional<core::Timestamp> landing_deadline = TRY(optional_time(query, 6));
  std::optional<core::Timestamp> read_at = TRY(optional_time(query, 7));
  return pending_document_share_operation_from_row(
      std::move(document_id), std::move(workspace_id), generation, kind, std::move(operation_id),
      std::move(landing_operation_id), landing_deadline, read_at);
}

constexpr std::string_view kPendingColumns =
    "SELECT document_id,workspace_id,expected_generation,operation_kind,operation_id,landing_operation_id,"
    "landing_deadline,read_at FROM pending_share_revokes ";

std::optional<std::string> optional_time_text(const std::optional<core::Timestamp>& time) {
  if (!time) return std::nullopt;
  return sync_time_text(*time);
}

// Sets one column of the document's pending operation when it is exactly kind (g, o).
StorageResult<bool> update_exact_operation(Database& db, std::string_view column,
                                           std::string_view document_id, PendingShareOperationKind kind,
                                           std::int64_t expected_generation, std::string_view operation_id,
                                           std::optional<std::string> value) {
  TRY(validate_id("document", document_id));
  TRY(validate_pending_document_share_operation(kind, expected_generation, std::string(operation_id)));
  Statement update =
      TRY(db.prepare("UPDATE pending_share_revokes SET " + std::string(column) +
                     "=?5 WHERE document_id=?1 AND operation_kind=?2 AND expected_generation=?3 AND "
                     "operation_id=?4"));
  TRY(update.bind_all(document_id, pending_share_operation_kind_text(kind), expected_generation, operation_id,
                      value));
  TRY(update.run());
  return db.last_changes() == 1;
}

// The document is in the workspace; a revoke also reaches a purged document
// whose tombstone lies there, since its share may still be live.
StorageResult<void> require_in_workspace(Database& db, std::string_view document_id,
                                         std::string_view workspace_id, bool accept_tombstone) {
  bool found = TRY(exists(db, "SELECT EXISTS(SELECT 1 FROM documents WHERE id=?1 AND workspace_id=?2)",
                          document_id, workspace_id));
  if (!found && accept_tombstone) {
    found = TRY(
        exists(db, "SELECT EXISTS(SELECT 1 FROM purged_documents WHERE document_id=?1 AND workspace_id=?2)",
               document_id, workspace_id));
  }
  if (!found) return std::unexpected(invalid("pending share revoke document is outside the workspace"));
  return {};
}

StorageResult<void> upsert_pending(Database& db, std::string_view document_id, std::string_view workspace_id,
                                   PendingShareOperationKind kind, std::int64_t generation,
                                   std::string_view operation_id, const ChangeClock& clock,
                                   const std::optional<core::Timestamp>& landing_deadline = std::nullopt,
                                   std::optional<std::string_view> landing_operation_id = std::nullopt) {
  Statement upsert = TRY(db.prepare(
      "INSERT INTO "
      "pending_share_revokes(document_id,workspace_id,expected_generation,operation_kind,operation_id,"
      "created_at,updated_at,landing_deadline,landing_operation_id,read_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?6,?7,?8,NULL) ON CONFLICT(document_id) DO UPDATE SET "
      "workspace_id=excluded.workspace_id,expected_generation=excluded.expected_generation,"
      "operation_kind=excluded.operation_kind,operation_id=excluded.operation_id,updated_at=excluded.updated_"
      "at,landing_deadline=excluded.landing_deadline,landing_operation_id=excluded.landing_operation_id,"
      "read_at=NULL"));
  TRY(upsert.bind_all(document_id, workspace_id, generation, pending_share_operation_kind_text(kind),
                      operation_id, sync_time_text(clock()), optional_time_text(landing_deadline),
                      landing_operation_id));
  return upsert.run();
}

StorageResult<void> revoke_share_row(Database& db, std::string_view document_id, const ChangeClock& clock) {
  Statement revoke =
      TRY(db.prepare("UPDATE document_shares SET status='revoked',updated_at=?2 WHERE document_id=?1"));
  TRY(revoke.bind_all(document_id, sync_time_text(clock())));
  return revoke.run();
}

}  // namespace

std::string_view pending_share_operation_kind_text(PendingShareOperationKind kind) {
  return kKindTexts.at(static_cast<std::size_t>(kind));
}

StorageResult<void> validate_document_share(const DocumentShare& share) {
  TRY(validate_id("document", share.document_id));
  TRY(validate_id("workspace", share.workspace_id));
  TRY(validate_id("share", share.share_id));
  const bool bad_version = (share.generation && *share.generation <= 0) ||
                           (share.operation_id && (core::text::is_blank(*share.operation_id) ||
                                                   share.operation_id->size() > kMaxShareOperationIdBytes));
  if (share.share_url.empty() || share.published_revision < 0 ||
      (share.status != "active" && share.status != "revoked") || bad_version) {
    return std::unexpected(invalid("document share is invalid"));
  }
  return {};
}

StorageResult<void> validate_pending_document_share_operation(
    PendingShareOperationKind kind, std::optional<std::int64_t> expected_generation,
    const std::optional<std::string>& operation_id) {
  if (kind == PendingShareOperationKind::Legacy) {
    if (operation_id)
      return std::unexpected(invalid("legacy pending share operation must not claim an operation id"));
    return {};
  }
  if (!expected_generation || *expected_generation <= 0) {
    return std::unexpected(invalid("pending share operation generation is invalid"));
  }
  if (!operation_id) return std::unexpected(invalid("pending share operation id is missing"));
  if (core::text::is_blank(*operation_id))
    return std::unexpected(invalid("share operation ID cannot be empty"));
  if (operation_id->size() > kMaxShareOperationIdBytes) {
    return std::unexpected(invalid("pending share operation id is too long"));
  }
  return {};
}

StorageResult<PendingDocumentShareRevoke> pending_document_share_operation_from_row(
    std::string document_id, std::string workspace_id, std::optional<std::int64_t> expected_generation,
    std::string_view kind_text, std::optional<std::string> operation_id,
    std::optional<std::string> landing_operation_id, std::optional<core::Timestamp> landing_deadline,
    std::optional<core::Timestamp> read_at) {
  std::optional<PendingShareOperationKind> kind;
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == kind_text) kind = static_cast<PendingShareOperationKind>(i);
  }
  if (!kind) return std::unexpected(invalid("unknown pending document share operation"));
  TRY(validate_pending_document_share_operation(*kind, expected_generation, operation_id));
  return PendingDocumentShareRevoke{
      std::move(document_id),  std::move(workspace_id),         expected_generation, *kind,
      std::move(operation_id), std::move(landing_operation_id), landing_deadline,    read_at};
}

StorageResult<std::optional<DocumentShare>> get_document_share(Database& db, std::string_view document_id) {
  TRY(validate_id("document", document_id));
  Statement query = TRY(db.prepare(
      "SELECT document_id,workspace_id,share_id,share_url,published_revision,published_at,status,updated_at,"
      "generation,operation_id FROM document_shares WHERE document_id=?1"));
  TRY(query.bind_all(document_id));
  if (!TRY(query.step())) return std::optional<DocumentShare>();
  DocumentShare share;
  share.document_id = TRY(query.column_text(0));
  share.workspace_id = TRY(query.column_text(1));
  share.share_id = TRY(query.column_text(2));
  share.share_url = TRY(query.column_text(3));
  share.published_revision = TRY(query.column_int64(4));
  const std::string published_at = TRY(query.column_text(5));
  share.published_at = TRY(parse_timestamp(published_at));
  share.status = TRY(query.column_text(6));
  const std::string updated_at = TRY(query.column_text(7));
  share.updated_at = TRY(parse_timestamp(updated_at));
  share.generation = TRY(query.column_optional_int64(8));
  share.operation_id = TRY(query.column_optional_text(9));
  return std::optional<DocumentShare>(std::move(share));
}

StorageResult<bool> document_share_requires_revoke(Database& db, std::string_view document_id) {
  TRY(validate_id("document", document_id));
  return exists(
      db,
      "SELECT EXISTS(SELECT 1 FROM document_shares WHERE document_id=?1 AND status='active' UNION ALL "
      "SELECT 1 FROM pending_share_revokes WHERE document_id=?1)",
      document_id);
}

StorageResult<std::optional<PendingDocumentShareRevoke>> get_pending_document_share_revoke(
    Database& db, std::string_view document_id) {
  TRY(validate_id("document", document_id));
  Statement query = TRY(db.prepare(std::string(kPendingColumns) + "WHERE document_id=?1"));
  TRY(query.bind_all(document_id));
  if (!TRY(query.step())) return std::optional<PendingDocumentShareRevoke>();
  return std::optional<PendingDocumentShareRevoke>(TRY(read_pending_row(query)));
}

StorageResult<std::vector<PendingDocumentShareRevoke>> list_pending_document_share_revokes(
    Database& db, std::string_view workspace_id) {
  TRY(validate_id("workspace", workspace_id));
  Statement query =
      TRY(db.prepare(std::string(kPendingColumns) + "WHERE workspace_id=?1 ORDER BY created_at,document_id"));
  TRY(query.bind_all(workspace_id));
  std::vector<PendingDocumentShareRevoke> rows;
  while (TRY(query.step())) rows.push_back(TRY(read_pending_row(query)));
  return rows;
}

StorageResult<std::vector<std::string>> list_active_document_share_rows(Database& db,
                                                                        std::string_view workspace_id) {
  TRY(validate_id("workspace", workspace_id));
  Statement query =
      TRY(db.prepare("SELECT document_id FROM document_shares WHERE workspace_id=?1 AND status='active' "
                     "ORDER BY document_id"));
  TRY(query.bind_all(workspace_id));
  std::vector<std::string> ids;
  while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  return ids;
}

StorageResult<void> prepare_document_share_operation(
    Database& db, std::string_view document_id, std::string_view workspace_id, PendingShareOperationKind kind,
    std::int64_t expected_generation, std::string_view operation_id, const ChangeClock& clock,
    std::optional<core::Timestamp> landing_deadline, std::optional<std::string_view> landing_operation_id) {
  TRY(validate_id("document", document_id));
  TRY(validate_id("workspace", workspace_id));
  TRY(validate_pending_document_share_operation(kind, expected_generation, std::string(operation_id)));
  if (landing_operation_id)
    TRY(validate_pending_document_share_operation(kind, expected_generation,
                                                  std::string(*landing_operation_id)));
  return in_write_transaction(db, [&](Database& database) -> StorageResult<void> {
    TRY(require_in_workspace(database, document_id, workspace_id, kind == PendingShareOperationKind::Revoke));
    return upsert_pending(database, document_id, workspace_id, kind, expected_generation, operation_id, clock,
                          landing_deadline, landing_operation_id);
  });
}

StorageResult<bool> set_document_share_landing_deadline(Database& db, std::string_view document_id,
                                                        PendingShareOperationKind kind,
                                                        std::int64_t expected_generation,
                                                        std::string_view operation_id,
                                                        std::optional<core::Timestamp> landing_deadline) {
  return update_exact_operation(db, "landing_deadline", document_id, kind, expected_generation, operation_id,
                                optional_time_text(landing_deadline));
}

StorageResult<bool> mark_document_share_operation_read(Database& db, std::string_view document_id,
                                                       PendingShareOperationKind kind,
                                                       std::int64_t expected_generation,
                                                       std::string_view operation_id, core::Timestamp at) {
  return update_exact_operation(db, "read_at", document_id, kind, expected_generation, operation_id,
                                sync_time_text(at));
}

StorageResult<bool> finalize_document_share_publish(Database& db, const DocumentShare& share,
                                                    std::int64_t expected_generation,
                                                    std::string_view operation_id) {
  TRY(validate_document_share(share));
  TRY(validate_pending_document_share_operation(PendingShareOperationKind::PublishCleanup,
                                                expected_generation, std::string(operation_id)));
  auto transaction = TRY(db.begin_immediate());
  auto run = [&]() -> StorageResult<bool> {
    Statement pending = TRY(db.prepare(
        "SELECT EXISTS(SELECT 1 FROM pending_share_revokes WHERE document_id=?1 AND workspace_id=?2 AND "
        "expected_generation=?3 AND operation_kind='publish_cleanup' AND operation_id=?4)"));
    TRY(pending.bind_all(share.document_id, share.workspace_id, expected_generation, operation_id));
    TRY(pending.step());
    if (TRY(pending.column_int64(0)) == 0) return false;
    Statement upsert = TRY(db.prepare(
        "INSERT INTO "
        "document_shares(document_id,workspace_id,share_id,share_url,published_revision,published_at,"
        "status,updated_at,generation,operation_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON "
        "CONFLICT(document_id) DO UPDATE SET "
        "workspace_id=excluded.workspace_id,share_id=excluded.share_id,share_url=excluded.share_url,"
        "published_revision=excluded.published_revision,published_at=excluded.published_at,status=excluded."
        "status,updated_at=excluded.updated_at,generation=excluded.generation,operation_id=excluded."
        "operation_id"));
    TRY(upsert.bind_all(share.document_id, share.workspace_id, share.share_id, share.share_url,
                        share.published_revision, sync_time_text(share.published_at), share.status,
                        sync_time_text(share.updated_at), share.generation, share.operation_id));
    TRY(upsert.run());
    Statement clear = TRY(
        db.prepare("DELETE FROM pending_share_revokes WHERE document_id=?1 AND expected_generation=?2 AND "
                   "operation_kind='publish_cleanup' AND operation_id=?3"));
    TRY(clear.bind_all(share.document_id, expected_generation, operation_id));
    TRY(clear.run());
    return true;
  };
  StorageResult<bool> recorded = run();
  if (!recorded || !*recorded) {
    (void)transaction.rollback();
    return recorded;
  }
  TRY(transaction.commit());
  return true;
}

StorageResult<bool> note_document_share_version(Database& db, std::string_view document_id,
                                                std::int64_t generation, std::string_view operation_id) {
  TRY(validate_id("document", document_id));
  TRY(validate_pending_document_share_operation(PendingShareOperationKind::Revoke, generation,
                                                std::string(operation_id)));
  Statement note = TRY(db.prepare(
      "UPDATE document_shares SET generation=?2,operation_id=?3 WHERE document_id=?1 AND status='active' AND "
      "generation IS NULL AND operation_id IS NULL"));
  TRY(note.bind_all(document_id, generation, operation_id));
  TRY(note.run());
  return db.last_changes() == 1;
}

StorageResult<bool> cancel_document_share_operation(Database& db, std::string_view document_id,
                                                    PendingShareOperationKind kind,
                                                    std::int64_t expected_generation,
                                                    std::string_view operation_id) {
  TRY(validate_id("document", document_id));
  TRY(validate_pending_document_share_operation(kind, expected_generation, std::string(operation_id)));
  Statement cancel =
      TRY(db.prepare("DELETE FROM pending_share_revokes WHERE document_id=?1 AND operation_kind=?2 AND "
                     "expected_generation=?3 AND "
                     "operation_id=?4"));
  TRY(cancel.bind_all(document_id, pending_share_operation_kind_text(kind), expected_generation,
                      operation_id));
  TRY(cancel.run());
  return db.last_changes() == 1;
}

bool names_service_share_version(const DocumentShare& share, const ServiceShareVersion& held) {
  if (share.status != "active") return false;
  if (share.generation && share.operation_id)
    return *share.generation == held.generation && *share.operation_id == held.operation_id;
  // Times are compared as they are stored.
  return share.share_id == held.share_id && share.published_revision == held.published_revision &&
         sync_time_text(share.published_at) == sync_time_text(held.published_at) &&
         sync_time_text(share.updated_at) == sync_time_text(held.updated_at);
}

StorageResult<void> finalize_document_share_revoke(Database& db, std::string_view document_id,
                                                   const ChangeClock& clock) {
  TRY(validate_id("document", document_id));
  return in_write_transaction(db, [&](Database& database) -> StorageResult<void> {
    TRY(revoke_share_row(database, document_id, clock));
    Statement clear = TRY(database.prepare("DELETE FROM pending_share_revokes WHERE document_id=?1"));
    TRY(clear.bind_all(document_id));
    return clear.run();
  });
}

StorageResult<void> preserve_remote_unknown_document_share(Database& db, std::string_view document_id,
                                                           std::string_view workspace_id,
                                                           std::int64_t expected_generation,
                                                           std::string_view operation_id,
                                                           const ChangeClock& clock) {
  TRY(validate_pending_document_share_operation(PendingShareOperationKind::RemoteUnknown, expected_generation,
                                                std::string(operation_id)));
  TRY(validate_id("document", document_id));
  TRY(validate_id("workspace", workspace_id));
  return in_write_transaction(db, [&](Database& database) -> StorageResult<void> {
    TRY(require_in_workspace(database, document_id, workspace_id, false));
    TRY(upsert_pending(database, document_id, workspace_id, PendingShareOperationKind::RemoteUnknown,
                       expected_generation, operation_id, clock));
    return revoke_share_row(database, document_id, clock);
  });
}

}  // namespace orvo::storage
