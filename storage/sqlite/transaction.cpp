// Transaction lifecycle on one connection.
//
// States: Open (m_connection set) -> Committed or RolledBack (m_connection
// null). Transitions:
//   Open -> Committed    commit() succeeds.
//   Open -> RolledBack   commit() fails (rolled back if SQLite left it open),
//                        rollback(), or the destructor.
// Invariants:
//   1. A connection is never left inside a transaction whose owner is gone:
//      the destructor rolls back whatever is still open.
//   2. A failed COMMIT or ROLLBACK leaves the connection outside any
//      transaction and usable: what SQLite left open is rolled back, and a
//      connection still inside a transaction after that is opened again
//      (settle_failed_transaction). The failure is answered once, by the call
//      that met it.

#include "storage/sqlite/transaction.h"

#include <sqlite3.h>

#include "storage/sqlite/sqlite_internal.h"

namespace orvo::storage {
namespace {

bool still_open(const Connection& connection) {
  return connection.handle != nullptr && sqlite3_get_autocommit(connection.handle) == 0;
}

}  // namespace

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(std::exchange(other.m_connection, nullptr)) {}

Transaction::~Transaction() {
  if (m_connection != nullptr) (void)rollback();
}

StorageResult<void> Transaction::commit() {
  Connection* connection = std::exchange(m_connection, nullptr);
  if (connection == nullptr) return std::unexpected(layer_error(SQLITE_MISUSE, "transaction already ended"));
  auto committed = execute_on(*connection, "COMMIT");
  if (!committed) settle_failed_transaction(*connection);
  return committed;
}

StorageResult<void> Transaction::rollback() {
  Connection* connection = std::exchange(m_connection, nullptr);
  if (connection == nullptr) return std::unexpected(layer_error(SQLITE_MISUSE, "transaction already ended"));
  if (connection->reopen_pending || !still_open(*connection)) return {};
  auto rolled_back = execute_on(*connection, "ROLLBACK");
  if (!rolled_back) settle_failed_transaction(*connection);
  return rolled_back;
}

}  // namespace orvo::storage
