// The documents family of the store: listing, and the writers besides block
// edits (status, favourite and title, one document or a batch). All writers
// go through the change log. Quick capture and image insertion live with their families
// (storage/quick_capture/, storage/attachments/).

#include <algorithm>
#include <set>

#include "core/id/new_id.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/repository/document_checks.h"
#include "storage/repository/document_marker_ids.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/row_readers.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;

// Builds the change set around the document as the caller read it: the workspace, document id and
// base revision all come from that copy, not from a new read. Pass the document the operations
// were worked out from, or the base revision will not match them.
core::patch::ChangeSet human_change(const core::model::Document& document, std::string_view device_id,
                                    core::patch::PatchOperations operations, core::Timestamp created_at) {
  core::patch::ChangeSet change;
  // Each call draws a new id, so a batch gives every document a change set of its own.
  change.id = core::new_id();
  change.workspace_id = document.workspace_id;
  change.document_id = document.id;
  change.device_id = std::string(device_id);
  change.base_revision = document.revision;
  change.actor = core::patch::ChangeActor::Human;
  change.operations = std::move(operations);
  change.created_at = created_at;
  return change;
}

// Wraps a single operation in a list of one and hands it to the overload above, so both forms fill
// the change set the same way.
core::patch::ChangeSet human_change(const core::model::Document& document, std::string_view device_id,
                                    core::patch::PatchOperation operation, core::Timestamp created_at) {
  core::patch::PatchOperations operations;
  operations.push_back(std::move(operation));
  return human_change(document, device_id, std::move(operations), created_at);
}

}  // namespace

StorageResult<std::vector<core::model::Document>> DocumentStore::list_documents(
    std::string_view workspace_id) {
  // The ids fix the order, and the documents are then loaded by id in a second step. The two steps
  // share no transaction, which is why an id can be listed and then fail to load.
  const std::vector<std::string> ids =
      TRY(list_workspace_document_ids(store_database(*m_store), workspace_id));
  return load_documents_by_id(store_database(*m_store), ids);
}

StorageResult<std::vector<core::model::DocumentSummary>> DocumentStore::list_document_summaries(
    std::string_view workspace_id) {
  // The namespace qualifier is needed: inside the class the bare name finds this member function,
  // which hides the free function of the same name.
  return storage::list_document_summaries(store_database(*m_store), workspace_id);
}

StorageResult<void> DocumentStore::require_document(std::string_view document_id) {
  // Only the lookup matters here. The revision is thrown away, and a missing document comes back
  // as the error that TRY passes on.
  TRY(load_document_revision(store_database(*m_store), document_id));
  return {};
}

StorageResult<DocumentBlockWindow> DocumentStore::read_block_window(
    std::string_view document_id, std::optional<std::string_view> after_block_id, std::size_t count) {
  std::optional<DocumentBlockWindow> window =
      TRY(load_document_block_window(store_database(*m_store), document_id, after_block_id, count));
  // No window at all means the document is missing, which differs from a window that holds no
  // blocks.
  if (!window) return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  return *std::move(window);
}

StorageResult<core::model::Document> DocumentStore::open_document(std::string_view document_id) {
  // Qualified for the same reason as the summaries above: the bare name would find this member.
  return storage::open_document(store_database(*m_store), document_id);
}

// Unlike the other writers here, this one builds no change set and compares no revision; the given
// document replaces what is stored.
StorageResult<void> DocumentStore::write_document(const core::model::Document& document) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<void> {
    // Checked before the first read or write, so a document with bad blocks is refused before any
    // row is touched.
    TRY(validate_blocks(document.blocks));
    // Decides between update and insert. The loaded content is not used beyond showing that the
    // document exists.
    const auto existing = TRY(load_document(db, document.id));
    if (existing) return persist_document(db, document, clock());
    // A new document needs two steps, its row first and then its blocks. The role is set only on
    // this path; an update passes none.
    TRY(insert_document(db, document, DocumentRole::Ordinary));
    return persist_blocks(db, document, clock());
  });
}

StorageResult<ApplyOutcome> DocumentStore::apply_human_change(const core::model::Document& document,
                                                              core::patch::PatchOperations operations) {
  // The first call on clock() fetches the store's clock and the second reads the time from it, so
  // the change is stamped when it is built.
  return ChangeLogStore(*m_store).apply_change(human_change(document, m_store->bootstrap_state().device_id,
                                                            std::move(operations), m_store->clock()()));
}

StorageResult<ApplyOutcome> DocumentStore::apply_document_operation(const core::model::Document& document,
                                                                    core::patch::PatchOperation operation) {
  return ChangeLogStore(*m_store).apply_change(
      human_change(document, m_store->bootstrap_state().device_id, std::move(operation), m_store->clock()()));
}

namespace {
// Reads the document first, because the operation carries both the old status and the new one:
// archiving an active document sends {Active, Archived}. No list of allowed starting states is
// consulted here, unlike in the batch form. The DocumentStore is taken by value, which copies just
// its pointer to the store.
StorageResult<ApplyOutcome> change_status(DocumentStore documents, StoreHandle& store,
                                          std::string_view document_id, DocumentStatus target) {
  const core::model::Document document = TRY(store.get_document(document_id));
  return documents.apply_document_operation(document,
                                            core::patch::SetDocumentStatus{document.status, target});
}
}  // namespace

