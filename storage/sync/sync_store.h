#pragma once
// SyncStore: the sync bookkeeping of one ProfileStore (the outbox, the
// device's sync counters, the pulled receipts), defined in sync_store.cpp
// over the routines of sync_outbox.h and sync_receipts.h. It borrows the
// store and must not outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"
#include "storage/sync/sync_apply.h"
#include "storage/sync/sync_lirra.h"
#include "storage/sync/sync_outbox.h"
#include "storage/sync/sync_purge.h"
#include "storage/sync/sync_receipts.h"

namespace orvo::storage {

class StoreHandle;

class SyncStore {
 public:
  explicit SyncStore(StoreHandle& store) : m_store(&store) {}

  // stage_local_changes_for_sync under the store's workspace, device and clock.
  [[nodiscard]] StorageResult<std::vector<SyncOutboxItem>> stage_local_changes(std::size_t limit);
  // has_local_sync_work at the store's clock: local rows not yet staged, due
  // outbox items, share publishes and revokes with a read of the service due. Reads only.
  [[nodiscard]] StorageResult<bool> has_local_work();
  // The device's counters (1, 0, 0 before any sync state exists).
  [[nodiscard]] StorageResult<SyncDeviceProgress> device_progress();
  // One pulled object's bookkeeping in one write transaction: the sender's
  // device row, its receipt (unless it is a replay) and the pulled cursor.
  // Errors: those of insert_sync_receipt and advance_pulled_cursor (a gap, a
  // receipt collision); nothing is written then.
  [[nodiscard]] StorageResult<void> record_pulled_receipt(std::string_view change_id, std::int64_t server_seq,
                                                          std::string_view device_id);
  // apply_pulled_change, apply_pulled_notebook_mutation and
  // record_pulled_sync_receipt under the store's workspace and clock.
  [[nodiscard]] StorageResult<ApplyOutcome> apply_pulled_change(core::patch::ChangeSet change,
                                                                std::int64_t server_seq,
                                                                std::string_view device_id);
  // apply_pulled_document_snapshot; a pulled Inbox that took the flag
  // becomes the store's Inbox document.
  [[nodiscard]] StorageResult<core::model::Document> apply_pulled_document_snapshot(
      PulledDocumentSnapshot pulled, std::int64_t server_seq, std::string_view device_id);
  [[nodiscard]] StorageResult<void> apply_pulled_notebook_mutation(NotebookMutation mutation,
                                                                   std::int64_t server_seq,
                                                                   std::string_view device_id);
  [[nodiscard]] StorageResult<void> record_pulled_sync_receipt(std::string_view object_id,
                                                               std::int64_t server_seq,
                                                               std::string_view device_id);
  // purge_documents, apply_pulled_purge and is_document_purged of the store.
  [[nodiscard]] StorageResult<std::vector<PurgeDocument>> purge_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<void> apply_pulled_purge(const PurgeDocument& purge, std::int64_t server_seq,
                                                       std::string_view device_id);
  [[nodiscard]] StorageResult<bool> is_document_purged(std::string_view document_id);
  // apply_pulled_lirra_import and apply_pulled_lirra_unavailable under the
  // store's workspace and clock.
  [[nodiscard]] StorageResult<LirraImportResult> apply_pulled_lirra_import(
      core::lirra::LirraImportedDocument document, std::int64_t server_seq, std::string_view device_id);
  [[nodiscard]] StorageResult<void> apply_pulled_lirra_unavailable(std::string_view subject_id,
                                                                   std::string_view task_id,
                                                                   std::string_view change_id,
                                                                   std::int64_t server_seq,
                                                                   std::string_view device_id);
  // The server sequence of the receipt of `change_id`, nullopt when none.
  [[nodiscard]] StorageResult<std::optional<std::int64_t>> receipt_server_seq(std::string_view change_id);
  // The upload receipts of the four item kinds (mark_change_uploaded, ...)
  // under the store's clock.
  [[nodiscard]] StorageResult<void> mark_change_uploaded(std::string_view outbox_id,
                                                         std::string_view change_id, std::int64_t server_seq,
                                                         std::string_view device_id);
  [[nodiscard]] StorageResult<void> mark_document_snapshot_uploaded(std::string_view outbox_id,
                                                                    std::string_view snapshot_id,
                                                                    std::int64_t server_seq,
                                                                    std::string_view device_id);
  [[nodiscard]] StorageResult<void> mark_notebook_mutation_uploaded(std::string_view outbox_id,
                                                                    std::string_view mutation_id,
                                                                    std::int64_t server_seq,
                                                                    std::string_view device_id);
  [[nodiscard]] StorageResult<void> mark_purge_uploaded(std::string_view outbox_id, std::string_view purge_id,
                                                        std::int64_t server_seq, std::string_view device_id);
  // mark_kept_copies_told at the store's clock: the window told of them.
  [[nodiscard]] StorageResult<void> mark_kept_copies_told(const std::vector<std::string>& copy_ids);
  // mark_sync_acknowledged under the store's clock.
  [[nodiscard]] StorageResult<SyncDeviceProgress> acknowledge(std::int64_t server_seq);
  // export_workspace_sync_snapshot of the store's workspace.
  [[nodiscard]] StorageResult<WorkspaceSyncSnapshot> export_workspace_snapshot();

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
