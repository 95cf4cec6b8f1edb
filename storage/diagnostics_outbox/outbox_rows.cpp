#include "storage/diagnostics_outbox/outbox_rows.h"

#include "core/time/timestamp.h"

namespace orvo::storage {
namespace {

constexpr std::string_view kSchema = R"sql(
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

// diagnostic_instant_us(text): Unix microseconds of an RFC 3339 text, or NULL.
std::optional<std::int64_t> instant_us(std::string_view text) {
  const auto parsed = core::Timestamp::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds() * 1'000'000 + parsed->subsec_nanos() / 1000;
}

}  // namespace

StorageResult<Database> open_outbox_database(const std::filesystem::path& path, const OpenOptions& options) {
  Database db = TRY(Database::open(path, OpenMode::ReadWriteCreate, options));
  // The busy timeout comes first: switching to write-ahead logging must also
  // wait for other writers instead of failing at once.
  TRY(db.execute("PRAGMA busy_timeout = 2000"));
  TRY(db.execute("PRAGMA journal_mode = WAL"));
  TRY(db.execute("PRAGMA synchronous = FULL"));
  TRY(db.define_integer_function("diagnostic_instant_us", &instant_us));
  return db;
}

StorageResult<void> create_outbox_tables(Database& db) { return db.execute(kSchema); }

StorageResult<void> prune_outbox_rows(Database& db, const OutboxPruneRules& rules) {
  {
    Statement receipts = TRY(db.prepare("DELETE FROM diagnostic_receipts WHERE completed_at < ?1"));
    TRY(receipts.bind_all(rules.now_unix_seconds - rules.receipt_max_age_seconds));
    TRY(receipts.run());
  }
  {
    Statement aged =
        TRY(db.prepare("DELETE FROM diagnostic_outbox WHERE diagnostic_instant_us(occurred_at) < ?1"));
    TRY(aged.bind_all(rules.now_unix_micros - rules.max_age_seconds * 1'000'000));
    TRY(aged.run());
  }
  Statement totals =
      TRY(db.prepare("SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM diagnostic_outbox"));
  Statement drop_one =
      TRY(db.prepare("DELETE FROM diagnostic_outbox WHERE diagnostic_id = ("
                     "SELECT diagnostic_id FROM diagnostic_outbox ORDER BY "
                     "CASE WHEN severity = 'fatal' THEN 1 ELSE 0 END, "
                     "diagnostic_instant_us(occurred_at), diagnostic_id LIMIT 1)"));
  for (;;) {
    if (!TRY(totals.step())) return std::unexpected(StorageError::invalid_data("outbox count has no row"));
    const std::int64_t count = TRY(totals.column_int64(0));
    const std::int64_t bytes = TRY(totals.column_int64(1));
    totals.reset();
    if (count <= rules.max_rows && bytes <= rules.max_payload_bytes) return {};
    TRY(drop_one.run());
    drop_one.reset();
  }
}

StorageResult<void> insert_outbox_row(Database& db, const OutboxRow& row) {
  Statement insert =
      TRY(db.prepare("INSERT OR IGNORE INTO diagnostic_outbox "
                     "(diagnostic_id, occurred_at, severity, payload, payload_bytes, next_attempt_at) "
                     "SELECT ?1, ?2, ?3, ?4, ?5, 0 WHERE NOT EXISTS "
                     "(SELECT 1 FROM diagnostic_receipts WHERE diagnostic_id = ?1)"));
  TRY(insert.bind_text(1, row.diagnostic_id));
  TRY(insert.bind_text(2, row.occurred_at));
  TRY(insert.bind_text(3, row.severity));
  TRY(insert.bind_blob(4, row.payload));
  TRY(insert.bind_int64(5, static_cast<std::int64_t>(row.payload.size())));
  return insert.run();
}

StorageResult<bool> crash_recovery_exists(Database& db, std::string_view diagnostic_id) {
  Statement query =
      TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM diagnostic_crash_recoveries WHERE diagnostic_id = ?1)"));
  TRY(query.bind_all(diagnostic_id));
  if (!TRY(query.step())) return std::unexpected(StorageError::invalid_data("crash lookup has no row"));
  return TRY(query.column_int64(0)) != 0;
}

