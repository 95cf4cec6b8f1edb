#pragma once
// Storage-internal: the raw connection of a ProfileStore and its write
// transaction (which hands the connection to its work), for the family
// stores and storage's own modules, and for the storage tests that set up or
// break rows directly. Nothing outside storage/ (and tests/storage/) includes
// this header; scripts/check-layers.sh refuses it there. Code elsewhere calls
// the store's functions.

#include <type_traits>
#include <utility>

#include "storage/profile_store/profile_store.h"
#include "storage/sqlite/database.h"

namespace orvo::storage {

class ProfileStoreInternal {
 public:
  static Database& database(ProfileStore& store) { return store.m_database; }
  template <class Work>
  static std::invoke_result_t<Work&, Database&> write_transaction(ProfileStore& store, Work&& work) {
    return store.write_transaction(std::forward<Work>(work));
  }
};

// The store's one connection, for reads that need no transaction.
inline Database& store_database(ProfileStore& store) { return ProfileStoreInternal::database(store); }

// ProfileStore::write_transaction: `work(database)` inside one BEGIN
// IMMEDIATE transaction, committed when it succeeds, rolled back when it
// fails.
template <class Work>
[[nodiscard]] std::invoke_result_t<Work&, Database&> store_write_transaction(ProfileStore& store,
                                                                             Work&& work) {
  return ProfileStoreInternal::write_transaction(store, std::forward<Work>(work));
}

}  // namespace orvo::storage
