#pragma once
// Storage-internal: the raw connection of a ProfileStore, for the family
// stores and storage's own modules, and for the storage tests that set up or
// break rows directly. Nothing outside storage/ (and tests/storage/) includes
// this header; scripts/check-layers.sh refuses it there. Code elsewhere calls
// the store's functions.

#include "storage/profile_store/profile_store.h"
#include "storage/sqlite/database.h"

namespace orvo::storage {

class ProfileStoreInternal {
 public:
  static Database& database(ProfileStore& store) { return store.m_database; }
};

// The store's one connection, for reads that need no transaction.
inline Database& store_database(ProfileStore& store) { return ProfileStoreInternal::database(store); }

}  // namespace orvo::storage