StorageResult<ApplyOutcome> DocumentStore::delete_document(std::string_view document_id) {
  return change_status(*this, *m_store, document_id, DocumentStatus::Deleted);
}
StorageResult<ApplyOutcome> DocumentStore::archive_document(std::string_view document_id) {
  return change_status(*this, *m_store, document_id, DocumentStatus::Archived);
}
StorageResult<ApplyOutcome> DocumentStore::restore_document(std::string_view document_id) {
  return change_status(*this, *m_store, document_id, DocumentStatus::Active);
}

StorageResult<ApplyOutcome> DocumentStore::set_document_favorite(std::string_view document_id,
                                                                 bool favorite) {
  const core::model::Document document = TRY(m_store->get_document(document_id));
  // The flag as just read goes along as the old value, next to the wanted one.
  return apply_document_operation(document, core::patch::SetDocumentFavorite{document.is_favorite, favorite});
}

StorageResult<ApplyOutcome> DocumentStore::rename_document(std::string_view document_id, std::string title,
                                                           std::optional<std::string> expected_title) {
  // The title is normalized before the document is read, so an unacceptable title is refused even
  // when the id does not exist.
  std::string normalized = TRY(normalize_new_title(std::move(title)));
  const core::model::Document document = TRY(m_store->get_document(document_id));
  // If typing began from "Plan" and the store now holds "Budget", the operation carries "Plan" as
  // its old title and the mismatch gets it refused. With no expected title it carries "Budget",
  // and the rename goes ahead.
  std::string expected = expected_title ? *std::move(expected_title) : document.title;
  return apply_document_operation(document,
                                  core::patch::RenameDocument{std::move(expected), std::move(normalized)});
}

StorageResult<std::vector<ApplyOutcome>> DocumentStore::delete_documents(
    const std::vector<std::string>& document_ids) {
  // A document that is already deleted is not an allowed start, so one such id refuses the whole
  // batch.
  return set_documents_status_from_any(document_ids, {DocumentStatus::Active, DocumentStatus::Archived},
                                       DocumentStatus::Deleted);
}
StorageResult<std::vector<ApplyOutcome>> DocumentStore::archive_documents(
    const std::vector<std::string>& document_ids) {
  // Only active documents can be archived together; a batch that includes an archived or deleted
  // one is refused whole.
  return set_documents_status_from_any(document_ids, {DocumentStatus::Active}, DocumentStatus::Archived);
}
StorageResult<std::vector<ApplyOutcome>> DocumentStore::restore_documents(
    const std::vector<std::string>& document_ids) {
  // Accepts a mix of archived and deleted documents, but a single active one refuses the batch.
  return set_documents_status_from_any(document_ids, {DocumentStatus::Archived, DocumentStatus::Deleted},
                                       DocumentStatus::Active);
}

// Works in two passes: the first loads and checks every document, the second applies one change
// set per document inside a single transaction. The outcomes come back in the order of the given
// ids.
StorageResult<std::vector<ApplyOutcome>> DocumentStore::set_documents_status_from_any(
    const std::vector<std::string>& document_ids, const std::vector<DocumentStatus>& allowed,
    DocumentStatus target) {
  if (document_ids.empty())
    return std::unexpected(StorageError::invalid_data("document lifecycle batch must not be empty"));
  // Every document is read and checked before anything is written, so a
  // refused batch changes nothing.
  std::set<std::string_view> seen;
  std::vector<core::model::Document> documents;
  for (const std::string& id : document_ids) {
    // The set holds views into document_ids, which outlives it, so no id is copied. For ["a", "b",
    // "a"] the third insert reports false and the batch is refused before "a" is loaded again.
    if (!seen.insert(id).second)
      return std::unexpected(
          StorageError::invalid_data("document lifecycle batch contains duplicate id " + id));
    core::model::Document document = TRY(m_store->get_document(id));
    // The status is compared as read now, before the transaction opens, and the same copy later
    // supplies the old status and the base revision.
    if (std::ranges::find(allowed, document.status) == allowed.end())
      return std::unexpected(
          StorageError::invalid_data("document " + id + " has an invalid lifecycle state for this batch"));
    documents.push_back(std::move(document));
  }
  const std::string& device_id = m_store->bootstrap_state().device_id;
  const ChangeClock& clock = m_store->clock();
  // The transaction is already open here, so each change goes through apply_change_in_transaction
  // and not through apply_change. An error on any document leaves the lambda through TRY and the
  // whole batch ends with that error, without partial outcomes.
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<std::vector<ApplyOutcome>> {
    std::vector<ApplyOutcome> outcomes;
    for (const core::model::Document& document : documents) {
      // The clock is read anew for each document, so the change sets of one batch may carry
      // different times.
      const core::patch::ChangeSet change =
          human_change(document, device_id, core::patch::SetDocumentStatus{document.status, target}, clock());
      outcomes.push_back(TRY(apply_change_in_transaction(db, change, clock)));
    }
    return outcomes;
  });
}

}  // namespace orvo::storage
