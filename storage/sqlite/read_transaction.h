#pragma once
// A read transaction (BEGIN DEFERRED) around several statements, so that
// another connection committing between them cannot make one read see rows
// of two different moments.

#include "core/result.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// `work()` inside one read transaction: committed when it succeeds, rolled
// back when it fails (an error of the rollback itself is dropped; the work's
// error is returned).
template <class Work>
auto in_read_transaction(Database& db, Work&& work) -> decltype(work()) {
  TRY(db.execute("BEGIN DEFERRED"));
  auto result = work();
  if (!result) {
    (void)db.execute("ROLLBACK");
    return result;
  }
  TRY(db.execute("COMMIT"));
  return result;
}

}  // namespace orvo::storage
