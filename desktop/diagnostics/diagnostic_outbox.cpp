#include "desktop/diagnostics/diagnostic_outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
namespace {

constexpr int kBusyTimeoutMillis = 2000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS diagnostic_outbox (
  diagnostic_id TEXT PRIMARY KEY,
  occurred_at TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('error', 'fatal')),
  payload BLOB NOT NULL,
  payload_bytes INTEGER NOT NULL CHECK (payload_bytes > 0),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS diagnostic_outbox_send_idx
  ON diagnostic_outbox (next_attempt_at, occurred_at, diagnostic_id);
CREATE TABLE IF NOT EXISTS diagnostic_receipts (
  diagnostic_id TEXT PRIMARY KEY,
  completed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS diagnostic_crash_recoveries (
  diagnostic_id TEXT PRIMARY KEY,
  recovered_at INTEGER NOT NULL
);
)sql";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

DiagnosticsError sqlite_error(sqlite3* db, int rc, std::string_view what) {
  const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return DiagnosticsError{DiagnosticsErrc::Sqlite, code,
                          fmt::format("diagnostics outbox: {}: {}", what, detail)};
}

DiagnosticsResult<Statement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, "prepare"));
  return statement;
}

DiagnosticsResult<void> exec(sqlite3* db, const char* sql, std::string_view what) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc, what));
  return {};
}

DiagnosticsResult<void> step_done(sqlite3* db, sqlite3_stmt* statement, std::string_view what) {
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_error(db, rc, what));
  return {};
}

void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// diagnostic_instant_us(text): Unix microseconds of an RFC 3339 text, or NULL.
void instant_us(sqlite3_context* context, int, sqlite3_value** args) noexcept {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  try {
    const auto parsed = core::Timestamp::parse_rfc3339(std::string_view(text, size));
    if (!parsed) {
      sqlite3_result_null(context);
      return;
    }
    sqlite3_result_int64(context, parsed->unix_seconds() * 1'000'000 + parsed->subsec_nanos() / 1000);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

std::int64_t unix_micros_now() {
  const auto now = core::Timestamp::now();
  return now.unix_seconds() * 1'000'000 + now.subsec_nanos() / 1000;
}

// The file is created private to the user before SQLite opens it, so that the
// database and its companion files (which copy its mode) are never readable by
// others. A failure here is left for SQLite's own open to report.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

DiagnosticsResult<void> insert_event(sqlite3* db, const DiagnosticEvent& event) {
  std::string payload = to_json(event);
  if (payload.empty()) {
    return std::unexpected(DiagnosticsError{DiagnosticsErrc::Serialization, 0, "diagnostic event is empty"});
  }
  auto insert = TRY(prepare(db,
                            "INSERT OR IGNORE INTO diagnostic_outbox "
                            "(diagnostic_id, occurred_at, severity, payload, payload_bytes, next_attempt_at) "
                            "SELECT ?1, ?2, ?3, ?4, ?5, 0 WHERE NOT EXISTS "
                            "(SELECT 1 FROM diagnostic_receipts WHERE diagnostic_id = ?1)"));
  bind_text(insert.get(), 1, event.diagnostic_id);
  bind_text(insert.get(), 2, event.occurred_at);
  bind_text(insert.get(), 3, severity_name(event.severity));
  sqlite3_bind_blob64(insert.get(), 4, payload.data(), payload.size(), SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert.get(), 5, static_cast<sqlite3_int64>(payload.size()));
  return step_done(db, insert.get(), "queue event");
}

}  // namespace

void OutboxConnectionCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::int64_t unix_seconds_now() {
  const std::int64_t seconds = core::Timestamp::now().unix_seconds();
  return seconds < 0 ? 0 : seconds;
}

DiagnosticsResult<OutboxConnection> open_outbox(const std::filesystem::path& path) {
  create_private_file(path);
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  OutboxConnection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.get(), rc, "open"));
  sqlite3_extended_result_codes(db.get(), 1);
  // The busy timeout comes first: switching to write-ahead logging must also
  // wait for other writers instead of failing at once.
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMillis);
  TRY(exec(db.get(), "PRAGMA journal_mode = WAL", "journal mode"));
  TRY(exec(db.get(), "PRAGMA synchronous = FULL", "synchronous mode"));
  const int fn = sqlite3_create_function_v2(db.get(), "diagnostic_instant_us", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            &instant_us, nullptr, nullptr, nullptr);
  if (fn != SQLITE_OK) return std::unexpected(sqlite_error(db.get(), fn, "register instant function"));
  return db;
}

