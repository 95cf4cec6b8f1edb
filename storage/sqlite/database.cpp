#include "storage/sqlite/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/os/unique_fd.h"
#include "storage/sqlite/folder_temp_vfs.h"
#include "storage/sqlite/sqlite_internal.h"
#include "storage/write_lock_pause.h"

namespace orvo::storage {

StorageError connection_error(const Connection& connection, int rc) {
  const int extended = connection.handle != nullptr ? sqlite3_extended_errcode(connection.handle) : rc;
  const char* text = connection.handle != nullptr ? sqlite3_errmsg(connection.handle) : sqlite3_errstr(rc);
  return StorageError::sqlite({rc & 0xff, extended, text != nullptr ? text : sqlite3_errstr(rc)});
}

StorageError layer_error(int rc, std::string_view message) {
  return StorageError::sqlite({rc & 0xff, rc, std::string(message)});
}

namespace {

// Runs every statement of `sql` on the connection's current handle, without
// first making it usable (reopen_connection runs its settings through it).
StorageResult<void> run_sql(Connection& connection, std::string_view sql) {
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

bool inside_transaction(const Connection& connection) {
  return connection.handle != nullptr && sqlite3_get_autocommit(connection.handle) == 0;
}

StorageResult<void> define_integer_function_on(Connection& connection, const std::string& name,
                                               Connection::IntegerOfText function);
StorageResult<void> register_fts5_ranking_functions(Connection& connection);

}  // namespace

StorageResult<void> ensure_usable(Connection& connection) {
  if (connection.reopen_pending) return reopen_connection(connection);
  if (connection.handle == nullptr)
    return std::unexpected(layer_error(SQLITE_MISUSE, "connection is closed"));
  return {};
}

StorageResult<void> execute_on(Connection& connection, std::string_view sql) {
  TRY(ensure_usable(connection));
  return run_sql(connection, sql);
}

StorageResult<void> reopen_connection(Connection& connection) {
  if (!connection.reopenable) {
    return std::unexpected(layer_error(SQLITE_MISUSE, "an in-memory database cannot be opened again"));
  }
  // Statements still prepared on the old handle keep it alive until they are
  // finalized; they no longer step (Statement::step checks the handle).
  if (connection.handle != nullptr) sqlite3_close_v2(connection.handle);
  connection.handle = nullptr;
  connection.reopen_pending = true;
  // The file is there: a reopen never makes a new, empty one in its place.
  const int flags = connection.flags & ~SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(connection.path.c_str(), &connection.handle, flags,
                                 connection.vfs.empty() ? nullptr : connection.vfs.c_str());
  const auto give_up = [&connection](StorageError error) -> StorageResult<void> {
    sqlite3_close_v2(connection.handle);
    connection.handle = nullptr;
    return std::unexpected(std::move(error));
  };
  if (rc != SQLITE_OK) return give_up(connection_error(connection, rc));
  sqlite3_extended_result_codes(connection.handle, 1);
  for (const std::string& setting : connection.settings) {
    if (auto applied = run_sql(connection, setting); !applied) return give_up(std::move(applied).error());
  }
  for (const auto& [name, function] : connection.integer_functions) {
    if (auto defined = define_integer_function_on(connection, name, function); !defined)
      return give_up(std::move(defined).error());
  }
  if (std::exchange(connection.fts5_ranking_functions_defined, false)) {
    if (auto registered = register_fts5_ranking_functions(connection); !registered)
      return give_up(std::move(registered).error());
  }
  connection.reopen_pending = false;
  return {};
}

void settle_failed_transaction(Connection& connection) {
  if (!inside_transaction(connection)) return;
  // SQLite ends the transaction itself after most failures (a full disk, an
  // I/O error); what it left open is rolled back here.
  (void)run_sql(connection, "ROLLBACK");
  if (!inside_transaction(connection) || !connection.reopenable) return;
  // A transaction that not even ROLLBACK ends: the connection is of no more
  // use. A fresh one sees the file as it was committed (its journal or
  // write-ahead log is rolled back when the file is next read). A reopen
  // that fails now is tried again at the next call.
  (void)reopen_connection(connection);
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
  connection->flags = flags;
  connection->vfs = vfs;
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

// Per query: the average row length and, for each phrase, the IDF it has
// in a query restricted to the first and to the second column, computed as
// FTS5's own bm25() computes them for such a query.
struct ColumnBm25Data {
  double average_tokens = 0;
  std::vector<std::array<double, 2>> idf;
};

struct ColumnRows {
  std::array<int, 2> columns{};
  std::array<sqlite3_int64, 2> rows{};
};

void free_column_bm25_data(void* data) noexcept { delete static_cast<ColumnBm25Data*>(data); }

int count_column_rows(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) noexcept {
  auto* counts = static_cast<ColumnRows*>(user);
  std::array<bool, 2> seen{};
  Fts5PhraseIter iter;
  int column = -1;
  int rc = api->xPhraseFirstColumn(fts, 0, &iter, &column);
  while (rc == SQLITE_OK && column >= 0) {
    for (std::size_t side = 0; side < 2; ++side) seen[side] = seen[side] || column == counts->columns[side];
    api->xPhraseNextColumn(fts, &iter, &column);
  }
  for (std::size_t side = 0; side < 2; ++side) counts->rows[side] += seen[side] ? 1 : 0;
  return rc;
}

int column_bm25_data(const Fts5ExtensionApi* api, Fts5Context* fts, const std::array<int, 2>& columns,
                     ColumnBm25Data** out) {
  if (auto* kept = static_cast<ColumnBm25Data*>(api->xGetAuxdata(fts, 0))) {
    *out = kept;
    return SQLITE_OK;
  }
  auto data = std::make_unique<ColumnBm25Data>();
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  data->average_tokens = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    ColumnRows counts{.columns = columns};
    rc = api->xQueryPhrase(fts, i, &counts, &count_column_rows);
    if (rc != SQLITE_OK) return rc;
    std::array<double, 2> idf{};
    for (std::size_t side = 0; side < 2; ++side) {
      const double hits = static_cast<double>(counts.rows[side]);
      idf[side] = std::log((static_cast<double>(rows) - hits + 0.5) / (hits + 0.5));
      if (idf[side] <= 0.0) idf[side] = 1e-6;
    }
    data->idf.push_back(idf);
  }
  *out = data.get();
  return api->xSetAuxdata(fts, data.release(), &free_column_bm25_data);
}

void fts5_column_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                      sqlite3_value** args) noexcept {
  try {
    if (argc != 4) {
      sqlite3_result_error(context, "fts5_column_bm25: two columns, each with its weight", -1);
      return;
    }
    const std::array<int, 2> columns{sqlite3_value_int(args[0]), sqlite3_value_int(args[2])};
    const std::array<double, 2> weights{sqlite3_value_double(args[1]), sqlite3_value_double(args[3])};
    ColumnBm25Data* data = nullptr;
    int rc = column_bm25_data(api, fts, columns, &data);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    const std::size_t phrases = data->idf.size();
    // Called twice for every match while FTS5 sorts: no allocation for the
    // few phrases a query has.
    std::array<std::array<double, 2>, 16> few{};
    std::vector<std::array<double, 2>> many(phrases > few.size() ? phrases : 0,
                                            std::array<double, 2>{0.0, 0.0});
    const std::span<std::array<double, 2>> frequency =
        phrases > few.size() ? std::span(many) : std::span(few).first(phrases);
    int instances = 0;
    rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
      int phrase = 0;
      int column = 0;
      int offset = 0;
      rc = api->xInst(fts, i, &phrase, &column, &offset);
      for (std::size_t side = 0; rc == SQLITE_OK && side < 2; ++side)
        if (column == columns[side]) frequency[static_cast<std::size_t>(phrase)][side] += weights[side];
    }
    std::array<bool, 2> every{true, true};
    for (const auto& counted : frequency)
      for (std::size_t side = 0; side < 2; ++side) every[side] = every[side] && counted[side] > 0.0;
    int first_tokens = 0;
    if (rc == SQLITE_OK && !every[0]) rc = api->xColumnSize(fts, columns[0], &first_tokens);
    int row_tokens = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
    const std::size_t side = every[0] ? 0 : 1;
    if (!every[0] && (first_tokens != 0 || !every[1])) {
      sqlite3_result_double(context, std::numeric_limits<double>::infinity());
      return;
    }
    // bm25 exactly as FTS5 computes it, over the chosen column's instances.
    const double k1 = 1.2;
    const double b = 0.75;
    const double tokens = static_cast<double>(row_tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < phrases; ++i) {
      const double f = frequency[i][side];
      score +=
          data->idf[i][side] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * tokens / data->average_tokens)));
    }
    sqlite3_result_double(context, -1.0 * score);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