StorageResult<void> record_crash_recovery(Database& db, std::string_view diagnostic_id,
                                          std::int64_t recovered_at, std::int64_t keep) {
  Transaction transaction = TRY(db.begin_immediate());
  Statement insert =
      TRY(db.prepare("INSERT OR IGNORE INTO diagnostic_crash_recoveries (diagnostic_id, recovered_at) "
                     "VALUES (?1, ?2)"));
  TRY(insert.bind_all(diagnostic_id, recovered_at));
  TRY(insert.run());
  Statement retain =
      TRY(db.prepare("DELETE FROM diagnostic_crash_recoveries WHERE diagnostic_id NOT IN ("
                     "SELECT diagnostic_id FROM diagnostic_crash_recoveries "
                     "ORDER BY recovered_at DESC, diagnostic_id DESC LIMIT ?1)"));
  TRY(retain.bind_all(keep));
  TRY(retain.run());
  return transaction.commit();
}

StorageResult<void> visit_due_outbox_rows(Database& db, std::int64_t now, const DueOutboxVisitor& visit) {
  Statement query = TRY(db.prepare(std::string("SELECT diagnostic_id, payload FROM diagnostic_outbox "
                                               "WHERE next_attempt_at <= ?1 ORDER BY ") +
                                   std::string(kOutboxSendOrder)));
  TRY(query.bind_all(now));
  while (TRY(query.step())) {
    const std::string id = TRY(query.column_text(0));
    std::optional<std::string> payload;
    if (auto blob = query.column_blob(1)) payload = *std::move(blob);
    if (!visit(id, payload)) return {};
  }
  return {};
}

StorageResult<void> complete_outbox_rows(Database& db, std::span<const std::string> ids,
                                         const std::function<std::int64_t()>& completed_at) {
  if (ids.empty()) return {};
  Transaction transaction = TRY(db.begin_deferred());
  Statement receipt = TRY(
      db.prepare("INSERT OR IGNORE INTO diagnostic_receipts (diagnostic_id, completed_at) VALUES (?1, ?2)"));
  Statement remove = TRY(db.prepare("DELETE FROM diagnostic_outbox WHERE diagnostic_id = ?1"));
  for (const std::string& id : ids) {
    TRY(receipt.bind_all(id, completed_at()));
    TRY(receipt.run());
    receipt.reset();
    TRY(remove.bind_all(id));
    TRY(remove.run());
    remove.reset();
  }
  return transaction.commit();
}

StorageResult<void> defer_outbox_rows(Database& db, std::span<const std::string> ids,
                                      std::int64_t next_attempt_at) {
  if (ids.empty()) return {};
  Transaction transaction = TRY(db.begin_deferred());
  Statement defer =
      TRY(db.prepare("UPDATE diagnostic_outbox SET attempt_count = attempt_count + 1, next_attempt_at = ?2 "
                     "WHERE diagnostic_id = ?1"));
  for (const std::string& id : ids) {
    TRY(defer.bind_all(id, next_attempt_at));
    TRY(defer.run());
    defer.reset();
  }
  return transaction.commit();
}

StorageResult<std::optional<std::int64_t>> outbox_attempt_count(Database& db,
                                                                std::string_view diagnostic_id) {
  Statement query = TRY(db.prepare("SELECT attempt_count FROM diagnostic_outbox WHERE diagnostic_id = ?1"));
  TRY(query.bind_all(diagnostic_id));
  if (!TRY(query.step())) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(query.column_int64(0)));
}

StorageResult<std::optional<std::int64_t>> earliest_outbox_retry(Database& db) {
  Statement query =
      TRY(db.prepare("SELECT MIN(next_attempt_at) FROM diagnostic_outbox WHERE attempt_count > 0"));
  if (!TRY(query.step())) return std::optional<std::int64_t>();
  return query.column_optional_int64(0);
}

}  // namespace orvo::storage