DiagnosticsResult<void> create_outbox_schema(sqlite3* db) { return exec(db, kSchema, "create schema"); }

DiagnosticsResult<void> prune_outbox(sqlite3* db) {
  {
    auto receipts = TRY(prepare(db, "DELETE FROM diagnostic_receipts WHERE completed_at < ?1"));
    sqlite3_bind_int64(receipts.get(), 1, unix_seconds_now() - kReceiptMaxAgeSeconds);
    TRY(step_done(db, receipts.get(), "prune receipts"));
  }
  {
    auto aged =
        TRY(prepare(db, "DELETE FROM diagnostic_outbox WHERE diagnostic_instant_us(occurred_at) < ?1"));
    sqlite3_bind_int64(aged.get(), 1, unix_micros_now() - kOutboxMaxAgeSeconds * 1'000'000);
    TRY(step_done(db, aged.get(), "prune aged events"));
  }
  auto totals = TRY(prepare(db, "SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM diagnostic_outbox"));
  auto drop_one = TRY(prepare(db,
                              "DELETE FROM diagnostic_outbox WHERE diagnostic_id = ("
                              "SELECT diagnostic_id FROM diagnostic_outbox ORDER BY "
                              "CASE WHEN severity = 'fatal' THEN 1 ELSE 0 END, "
                              "diagnostic_instant_us(occurred_at), diagnostic_id LIMIT 1)"));
  for (;;) {
    const int rc = sqlite3_step(totals.get());
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db, rc, "count events"));
    const std::int64_t count = sqlite3_column_int64(totals.get(), 0);
    const std::int64_t bytes = sqlite3_column_int64(totals.get(), 1);
    sqlite3_reset(totals.get());
    if (count <= kMaxOutboxRows && bytes <= kMaxOutboxPayloadBytes) return {};
    TRY(step_done(db, drop_one.get(), "prune over cap"));
    sqlite3_reset(drop_one.get());
  }
}

DiagnosticsResult<void> enqueue_event(const std::filesystem::path& outbox_path,
                                      const DiagnosticEvent& event) {
  const OutboxConnection db = TRY(open_outbox(outbox_path));
  TRY(insert_event(db.get(), event));
  return prune_outbox(db.get());
}

DiagnosticsResult<void> prepare_outbox(const std::filesystem::path& outbox_path) {
  const OutboxConnection db = TRY(open_outbox(outbox_path));
  TRY(create_outbox_schema(db.get()));
  return prune_outbox(db.get());
}

DiagnosticsResult<bool> crash_was_acknowledged(const std::filesystem::path& outbox_path,
                                               std::string_view diagnostic_id) {
  const OutboxConnection db = TRY(open_outbox(outbox_path));
  auto query = TRY(
      prepare(db.get(), "SELECT EXISTS(SELECT 1 FROM diagnostic_crash_recoveries WHERE diagnostic_id = ?1)"));
  bind_text(query.get(), 1, diagnostic_id);
  const int rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db.get(), rc, "look up crash acknowledgement"));
  return sqlite3_column_int64(query.get(), 0) != 0;
}

DiagnosticsResult<void> acknowledge_crash_notice(const std::filesystem::path& outbox_path,
                                                 std::string_view diagnostic_id) {
  const OutboxConnection db = TRY(open_outbox(outbox_path));
  TRY(exec(db.get(), "BEGIN IMMEDIATE", "begin acknowledgement"));
  auto body = [&]() -> DiagnosticsResult<void> {
    auto insert =
        TRY(prepare(db.get(),
                    "INSERT OR IGNORE INTO diagnostic_crash_recoveries (diagnostic_id, recovered_at) "
                    "VALUES (?1, ?2)"));
    bind_text(insert.get(), 1, diagnostic_id);
    sqlite3_bind_int64(insert.get(), 2, unix_seconds_now());
    TRY(step_done(db.get(), insert.get(), "store acknowledgement"));
    auto retain = TRY(prepare(db.get(),
                              "DELETE FROM diagnostic_crash_recoveries WHERE diagnostic_id NOT IN ("
                              "SELECT diagnostic_id FROM diagnostic_crash_recoveries "
                              "ORDER BY recovered_at DESC, diagnostic_id DESC LIMIT ?1)"));
    sqlite3_bind_int64(retain.get(), 1, kMaxCrashRecoveries);
    TRY(step_done(db.get(), retain.get(), "trim acknowledgements"));
    return exec(db.get(), "COMMIT", "commit acknowledgement");
  };
  auto result = body();
  if (!result) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

}  // namespace orvo::desktop::diagnostics