void fts5_column_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                        sqlite3_value** args) noexcept {
  if (argc != 1 || sqlite3_value_type(args[0]) != SQLITE_INTEGER) {
    sqlite3_result_error(context, "fts5_column_tokens: one column number", -1);
    return;
  }
  int tokens = 0;
  const int rc = api->xColumnSize(fts, sqlite3_value_int(args[0]), &tokens);
  if (rc != SQLITE_OK)
    sqlite3_result_error_code(context, rc);
  else
    sqlite3_result_int(context, tokens);
}

StorageResult<void> define_integer_function_on(Connection& connection, const std::string& name,
                                               Connection::IntegerOfText function) {
  const int rc = sqlite3_create_function_v2(
      connection.handle, name.c_str(), 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
      reinterpret_cast<void*>(function), &call_integer_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(connection, rc));
  return {};
}

StorageResult<void> register_fts5_ranking_functions(Connection& connection) {
  if (connection.fts5_ranking_functions_defined) return {};
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(connection.handle, "SELECT fts5(?1)", -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    rc = sqlite3_step(statement);
    rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
  }
  sqlite3_finalize(statement);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(connection, rc));
  if (api == nullptr) return std::unexpected(layer_error(SQLITE_ERROR, "FTS5 is not available"));
  rc = api->xCreateFunction(api, "fts5_column_bm25", nullptr, &fts5_column_bm25, nullptr);
  if (rc == SQLITE_OK)
    rc = api->xCreateFunction(api, "fts5_column_tokens", nullptr, &fts5_column_tokens, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(connection, rc));
  connection.fts5_ranking_functions_defined = true;
  return {};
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
  if (mode != OpenMode::ReadWriteCreate && !path.native().starts_with("file:")) {
    // Said plainly rather than as SQLite's "unable to open database file";
    // SQLite itself is still asked without the create flag, so a file removed
    // after this look is not made either.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
      return std::unexpected(layer_error(SQLITE_CANTOPEN, "database file is missing"));
  }
  std::string vfs = options.vfs;
  if (vfs.empty()) {
    // Temporary files stay in the database's own folder (folder_temp_vfs.h).
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::absolute(path, ec).parent_path();
    if (ec || folder.empty()) {
      return std::unexpected(layer_error(SQLITE_CANTOPEN, "cannot resolve the database's folder"));
    }
    vfs = TRY(folder_temp_vfs(folder));
  }
  auto connection = TRY(open_connection(name, flags, vfs));
  // Opened again by the absolute name SQLite resolved, whatever the working
  // directory is by then.
  if (const char* resolved = sqlite3_db_filename(connection->handle, "main");
      resolved != nullptr && *resolved != '\0') {
    connection->path = resolved;
  }
  connection->reopenable = true;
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

