#include "storage/diagnostics_outbox/outbox_rows.h"

#include "core/time/timestamp.h"

namespace orvo::storage {
namespace {

// The tables as the first version made them; later columns, indexes and the
// totals are added by upgrade_schema(), so a file of any version reaches the
// same shape and an older version can still open and write a newer file.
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

// The columns later versions added, each with what ALTER TABLE adds it as.
// occurred_at_us: the event's instant in Unix microseconds, so that ordering
// and ageing read an integer instead of parsing every row's text (NULL for a
// row an older version wrote, until the next prune fills it in; it stays
// NULL when the text does not parse, as the instant of such a row always
// was). coalesce_key and repeat_count: a burst of identical events is one
// row with a count.
constexpr std::string_view kAddedColumns[][2] = {
    {"occurred_at_us", "ALTER TABLE diagnostic_outbox ADD COLUMN occurred_at_us INTEGER"},
    {"coalesce_key", "ALTER TABLE diagnostic_outbox ADD COLUMN coalesce_key TEXT"},
    {"repeat_count", "ALTER TABLE diagnostic_outbox ADD COLUMN repeat_count INTEGER NOT NULL DEFAULT 1"},
};

// What every statement per queued event stands on: an index for each order
// and range it reads, and the totals kept by triggers, so that no step reads
// the whole table. The triggers come before the totals row: a row inserted
// between the two is then counted by the row's first computation.
constexpr std::string_view kIndexesAndTotals = R"sql(
CREATE INDEX IF NOT EXISTS diagnostic_outbox_age_idx ON diagnostic_outbox (occurred_at_us);
CREATE INDEX IF NOT EXISTS diagnostic_outbox_cap_idx
  ON diagnostic_outbox ((severity = 'fatal'), occurred_at_us, diagnostic_id);
CREATE INDEX IF NOT EXISTS diagnostic_outbox_coalesce_idx
  ON diagnostic_outbox (coalesce_key, occurred_at_us);
CREATE INDEX IF NOT EXISTS diagnostic_receipts_completed_idx ON diagnostic_receipts (completed_at);
CREATE TABLE IF NOT EXISTS diagnostic_outbox_totals (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  row_count INTEGER NOT NULL,
  payload_bytes INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS diagnostic_outbox_totals_insert AFTER INSERT ON diagnostic_outbox BEGIN
  UPDATE diagnostic_outbox_totals
    SET row_count = row_count + 1, payload_bytes = payload_bytes + NEW.payload_bytes;
END;
CREATE TRIGGER IF NOT EXISTS diagnostic_outbox_totals_delete AFTER DELETE ON diagnostic_outbox BEGIN
  UPDATE diagnostic_outbox_totals
    SET row_count = row_count - 1, payload_bytes = payload_bytes - OLD.payload_bytes;
END;
CREATE TRIGGER IF NOT EXISTS diagnostic_outbox_totals_update
AFTER UPDATE OF payload_bytes ON diagnostic_outbox BEGIN
  UPDATE diagnostic_outbox_totals SET payload_bytes = payload_bytes - OLD.payload_bytes + NEW.payload_bytes;
END;
INSERT INTO diagnostic_outbox_totals (singleton, row_count, payload_bytes)
  SELECT 1, (SELECT COUNT(*) FROM diagnostic_outbox),
         (SELECT COALESCE(SUM(payload_bytes), 0) FROM diagnostic_outbox)
  WHERE NOT EXISTS (SELECT 1 FROM diagnostic_outbox_totals);
)sql";

// The order in which rows beyond a cap go: errors before fatal ones, the
// earliest instant first, then the smallest id. Written as the cap index is.
constexpr std::string_view kCapOrder = "(severity = 'fatal'), occurred_at_us, diagnostic_id";

StorageResult<bool> has_column(Database& db, std::string_view column) {
  Statement query =
      TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('diagnostic_outbox') WHERE name = ?1)"));
  TRY(query.bind_all(column));
  if (!TRY(query.step())) return std::unexpected(StorageError::invalid_data("column lookup has no row"));
  return TRY(query.column_int64(0)) != 0;
}

StorageResult<void> upgrade_schema(Database& db) {
  Transaction transaction = TRY(db.begin_immediate());
  for (const auto& [column, add] : kAddedColumns) {
    if (!TRY(has_column(db, column))) TRY(db.execute(add));
  }
  TRY(db.execute(kIndexesAndTotals));
  return transaction.commit();
}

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
  TRY(db.apply_settings("PRAGMA busy_timeout = 2000"));
  TRY(db.execute("PRAGMA journal_mode = WAL"));
  TRY(db.apply_settings("PRAGMA synchronous = FULL"));
  TRY(db.define_integer_function("diagnostic_instant_us", &instant_us));
  return db;
}

