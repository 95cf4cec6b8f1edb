// The store's entries into the change log and undo.

#include "storage/change_log/change_log_store.h"
#include "storage/change_log/undo.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {

StorageResult<ApplyOutcome> ChangeLogStore::apply_change(const core::patch::ChangeSet& change_set,
                                                         const ChangeClock& clock) {
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<ApplyOutcome> {
    return apply_change_in_transaction(db, change_set, clock);
  });
}

StorageResult<ApplyOutcome> ChangeLogStore::apply_change(const core::patch::ChangeSet& change_set) {
  // The store's clock is passed on as an argument, so both forms share one transaction path and
  // differ only in where the time comes from.
  return apply_change(change_set, m_store->clock());
}

StorageResult<ApplyOutcome> ChangeLogStore::apply_change(const core::patch::ChangeSet& change_set,
                                                         core::model::Document&& current) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<ApplyOutcome> {
    // A named rvalue reference is an lvalue, so without std::move the overload that takes over the
    // document would not be chosen by this argument. The lambda captures by reference, so the move
    // reaches the caller's own object: the lambda may run only once, and the caller must not rely
    // on the document's contents afterwards, even when an error comes back.
    return apply_change_in_transaction(db, change_set, clock, std::move(current));
  });
}

StorageResult<ApplyOutcome> ChangeLogStore::undo_change(std::string_view document_id,
                                                        std::string_view change_id,
                                                        const ChangeClock& clock) {
  // Bound outside the lambda, which captures it by reference; the name stays valid until the
  // transaction has ended.
  const std::string& device_id = m_store->bootstrap_state().device_id;
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<ApplyOutcome> {
    return undo_change_in_transaction(db, document_id, change_id, device_id, clock);
  });
}

StorageResult<ApplyOutcome> ChangeLogStore::undo_change(std::string_view document_id,
                                                        std::string_view change_id) {
  return undo_change(document_id, change_id, m_store->clock());
}

StorageResult<std::optional<std::string>> ChangeLogStore::latest_undoable_change_id(
    std::string_view document_id) {
  // The storage:: prefix is needed: inside this member the plain name finds the member itself,
  // which hides the free function. This only reads, so it goes straight to the database without a
  // write transaction.
  return storage::latest_undoable_change_id(store_database(*m_store), document_id);
}

}  // namespace orvo::storage
