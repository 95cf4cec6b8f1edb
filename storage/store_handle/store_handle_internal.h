#pragma once
// Storage-internal: the raw connection of a store and its write transaction
// (which hands the connection to its work), for the family stores and
// storage's own modules, and for the storage tests that set up or break rows
// directly. Nothing outside storage/ (and tests/storage/) includes this
// header; scripts/check-layers.sh refuses it there. Code elsewhere calls the
// store's functions.

#include <type_traits>
#include <utility>

#include "storage/sqlite/database.h"
#include "storage/store_handle/store_handle.h"

namespace orvo::storage {

class StoreHandleInternal {
 public:
  static Database& database(StoreHandle& store) { return store.m_database; }
  template <class Work>
  static std::invoke_result_t<Work&, Database&> write_transaction(StoreHandle& store, Work&& work) {
    return store.write_transaction(std::forward<Work>(work));
  }
};

// The store's one connection, for reads that need no transaction.
inline Database& store_database(StoreHandle& store) { return StoreHandleInternal::database(store); }

// StoreHandle::write_transaction: `work(database)` inside one BEGIN
// IMMEDIATE transaction, committed when it succeeds, rolled back when it
// fails.
template <class Work>
[[nodiscard]] std::invoke_result_t<Work&, Database&> store_write_transaction(StoreHandle& store,
                                                                             Work&& work) {
  return StoreHandleInternal::write_transaction(store, std::forward<Work>(work));
}

}  // namespace orvo::storage
