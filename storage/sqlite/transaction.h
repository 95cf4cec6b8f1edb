#pragma once
// Transaction: a write transaction begun with BEGIN IMMEDIATE by
// Database::begin_immediate. It rolls back when dropped uncommitted. A failed
// COMMIT or ROLLBACK breaks the connection (see database.h). Must not outlive
// its Database.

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

  // COMMIT. On failure the transaction is rolled back if SQLite left it open,
  // the connection is marked broken and the COMMIT's error is returned.
  [[nodiscard]] StorageResult<void> commit();
  // ROLLBACK now (a no-op when SQLite already rolled back by itself). A failed
  // rollback breaks the connection.
  [[nodiscard]] StorageResult<void> rollback();

 private:
  friend class Database;
  explicit Transaction(Connection* connection) : m_connection(connection) {}
  Connection* m_connection = nullptr;  // null once committed or rolled back
};

}  // namespace orvo::storage
