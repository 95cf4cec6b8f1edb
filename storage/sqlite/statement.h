#pragma once
// Statement: one prepared SQLite statement with bound parameters and typed
// column reads. Made by Database::prepare; must not outlive its Database.
// Parameters are numbered from 1, columns from 0, as in SQLite.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "storage/storage_error.h"

struct sqlite3_stmt;

namespace orvo::storage {

// The connection a statement or transaction runs on; defined in sqlite_internal.h.
struct Connection;

class Statement {
 public:
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] StorageResult<void> bind_null(int index);
  [[nodiscard]] StorageResult<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] StorageResult<void> bind_double(int index, double value);
  [[nodiscard]] StorageResult<void> bind_text(int index, std::string_view value);
  // Binds the bytes as a BLOB (bind_all binds strings as TEXT).
  [[nodiscard]] StorageResult<void> bind_blob(int index, std::string_view bytes);

  // Binds the arguments to parameters 1, 2, ... in order: integers, doubles,
  // texts, nullptr / std::nullopt for NULL, and optionals of these.
  template <class... Args>
  [[nodiscard]] StorageResult<void> bind_all(const Args&... args) {
    int index = 0;
    StorageResult<void> result;
    ((result = result ? bind_one(++index, args) : result), ...);
    return result;
  }

  // Advances one row: true when a row is available, false when done.
  [[nodiscard]] StorageResult<bool> step();
  // Steps to completion; a statement that yields a row is refused (Sqlite,
  // misuse), since callers use run() only for statements without results.
  [[nodiscard]] StorageResult<void> run();
  // Back to the start, keeping the bindings.
  void reset();

  int parameter_count() const;
  int column_count() const;

  // Typed reads of the current row. A value of another storage class is a
  // conversion error of the SQLite layer (Sqlite, mismatch), as is NULL for the
  // non-optional forms; text is read as its UTF-8 bytes.
  bool column_is_null(int column) const;
  [[nodiscard]] StorageResult<std::int64_t> column_int64(int column) const;
  [[nodiscard]] StorageResult<double> column_double(int column) const;
  [[nodiscard]] StorageResult<std::string> column_text(int column) const;
  // The bytes of a BLOB value (a zero-length BLOB included).
  [[nodiscard]] StorageResult<std::string> column_blob(int column) const;
  [[nodiscard]] StorageResult<std::optional<std::int64_t>> column_optional_int64(int column) const;
  [[nodiscard]] StorageResult<std::optional<std::string>> column_optional_text(int column) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* statement, Connection* connection)
      : m_statement(statement), m_connection(connection) {}

  template <class T>
  StorageResult<void> bind_one(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else {
      if (!value.has_value()) return bind_null(index);
      return bind_one(index, *value);
    }
  }

  sqlite3_stmt* m_statement = nullptr;
  Connection* m_connection = nullptr;
};

}  // namespace orvo::storage
