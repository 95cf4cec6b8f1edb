// Notebook operations of the store.
//
// Invariants after every committed operation:
//   1. a notebook row is never removed; a deleted one keeps its name and
//      workspace, and its deleted_at equals its updated_at;
//   2. no document is filed in a deleted notebook or in a notebook of another
//      workspace (the schema's triggers refuse it as well);
//   3. every create, rename, delete and move left exactly one
//      notebook_mutations row in the transaction that made the change.
// Lifecycle of a notebook: create_notebook makes it active; rename_notebook
// keeps it active; delete_notebook makes it deleted, which is final.

#include "storage/notebooks/notebook_store.h"

#include "core/domain_error.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/time/timestamp.h"
#include "storage/notebooks/notebook_mutation.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

using core::model::Document;
using core::model::Notebook;

StorageError invalid(std::string text) { return StorageError::invalid_data(std::move(text)); }

// Loads the notebook a rename or delete works on. Absent is NotFound.
StorageResult<Notebook> load_existing_notebook(Database& db, std::string_view notebook_id) {
  // Deleted notebooks are not turned away here; rename and delete test deleted_at themselves so
  // that each can give its own message.
  std::optional<Notebook> notebook = TRY(load_notebook(db, notebook_id));
  if (!notebook) return std::unexpected(not_found("notebook", notebook_id));
  return *std::move(notebook);
}

// Shared end of create_document_in_notebook and import_blocks_in_notebook, both of which pass a
// title already normalized. The workspace, the notebook and all blocks are checked inside the
// transaction before the first insert, so a refused document has written nothing.
StorageResult<Document> insert_new_document(StoreHandle& store, std::string_view workspace_id,
                                            std::string title, core::model::Blocks blocks,
                                            const std::optional<std::string>& notebook_id) {
  // Held in a named local so that it outlasts the transaction below; a temporary would be
  // destroyed at the end of this statement, before any row is written.
  const WidePageCache cache = TRY(WidePageCache::widen(store_database(store), WidePageCache::kBulkWriteKib));
  return store_write_transaction(store, [&](Database& db) -> StorageResult<Document> {
    TRY(ensure_exists(db, "workspaces", workspace_id));
    if (notebook_id) TRY(storage::ensure_active_notebook(db, workspace_id, *notebook_id));
    // Every editing operation anchors on a block; a document without one
    // could never be edited.
    if (blocks.empty()) return std::unexpected(core::DomainError::make(core::DomainErrc::EmptyDocument));
    TRY(validate_blocks(blocks));
    Document document = Document::create(std::string(workspace_id), std::move(title), std::move(blocks));
    document.notebook_id = notebook_id;
    // The document row goes in before its blocks, whose rows are created under its id.
    TRY(insert_document(db, document, DocumentRole::Ordinary));
    // A batch of rows per statement: the search index's trigger flushes a
    // segment at the end of every statement on blocks.
    NewBlockRows rows(db, document.id, format_timestamp(document.updated_at));
    for (const core::model::Block& block : document.blocks) TRY(rows.append(block));
    // Rows are gathered into batches, so this call is needed for those of a last batch that did
    // not fill up.
    TRY(rows.finish());
    return document;
  });
}

}  // namespace

void write_delete_notebook_outcome(core::json::JsonWriter& out, const DeleteNotebookOutcome& outcome) {
  out.begin_object();
  out.key("notebook");
  core::model::write_notebook(out, outcome.notebook);
  out.key("affectedDocumentCount").unsigned_integer(outcome.affected_document_count);
  out.end_object();
}

void write_move_documents_outcome(core::json::JsonWriter& out, const MoveDocumentsOutcome& outcome) {
  out.begin_object();
  out.key("documents").begin_array();
  for (const auto& summary : outcome.documents) core::model::write_document_summary(out, summary);
  out.end_array();
  out.end_object();
}