StorageResult<WidePageCache> WidePageCache::widen(Database& db, std::int64_t kib) {
  Statement query = TRY(db.prepare("PRAGMA cache_size"));
  if (!TRY(query.step())) return std::unexpected(layer_error(SQLITE_ERROR, "cache_size gave no row"));
  const std::int64_t previous = TRY(query.column_int64(0));
  // A negative size is a bound in KiB, whatever the page size.
  TRY(db.execute(fmt::format("PRAGMA cache_size = {}", -kib)));
  return WidePageCache(db, previous);
}

WidePageCache::~WidePageCache() {
  // An error is dropped: a connection opened again meanwhile has its default
  // bound already.
  if (m_db != nullptr) (void)m_db->execute(fmt::format("PRAGMA cache_size = {}", m_previous));
}

WidePageCache::WidePageCache(WidePageCache&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_previous(other.m_previous) {}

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

namespace {

bool is_busy_failure(const StorageError& error) {
  const SqliteFailure* failure = error.sqlite_failure();
  return failure != nullptr && (failure->code & 0xff) == SQLITE_BUSY;
}

// The connection's busy timeout in milliseconds, as PRAGMA busy_timeout reads it.
StorageResult<int> busy_timeout_of(Connection& connection) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(connection.handle, "PRAGMA busy_timeout", -1, &raw, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(connection_error(connection, rc));
  const int step_rc = sqlite3_step(raw);
  const int timeout = step_rc == SQLITE_ROW ? sqlite3_column_int(raw, 0) : 0;
  sqlite3_finalize(raw);
  if (step_rc != SQLITE_ROW) return std::unexpected(connection_error(connection, step_rc));
  return timeout;
}

// BEGIN IMMEDIATE once, without SQLite's busy wait; the connection's busy
// timeout `timeout_ms` is set again whatever the outcome.
StorageResult<void> begin_immediate_once(Connection& connection, int timeout_ms) {
  TRY(ensure_usable(connection));
  sqlite3_busy_timeout(connection.handle, 0);
  StorageResult<void> begun = run_sql(connection, "BEGIN IMMEDIATE");
  sqlite3_busy_timeout(connection.handle, timeout_ms);
  return begun;
}

// A write waiting for the lock through a WriteLockPause: attempts that do not
// wait, with pauses between them spaced as SQLite's default busy handler
// spaces its own, for `write_lock_wait` in all, and at least as long as the
// connection's busy timeout (what one attempt waited without a pause), unless
// a pause answers that the wait is over.
StorageResult<void> begin_immediate_with_pauses(Connection& connection, const WriteLockPause::Pause& pause,
                                                std::chrono::milliseconds write_lock_wait) {
  constexpr std::array<int, 12> kPausesMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto started = std::chrono::steady_clock::now();
  TRY(ensure_usable(connection));
  const int timeout_ms = TRY(busy_timeout_of(connection));
  const auto deadline = started + std::max(write_lock_wait, std::chrono::milliseconds(timeout_ms));
  for (std::size_t attempt = 0;; ++attempt) {
    StorageResult<void> begun = begin_immediate_once(connection, timeout_ms);
    if (begun || !is_busy_failure(begun.error())) return begun;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return begun;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (!pause(std::min(std::chrono::milliseconds(kPausesMs[std::min(attempt, kPausesMs.size() - 1)]), left)))
      return begun;
  }
}

}  // namespace

StorageResult<Transaction> Database::begin_immediate() {
  if (const WriteLockPause::Pause* pause = WriteLockPause::current(); pause != nullptr) {
    TRY(begin_immediate_with_pauses(*m_connection, *pause, m_write_lock_wait));
    return Transaction(m_connection.get());
  }
  const auto deadline = std::chrono::steady_clock::now() + m_write_lock_wait;
  for (;;) {
    StorageResult<void> begun = execute_on(*m_connection, "BEGIN IMMEDIATE");
    if (begun) return Transaction(m_connection.get());
    if (!is_busy_failure(begun.error()) || std::chrono::steady_clock::now() >= deadline)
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

StorageResult<void> Database::apply_settings(std::string_view sql) {
  TRY(execute_on(*m_connection, sql));
  m_connection->settings.emplace_back(sql);
  return {};
}

StorageResult<void> Database::define_integer_function(const std::string& name, IntegerOfText function) {
  TRY(ensure_usable(*m_connection));
  TRY(define_integer_function_on(*m_connection, name, function));
  m_connection->integer_functions.emplace_back(name, function);
  return {};
}

StorageResult<void> Database::define_fts5_ranking_functions() {
  TRY(ensure_usable(*m_connection));
  return register_fts5_ranking_functions(*m_connection);
}

StorageResult<void> Database::reopen() { return reopen_connection(*m_connection); }

bool Database::in_transaction() const { return inside_transaction(*m_connection); }

std::int64_t Database::last_changes() const {
  return m_connection->handle != nullptr ? sqlite3_changes64(m_connection->handle) : 0;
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
