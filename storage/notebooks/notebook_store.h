#pragma once
// The store's notebook operations: create, rename and delete a notebook, move
// documents into a notebook or out of every notebook, and create a document
// directly in a notebook (NotebookStore, store.notebooks()). Each runs on the
// store in one BEGIN IMMEDIATE transaction (write_transaction) and either
// commits all it wrote or nothing. Create, rename, delete and move record one NotebookMutation in
// that same transaction, made by the store's default device at the one clock
// reading the operation used for its own timestamps; the document-creating
// operations record none. Callers hold the store mutex.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/storage_error.h"

namespace orvo::core::json {
class JsonWriter;
}  // namespace orvo::core::json

namespace orvo::storage {

class StoreHandle;

struct DeleteNotebookOutcome {
  core::model::Notebook notebook;  // as deleted: updated_at == deleted_at
  std::uint64_t affected_document_count = 0;
  friend bool operator==(const DeleteNotebookOutcome&, const DeleteNotebookOutcome&) = default;
};

struct MoveDocumentsOutcome {
  std::vector<core::model::DocumentSummary> documents;  // ascending byte order of ids
  friend bool operator==(const MoveDocumentsOutcome&, const MoveDocumentsOutcome&) = default;
};

// {"notebook": Notebook, "affectedDocumentCount": n}
void write_delete_notebook_outcome(core::json::JsonWriter& out, const DeleteNotebookOutcome& outcome);
// {"documents": [DocumentSummary, ...]}
void write_move_documents_outcome(core::json::JsonWriter& out, const MoveDocumentsOutcome& outcome);

// NotebookStore: the notebooks of one ProfileStore. It borrows the store and
// must not outlive it.
class NotebookStore {
 public:
  explicit NotebookStore(StoreHandle& store) : m_store(&store) {}

  // Live notebooks of the workspace by name, then id.
  [[nodiscard]] StorageResult<std::vector<core::model::Notebook>> list_notebooks(
      std::string_view workspace_id);
  // See ensure_active_notebook in notebook_rows.h.
  [[nodiscard]] StorageResult<void> ensure_active_notebook(std::string_view workspace_id,
                                                           std::string_view notebook_id);

  // A new notebook with the trimmed name. Errors, in this order: InvalidData
  // "workspace ID cannot be empty"; the name rules of normalize_notebook_name;
  // NotFound {"workspace", id}; Sqlite; Serialization.
  [[nodiscard]] StorageResult<core::model::Notebook> create_notebook(std::string_view workspace_id,
                                                                     std::string name);

  // The notebook with its new name and updated_at. Renaming to the same name
  // is a rename like any other. Errors, in this order: InvalidData "notebook ID
  // cannot be empty"; the name rules; NotFound {"notebook", id}; InvalidData
  // "deleted notebook cannot be renamed"; "notebook belongs to another
  // workspace"; Sqlite; Serialization.
  [[nodiscard]] StorageResult<core::model::Notebook> rename_notebook(std::string_view workspace_id,
                                                                     std::string_view notebook_id,
                                                                     std::string name);

  // Marks the notebook deleted and takes every document of its workspace out of
  // it (only their notebook_id changes). Errors, in this order: InvalidData
  // "notebook ID cannot be empty"; NotFound {"notebook", id}; InvalidData
  // "notebook is already deleted"; "notebook belongs to another workspace";
  // "notebook document count overflow"; Sqlite; Serialization.
  [[nodiscard]] StorageResult<DeleteNotebookOutcome> delete_notebook(std::string_view workspace_id,
                                                                     std::string_view notebook_id);

  // Files the documents in `target_notebook_id`, or takes them out of every
  // notebook when it is nullopt. Every document is checked before any is
  // written; only notebook_id changes. Errors, in this order: InvalidData
  // "workspace ID cannot be empty"; the batch rules of validate_document_batch;
  // NotFound {"workspace", id}; the target checks of ensure_active_notebook;
  // then per document in ascending id order NotFound {"document", id},
  // InvalidData "documents cannot move across workspaces", "only active
  // documents can move to a notebook", "Lirra documents cannot move to a
  // notebook"; Sqlite; Serialization.
  [[nodiscard]] StorageResult<MoveDocumentsOutcome> move_documents_to_notebook(
      std::string_view workspace_id, const std::vector<std::string>& document_ids,
      const std::optional<std::string>& target_notebook_id);

  // A new active document with the trimmed title and one empty paragraph,
  // filed in the notebook when one is given (a given blank id is refused, it
  // never means "no notebook"). Errors: InvalidData "document title cannot be
  // empty"; NotFound {"workspace", id}; the target checks; Sqlite.
  [[nodiscard]] StorageResult<core::model::Document> create_document_in_notebook(
      std::string_view workspace_id, std::string title, const std::optional<std::string>& notebook_id);

  // A new active document made of `blocks` in their order. Errors: InvalidData
  // "document title cannot be empty"; NotFound {"workspace", id}; the target
  // checks; Domain EmptyDocument for an empty list; the validate_blocks error;
  // AlreadyExists {"block", id} for a block id another document holds; Sqlite.
  [[nodiscard]] StorageResult<core::model::Document> import_blocks_in_notebook(
      std::string_view workspace_id, std::string title, core::model::Blocks blocks,
      const std::optional<std::string>& notebook_id);

  // Appends one block to the document being imported: checked as
  // validate_blocks checks it, then written at the next position.
  using AppendBlock = std::function<StorageResult<void>(const core::model::Block& block)>;
  // Hands `append` every block of the new document, in order; `document` is
  // the new document without its blocks (what its JSON needs before them).
  using BlockStream =
      std::function<StorageResult<void>(const core::model::Document& document, const AppendBlock& append)>;

  // import_blocks_in_notebook for a document whose blocks come one at a time
  // and are not kept: the same rows and the same one transaction, the blocks
  // written in bounded batches as `stream` appends them (a text of a million
  // blocks never has them all in memory). Answers the new document without
  // its blocks. Errors: those of import_blocks_in_notebook, and the first
  // error `stream` answers; the transaction is then rolled back.
  [[nodiscard]] StorageResult<core::model::Document> import_block_stream(
      std::string_view workspace_id, std::string title, const std::optional<std::string>& notebook_id,
      const BlockStream& stream);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
