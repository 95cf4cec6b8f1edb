#pragma once
// The diagnostics outbox database ("client-diagnostics.sqlite3"): its
// connection settings, schema and every statement on it. The desktop's
// diagnostics module decides what to queue and when; the SQL lives here.
//
// Rows are ordered and aged by the instant their event happened, never by the
// text of occurred_at: lines imported from older logs may carry other
// offsets. Every connection from open_outbox_database() has the SQL function
// diagnostic_instant_us(text) for that: the Unix time in microseconds of an
// RFC 3339 text, or NULL when the text does not parse.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The order in which rows are sent: the event's instant, then its id.
inline constexpr std::string_view kOutboxSendOrder =
    "diagnostic_instant_us(occurred_at) ASC, diagnostic_id ASC";

// Opens (creating when missing, private to the user) the outbox with a busy
// timeout of 2 seconds, write-ahead logging and synchronous FULL, and defines
// diagnostic_instant_us. Creates no table. Errors: Sqlite.
[[nodiscard]] StorageResult<Database> open_outbox_database(const std::filesystem::path& path,
                                                           const OpenOptions& options = {});

// Creates the three tables and the send index when missing. Errors: Sqlite.
[[nodiscard]] StorageResult<void> create_outbox_tables(Database& db);

struct OutboxPruneRules {
  std::int64_t now_unix_micros = 0;
  std::int64_t now_unix_seconds = 0;
  std::int64_t max_rows = 0;
  std::int64_t max_payload_bytes = 0;
  std::int64_t max_age_seconds = 0;
  std::int64_t receipt_max_age_seconds = 0;
};

// Deletes receipts older than the receipt age, rows whose event is older than
// the row age, then one row at a time (errors before fatal ones, earliest
// instant first, then smallest id) while there are more rows or more payload
// bytes than allowed. Each statement commits by itself; the first failure is
// returned and deletions already made stay. Errors: Sqlite.
[[nodiscard]] StorageResult<void> prune_outbox_rows(Database& db, const OutboxPruneRules& rules);

struct OutboxRow {
  std::string_view diagnostic_id;
  std::string_view occurred_at;
  std::string_view severity;  // "error" or "fatal"
  std::string_view payload;   // the event's JSON, stored as a BLOB
};

// Queues the row unless a row or a receipt with its id exists (an existing
// row keeps its attempt count and next attempt time). Errors: Sqlite.
[[nodiscard]] StorageResult<void> insert_outbox_row(Database& db, const OutboxRow& row);

// Whether a crash acknowledgement with this id is stored. Errors: Sqlite.
[[nodiscard]] StorageResult<bool> crash_recovery_exists(Database& db, std::string_view diagnostic_id);

// Stores the acknowledgement at `recovered_at` (an id already stored keeps its
// first time) and keeps only the newest `keep`, in one transaction.
// Errors: Sqlite.
[[nodiscard]] StorageResult<void> record_crash_recovery(Database& db, std::string_view diagnostic_id,
                                                        std::int64_t recovered_at, std::int64_t keep);

// Offers the payload of each row due at `now` (next_attempt_at <= now), in
// send order, to `visit` until it answers false; a payload that is not a
// BLOB is offered as nothing. A failure while stepping ends the visit and is
// returned; rows offered before it stay offered. Errors: Sqlite.
using DueOutboxVisitor =
    std::function<bool(std::string_view diagnostic_id, const std::optional<std::string>& payload)>;
[[nodiscard]] StorageResult<void> visit_due_outbox_rows(Database& db, std::int64_t now,
                                                        const DueOutboxVisitor& visit);

// In one deferred transaction, for each id in order: a receipt at
// `completed_at()` unless one exists (it keeps its time), and the row
// deleted. On failure nothing of the call remains. Errors: Sqlite.
[[nodiscard]] StorageResult<void> complete_outbox_rows(Database& db, std::span<const std::string> ids,
                                                       const std::function<std::int64_t()>& completed_at);

// In one deferred transaction: each id's attempt count raised by one and its
// next attempt set to `next_attempt_at`. Errors: Sqlite.
[[nodiscard]] StorageResult<void> defer_outbox_rows(Database& db, std::span<const std::string> ids,
                                                    std::int64_t next_attempt_at);

// The attempt count of the row with this id; nothing when there is none.
[[nodiscard]] StorageResult<std::optional<std::int64_t>> outbox_attempt_count(Database& db,
                                                                              std::string_view diagnostic_id);

// The earliest next attempt among rows tried at least once; nothing when none.
[[nodiscard]] StorageResult<std::optional<std::int64_t>> earliest_outbox_retry(Database& db);

}  // namespace orvo::storage
