/*
 * Carries values between C++ and one prepared SQLite statement: binds go in, step() moves through
 * the rows, and the column reads copy typed values out. The handle belongs to one Statement at a
 * time, while the Connection is only pointed at and supplies the text of SQLite's errors.
 * Parameters are bound before the first step, and reset() must come before binding again. Column
 * reads are meaningful only while step() has last returned true.
 */
#include "storage/sqlite/statement.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "storage/sqlite/sqlite_internal.h"

namespace orvo::storage {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Shared by the typed reads, so a refusal names both classes: a text in column 2 read as an
// integer gives "column 2 holds TEXT, expected INTEGER".
StorageError mismatch(int column, int found, std::string_view expected) {
  return layer_error(SQLITE_MISMATCH,
                     fmt::format("column {} holds {}, expected {}", column, type_name(found), expected));
}

}  // namespace

Statement::~Statement() {
  if (m_statement != nullptr) sqlite3_finalize(m_statement);
}

// Emptying the source's handle leaves one owner, so the statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr)), m_connection(other.m_connection) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the handle and then keep the dead pointer.
  if (this != &other) {
    if (m_statement != nullptr) sqlite3_finalize(m_statement);
    m_statement = std::exchange(other.m_statement, nullptr);
    m_connection = other.m_connection;
  }
  return *this;
}

// An index of 0 or above the parameter count comes back from SQLite as an out-of-range error, here
// and in the other binds.
StorageResult<void> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(m_statement, index);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

StorageResult<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(m_statement, index, value);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

// SQLite stores a NaN as NULL, so such a value does not read back through column_double.
StorageResult<void> Statement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(m_statement, index, value);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before step().
StorageResult<void> Statement::bind_text(int index, std::string_view value) {
  const int rc =
      sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

StorageResult<void> Statement::bind_blob(int index, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

StorageResult<bool> Statement::step() {
  // Reopening replaces the handle inside the same Connection object, so a statement prepared
  // earlier still belongs to the old handle. Comparing the two catches this before the statement
  // runs on a database connection that is no longer current.
  if (sqlite3_db_handle(m_statement) != m_connection->handle) {
    return std::unexpected(
        layer_error(SQLITE_MISUSE, "the connection was opened again since the statement was prepared"));
  }
  const int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is taken before the reset, since a later SQLite call can replace the connection's
  // current error.
  StorageError error = connection_error(*m_connection, rc);
  sqlite3_reset(m_statement);
  return std::unexpected(std::move(error));
}

StorageResult<void> Statement::run() {
  const bool row = TRY(step());
  if (row) {
    // A statement stopped at a row is still active and can hold its locks, so it is reset before
    // the refusal is returned.
    sqlite3_reset(m_statement);
    return std::unexpected(layer_error(SQLITE_MISUSE, "statement returned rows where none were expected"));
  }
  return {};
}

void Statement::reset() { sqlite3_reset(m_statement); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(m_statement); }
int Statement::column_count() const { return sqlite3_column_count(m_statement); }

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

// The class is checked first because SQLite would otherwise convert silently, reading the text
// "12abc" as 12.
StorageResult<std::int64_t> Statement::column_int64(int column) const {
  const int type = sqlite3_column_type(m_statement, column);
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column, type, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

StorageResult<double> Statement::column_double(int column) const {
  const int type = sqlite3_column_type(m_statement, column);
  // Integers are accepted too, as a whole number may be stored as INTEGER: 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(mismatch(column, type, "REAL"));
  return sqlite3_column_double(m_statement, column);
}

StorageResult<std::string> Statement::column_text(int column) const {
  const int type = sqlite3_column_type(m_statement, column);
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column, type, "TEXT"));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
  // The size is asked for after the text, so it counts the UTF-8 bytes just produced. Using it
  // keeps embedded zero bytes, and the copy outlives the next step or reset.
  const int size = sqlite3_column_bytes(m_statement, column);
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

StorageResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::optional<std::int64_t>();
  return TRY(column_int64(column));
}

StorageResult<std::string> Statement::column_blob(int column) const {
  const int type = sqlite3_column_type(m_statement, column);
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(column, type, "BLOB"));
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(m_statement, column));
  const int size = sqlite3_column_bytes(m_statement, column);
  // SQLite returns a null pointer for a zero-length BLOB, and std::string must not be built from
  // one.
  return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

StorageResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::optional<std::string>();
  return TRY(column_text(column));
}

}  // namespace orvo::storage
