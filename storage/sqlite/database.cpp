#include "storage/sqlite/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/os/unique_fd.h"
#include "storage/sqlite/sqlite_internal.h"

namespace orvo::storage {

StorageError connection_error(const Connection& connection, int rc) {
  const int extended = connection.handle != nullptr ? sqlite3_extended_errcode(connection.handle) : rc;
  const char* text = connection.handle != nullptr ? sqlite3_errmsg(connection.handle) : sqlite3_errstr(rc);
  return StorageError::sqlite({rc & 0xff, extended, text != nullptr ? text : sqlite3_errstr(rc)});
}

StorageError layer_error(int rc, std::string_view message) {
  return StorageError::sqlite({rc & 0xff, rc, std::string(message)});
}

StorageResult<void> ensure_usable(const Connection& connection) {
  if (connection.broken) return std::unexpected(*connection.broken);
  if (connection.handle == nullptr)
    return std::unexpected(layer_error(SQLITE_MISUSE, "connection is closed"));
  return {};
}

StorageResult<void> execute_on(Connection& connection, std::string_view sql) {
  TRY(ensure_usable(connection));
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(connection.handle, cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(connection_error(connection, rc));
    cursor = tail;
    if (raw == nullptr) continue;  // blanks or a comment
    int step_rc = SQLITE_ROW;
    while (step_rc == SQLITE_ROW) step_rc = sqlite3_step(raw);
    sqlite3_finalize(raw);
    if (step_rc != SQLITE_DONE) return std::unexpected(connection_error(connection, step_rc));
  }
  return {};
}

namespace {

// Creates a missing file private to the user before SQLite opens it; SQLite
// itself would create it with the umask's looser bits. The -wal, -shm and
// -journal files SQLite makes later copy the main file's permissions.
StorageResult<void> create_private_file(const std::filesystem::path& path, bool must_be_new) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (must_be_new ? O_EXCL : 0);
  const core::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    return std::unexpected(layer_error(
        SQLITE_CANTOPEN, fmt::format("cannot create {}: {}", path.string(), std::strerror(errno))));
  }
  return {};
}

StorageResult<std::unique_ptr<Connection>> open_connection(const std::string& name, int flags,
                                                           const std::string& vfs = {}) {
  auto connection = std::make_unique<Connection>();
  connection->path = name;
  const int rc =
      sqlite3_open_v2(name.c_str(), &connection->handle, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    StorageError error = connection_error(*connection, rc);
    sqlite3_close_v2(connection->handle);
    connection->handle = nullptr;
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(connection->handle, 1);
  return connection;
}

void call_integer_function(sqlite3_context* context, int, sqlite3_value** args) noexcept {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto function = reinterpret_cast<Database::IntegerOfText>(sqlite3_user_data(context));
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  try {
    const std::optional<std::int64_t> value = function(std::string_view(text, size));
    if (value)
      sqlite3_result_int64(context, *value);
    else
      sqlite3_result_null(context);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

StorageResult<Database> Database::open(const std::filesystem::path& path, OpenMode mode,
                                       const OpenOptions& options) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(layer_error(SQLITE_CANTOPEN, "database path holds a NUL byte"));
  }
  // Checked first, so that an unknown VFS creates no file.
  if (!options.vfs.empty() && sqlite3_vfs_find(options.vfs.c_str()) == nullptr) {
    return std::unexpected(layer_error(SQLITE_CANTOPEN, "no such vfs: " + options.vfs));
  }
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::ReadWriteCreate: {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        TRY(create_private_file(path, false));
      }
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    }
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  auto connection = TRY(open_connection(name, flags, options.vfs));
  return Database(std::move(connection));
}

StorageResult<Database> Database::open_in_memory() {
  auto connection = TRY(open_connection(
      ":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  return Database(std::move(connection));
}

Database::Database(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}

Database::~Database() {
  if (m_connection && m_connection->handle != nullptr) sqlite3_close_v2(m_connection->handle);
}

Database::Database(Database&&) noexcept = default;

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (m_connection && m_connection->handle != nullptr) sqlite3_close_v2(m_connection->handle);
    m_connection = std::move(other.m_connection);
    m_write_lock_wait = other.m_write_lock_wait;
  }
  return *this;
}

StorageResult<void> Database::execute(std::string_view sql) { return execute_on(*m_connection, sql); }

StorageResult<Statement> Database::prepare(std::string_view sql) {
  TRY(ensure_usable(*m_connection));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(m_connection->handle, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  if (raw == nullptr) return std::unexpected(layer_error(SQLITE_MISUSE, "no statement to prepare"));
  Statement statement(raw, m_connection.get());
  // Whatever follows must be blanks or comments: one call, one statement.
  const char* const end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const int extra_rc =
        sqlite3_prepare_v2(m_connection->handle, tail, static_cast<int>(end - tail), &extra, nullptr);
    sqlite3_finalize(extra);
    if (extra_rc != SQLITE_OK || extra != nullptr) {
      return std::unexpected(layer_error(SQLITE_MISUSE, "more than one statement given to prepare"));
    }
  }
  return statement;
}

StorageResult<Transaction> Database::begin_immediate() {
  const auto deadline = std::chrono::steady_clock::now() + m_write_lock_wait;
  for (;;) {
    StorageResult<void> begun = execute_on(*m_connection, "BEGIN IMMEDIATE");
    if (begun) return Transaction(m_connection.get());
    const SqliteFailure* failure = begun.error().sqlite_failure();
    const bool busy = failure != nullptr && (failure->code & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(std::move(begun).error());
    // The busy handler has waited its timeout (or SQLite refused without
    // waiting): a short pause keeps a refusal from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

StorageResult<Transaction> Database::begin_deferred() {
  TRY(execute_on(*m_connection, "BEGIN"));
  return Transaction(m_connection.get());
}

StorageResult<void> Database::define_integer_function(const std::string& name, IntegerOfText function) {
  TRY(ensure_usable(*m_connection));
  const int rc = sqlite3_create_function_v2(
      m_connection->handle, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      reinterpret_cast<void*>(function), &call_integer_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(*m_connection, rc));
  return {};
}

bool Database::in_transaction() const {
  return m_connection->handle != nullptr && sqlite3_get_autocommit(m_connection->handle) == 0;
}

std::int64_t Database::last_changes() const { return sqlite3_changes64(m_connection->handle); }

const StorageError* Database::broken_error() const {
  return m_connection->broken ? &*m_connection->broken : nullptr;
}

StorageResult<void> Database::backup_to(const std::filesystem::path& target) {
  TRY(ensure_usable(*m_connection));
  TRY(create_private_file(target, true));
  auto destination =
      TRY(open_connection(target.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  Database destination_db(std::move(destination));
  Connection& dest = *destination_db.m_connection;
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle, "main", m_connection->handle, "main");
  if (backup == nullptr) return std::unexpected(connection_error(dest, sqlite3_errcode(dest.handle)));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(backup, 100);
  } while (rc == SQLITE_OK);
  const int finish_rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // Busy and locked end the copy too: a backup is all or nothing.
    return std::unexpected(layer_error(
        rc, fmt::format("backup to {} failed: {}", target.filename().string(), sqlite3_errstr(rc))));
  }
  if (finish_rc != SQLITE_OK) return std::unexpected(connection_error(dest, finish_rc));
  return {};
}

}  // namespace orvo::storage