// The id and name are checked before the transaction starts, so bad input costs no write lock. The
// notebook is also built beforehand, and the same value goes into the row, the mutation and the
// answer.
StorageResult<Notebook> NotebookStore::create_notebook(std::string_view workspace_id, std::string name) {
  StoreHandle& store = *m_store;
  TRY(validate_id("workspace", workspace_id));
  std::string normalized = TRY(normalize_notebook_name(std::move(name)));
  // One reading of the clock serves created_at, updated_at and the mutation, so a new notebook has
  // equal times in all three places.
  const core::Timestamp now = store.clock()();
  Notebook notebook{core::new_id(), std::string(workspace_id), std::move(normalized), now, now, std::nullopt};
  const std::string device_id = store.bootstrap_state().device_id;
  return store_write_transaction(store, [&](Database& db) -> StorageResult<Notebook> {
    TRY(ensure_workspace(db, workspace_id));
    TRY(insert_notebook(db, notebook));
    TRY(insert_notebook_mutation(db, device_id, NotebookCreated{notebook}, now));
    return notebook;
  });
}

// The notebook is loaded inside the transaction, so its deleted state and workspace cannot change
// between the checks and the update. A notebook that is both deleted and in another workspace is
// reported as deleted, because that test comes first.
StorageResult<Notebook> NotebookStore::rename_notebook(std::string_view workspace_id,
                                                       std::string_view notebook_id, std::string name) {
  StoreHandle& store = *m_store;
  TRY(validate_id("notebook", notebook_id));
  std::string normalized = TRY(normalize_notebook_name(std::move(name)));
  const core::Timestamp now = store.clock()();
  const std::string device_id = store.bootstrap_state().device_id;
  return store_write_transaction(store, [&](Database& db) -> StorageResult<Notebook> {
    Notebook notebook = TRY(load_existing_notebook(db, notebook_id));
    if (notebook.deleted_at) return std::unexpected(invalid("deleted notebook cannot be renamed"));
    if (notebook.workspace_id != workspace_id)
      return std::unexpected(invalid("notebook belongs to another workspace"));
    // The loaded notebook is changed first and the UPDATE binds from it, so the row, the mutation
    // and the returned value carry the same name and time.
    notebook.name = std::move(normalized);
    notebook.updated_at = now;
    // The parameters are numbered, so the id is bound first although it stands last in the
    // statement. The deleted_at condition repeats the check above within the statement itself.
    Statement update = TRY(
        db.prepare("UPDATE notebooks SET name = ?2, updated_at = ?3 WHERE id = ?1 AND deleted_at IS NULL"));
    TRY(update.bind_all(notebook.id, notebook.name, format_timestamp(now)));
    TRY(update.run());
    TRY(insert_notebook_mutation(db, device_id, NotebookRenamed{notebook}, now));
    return notebook;
  });
}

// Takes the documents out of the notebook, then marks it deleted and records the change. The
// documents themselves survive without a notebook. A second call for the same notebook is an
// error, not a silent success.
StorageResult<DeleteNotebookOutcome> NotebookStore::delete_notebook(std::string_view workspace_id,
                                                                    std::string_view notebook_id) {
  StoreHandle& store = *m_store;
  TRY(validate_id("notebook", notebook_id));
  const core::Timestamp now = store.clock()();
  const std::string device_id = store.bootstrap_state().device_id;
  return store_write_transaction(store, [&](Database& db) -> StorageResult<DeleteNotebookOutcome> {
    Notebook notebook = TRY(load_existing_notebook(db, notebook_id));
    if (notebook.deleted_at) return std::unexpected(invalid("notebook is already deleted"));
    if (notebook.workspace_id != workspace_id)
      return std::unexpected(invalid("notebook belongs to another workspace"));
    // Has to be counted before the release below. For a notebook with 3 documents this gives 3;
    // after the UPDATE no document would be left to count.
    const std::int64_t count = TRY(count_notebook_documents(db, notebook.workspace_id, notebook.id));
    // Guards the cast to an unsigned count at the end, where -1 would turn into
    // 18446744073709551615.
    if (count < 0) return std::unexpected(invalid("notebook document count overflow"));

    // Comes before the notebook is marked, so at no step is a document filed in a deleted
    // notebook, which the schema's triggers refuse.
    Statement release = TRY(
        db.prepare("UPDATE documents SET notebook_id = NULL WHERE workspace_id = ?1 AND notebook_id = ?2"));
    TRY(release.bind_all(notebook.workspace_id, notebook.id));
    TRY(release.run());
    // Parameter ?2 is used for both columns, which is what makes deleted_at equal to updated_at.
    Statement mark = TRY(db.prepare("UPDATE notebooks SET updated_at = ?2, deleted_at = ?2 WHERE id = ?1"));
    TRY(mark.bind_all(notebook.id, format_timestamp(now)));
    TRY(mark.run());
    // Set before the mutation is recorded, because the payload must show the notebook as deleted
    // and the outcome returns this same object.
    notebook.updated_at = now;
    notebook.deleted_at = now;

    TRY(insert_notebook_mutation(db, device_id, NotebookDeleted{notebook}, now));
    return DeleteNotebookOutcome{std::move(notebook), static_cast<std::uint64_t>(count)};
  });
}

