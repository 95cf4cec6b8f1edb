#pragma once
// ChangeLogStore: the change log and undo of one ProfileStore (change_log.h,
// undo.h), defined in change_log_operations.cpp. It borrows the store and
// must not outlive it. Each write runs in one write transaction and returns
// the ApplyOutcome, or rolls back and returns the error of
// apply_change_in_transaction / undo_change_in_transaction. The clock serves
// applied_at, undone_at and an undo's creation time; without one the store's
// clock does.

#include <optional>
#include <string>
#include <string_view>

#include "storage/change_log/change_log.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

class ChangeLogStore {
 public:
  explicit ChangeLogStore(StoreHandle& store) : m_store(&store) {}

  [[nodiscard]] StorageResult<ApplyOutcome> apply_change(const core::patch::ChangeSet& change_set,
                                                         const ChangeClock& clock);
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change(const core::patch::ChangeSet& change_set);
  // For a caller that has just loaded the document: see the overload of
  // apply_change_in_transaction taking `current`.
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change(const core::patch::ChangeSet& change_set,
                                                         core::model::Document&& current);
  // The undo is recorded under the store's own device.
  [[nodiscard]] StorageResult<ApplyOutcome> undo_change(std::string_view document_id,
                                                        std::string_view change_id, const ChangeClock& clock);
  [[nodiscard]] StorageResult<ApplyOutcome> undo_change(std::string_view document_id,
                                                        std::string_view change_id);
  // Errors: Sqlite.
  [[nodiscard]] StorageResult<std::optional<std::string>> latest_undoable_change_id(
      std::string_view document_id);

 private:
  StoreHandle* m_store;
};

}  // namespace orvo::storage
