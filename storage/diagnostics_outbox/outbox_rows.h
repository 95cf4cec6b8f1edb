#pragma once
// The diagnostics outbox database ("client-diagnostics.sqlite3"): its
// connection settings, schema and every statement on it. The desktop's
// diagnostics module decides what to queue and when; the SQL lives here.
//
// Rows are ordered and aged by the instant their event happened, never by the
// text of occurred_at: lines imported from older logs may carry other
// offsets. The instant is stored with the row (occurred_at_us, Unix
// microseconds), so no statement parses a row's text; a row an older version
// wrote without it gets it at the next prune, through the SQL function
// diagnostic_instant_us(text) that every connection from
// open_outbox_database() has (NULL when the text does not parse).
//
// Nothing per queued event reads the whole table: the row count and payload
// total are kept by triggers in diagnostic_outbox_totals, and every order and
// range a prune reads has its index. The file has no version number: each
// start brings a file of any earlier shape up to this one with
// create_outbox_tables(), and older versions still read and write it.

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

// One connection to the outbox, for the desktop's diagnostics module to hold
// between the calls below.
using OutboxConnection = Database;

// The order in which rows are sent: the event's instant, then its id.
inline constexpr std::string_view kOutboxSendOrder = "occurred_at_us ASC, diagnostic_id ASC";

// Opens (creating when missing, private to the user) the outbox with a busy
// timeout of 2 seconds, write-ahead logging and synchronous FULL, and defines
// diagnostic_instant_us. Creates no table. Errors: Sqlite.
[[nodiscard]] StorageResult<Database> open_outbox_database(const std::filesystem::path& path,
                                                           const OpenOptions& options = {});

// Creates the three tables, their indexes and the totals when missing, and
// adds the columns a file of an earlier shape lacks. Errors: Sqlite.
[[nodiscard]] StorageResult<void> create_outbox_tables(Database& db);

struct OutboxPruneRules {
  std::int64_t now_unix_micros = 0;
  std::int64_t now_unix_seconds = 0;
  std::int64_t max_rows = 0;
  std::int64_t max_payload_bytes = 0;
  std::int64_t max_age_seconds = 0;
  std::int64_t receipt_max_age_seconds = 0;
};

// Fills in the instant of rows written without one, deletes receipts older
// than the receipt age and rows whose event is older than the row age, then,
// when the totals are over a cap, deletes in one statement as many rows as
// must go (errors before fatal ones, earliest instant first, then smallest
// id). Each step commits by itself; the first failure is returned and
// deletions already made stay. Errors: Sqlite.
[[nodiscard]] StorageResult<void> prune_outbox_rows(Database& db, const OutboxPruneRules& rules);

struct OutboxRow {
  std::string_view diagnostic_id;
  std::string_view occurred_at;
  std::string_view severity;                   // "error" or "fatal"
  std::string_view payload;                    // the event's JSON, stored as a BLOB
  std::optional<std::int64_t> occurred_at_us;  // the instant of occurred_at
  // Rows with equal keys are the same event happening again (see
  // coalesce_outbox_row); nothing for a row that never absorbs others.
  std::optional<std::string_view> coalesce_key;
};

// Counts one more occurrence on the latest row with `coalesce_key` whose
// event happened at or after `since_unix_micros`, and answers its id; nothing
// (and no change) when there is none. Errors: Sqlite.
[[nodiscard]] StorageResult<std::optional<std::string>> coalesce_outbox_row(Database& db,
                                                                            std::string_view coalesce_key,
                                                                            std::int64_t since_unix_micros);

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
