/*
 * Gathers one consistent picture of a workspace for the window's start and turns it into JSON. The
 * store handle supplies the ids of the workspace, device and inbox, and the reads that follow are
 * all keyed by them. The document listing comes before the opened document because the choice of
 * that document is made from the listing. Reading and writing are separate steps: the writer
 * functions touch no database and only walk a filled BootstrapData. The first read that fails ends
 * the gathering, so a caller gets a full picture or an error.
 */
#include "storage/documents/bootstrap_data.h"

#include <algorithm>

#include "core/json/json_writer.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/repository/document_marker_ids.h"
#include "storage/repository/kept_copy_notices.h"
#include "storage/sqlite/read_transaction.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

using core::model::DocumentStatus;
using core::model::DocumentSummary;

// An empty list still writes its key with an empty array, so a reader of the JSON never has to
// handle a missing key.
void write_ids(core::json::JsonWriter& out, std::string_view key, const std::vector<std::string>& ids) {
  out.key(key).begin_array();
  for (const std::string& id : ids) out.string(id);
  out.end_array();
}

// The id of the document the window opens first, chosen from the listing.
StorageResult<std::string> choose_active_document(const std::vector<DocumentSummary>& documents,
                                                  std::string_view inbox_id) {
  // With the listing [A archived, B active, C active], inbox A gives B, while inbox C gives C
  // although B is listed earlier. If all three were archived, inbox A would give A.
  const auto inbox = std::ranges::find(documents, inbox_id, &DocumentSummary::id);
  if (inbox != documents.end() && inbox->status == DocumentStatus::Active) return inbox->id;
  const auto first_active = std::ranges::find(documents, DocumentStatus::Active, &DocumentSummary::status);
  if (first_active != documents.end()) return first_active->id;
  if (inbox != documents.end()) return inbox->id;
  // Reached when no document is active and the inbox id is not in the listing either, which covers
  // an empty listing but also one with only archived or deleted documents.
  return std::unexpected(StorageError::invalid_data("the workspace has no documents"));
}

}  // namespace

void write_bootstrap_data(core::json::JsonWriter& out, const BootstrapData& data) {
  out.begin_object();
  out.key("workspace");
  core::model::write_workspace(out, data.workspace);
  out.key("device");
  core::model::write_device(out, data.device);
  out.key("notebooks").begin_array();
  for (const auto& notebook : data.notebooks) core::model::write_notebook(out, notebook);
  out.end_array();
  out.key("documents").begin_array();
  for (const auto& summary : data.documents) core::model::write_document_summary(out, summary);
  out.end_array();
  write_ids(out, "lirraDocumentIds", data.lirra_document_ids);
  write_ids(out, "unreadLirraDocumentIds", data.unread_lirra_document_ids);
  write_ids(out, "sharedDocumentIds", data.shared_document_ids);
  out.key("activeDocument");
  core::model::write_document(out, data.active_document);
  out.key("inboxDocumentId").string(data.inbox_document_id);
  out.key("keptCopies").begin_array();
  for (const KeptCopyNotice& kept : data.kept_copies) {
    out.begin_object();
    out.key("copyId").string(kept.copy_id);
    out.key("documentId").string(kept.document_id);
    out.key("title").string(kept.title);
    out.key("status").string(kept.status);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

std::string bootstrap_data_json(const BootstrapData& data) {
  core::json::JsonWriter out;
  write_bootstrap_data(out, data);
  return out.take();
}

StorageResult<BootstrapData> bootstrap_data(StoreHandle& store) {
  const BootstrapState state = store.bootstrap_state();
  Database& db = store_database(store);
  // One read transaction: imports, agent steps and sync write on connections
  // of their own, and a commit of theirs between two of these reads would
  // make the summaries, the opened document and the lists tell of different
  // moments.
  return in_read_transaction(db, [&]() -> StorageResult<BootstrapData> {
    // Returning an error from any TRY below leaves the lambda at once, and the partly filled data
    // is dropped with it.
    BootstrapData data;
    data.workspace = TRY(store.get_workspace(state.workspace_id));
    data.device = TRY(store.get_device(state.device_id));
    // The summaries come from the documents rows alone; only the document the
    // window opens is read with its blocks.
    data.documents = TRY(DocumentStore(store).list_document_summaries(state.workspace_id));
    // The id was picked from summaries read in this same transaction, so the document it names is
    // still there when it is loaded on the next line.
    const std::string active_id = TRY(choose_active_document(data.documents, state.inbox_document_id));
    data.active_document = TRY(store.get_document(active_id));
    data.notebooks = TRY(NotebookStore(store).list_notebooks(state.workspace_id));
    data.lirra_document_ids = TRY(list_lirra_document_ids(db, state.workspace_id));
    data.unread_lirra_document_ids = TRY(list_unread_lirra_document_ids(db, state.workspace_id));
    data.shared_document_ids = TRY(list_active_document_share_ids(db, state.workspace_id));
    data.inbox_document_id = state.inbox_document_id;
    data.kept_copies = TRY(list_kept_copy_notices(db, state.workspace_id));
    return data;
  });
}

}  // namespace orvo::storage