StorageResult<void> create_outbox_tables(Database& db) {
  TRY(db.execute(kSchema));
  return upgrade_schema(db);
}

StorageResult<void> prune_outbox_rows(Database& db, const OutboxPruneRules& rules) {
  {
    // Rows an older version wrote get their instant once; the age index
    // finds them (NULL sorts first) without reading the others.
    Statement fill =
        TRY(db.prepare("UPDATE diagnostic_outbox SET occurred_at_us = diagnostic_instant_us(occurred_at) "
                       "WHERE occurred_at_us IS NULL"));
    TRY(fill.run());
  }
  {
    Statement receipts = TRY(db.prepare("DELETE FROM diagnostic_receipts WHERE completed_at < ?1"));
    TRY(receipts.bind_all(rules.now_unix_seconds - rules.receipt_max_age_seconds));
    TRY(receipts.run());
  }
  {
    Statement aged = TRY(db.prepare("DELETE FROM diagnostic_outbox WHERE occurred_at_us < ?1"));
    TRY(aged.bind_all(rules.now_unix_micros - rules.max_age_seconds * 1'000'000));
    TRY(aged.run());
  }
  Statement totals = TRY(db.prepare("SELECT row_count, payload_bytes FROM diagnostic_outbox_totals"));
  if (!TRY(totals.step())) return std::unexpected(StorageError::invalid_data("outbox totals have no row"));
  const std::int64_t count = TRY(totals.column_int64(0));
  const std::int64_t bytes = TRY(totals.column_int64(1));
  totals.reset();
  if (count <= rules.max_rows && bytes <= rules.max_payload_bytes) return {};

  // Over a cap: walk the cap order only as far as the rows that must go,
  // then delete exactly those in one statement.
  Transaction transaction = TRY(db.begin_immediate());
  Statement walk =
      TRY(db.prepare("SELECT payload_bytes FROM diagnostic_outbox ORDER BY " + std::string(kCapOrder)));
  std::int64_t drop = 0;
  std::int64_t left_rows = count;
  std::int64_t left_bytes = bytes;
  while (left_rows > rules.max_rows || left_bytes > rules.max_payload_bytes) {
    if (!TRY(walk.step())) break;
    ++drop;
    --left_rows;
    left_bytes -= TRY(walk.column_int64(0));
  }
  walk.reset();
  Statement remove =
      TRY(db.prepare("DELETE FROM diagnostic_outbox WHERE diagnostic_id IN ("
                     "SELECT diagnostic_id FROM diagnostic_outbox ORDER BY " +
                     std::string(kCapOrder) + " LIMIT ?1)"));
  TRY(remove.bind_all(drop));
  TRY(remove.run());
  return transaction.commit();
}

StorageResult<std::optional<std::string>> coalesce_outbox_row(Database& db, std::string_view coalesce_key,
                                                              std::int64_t since_unix_micros) {
  Statement join = TRY(db.prepare(
      "UPDATE diagnostic_outbox SET repeat_count = repeat_count + 1 WHERE diagnostic_id = ("
      "SELECT diagnostic_id FROM diagnostic_outbox WHERE coalesce_key = ?1 AND occurred_at_us >= ?2 "
      "ORDER BY occurred_at_us DESC LIMIT 1) RETURNING diagnostic_id"));
  TRY(join.bind_all(coalesce_key, since_unix_micros));
  if (!TRY(join.step())) return std::optional<std::string>();
  std::string id = TRY(join.column_text(0));
  while (TRY(join.step())) {
  }
  return std::optional<std::string>(std::move(id));
}

StorageResult<void> insert_outbox_row(Database& db, const OutboxRow& row) {
  Statement insert =
      TRY(db.prepare("INSERT OR IGNORE INTO diagnostic_outbox "
                     "(diagnostic_id, occurred_at, severity, payload, payload_bytes, next_attempt_at, "
                     "occurred_at_us, coalesce_key) "
                     "SELECT ?1, ?2, ?3, ?4, ?5, 0, ?6, ?7 WHERE NOT EXISTS "
                     "(SELECT 1 FROM diagnostic_receipts WHERE diagnostic_id = ?1)"));
  TRY(insert.bind_text(1, row.diagnostic_id));
  TRY(insert.bind_text(2, row.occurred_at));
  TRY(insert.bind_text(3, row.severity));
  TRY(insert.bind_blob(4, row.payload));
  TRY(insert.bind_int64(5, static_cast<std::int64_t>(row.payload.size())));
  if (row.occurred_at_us) {
    TRY(insert.bind_int64(6, *row.occurred_at_us));
  } else {
    TRY(insert.bind_null(6));
  }
  if (row.coalesce_key) {
    TRY(insert.bind_text(7, *row.coalesce_key));
  } else {
    TRY(insert.bind_null(7));
  }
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
