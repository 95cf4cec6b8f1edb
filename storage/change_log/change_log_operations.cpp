// The store handle's entries into the change log and undo.

#include "storage/change_log/undo.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::storage {

StorageResult<ApplyOutcome> ProfileStore::apply_change(const core::patch::ChangeSet& change_set,
                                                       const ChangeClock& clock) {
  return write_transaction([&](Database& db) -> StorageResult<ApplyOutcome> {
    return apply_change_in_transaction(db, change_set, clock);
  });
}

StorageResult<ApplyOutcome> ProfileStore::undo_change(std::string_view document_id,
                                                      std::string_view change_id, const ChangeClock& clock) {
  return write_transaction([&](Database& db) -> StorageResult<ApplyOutcome> {
    return undo_change_in_transaction(db, document_id, change_id, m_bootstrap_state.device_id, clock);
  });
}

StorageResult<std::optional<std::string>> ProfileStore::latest_undoable_change_id(
    std::string_view document_id) {
  return storage::latest_undoable_change_id(m_database, document_id);
}

}  // namespace orvo::storage