// Moves the whole batch or nothing. Without a target the documents end up in no notebook, and the
// check of the target is skipped.
StorageResult<MoveDocumentsOutcome> NotebookStore::move_documents_to_notebook(
    std::string_view workspace_id, const std::vector<std::string>& document_ids,
    const std::optional<std::string>& target_notebook_id) {
  StoreHandle& store = *m_store;
  TRY(validate_id("workspace", workspace_id));
  // From here on the checked list is used in place of the argument, so the updates, the outcome
  // and the mutation all work from the same ids.
  const std::vector<std::string> ids = TRY(validate_document_batch(document_ids));
  const core::Timestamp now = store.clock()();
  const std::string device_id = store.bootstrap_state().device_id;
  return store_write_transaction(store, [&](Database& db) -> StorageResult<MoveDocumentsOutcome> {
    TRY(ensure_workspace(db, workspace_id));
    // The qualifier is required: inside a member function the plain name would find
    // NotebookStore::ensure_active_notebook, which takes no database.
    if (target_notebook_id) TRY(storage::ensure_active_notebook(db, workspace_id, *target_notebook_id));

    // Every document passes every check before the first one is written.
    // The checks and the answer need the documents rows only, never blocks.
    MoveDocumentsOutcome outcome;
    outcome.documents.reserve(ids.size());
    for (const std::string& id : ids) {
      // The documents are tested in list order, so the first one that fails decides the error. The
      // workspace is compared before the status, so a document from elsewhere is reported as such
      // even if it is also inactive.
      std::optional<core::model::DocumentSummary> document = TRY(load_document_summary(db, id));
      if (!document) return std::unexpected(not_found("document", id));
      if (document->workspace_id != workspace_id)
        return std::unexpected(invalid("documents cannot move across workspaces"));
      if (document->status != core::model::DocumentStatus::Active)
        return std::unexpected(invalid("only active documents can move to a notebook"));
      const bool companion = TRY(is_lirra_document(db, id));
      if (companion) return std::unexpected(invalid("Lirra documents cannot move to a notebook"));
      outcome.documents.push_back(*std::move(document));
    }

    // One statement is prepared and run again for each document, which saves compiling the same
    // SQL for every id.
    Statement update = TRY(db.prepare("UPDATE documents SET notebook_id = ?2 WHERE id = ?1"));
    for (core::model::DocumentSummary& document : outcome.documents) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
      // first pass there is nothing to reset and the call does no harm.
      update.reset();
      TRY(update.bind_all(document.id, target_notebook_id));
      TRY(update.run());
      // The summaries were loaded before the update, so the new notebook is copied in by hand;
      // otherwise the answer would show the old one.
      document.notebook_id = target_notebook_id;
    }

    // Moving 3 documents leaves one mutation with 3 ids, not three mutations.
    // insert_notebook_mutation takes the workspace from the first id, which the loop above has
    // shown to be in workspace_id. Documents that were already in the target are listed too, as
    // nothing filters them out.
    TRY(insert_notebook_mutation(db, device_id, DocumentsMoved{ids, target_notebook_id, now}, now));
    return outcome;
  });
}

