// Companion imports applied in one transaction with their receipt and cursor.
//
// Invariants kept here:
//   1. a document the person edited since its last import is never written:
//      a new cloud version goes to a separate cloud-update document;
//   2. every cloud version that arrived resolves, through source_versions,
//      to the one document that received it;
//   3. the import, its receipt and the pulled cursor commit together.

#include "storage/sync/sync_lirra.h"

#include <fmt/format.h>

#include <utility>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/sealed/sealed_object.h"
#include "core/text/utf8.h"
#include "storage/change_log/change_log.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sync/sync_receipts.h"
#include "storage/sync/sync_transaction.h"

namespace orvo::storage {
namespace {

// Wraps a message as an InvalidData error so that a failed check can return it from any
// StorageResult function here, whatever its value type.
std::unexpected<StorageError> lirra_invalid(std::string text) {
  return std::unexpected(StorageError::invalid_data(std::move(text)));
}

// `message` names the field for the caller. A value of spaces alone fails just like an empty one,
// because the test is for blankness, not length.
StorageResult<void> lirra_not_blank(std::string_view value, std::string_view message) {
  if (core::text::is_blank(value)) return lirra_invalid(std::string(message));
  return {};
}

// `updated`: the import's time cut to milliseconds, written and read back.
struct ImportTime {
  // The string bound into the source, version and timestamp columns; `instant` is parsed back from
  // it, so the document and its source rows carry the same moment.
  std::string text;
  core::Timestamp instant;
};

// Formats first and parses the result instead of keeping the incoming value. A time of
// 10:00:00.123456 becomes 10:00:00.123 in both fields, so a later comparison between the in-memory
// and the stored time cannot differ by the lost digits.
StorageResult<ImportTime> import_time(core::Timestamp source_updated_at) {
  std::string text = sync_time_text(source_updated_at);
  auto instant = core::Timestamp::parse_rfc3339(text);
  if (!instant) return lirra_invalid("invalid timestamp");
  return ImportTime{std::move(text), *instant};
}

// Binds `args` by position: the first goes to ?1, the second to ?2. The row count is not checked,
// so a caller that needs exactly one changed row reads last_changes() straight afterwards.
StorageResult<void> lirra_run(Database& db, std::string_view sql, const auto&... args) {
  Statement statement = TRY(db.prepare(sql));
  TRY(statement.bind_all(args...));
  return statement.run();
}

// A new synced document holding the imported title and blocks.
StorageResult<core::model::Document> create_imported_document(Database& db, std::string_view workspace_id,
                                                              std::string id, std::string title,
                                                              const core::model::Blocks& blocks,
                                                              const ImportTime& updated) {
  // `revision` is not set and keeps its default. The caller records 0 as the imported revision of
  // a new source, so a fresh document has to start at revision 0 for the next import to see it as
  // unedited.
  core::model::Document document;
  document.id = std::move(id);
  document.workspace_id = std::string(workspace_id);
  document.title = std::move(title);
  document.blocks = blocks;
  document.created_at = updated.instant;
  document.updated_at = updated.instant;
  TRY(insert_document(db, document, DocumentRole::Ordinary));
  TRY(persist_blocks(db, document, updated.instant));
  // The model built above has no sync status set, so the row is marked in a separate update once
  // it exists. The content came from the cloud and is therefore already in step with it.
  TRY(lirra_run(db, "UPDATE documents SET sync_status='synced' WHERE id=?1", document.id));
  return document;
}

// Turns an absent document into a NotFound error. `entity` is only the wording of that error and
// does not narrow the lookup.
StorageResult<core::model::Document> load_named(Database& db, std::string_view entity, std::string_view id) {
  std::optional<core::model::Document> document = TRY(load_document(db, id));
  if (!document) return std::unexpected(StorageError::not_found(std::string(entity), std::string(id)));
  return *std::move(document);
}

// Guards an id supplied by the import before a document is created under it, so a clash is
// reported as AlreadyExists with the entity's name.
StorageResult<void> refuse_existing(Database& db, std::string_view entity, std::string_view id) {
  if (TRY(load_document(db, id)))
    return std::unexpected(StorageError::already_exists(std::string(entity), std::string(id)));
  return {};
}

// A replay of an applied import: the document that received its version.
StorageResult<LirraImportResult> replayed_import(Database& db, const core::lirra::LirraImportedDocument& doc,
                                                 std::int64_t server_seq, const ChangeClock& clock) {
  // A receipt proves the import was committed, and its source row was committed with it. A missing
  // source, or one tied to another document, is therefore reported as inconsistent data and not
  // repaired.
  std::optional<DocumentSourceRecord> source =
      TRY(load_lirra_source_in_transaction(db, doc.sync_subject_id, doc.task_id));
  if (!source) return lirra_invalid("Lirra import receipt exists without a source projection");
  if (source->document_id != doc.source_document_id)
    return lirra_invalid("Lirra source document ID changed across a replay");
  // The version is looked up by content hash. If the change id is known but this hash was never
  // recorded for the source, the same id has arrived with different content, hence the collision
  // error.
  std::optional<std::string> target =
      TRY(lirra_version_target(db, source->source_id, doc.cloud_content_hash));
  if (!target) return std::unexpected(StorageError::change_id_collision(doc.change_id));
  const core::model::Document document = TRY(load_named(db, "Lirra target document", *target));
  // Only the cursor moves on a replay; no document, version or receipt is written. The revision
  // returned below is the target's present one, which may be higher than it was at the first
  // import.
  TRY(advance_pulled_cursor(db, server_seq, clock));
  return LirraImportResult{doc.source_document_id, document.id, document.revision,
                           LirraImportOutcome::Replayed};
}

}  // namespace

std::string_view lirra_import_outcome_text(LirraImportOutcome outcome) {
  switch (outcome) {
    case LirraImportOutcome::Created: return "created";
    case LirraImportOutcome::Updated: return "updated";
    case LirraImportOutcome::UpdateCopy: return "update_copy";
    case LirraImportOutcome::Unchanged: return "unchanged";
    case LirraImportOutcome::Replayed: return "replayed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the switch
  // handles the named ones.
  return "created";
}

// The limit counts bytes, not characters: 512 passes and 513 fails. With three-byte UTF-8
// characters, 170 of them (510 bytes) fit and 171 (513 bytes) do not. An embedded NUL is refused
// at any length.
StorageResult<void> validate_lirra_external_id(std::string_view entity, std::string_view value) {
  if (core::text::is_blank(value)) return lirra_invalid(fmt::format("{} ID cannot be empty", entity));
  if (value.size() > 512 || value.find('\0') != std::string_view::npos)
    return lirra_invalid(fmt::format("{} ID is outside the supported bounds", entity));
  return {};
}

// Runs before the transaction is opened, so a malformed import leaves the database untouched.
// Checks stop at the first failure, which decides the message the caller sees.
StorageResult<void> validate_lirra_import(const core::lirra::LirraImportedDocument& document,
                                          std::int64_t server_seq, std::string_view source_device_id) {
  TRY(lirra_not_blank(document.change_id, "Lirra import change ID cannot be empty"));
  TRY(validate_lirra_external_id("Lirra subject", document.sync_subject_id));
  TRY(validate_lirra_external_id("Lirra task", document.task_id));
  TRY(lirra_not_blank(document.source_document_id, "Lirra source document ID cannot be empty"));
  TRY(lirra_not_blank(document.suggested_update_document_id,
                      "Lirra suggested update document ID cannot be empty"));
  TRY(lirra_not_blank(source_device_id, "Lirra import source device ID cannot be empty"));
  if (server_seq < 1) return lirra_invalid("invalid Lirra import server sequence");
  // Hashes are compared as plain text, both in SQL and with ==. An uppercase spelling of the same
  // digest would count as a new cloud version, so only one spelling is let in.
  if (!core::sealed::is_lower_hex_digest(document.cloud_content_hash))
    return lirra_invalid("Lirra cloud content hash must be lowercase SHA-256 hex");
  // Only the success of the normalization matters here; apply_pulled_lirra_import calls it again
  // to obtain the title it stores.
  TRY(normalize_title(document.title));
  // An update deletes the blocks the document holds before inserting the new ones, so an empty
  // list would wipe it.
  if (document.blocks.empty()) return lirra_invalid("Lirra import must contain at least one Block");
  return validate_blocks(document.blocks);
}

// Finds the source by subject and task together; nullopt means this pair has not been imported
// yet. The columns below are read by their position in the SELECT, so the two must be changed
// together.
StorageResult<std::optional<DocumentSourceRecord>> load_lirra_source_in_transaction(
    Database& db, std::string_view subject_id, std::string_view task_id) {
  Statement query = TRY(db.prepare(
      "SELECT source_id,external_subject_id,external_task_id,document_id,source_status, "
      "cloud_content_hash,imported_revision,source_updated_at FROM document_sources WHERE provider='lirra' "
      "AND external_subject_id=?1 AND external_task_id=?2"));
  TRY(query.bind_all(subject_id, task_id));
  if (!TRY(query.step())) return std::optional<DocumentSourceRecord>();
  DocumentSourceRecord record;
  record.source_id = TRY(query.column_text(0));
  record.external_subject_id = TRY(query.column_text(1));
  record.external_task_id = TRY(query.column_text(2));
  record.document_id = TRY(query.column_text(3));
  record.source_status = TRY(query.column_text(4));
  // Hash, revision and time may be NULL and then stay empty in the record. The import refuses a
  // source without a revision, since it could not tell whether the document was edited.
  record.cloud_content_hash = TRY(query.column_optional_text(5));
  record.imported_revision = TRY(query.column_optional_int64(6));
  if (std::optional<std::string> updated = TRY(query.column_optional_text(7))) {
    auto instant = core::Timestamp::parse_rfc3339(*updated);
    if (!instant) return lirra_invalid("invalid timestamp");
    record.source_updated_at = *instant;
  }
  return std::optional<DocumentSourceRecord>(std::move(record));
}

// Returns the id of the document that received this content, or nullopt when the source has no
// such version. It does not check that the document still exists; callers load it to find out.
StorageResult<std::optional<std::string>> lirra_version_target(Database& db, std::string_view source_id,
                                                               std::string_view content_hash) {
  Statement query = TRY(db.prepare(
      "SELECT target_document_id FROM source_versions WHERE source_id=?1 AND cloud_content_hash=?2"));
  TRY(query.bind_all(source_id, content_hash));
  if (!TRY(query.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(query.column_text(0)));
}

// Records which document received a version, and may be repeated with the same target. If hash H
// already points to document A, a second call with A succeeds and one with B fails, because the
// insert leaves the first row alone and the read-back then finds A.
StorageResult<void> insert_lirra_source_version(Database& db, std::string_view source_id,
                                                std::string_view content_hash,
                                                std::string_view target_document_id,
                                                std::string_view updated) {
  TRY(lirra_run(db,
                "INSERT INTO source_versions (version_id,source_id,cloud_content_hash,target_document_id,"
                "source_updated_at,imported_at) VALUES(?1,?2,?3,?4,?5,?5) ON CONFLICT(source_id,"
                "cloud_content_hash) DO NOTHING",
                core::new_id(), source_id, content_hash, target_document_id, updated));
  std::optional<std::string> target = TRY(lirra_version_target(db, source_id, content_hash));
  if (!target || *target != target_document_id) return lirra_invalid("Lirra cloud version target collision");
  return {};
}

// Replaces the whole content instead of computing a difference. Going from blocks [a, b] to [x, y]
// gives: delete a, delete b, insert x, insert y after x. A rename comes first, but only when the
// title differs.
core::patch::PatchOperations lirra_replacement_operations(const core::model::Document& current,
                                                          const std::string& title,
                                                          const core::model::Blocks& blocks) {
  core::patch::PatchOperations operations;
  if (current.title != title) operations.emplace_back(core::patch::RenameDocument{current.title, title});
  // Deletions come before the insertions, so the new blocks go into an emptied document and one
  // that reuses an old block id does not meet its predecessor. Each deletion carries the hash of
  // the block it expects to find.
  for (const core::model::Block& block : current.blocks)
    operations.emplace_back(core::patch::DeleteBlock{block.id, block.content_hash});
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    core::patch::InsertBlock insert;
    // The first block has no anchor. Each later one names the block inserted just before it, so
    // the operations must be applied in this order.
    if (i > 0) {
      insert.after_block_id = blocks[i - 1].id;
      insert.expected_after_hash = blocks[i - 1].content_hash;
    }
    insert.block = blocks[i];
    operations.emplace_back(std::move(insert));
  }
  return operations;
}

StorageResult<LirraImportResult> apply_pulled_lirra_import(Database& db, std::string_view workspace_id,
                                                           core::lirra::LirraImportedDocument doc,
                                                           std::int64_t server_seq,
                                                           std::string_view source_device_id,
                                                           const ChangeClock& clock) {
  // Validation, the time and the title are settled before the transaction starts, so a failure in
  // them needs no rollback.
  TRY(validate_lirra_import(doc, server_seq, source_device_id));
  const ImportTime updated = TRY(import_time(doc.source_updated_at));
  const std::string title = TRY(normalize_title(doc.title));
  return in_write_transaction(db, [&](Database& tx) -> StorageResult<LirraImportResult> {
    TRY(ensure_sync_device_in_transaction(tx, source_device_id, clock));
    // Must come before the source is examined. If version A is delivered again after B was
    // imported, its hash differs from the stored one, and without the receipt it would be taken
    // for a new version and written over B.
    if (TRY(sync_receipt_is_replay(tx, doc.change_id, server_seq, source_device_id)))
      return replayed_import(tx, doc, server_seq, clock);

    std::optional<DocumentSourceRecord> source =
        TRY(load_lirra_source_in_transaction(tx, doc.sync_subject_id, doc.task_id));
    LirraImportResult result{doc.source_document_id, {}, 0, LirraImportOutcome::Created};
    // Stays 0 for a new source, matching the literal in its INSERT. For a known source it is
    // replaced by the stored value, and only the in-place update moves it on.
    std::int64_t imported_revision = 0;
    std::string source_id;
    if (!source) {
      // With no earlier document to protect, a separate update document makes no sense: both ids
      // must be the same on the first import.
      if (doc.suggested_update_document_id != doc.source_document_id)
        return lirra_invalid("the first Lirra version must target its stable source document");
      TRY(refuse_existing(tx, "Lirra source document", doc.source_document_id));
      const core::model::Document created =
          TRY(create_imported_document(tx, workspace_id, doc.source_document_id, title, doc.blocks, updated));
      source_id = core::new_id();
      TRY(lirra_run(tx,
                    "INSERT INTO document_sources (source_id,provider,external_subject_id,external_task_id,"
                    "document_id,source_status, cloud_content_hash,imported_revision,source_updated_at,"
                    "created_at,updated_at) VALUES(?1,'lirra',?2,?3,?4,'active',?5,0,?6,?6,?6)",
                    source_id, doc.sync_subject_id, doc.task_id, doc.source_document_id,
                    doc.cloud_content_hash, updated.text));
      TRY(insert_lirra_source_version(tx, source_id, doc.cloud_content_hash, created.id, updated.text));
      result.target_document_id = created.id;
      result.target_revision = created.revision;
    } else {
      source_id = source->source_id;
      // The source document's id is fixed by the first import. A different one would split one
      // task across two documents.
      if (source->document_id != doc.source_document_id)
        return lirra_invalid("Lirra source document ID changed across cloud versions");
      const core::model::Document current = TRY(load_named(tx, "Lirra source document", source->document_id));
      if (!source->imported_revision) return lirra_invalid("Lirra source is missing its imported revision");
      imported_revision = *source->imported_revision;
      // Tested before the revision, so receiving the same content again makes no copy even if the
      // person has edited the document.
      if (source->cloud_content_hash == doc.cloud_content_hash) {
        // Normally the version row names the document that holds this content. If the row is
        // absent, the source document is taken as the holder and the insert below writes the
        // missing row.
        std::optional<std::string> target = TRY(lirra_version_target(tx, source_id, doc.cloud_content_hash));
        const core::model::Document held =
            TRY(load_named(tx, "Lirra target document", target.value_or(current.id)));
        TRY(insert_lirra_source_version(tx, source_id, doc.cloud_content_hash, held.id, updated.text));
        result.target_document_id = held.id;
        result.target_revision = held.revision;
        result.outcome = LirraImportOutcome::Unchanged;
      } else if (current.revision == imported_revision) {
        // The document is still at the revision the last import left, so nobody has changed it and
        // it may be replaced in place. With 4 imported and 4 current this branch runs; with 5
        // current the next one makes a copy.
        core::patch::ChangeSet change;
        change.id = doc.change_id;
        change.workspace_id = std::string(workspace_id);
        change.document_id = current.id;
        change.device_id = std::string(source_device_id);
        change.base_revision = imported_revision;
        change.actor = core::patch::ChangeActor::Import;
        change.operations = lirra_replacement_operations(current, title, doc.blocks);
        change.created_at = updated.instant;
        ApplyOutcome applied = TRY(apply_change_in_transaction(tx, change, clock));
        // Runs after the apply, so that the synced status and the import's own time are the values
        // left on the row.
        TRY(lirra_run(tx, "UPDATE documents SET sync_status='synced',updated_at=?2 WHERE id=?1", current.id,
                      format_timestamp(updated.instant)));
        TRY(lirra_run(tx, "UPDATE changesets SET sync_status='synced' WHERE change_id=?1", change.id));
        TRY(insert_lirra_source_version(tx, source_id, doc.cloud_content_hash, current.id, updated.text));
        // The revision made by this import becomes the new baseline. If the old one were kept, the
        // next version would mistake the import for a personal edit and go to a copy.
        imported_revision = applied.document.revision;
        result.target_document_id = current.id;
        result.target_revision = applied.document.revision;
        result.outcome = LirraImportOutcome::Updated;
      } else {
        // The source document holds personal edits here, so the new version needs an id of its
        // own. `imported_revision` is left as it was, which means that later versions with new
        // content also go to separate documents while the revisions differ.
        if (doc.suggested_update_document_id == doc.source_document_id)
          return lirra_invalid("an Lirra suggested update must have a distinct document ID");
        TRY(refuse_existing(tx, "Lirra suggested update document", doc.suggested_update_document_id));
        // The suffix makes the title longer, so the combined text is normalized again, and a
        // failure there stops the import.
        std::string copy_title = TRY(normalize_title(title + std::string(kLirraUpdateTitleSuffix)));
        const core::model::Document copy = TRY(create_imported_document(
            tx, workspace_id, doc.suggested_update_document_id, std::move(copy_title), doc.blocks, updated));
        TRY(insert_lirra_source_version(tx, source_id, doc.cloud_content_hash, copy.id, updated.text));
        result.target_document_id = copy.id;
        result.target_revision = copy.revision;
        result.outcome = LirraImportOutcome::UpdateCopy;
      }
    }
    // Shared by all four outcomes. It makes a source marked unavailable active again and stores
    // the newest hash, even when the content went to a copy; for a new source it rewrites the
    // values just inserted.
    Statement projection = TRY(tx.prepare(
        "UPDATE document_sources SET source_status='active',cloud_content_hash=?2, imported_revision=?3,"
        "source_updated_at=?4,updated_at=?4 WHERE source_id=?1"));
    TRY(projection.bind_all(source_id, doc.cloud_content_hash, imported_revision, updated.text));
    TRY(projection.run());
    // last_changes() refers to the latest statement, so this check has to stay directly behind the
    // update.
    if (tx.last_changes() != 1) return lirra_invalid("Lirra source projection update was not unique");
    // Only a newly created document gets an unread marker; an in-place update or unchanged content
    // does not. The marker's time is the local clock, not the import's time, and an existing
    // marker is kept.
    if (result.outcome == LirraImportOutcome::Created || result.outcome == LirraImportOutcome::UpdateCopy) {
      TRY(lirra_run(tx,
                    "INSERT INTO document_unread_markers(document_id, source, created_at) VALUES(?1, "
                    "'lirra', ?2) ON CONFLICT(document_id) DO NOTHING",
                    result.target_document_id, sync_time_text(clock())));
    }
    // Written after the import's own work, so the receipt stands for a finished import, and
    // replayed_import can rely on the source and version rows being there.
    TRY(insert_sync_receipt(tx, doc.change_id, server_seq, source_device_id, clock));
    TRY(advance_pulled_cursor(tx, server_seq, clock));
    return result;
  });
}

// Records that a task is gone from the cloud. Imported documents and their version rows are not
// touched; only the source's status changes.
StorageResult<void> apply_pulled_lirra_unavailable(Database& db, std::string_view subject_id,
                                                   std::string_view task_id, std::string_view change_id,
                                                   std::int64_t server_seq, std::string_view source_device_id,
                                                   const ChangeClock& clock) {
  TRY(validate_lirra_external_id("Lirra subject", subject_id));
  TRY(validate_lirra_external_id("Lirra task", task_id));
  TRY(lirra_not_blank(change_id, "Lirra deletion change ID cannot be empty"));
  TRY(lirra_not_blank(source_device_id, "Lirra deletion source device ID cannot be empty"));
  if (server_seq < 1) return lirra_invalid("invalid Lirra deletion server sequence");
  return in_write_transaction(db, [&](Database& tx) -> StorageResult<void> {
    TRY(ensure_sync_device_in_transaction(tx, source_device_id, clock));
    // A repeated notice must not mark the source again: an import may have made it active in the
    // meantime. Only the cursor advances.
    if (TRY(sync_receipt_is_replay(tx, change_id, server_seq, source_device_id)))
      return advance_pulled_cursor(tx, server_seq, clock);
    const std::string now = sync_time_text(clock());
    if (std::optional<DocumentSourceRecord> source =
            TRY(load_lirra_source_in_transaction(tx, subject_id, task_id))) {
      TRY(lirra_run(
          tx, "UPDATE document_sources SET source_status='unavailable',updated_at=?2 WHERE source_id=?1",
          source->source_id, now));
      if (tx.last_changes() != 1) return lirra_invalid("Lirra unavailable projection update was not unique");
    } else {
      // The notice arrived for a task with no source row, so there is no status to change. It is
      // kept as a pending conflict whose payload holds both external ids and the state.
      core::json::JsonWriter payload;
      payload.begin_object()
          .key("externalSubjectId")
          .string(subject_id)
          .key("externalTaskId")
          .string(task_id);
      payload.key("state").string("unavailable").end_object();
      TRY(lirra_run(tx,
                    "INSERT INTO sync_conflicts (conflict_id,document_id,remote_change_id,remote_server_seq,"
                    "reason, remote_payload_json,status,created_at) "
                    "VALUES(?1,?2,?3,?4,'lirra_source_unavailable_before_import',?5,'pending',?6)",
                    core::new_id(), task_id, change_id, server_seq, payload.text(), now));
    }
    // Both branches end here, so a notice for an unknown task is also receipted, and a second
    // delivery does not add another conflict row.
    TRY(insert_sync_receipt(tx, change_id, server_seq, source_device_id, clock));
    return advance_pulled_cursor(tx, server_seq, clock);
  });
}

}  // namespace orvo::storage
