/*
 * Forwards each sync operation of one store to a free function, adding the store's database and,
 * where the operation needs them, its workspace ID or bootstrap state and its clock. Two methods
 * do more: record_pulled_receipt composes its own write transaction, and
 * apply_pulled_document_snapshot also updates the Inbox ID the store holds. Calls spelled with
 * `storage::` need that prefix, because inside the class the plain name finds the member of the
 * same name and hides the free function.
 */
#include "storage/sync/sync_store.h"

#include "core/result.h"
#include "storage/repository/kept_copy_notices.h"
#include "storage/store_handle/store_handle.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

// Hands over the whole bootstrap state, where the pulled-change calls below take only its
// workspace_id.
StorageResult<std::vector<SyncOutboxItem>> SyncStore::stage_local_changes(std::size_t limit) {
  return stage_local_changes_for_sync(store_database(*m_store), m_store->bootstrap_state(), limit,
                                      m_store->clock());
}

// Whether an item is due depends on the moment of the call, so the same rows can answer false now
// and true later.
StorageResult<bool> SyncStore::has_local_work() {
  return has_local_sync_work(store_database(*m_store), m_store->clock());
}

StorageResult<SyncDeviceProgress> SyncStore::device_progress() {
  return sync_device_progress(store_database(*m_store));
}

StorageResult<void> SyncStore::record_pulled_receipt(std::string_view change_id, std::int64_t server_seq,
                                                     std::string_view device_id) {
  const ChangeClock& clock = m_store->clock();
  // Device row, receipt and cursor share one transaction: a cursor that moved without its receipt
  // would count an object as pulled with no record of it. Each TRY leaves the lambda with the
  // error, which ends the transaction without a commit.
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<void> {
    // The sender's row is put in place before the receipt that names it.
    TRY(ensure_sync_device_in_transaction(db, device_id, clock));
    // Asked before the insert, so that an object delivered twice does not get a second receipt.
    const bool replay = TRY(sync_receipt_is_replay(db, change_id, server_seq, device_id));
    if (!replay) TRY(insert_sync_receipt(db, change_id, server_seq, device_id, clock));
    // Reached for a replay as well, so a repeated delivery still passes through the cursor's own
    // rules.
    return advance_pulled_cursor(db, server_seq, clock);
  });
}

// `change` is taken by value and moved on; a caller that needs it afterwards must pass a copy.
StorageResult<ApplyOutcome> SyncStore::apply_pulled_change(core::patch::ChangeSet change,
                                                           std::int64_t server_seq,
                                                           std::string_view device_id) {
  return storage::apply_pulled_change(store_database(*m_store), m_store->bootstrap_state().workspace_id,
                                      std::move(change), server_seq, device_id, m_store->clock());
}

StorageResult<core::model::Document> SyncStore::apply_pulled_document_snapshot(PulledDocumentSnapshot pulled,
                                                                               std::int64_t server_seq,
                                                                               std::string_view device_id) {
  PulledSnapshotOutcome outcome = TRY(storage::apply_pulled_document_snapshot(
      store_database(*m_store), m_store->bootstrap_state().workspace_id, std::move(pulled), server_seq,
      device_id, m_store->clock()));
  // Runs only once the apply has succeeded, so a failed one leaves the store's Inbox ID as it was.
  // The ID has to be read before the next line moves the document away.
  if (outcome.became_inbox) m_store->set_inbox_document_id(outcome.document.id);
  // The explicit move matters: a member of a local variable is not moved implicitly on return, and
  // the whole document would be copied.
  return std::move(outcome.document);
}

StorageResult<void> SyncStore::apply_pulled_notebook_mutation(NotebookMutation mutation,
                                                              std::int64_t server_seq,
                                                              std::string_view device_id) {
  return storage::apply_pulled_notebook_mutation(store_database(*m_store),
                                                 m_store->bootstrap_state().workspace_id, std::move(mutation),
                                                 server_seq, device_id, m_store->clock());
}

// A separate path from record_pulled_receipt: the steps are those of the free function, not the
// ones written out above, so a change to one does not reach the other.
StorageResult<void> SyncStore::record_pulled_sync_receipt(std::string_view object_id, std::int64_t server_seq,
                                                          std::string_view device_id) {
  return storage::record_pulled_sync_receipt(store_database(*m_store), object_id, server_seq, device_id,
                                             m_store->clock());
}

