#pragma once
// Transaction: a transaction begun by Database::begin_immediate (a write
// transaction) or begin_deferred. It rolls back when dropped uncommitted. A
// failed COMMIT or ROLLBACK leaves the connection usable (see database.h).
// Must not outlive its Database.

#include "storage/sqlite/statement.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class Transaction {
 public:
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // COMMIT. On failure the transaction is rolled back if SQLite left it open
  // (the connection opened again if not even that ends it) and the COMMIT's
  // error is returned.
  [[nodiscard]] StorageResult<void> commit();
  // ROLLBACK now (a no-op when SQLite already rolled back by itself). After a
  // failed rollback the connection is opened again if it is still inside the
  // transaction; the rollback's error is returned.
  [[nodiscard]] StorageResult<void> rollback();

 private:
  friend class Database;
  explicit Transaction(Connection* connection) : m_connection(connection) {}
  Connection* m_connection = nullptr;  // null once committed or rolled back
};

}  // namespace orvo::storage