// Starts the document with a single empty paragraph, because insert_new_document refuses one that
// has no blocks.
StorageResult<Document> NotebookStore::create_document_in_notebook(
    std::string_view workspace_id, std::string title, const std::optional<std::string>& notebook_id) {
  StoreHandle& store = *m_store;
  core::model::BlockContent empty_paragraph;
  empty_paragraph.kind = core::model::BlockKind::Paragraph;
  core::model::Block first = TRY(core::model::Block::create(std::move(empty_paragraph)));
  std::string normalized = TRY(normalize_new_title(std::move(title)));
  core::model::Blocks blocks;
  blocks.push_back(std::move(first));
  return insert_new_document(store, workspace_id, std::move(normalized), std::move(blocks), notebook_id);
}

// Only the title is handled here. The blocks are checked in insert_new_document, where an empty
// list fails with EmptyDocument.
StorageResult<Document> NotebookStore::import_blocks_in_notebook(
    std::string_view workspace_id, std::string title, core::model::Blocks blocks,
    const std::optional<std::string>& notebook_id) {
  StoreHandle& store = *m_store;
  std::string normalized = TRY(normalize_new_title(std::move(title)));
  return insert_new_document(store, workspace_id, std::move(normalized), std::move(blocks), notebook_id);
}

// Writes blocks as they arrive instead of holding them all in memory. Checks that
// import_blocks_in_notebook makes up front therefore happen along the way, and a late failure has
// to undo rows already written, which is left to the transaction. Blocks passed to append go to
// the rows and are not added to the document that is returned.
StorageResult<Document> NotebookStore::import_block_stream(std::string_view workspace_id, std::string title,
                                                           const std::optional<std::string>& notebook_id,
                                                           const BlockStream& stream) {
  StoreHandle& store = *m_store;
  std::string normalized = TRY(normalize_new_title(std::move(title)));
  const WidePageCache cache = TRY(WidePageCache::widen(store_database(store), WidePageCache::kBulkWriteKib));
  return store_write_transaction(store, [&](Database& db) -> StorageResult<Document> {
    TRY(ensure_exists(db, "workspaces", workspace_id));
    if (notebook_id) TRY(storage::ensure_active_notebook(db, workspace_id, *notebook_id));
    Document document = Document::create(std::string(workspace_id), std::move(normalized), {});
    document.notebook_id = notebook_id;
    TRY(insert_document(db, document, DocumentRole::Ordinary));
    NewBlockRows rows(db, document.id, format_timestamp(document.updated_at));
    // Refers to the local rows object, so it is valid only while this transaction body runs; a
    // stream must not keep it for later. Each block is validated before it joins a batch, and a
    // bad one is returned to the stream as an error.
    const AppendBlock append = [&rows](const core::model::Block& block) -> StorageResult<void> {
      TRY(validate_block(block));
      return rows.append(block);
    };
    // The source of the blocks runs inside the write transaction, so a slow one holds the
    // transaction open for as long as it takes.
    TRY(stream(document, append));
    // Whether any block arrived is known only after the stream has ended. By then the document row
    // is in place, so the error for an empty document relies on the transaction to take that row
    // back.
    TRY(rows.finish());
    // Every editing operation anchors on a block; a document without one
    // could never be edited.
    if (rows.count() == 0) return std::unexpected(core::DomainError::make(core::DomainErrc::EmptyDocument));
    return document;
  });
}

// Reads directly from the store's database, without a write transaction, since nothing is changed.
StorageResult<std::vector<Notebook>> NotebookStore::list_notebooks(std::string_view workspace_id) {
  return storage::list_notebooks(store_database(*m_store), workspace_id);
}

// The answer holds only for the moment of the call. Operations that file documents repeat this
// check inside their own transaction, where the notebook cannot be deleted between the check and
// the write.
StorageResult<void> NotebookStore::ensure_active_notebook(std::string_view workspace_id,
                                                          std::string_view notebook_id) {
  return storage::ensure_active_notebook(store_database(*m_store), workspace_id, notebook_id);
}

}  // namespace orvo::storage