StorageResult<std::vector<PurgeDocument>> SyncStore::purge_documents(
    const std::vector<std::string>& document_ids) {
  return storage::purge_documents(store_database(*m_store), document_ids, m_store->clock());
}

StorageResult<void> SyncStore::apply_pulled_purge(const PurgeDocument& purge, std::int64_t server_seq,
                                                  std::string_view device_id) {
  return storage::apply_pulled_purge(store_database(*m_store), m_store->bootstrap_state().workspace_id, purge,
                                     server_seq, device_id, m_store->clock());
}

StorageResult<bool> SyncStore::is_document_purged(std::string_view document_id) {
  return storage::is_document_purged(store_database(*m_store), document_id);
}

StorageResult<LirraImportResult> SyncStore::apply_pulled_lirra_import(
    core::lirra::LirraImportedDocument document, std::int64_t server_seq, std::string_view device_id) {
  return storage::apply_pulled_lirra_import(store_database(*m_store), m_store->bootstrap_state().workspace_id,
                                            std::move(document), server_seq, device_id, m_store->clock());
}

StorageResult<void> SyncStore::apply_pulled_lirra_unavailable(std::string_view subject_id,
                                                              std::string_view task_id,
                                                              std::string_view change_id,
                                                              std::int64_t server_seq,
                                                              std::string_view device_id) {
  return storage::apply_pulled_lirra_unavailable(store_database(*m_store), subject_id, task_id, change_id,
                                                 server_seq, device_id, m_store->clock());
}

// An empty optional is a successful answer. Callers have to test the result for an error first and
// the optional second.
StorageResult<std::optional<std::int64_t>> SyncStore::receipt_server_seq(std::string_view change_id) {
  return sync_receipt_server_seq(store_database(*m_store), change_id);
}

// In this and the next three methods the outbox ID, the object's ID and the device ID are all
// string views, so a swapped pair compiles unnoticed; keep the order the same down to the free
// function.
StorageResult<void> SyncStore::mark_change_uploaded(std::string_view outbox_id, std::string_view change_id,
                                                    std::int64_t server_seq, std::string_view device_id) {
  return storage::mark_change_uploaded(store_database(*m_store), outbox_id, change_id, server_seq, device_id,
                                       m_store->clock());
}

StorageResult<void> SyncStore::mark_document_snapshot_uploaded(std::string_view outbox_id,
                                                               std::string_view snapshot_id,
                                                               std::int64_t server_seq,
                                                               std::string_view device_id) {
  return storage::mark_document_snapshot_uploaded(store_database(*m_store), outbox_id, snapshot_id,
                                                  server_seq, device_id, m_store->clock());
}

StorageResult<void> SyncStore::mark_notebook_mutation_uploaded(std::string_view outbox_id,
                                                               std::string_view mutation_id,
                                                               std::int64_t server_seq,
                                                               std::string_view device_id) {
  return storage::mark_notebook_mutation_uploaded(store_database(*m_store), outbox_id, mutation_id,
                                                  server_seq, device_id, m_store->clock());
}

// Takes the purge's own ID; a PurgeDocument also carries the ID of the document it deletes, which
// is not the one meant here.
StorageResult<void> SyncStore::mark_purge_uploaded(std::string_view outbox_id, std::string_view purge_id,
                                                   std::int64_t server_seq, std::string_view device_id) {
  return storage::mark_purge_uploaded(store_database(*m_store), outbox_id, purge_id, server_seq, device_id,
                                      m_store->clock());
}

// `clock()` fetches the store's clock and the second pair of parentheses reads it. The time is
// read once and turned into text here, so all copies of one call get the same time.
StorageResult<void> SyncStore::mark_kept_copies_told(const std::vector<std::string>& copy_ids) {
  return storage::mark_kept_copies_told(store_database(*m_store), copy_ids,
                                        sync_time_text(m_store->clock()()));
}

StorageResult<SyncDeviceProgress> SyncStore::acknowledge(std::int64_t server_seq) {
  return mark_sync_acknowledged(store_database(*m_store), server_seq, m_store->clock());
}

// No clock goes along, unlike most calls here, so the export is not given a time by the store.
StorageResult<WorkspaceSyncSnapshot> SyncStore::export_workspace_snapshot() {
  return export_workspace_sync_snapshot(store_database(*m_store), m_store->bootstrap_state());
}

}  // namespace orvo::storage
