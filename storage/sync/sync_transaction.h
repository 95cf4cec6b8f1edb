#pragma once
// One BEGIN IMMEDIATE transaction around `work(db)` for the sync module's
// operations over a bare connection: committed when the work succeeds,
// rolled back (a failed rollback ignored) when it fails.

#include <expected>
#include <utility>

#include "storage/sqlite/database.h"
#include "storage/sqlite/transaction.h"

namespace orvo::storage {

template <class Work>
auto in_write_transaction(Database& db, Work&& work) -> decltype(work(db)) {
  using Result = decltype(work(db));
  auto transaction = db.begin_immediate();
  if (!transaction) return Result(std::unexpect, std::move(transaction).error());
  Result result = work(db);
  if (!result) {
    (void)transaction->rollback();
    return result;
  }
  if (auto committed = transaction->commit(); !committed) return Result(std::unexpect, committed.error());
  return result;
}

}  // namespace orvo::storage
