// Pulled objects applied in one transaction with their receipt and cursor.
//
// Invariants kept here:
//   1. the object's effect, its receipt and the pulled cursor commit together
//      or not at all;
//   2. a replay (a receipt already there) never applies the object again;
//   3. local notebook work not yet uploaded wins over a pulled create,
//      rename or move of the same notebook or document;
//   4. a pulled change of a document's state made from its last synced state
//      is taken even over this store's unsynced edits, which follow it, so
//      that every device ends with the same document.

#include "storage/sync/sync_apply.h"

#include <set>
#include <string>
#include <variant>

#include "core/text/utf8.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/document_snapshot.h"
#include "storage/sync/sync_capture_target.h"
#include "storage/sync/sync_checks.h"
#include "storage/sync/sync_conflicts.h"
#include "storage/sync/sync_outbox.h"
#include "storage/sync/sync_purge.h"
#include "storage/sync/sync_receipts.h"
#include "storage/sync/sync_transaction.h"
#include "storage/sync/unsynced_work.h"

namespace orvo::storage {
namespace {

// Names of the savepoints around a tried change and a tried snapshot install. They are joined to
// the SQL text unquoted, so they must stay plain identifiers.
constexpr std::string_view kChangeSavepoint = "orvo_pulled_change_apply";
constexpr std::string_view kSnapshotSavepoint = "orvo_pulled_snapshot_apply";

// Sequence numbers start at 1, so 0 is refused. The device named by the service and the one
// written in the object must match exactly, and a blank id is refused even when both sides agree
// on it.
bool valid_pulled_metadata(std::int64_t server_seq, std::string_view source_device_id,
                           std::string_view object_device_id) {
  return server_seq >= 1 && !core::text::is_blank(source_device_id) && object_device_id == source_device_id;
}

// The first status change to "deleted" in the change set.
bool deletes_document(const core::patch::ChangeSet& change) {
  for (const core::patch::PatchOperation& operation : change.operations) {
    if (const auto* status = std::get_if<core::patch::SetDocumentStatus>(&operation)) {
      return status->status == core::model::DocumentStatus::Deleted;
    }
  }
  return false;
}

// The share is revoked here, but the service may still publish it: its
// pending share operation stays (or is recorded as 'legacy') so that the
// round's share recovery withdraws it.
StorageResult<void> revoke_share_locally(Database& db, std::string_view document_id,
                                         const ChangeClock& clock) {
  // Runs before the status changes, in the same transaction, so a revoked share and the operation
  // that withdraws it are committed together.
  TRY(keep_share_withdrawal(db, document_id, clock));
  // Matching only active shares keeps a repeated call harmless: a share already revoked keeps its
  // earlier updated_at.
  Statement revoke = TRY(db.prepare(
      "UPDATE document_shares SET status='revoked',updated_at=?2 WHERE document_id=?1 AND status='active'"));
  TRY(revoke.bind_all(document_id, sync_time_text(clock())));
  return revoke.run();
}

// Settles a change set that the service is known to hold: its row is marked synced and its outbox
// item, if one is still staged, is removed so that it is not uploaded again. Matching no row is
// not an error in either statement.
StorageResult<void> mark_change_synced(Database& db, std::string_view change_id) {
  Statement synced = TRY(db.prepare("UPDATE changesets SET sync_status='synced' WHERE change_id=?1"));
  TRY(synced.bind_all(change_id));
  TRY(synced.run());
  Statement unstage =
      TRY(db.prepare("DELETE FROM sync_outbox WHERE object_kind='changeset' AND object_id=?1"));
  TRY(unstage.bind_all(change_id));
  return unstage.run();
}

// The verb brings its own trailing space: "ROLLBACK TO " gives "ROLLBACK TO
// orvo_pulled_change_apply". The default name belongs to changes, so snapshot code must pass its
// own each time.
StorageResult<void> execute_savepoint(Database& db, std::string_view verb,
                                      std::string_view name = kChangeSavepoint) {
  return db.execute(std::string(verb) + std::string(name));
}

// Must run inside a write transaction. It first looks for traces of an earlier delivery (a
// conflict copy, then the stored change set) and only then tries the change under a savepoint. A
// failed try ends as yielded local work, a conflict copy or an error. Each path that returns
// success passes through finish_pulled_object, so no outcome is left without its receipt and
// cursor.
StorageResult<ApplyOutcome> apply_change_body(Database& db, const core::patch::ChangeSet& change,
                                              std::string_view payload_json, std::int64_t server_seq,
                                              std::string_view source_device_id, const ChangeClock& clock) {
  TRY(ensure_sync_device_in_transaction(db, source_device_id, clock));
  const bool replay = TRY(sync_receipt_is_replay(db, change.id, server_seq, source_device_id));
  // Done outside the savepoint, so a deletion that ends in a conflict copy still revokes the
  // share. A replay skips it, because the first delivery already did this.
  if (!replay && deletes_document(change)) TRY(revoke_share_locally(db, change.document_id, clock));
  // An earlier delivery may have ended in a conflict copy instead of a stored change set, so this
  // is asked first. The copy found is returned as Replayed and no second one is made.
  if (std::optional<core::model::Document> copy =
          TRY(replayed_sync_conflict_document(db, change.id, server_seq, payload_json))) {
    TRY(finish_pulled_object(db, change.id, server_seq, source_device_id, clock));
    return ApplyOutcome{*std::move(copy), change, {}, ApplyStatus::Replayed};
  }
  // The change set is already stored here, with or without a receipt, for example because this
  // store made it and now pulls it back. It is not applied again, only settled as synced.
  if (std::optional<ApplyOutcome> stored = TRY(replayed_persisted_change(db, change))) {
    TRY(mark_change_synced(db, change.id));
    TRY(finish_pulled_object(db, change.id, server_seq, source_device_id, clock));
    return *std::move(stored);
  }
  // A receipt promises that either the conflict copy or the stored change set exists. With neither
  // found, applying the change would break the replay rule, so the call fails instead.
  if (replay) {
    return std::unexpected(
        StorageError::invalid_data("sync receipt exists without its pulled ChangeSet projection"));
  }
  // Lets a failed try be undone alone, while the device row and the share revoke written earlier
  // in this transaction survive.
  TRY(execute_savepoint(db, "SAVEPOINT "));
  // Not wrapped in TRY: a failure here may be a conflict that is still resolved below.
  StorageResult<ApplyOutcome> applied = apply_change_in_transaction(db, change, clock);
  if (!applied) {
    // The savepoint is undone and closed whatever the caller does next; the
    // statements before it (the share revoke) stay part of the transaction.
    (void)execute_savepoint(db, "ROLLBACK TO ");
    (void)execute_savepoint(db, "RELEASE ");
    // Errors that say nothing about the content, such as a busy database, go back to the caller.
    // Only a conflict continues, as the same change would meet it again.
    if (!is_sync_conflict(applied.error())) return std::unexpected(std::move(applied).error());
    // Behind only because of this store's own work not synced yet: the
    // change is taken as the other devices took it, and that work follows.
    if (applied.error().code() == StorageErrc::RevisionConflict) {
      // An empty result means the local work could not give way, and the change falls through to
      // the conflict copy.
      if (std::optional<ApplyOutcome> yielded =
              TRY(yield_unsynced_work(db, change, payload_json, server_seq, clock))) {
        TRY(finish_pulled_object(db, change.id, server_seq, source_device_id, clock));
        return *std::move(yielded);
      }
    }
    // The pulled change is kept in a separate document and counts as handled: the receipt is
    // written and the cursor moves on, so one conflict does not hold up the objects after it. This
    // first delivery reports Applied; a later one is found by the lookup above and reports
    // Replayed.
    core::model::Document copy = TRY(create_change_conflict_copy(db, change, payload_json, server_seq,
                                                                 sync_conflict_reason(applied.error())));
    TRY(finish_pulled_object(db, change.id, server_seq, source_device_id, clock));
    return ApplyOutcome{std::move(copy), change, {}, ApplyStatus::Applied};
  }
  // Releasing only merges the savepoint into the enclosing transaction. Nothing is durable until
  // that commits, so a failure in the next two steps can still undo the change.
  TRY(execute_savepoint(db, "RELEASE "));
  TRY(mark_change_synced(db, change.id));
  TRY(finish_pulled_object(db, change.id, server_seq, source_device_id, clock));
  return applied;
}

// The outbox item that still carries this snapshot id, if any.
StorageResult<std::optional<std::string>> staged_snapshot_item(Database& db, std::string_view snapshot_id) {
  // A snapshot item's object_id holds the document's id, so the snapshot's own id has to be looked
  // up inside the payload.
  Statement query =
      TRY(db.prepare("SELECT outbox_id FROM sync_outbox WHERE object_kind='snapshot' AND "
                     "json_extract(payload_json,'$.snapshot.snapshotId')=?1 LIMIT 1"));
  TRY(query.bind_all(snapshot_id));
  if (!TRY(query.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(query.column_text(0)));
}

// Turns a missing document into NotFound, for callers that cannot go on without one.
StorageResult<core::model::Document> load_existing(Database& db, const std::string& document_id) {
  std::optional<core::model::Document> document = TRY(load_document(db, document_id));
  if (!document) return std::unexpected(StorageError::not_found("document", document_id));
  return *std::move(document);
}

// Writes several tables and may fail between them, so the caller wraps it in a savepoint. The
// document row goes in before its blocks, which refer to it.
StorageResult<void> install_snapshot_document(Database& db, std::string_view workspace_id,
                                              const PulledDocumentSnapshot& pulled) {
  const core::model::Document& document = pulled.snapshot.document;
  // The old capture target gives up its role before the new document is inserted as the inbox.
  if (pulled.is_inbox) TRY(retire_previous_capture_target(db, workspace_id, document.id));
  TRY(insert_document(db, document, pulled.is_inbox ? DocumentRole::Inbox : DocumentRole::Ordinary));
  // Passes the document's own updated_at, not this store's clock, since the content was not
  // written here.
  TRY(persist_blocks(db, document, document.updated_at));
  Statement synced = TRY(db.prepare("UPDATE documents SET sync_status='synced' WHERE id=?1"));
  TRY(synced.bind_all(document.id));
  return synced.run();
}

// Must run inside a write transaction. After the replay checks there are three cases: the document
// is missing here and is installed, it differs and the pulled one becomes a conflict copy, or it
// is equal and at most the capture role changes. The flag in the outcome can be true only in the
// first and last case, where the pulled document became the capture target.
StorageResult<PulledSnapshotOutcome> apply_snapshot_body(Database& db, std::string_view workspace_id,
                                                         const PulledDocumentSnapshot& pulled,
                                                         std::string_view payload_json,
                                                         std::int64_t server_seq,
                                                         std::string_view source_device_id,
                                                         const ChangeClock& clock) {
  const DocumentSnapshot& snapshot = pulled.snapshot;
  // Shared ending of the successful paths. Only a replay of an installed snapshot goes without it,
  // since its receipt already exists.
  auto finish = [&]() {
    return finish_pulled_object(db, snapshot.snapshot_id, server_seq, source_device_id, clock);
  };
  TRY(ensure_sync_device_in_transaction(db, source_device_id, clock));
  const bool replay = TRY(sync_receipt_is_replay(db, snapshot.snapshot_id, server_seq, source_device_id));
  if (!replay) {
    // This store's own upload whose mark was lost: settle it, compare nothing.
    if (std::optional<std::string> item = TRY(staged_snapshot_item(db, snapshot.snapshot_id))) {
      // The outbox item goes through the same settling as a normal upload. The document may have
      // been edited since that upload, so comparing it with the snapshot could produce a needless
      // conflict copy.
      TRY(settle_snapshot_upload_in_transaction(db, *item, snapshot.snapshot_id, server_seq, source_device_id,
                                                clock));
      TRY(finish());
      return PulledSnapshotOutcome{TRY(load_existing(db, snapshot.document_id)), false};
    }
  }
  // Asked before the local document is loaded: after an earlier conflict the local document still
  // differs, and the comparison below would make another copy.
  if (std::optional<core::model::Document> copy =
          TRY(replayed_sync_conflict_document(db, snapshot.snapshot_id, server_seq, payload_json))) {
    TRY(finish());
    return PulledSnapshotOutcome{*std::move(copy), false};
  }
  std::optional<core::model::Document> local = TRY(load_document(db, snapshot.document_id));
  // The snapshot was installed earlier and the document may have changed since, so it is returned
  // as it stands and only the cursor moves. If the document is gone, the receipt has nothing
  // behind it and the call fails.
  if (replay) {
    if (!local) {
      return std::unexpected(
          StorageError::invalid_data("sync receipt exists without its pulled snapshot projection"));
    }
    TRY(advance_pulled_cursor(db, server_seq, clock));
    return PulledSnapshotOutcome{*std::move(local), false};
  }
  if (!local) {
    // The document's id is free, but another constraint can still refuse the rows, so the install
    // is tried under a savepoint.
    TRY(execute_savepoint(db, "SAVEPOINT ", kSnapshotSavepoint));
    StorageResult<void> installed = install_snapshot_document(db, workspace_id, pulled);
    // The rollback comes before the conflict copy is made, so the retired capture target and any
    // rows half installed are restored first.
    if (!installed) {
      (void)execute_savepoint(db, "ROLLBACK TO ", kSnapshotSavepoint);
      (void)execute_savepoint(db, "RELEASE ", kSnapshotSavepoint);
      if (!is_sync_conflict(installed.error())) return std::unexpected(std::move(installed).error());
      core::model::Document copy = TRY(create_snapshot_conflict_copy(
          db, pulled, payload_json, server_seq, sync_conflict_reason(installed.error())));
      TRY(finish());
      return PulledSnapshotOutcome{std::move(copy), false};
    }
    TRY(execute_savepoint(db, "RELEASE ", kSnapshotSavepoint));
    TRY(finish());
    return PulledSnapshotOutcome{snapshot.document, pulled.is_inbox};
  }
  // Compares whole documents, after the caller has replaced the workspace id and dropped an
  // unusable notebook, so those two adjustments do not count as differences. On this path a pulled
  // inbox flag is not applied, and the capture target stays as it was.
  if (!(*local == snapshot.document)) {
    core::model::Document copy = TRY(create_snapshot_conflict_copy(db, pulled, payload_json, server_seq,
                                                                   "remote_snapshot_document_collision"));
    TRY(finish());
    return PulledSnapshotOutcome{std::move(copy), false};
  }
  // The content is already here, so only the capture role is left to install.
  if (pulled.is_inbox) {
    TRY(retire_previous_capture_target(db, workspace_id, local->id));
    Statement flag = TRY(db.prepare("UPDATE documents SET is_inbox=1 WHERE id=?1 AND workspace_id=?2"));
    TRY(flag.bind_all(local->id, workspace_id));
    TRY(flag.run());
    // SQLite counts a matched row even if is_inbox was already 1, so 0 means that no document with
    // this id exists in this workspace. Failing here also undoes the retirement of the previous
    // target.
    if (db.last_changes() != 1) {
      return std::unexpected(
          StorageError::invalid_data("pulled Quick Capture target could not be installed"));
    }
  }
  TRY(finish());
  return PulledSnapshotOutcome{*std::move(local), pulled.is_inbox};
}

// The notebook a create, rename or delete carries, after the workspace id
// was replaced.
StorageResult<void> refuse_foreign_notebook(Database& db, std::string_view workspace_id,
                                            const core::model::Notebook& notebook) {
  // A notebook unknown here passes, as does one stored in the same workspace. Only an id already
  // used by another workspace is refused, before the caller writes over it.
  const std::optional<core::model::Notebook> stored = TRY(load_notebook(db, notebook.id));
  if (stored && stored->workspace_id != workspace_id) {
    return std::unexpected(StorageError::invalid_data("notebook sync IDs collide across workspaces"));
  }
  return {};
}

// With `yields` set, pending local work on the notebook makes this succeed without writing. The
// caller then still records the receipt, so the pulled write counts as handled and is not tried
// again.
StorageResult<void> apply_notebook_write(Database& db, std::string_view workspace_id,
                                         const core::model::Notebook& notebook, bool yields) {
  TRY(refuse_foreign_notebook(db, workspace_id, notebook));
  if (yields && TRY(has_pending_local_notebook_metadata(db, notebook.id))) return {};
  return upsert_notebook(db, notebook);
}

// Documents are taken out of the notebook and kept. The notebook's row is not removed either: the
// state carried by the mutation is stored over it. Unlike a create or rename, this does not give
// way to pending local work.
StorageResult<void> apply_notebook_delete(Database& db, std::string_view workspace_id,
                                          const core::model::Notebook& notebook) {
  TRY(refuse_foreign_notebook(db, workspace_id, notebook));
  Statement leave =
      TRY(db.prepare("UPDATE documents SET notebook_id=NULL WHERE workspace_id=?1 AND notebook_id=?2"));
  TRY(leave.bind_all(workspace_id, notebook.id));
  TRY(leave.run());
  return upsert_notebook(db, notebook);
}

// Checks every document before moving the first. One that is unknown or ineligible fails the whole
// mutation, so neither its receipt nor the cursor is written.
StorageResult<void> apply_documents_moved(Database& db, std::string_view workspace_id,
                                          const DocumentsMoved& move) {
  // Stays empty both when the move takes documents out of their notebook and when the named
  // notebook cannot be used here. In the second case the documents end up without a notebook and
  // the mutation still succeeds.
  std::optional<std::string> target;
  if (move.notebook_id) {
    StorageResult<void> active = ensure_active_notebook(db, workspace_id, *move.notebook_id);
    if (active) {
      // NotFound and InvalidData mean that the notebook is missing or unusable. Anything else,
      // such as a SQLite failure, says nothing about the notebook and ends the call.
      target = move.notebook_id;
    } else if (active.error().code() != StorageErrc::NotFound &&
               active.error().code() != StorageErrc::InvalidData) {
      return std::unexpected(std::move(active).error());
    }
  }
  // Holds views into move.document_ids, which outlives it and is not changed. For the ids a, b, a
  // the third insert fails and the mutation is refused.
  std::set<std::string_view> seen;
  for (const std::string& document_id : move.document_ids) {
    if (!seen.insert(document_id).second) {
      return std::unexpected(StorageError::invalid_data("notebook mutation repeats a document ID"));
    }
    const std::optional<core::model::Document> document = TRY(load_document(db, document_id));
    if (!document) return std::unexpected(StorageError::not_found("document", document_id));
    // The query in the last term runs only when workspace and status already fit.
    const bool eligible = document->workspace_id == workspace_id &&
                          document->status == core::model::DocumentStatus::Active &&
                          !TRY(is_lirra_document(db, document_id));
    if (!eligible) {
      return std::unexpected(
          StorageError::invalid_data("pulled notebook move targets an ineligible document"));
    }
  }
  for (const std::string& document_id : move.document_ids) {
    // A document with its own pending move keeps its local notebook, while the others in the same
    // mutation still move.
    if (TRY(has_pending_local_notebook_move(db, document_id))) continue;
    Statement update = TRY(db.prepare("UPDATE documents SET notebook_id=?2 WHERE id=?1"));
    TRY(update.bind_all(document_id, target));
    TRY(update.run());
  }
  return {};
}

// The workspace id occurs in the mutation and again in the notebook it carries. Both must be
// replaced, or the notebook would be stored under the sender's workspace.
void replace_workspace(NotebookMutation& mutation, std::string_view workspace_id) {
  mutation.workspace_id = std::string(workspace_id);
  std::visit(
      [&](auto& operation) {
        // True for operations with a notebook member; a move of documents has none, and the branch
        // is dropped at compile time.
        if constexpr (requires { operation.notebook; }) {
          operation.notebook.workspace_id = std::string(workspace_id);
        }
      },
      mutation.operation);
}

}  // namespace

// The reason recorded with a conflict copy. The callers here ask only after is_sync_conflict has
// agreed, so Sqlite stands for a constraint failure and the default is not reached from them.
std::string_view sync_conflict_reason(const StorageError& error) {
  switch (error.code()) {
    case StorageErrc::Sqlite: return "remote_uuid_constraint";
    case StorageErrc::NotFound: return "remote_target_missing";
    case StorageErrc::AlreadyExists: return "remote_uuid_collision";
    case StorageErrc::RevisionConflict: return "remote_revision_conflict";
    case StorageErrc::InvalidData: return "remote_projection_conflict";
    case StorageErrc::Domain: return "remote_patch_conflict";
    default: return "remote_sync_conflict";
  }
}

// Separates content that does not fit this store, which is kept as a conflict copy, from failures
// of the store itself, which end the call with no receipt so that the object can be pulled again.
// A new error code counts as a failure until it is listed here.
bool is_sync_conflict(const StorageError& error) {
  switch (error.code()) {
    case StorageErrc::NotFound:
    case StorageErrc::AlreadyExists:
    case StorageErrc::RevisionConflict:
    case StorageErrc::InvalidData:
    case StorageErrc::Domain: return true;
    // Of SQLite's failures only a broken constraint comes from the pulled rows; a full disk or a
    // locked database does not.
    case StorageErrc::Sqlite: return error.failure_kind() == StorageFailureKind::Constraint;
    default: return false;
  }
}

// Begins no transaction of its own. The caller must run it in the one that holds the object's
// effect, or a crash could leave a receipt without its effect.
StorageResult<void> finish_pulled_object(Database& db, std::string_view object_id, std::int64_t server_seq,
                                         std::string_view source_device_id, const ChangeClock& clock) {
  TRY(insert_sync_receipt(db, object_id, server_seq, source_device_id, clock));
  return advance_pulled_cursor(db, server_seq, clock);
}

StorageResult<ApplyOutcome> apply_pulled_change(Database& db, std::string_view workspace_id,
                                                core::patch::ChangeSet change, std::int64_t server_seq,
                                                std::string_view source_device_id, const ChangeClock& clock) {
  // Checked before a transaction is begun, so a malformed object takes no write lock.
  if (!valid_pulled_metadata(server_seq, source_device_id, change.device_id)) {
    return std::unexpected(StorageError::invalid_data("pulled ChangeSet metadata is invalid"));
  }
  // Must come before the JSON is built: the payload passed to the replay lookup and to a conflict
  // copy then names this store's workspace on every delivery.
  change.workspace_id = std::string(workspace_id);
  const std::string payload_json = core::patch::change_set_json(change);
  return in_write_transaction(db, [&](Database& database) {
    return apply_change_body(database, change, payload_json, server_seq, source_device_id, clock);
  });
}

StorageResult<PulledSnapshotOutcome> apply_pulled_document_snapshot(
    Database& db, std::string_view workspace_id, PulledDocumentSnapshot pulled, std::int64_t server_seq,
    std::string_view source_device_id, const ChangeClock& clock) {
  if (!valid_pulled_metadata(server_seq, source_device_id, pulled.snapshot.device_id)) {
    return std::unexpected(StorageError::invalid_data("pulled document snapshot metadata is invalid"));
  }
  // The snapshot is validated as it was received, before any field is replaced.
  TRY(validate_snapshot(pulled.snapshot));
  pulled.snapshot.document.workspace_id = std::string(workspace_id);
  // The notebook is checked inside the transaction, so it cannot be deleted between the check and
  // the install.
  return in_write_transaction(db, [&](Database& database) -> StorageResult<PulledSnapshotOutcome> {
    core::model::Document& document = pulled.snapshot.document;
    // A notebook this store lacks or has deleted: installed without one.
    if (document.notebook_id && !ensure_active_notebook(database, workspace_id, *document.notebook_id)) {
      document.notebook_id.reset();
    }
    // Built after the notebook is settled, so the payload describes the same document that is
    // compared and installed.
    const std::string payload_json = pulled_document_snapshot_json(pulled);
    return apply_snapshot_body(database, workspace_id, pulled, payload_json, server_seq, source_device_id,
                               clock);
  });
}

StorageResult<void> apply_pulled_notebook_mutation(Database& db, std::string_view workspace_id,
                                                   NotebookMutation mutation, std::int64_t server_seq,
                                                   std::string_view source_device_id,
                                                   const ChangeClock& clock) {
  if (!valid_pulled_metadata(server_seq, source_device_id, mutation.device_id)) {
    return std::unexpected(StorageError::invalid_data("pulled notebook mutation metadata is invalid"));
  }
  TRY(validate_notebook_mutation(mutation));
  replace_workspace(mutation, workspace_id);
  return in_write_transaction(db, [&](Database& database) -> StorageResult<void> {
    TRY(ensure_sync_device_in_transaction(database, source_device_id, clock));
    // The receipt is already there, so only the cursor moves. The operation must not run again: a
    // later rename or move may have replaced its result.
    if (TRY(sync_receipt_is_replay(database, mutation.mutation_id, server_seq, source_device_id))) {
      return advance_pulled_cursor(database, server_seq, clock);
    }
    TRY(std::visit(
        [&](const auto& operation) -> StorageResult<void> {
          using Operation = std::decay_t<decltype(operation)>;
          if constexpr (std::is_same_v<Operation, DocumentsMoved>) {
            return apply_documents_moved(database, workspace_id, operation);
          } else if constexpr (std::is_same_v<Operation, NotebookDeleted>) {
            return apply_notebook_delete(database, workspace_id, operation.notebook);
          } else {
            // The remaining operations carry a notebook to store and give way to pending local
            // work on it.
            return apply_notebook_write(database, workspace_id, operation.notebook, true);
          }
        },
        mutation.operation));
    // If the mutation was this store's own, its outbox item may still be staged; it is removed so
    // that it is not uploaded again.
    Statement unstage =
        TRY(database.prepare("DELETE FROM sync_outbox WHERE object_kind='notebook' AND object_id=?1"));
    TRY(unstage.bind_all(mutation.mutation_id));
    TRY(unstage.run());
    return finish_pulled_object(database, mutation.mutation_id, server_seq, source_device_id, clock);
  });
}

// Records an object as pulled without applying anything from it. The id checks also refuse text
// made only of whitespace.
StorageResult<void> record_pulled_sync_receipt(Database& db, std::string_view object_id,
                                               std::int64_t server_seq, std::string_view source_device_id,
                                               const ChangeClock& clock) {
  if (core::text::is_blank(object_id)) {
    return std::unexpected(StorageError::invalid_data("sync object ID cannot be empty"));
  }
  if (core::text::is_blank(source_device_id)) {
    return std::unexpected(StorageError::invalid_data("sync source device ID cannot be empty"));
  }
  if (server_seq < 1) return std::unexpected(StorageError::invalid_data("invalid sync receipt"));
  // The receipt and the cursor are two writes, so even this short path needs a transaction to keep
  // them together.
  return in_write_transaction(db, [&](Database& database) {
    return finish_pulled_object(database, object_id, server_seq, source_device_id, clock);
  });
}

}  // namespace orvo::storage
