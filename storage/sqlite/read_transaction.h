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
// error is returned). A failed COMMIT leaves no transaction open (transaction.h).
template <class Work>
auto in_read_transaction(Database& db, Work&& work) -> decltype(work()) {
  Transaction transaction = TRY(db.begin_deferred());
  auto result = work();
  if (!result) {
    (void)transaction.rollback();
    return result;
  }
  TRY(transaction.commit());
  return result;
}

}  // namespace orvo::storage
