#pragma once
// DocumentStore: the documents-and-blocks operations of one ProfileStore,
// defined in document_writers.cpp. It borrows the store and must not outlive
// it. Reading one document is the store's shared get_document.
//
// Each status, favourite and title change is one change set with actor
// "human" under the store's device and clock, written through the change
// log; a batch is read and checked whole before one transaction writes it,
// so a refused batch changes nothing. A missing document is NotFound
// {"document", id}.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/patch/change_set.h"
#include "storage/change_log/change_log.h"
#include "storage/repository/document_rows.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class DocumentStore {
 public:
  explicit DocumentStore(StoreHandle& store) : m_store(&store) {}

  // Every document of the workspace with its blocks: favourites first, then
  // the most recently updated, ties by id. A listed id that vanished before
  // it loaded is NotFound {"document", id}. Runs without a transaction.
  [[nodiscard]] StorageResult<std::vector<core::model::Document>> list_documents(
      std::string_view workspace_id);
  // The same list as summaries, read from the documents rows alone in one
  // statement: no block is read, so its cost follows the number of
  // documents, not their length. Runs without a transaction.
  [[nodiscard]] StorageResult<std::vector<core::model::DocumentSummary>> list_document_summaries(
      std::string_view workspace_id);
  // Nothing when a documents row has the id, else NotFound {"document", id};
  // reads no block.
  [[nodiscard]] StorageResult<void> require_document(std::string_view document_id);
  // A page's worth of the document without loading the rest: its listing
  // form and up to `count` blocks from the first one or after the block
  // `after_block_id` (load_document_block_window). Errors: NotFound
  // {"document", id}, or the reader's.
  [[nodiscard]] StorageResult<DocumentBlockWindow> read_block_window(
      std::string_view document_id, std::optional<std::string_view> after_block_id, std::size_t count);
  // The document with its blocks, for the editor: loads it, then drops its
  // unread marker (open_document in document_marker_ids.h).
  [[nodiscard]] StorageResult<core::model::Document> open_document(std::string_view document_id);

  [[nodiscard]] StorageResult<ApplyOutcome> delete_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> archive_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> restore_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> set_document_favorite(std::string_view document_id,
                                                                  bool favorite);
  // A title typed from `expected_title` (the title it began from) is refused once the document's
  // title is another ("document title changed after the operation started"): it never overwrites a
  // title given elsewhere meanwhile. Without it the title is taken from the store as it stands.
  [[nodiscard]] StorageResult<ApplyOutcome> rename_document(
      std::string_view document_id, std::string title,
      std::optional<std::string> expected_title = std::nullopt);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> delete_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> archive_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> restore_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> set_documents_status_from_any(
      const std::vector<std::string>& document_ids, const std::vector<core::model::DocumentStatus>& allowed,
      core::model::DocumentStatus target);
  // Writes a whole document as given, in one write transaction and outside
  // the change log: its blocks are checked (validate_blocks), then the row
  // is inserted (an ordinary document) or updated and its blocks replaced,
  // the block rows stamped by the store's clock. For tools that seed stores.
  // Errors: the validate_blocks error; Sqlite; Serialization.
  [[nodiscard]] StorageResult<void> write_document(const core::model::Document& document);
  [[nodiscard]] StorageResult<ApplyOutcome> apply_document_operation(const core::model::Document& document,
                                                                     core::patch::PatchOperation operation);
  // The operations, in order, as one human change set against `document`'s
  // revision: a fresh id, the store's device, created now by the store's
  // clock, no task and nothing undone. Errors: those of apply_change (an empty
  // list is the patch engine's Domain refusal).
  [[nodiscard]] StorageResult<ApplyOutcome> apply_human_change(const core::model::Document& document,
                                                               core::patch::PatchOperations operations);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
