#pragma once
// What SQLite answers a write with while the fault VFS's disk is in trouble.

#include "storage/storage_error.h"
#include "tests/support/fault_vfs.h"

namespace orvo::storage::testing {

inline StorageFailureKind failure_kind_of(orvo::testing::DiskTrouble trouble) {
  return trouble == orvo::testing::DiskTrouble::Full ? StorageFailureKind::Full : StorageFailureKind::Io;
}

}  // namespace orvo::storage::testing
