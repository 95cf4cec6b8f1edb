#pragma once
// The diagnostics outbox: "client-diagnostics.sqlite3" in the application data
// directory, holding every recorded event until the uploader has delivered it,
// the receipts of delivered events and the acknowledged crash reports.
//
// No connection stays open: every operation opens its own through
// open_outbox(), uses it on the calling thread only and closes it, relying on
// SQLite's locking in write-ahead-log mode with a 2-second busy timeout. Any
// thread may call these functions at the same time.
//
// Rows are ordered and aged by the instant their event happened, never by the
// text of occurredAt: lines imported from older logs may carry other offsets.
// Every connection from open_outbox() has the SQL function
// diagnostic_instant_us(text) for that (storage/diagnostics_outbox/, where
// the outbox's SQL lives).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostics_error.h"
#include "storage/diagnostics_outbox/outbox_rows.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::string_view kOutboxFileName = "client-diagnostics.sqlite3";

inline constexpr std::int64_t kMaxOutboxRows = 5000;
inline constexpr std::int64_t kMaxOutboxPayloadBytes = 10'485'760;
inline constexpr std::int64_t kOutboxMaxAgeSeconds = 2'592'000;   // 30 days
inline constexpr std::int64_t kReceiptMaxAgeSeconds = 2'678'400;  // 31 days
inline constexpr std::int64_t kMaxCrashRecoveries = 5000;

// The order in which rows are sent: the event's instant, then its id.
inline constexpr std::string_view kOutboxSendOrder = storage::kOutboxSendOrder;

// One connection to the outbox (storage's Database wrapper: statements,
// transactions, the sticky broken state after a failed COMMIT).
using OutboxConnection = storage::OutboxConnection;

// Opens (creating when missing, private to the user) the outbox with a busy
// timeout of 2 seconds, write-ahead logging and synchronous FULL. Creates no
// table. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<OutboxConnection> open_outbox(const std::filesystem::path& path);

// Creates the three tables and the send index when missing. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<void> create_outbox_schema(OutboxConnection& db);

// Deletes receipts older than 31 days, rows whose event is older than 30
// days, then one row at a time (errors before fatal ones, earliest instant
// first, then smallest id) while there are more than 5000 rows or more than
// 10 MiB of payload. Each statement commits by itself; the first failure is
// returned and deletions already made stay. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<void> prune_outbox(OutboxConnection& db);

// Queues `event` unless a row or a receipt with its id exists (an existing row
// keeps its attempt count and next attempt time), then prunes. Errors: Sqlite,
// Serialization.
[[nodiscard]] DiagnosticsResult<void> enqueue_event(const std::filesystem::path& outbox_path,
                                                    const DiagnosticEvent& event);

// How long a queued event absorbs identical ones that follow it.
inline constexpr std::int64_t kCoalesceWindowSeconds = 3600;

// What makes two events the same event happening again: everything but the
// id and the time (a SHA-256 of the record's JSON without them).
[[nodiscard]] std::string coalesce_key(const DiagnosticEvent& event);

// Queues a newly recorded event. When a still-queued event identical to it
// (coalesce_key) happened within the hour before it, that row counts one more
// occurrence instead and its id is answered: a burst of one failure is one
// row. An event with a user-facing code (a failure shown to the person with
// its number) is never absorbed so: it is queued as its own row. Otherwise as
// enqueue_event, answering nothing. Errors: Sqlite,
// Serialization.
[[nodiscard]] DiagnosticsResult<std::optional<std::string>> enqueue_recorded_event(
    const std::filesystem::path& outbox_path, const DiagnosticEvent& event);

// Start-up preparation: opens the outbox, creates its schema and prunes it.
[[nodiscard]] DiagnosticsResult<void> prepare_outbox(const std::filesystem::path& outbox_path);

// Whether the person already acknowledged the crash with this id. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<bool> crash_was_acknowledged(const std::filesystem::path& outbox_path,
                                                             std::string_view diagnostic_id);

// Stores the acknowledgement of a crash (an id already stored keeps its first
// time) and keeps only the newest 5000, in one transaction. Errors: Sqlite.
[[nodiscard]] DiagnosticsResult<void> acknowledge_crash_notice(const std::filesystem::path& outbox_path,
                                                               std::string_view diagnostic_id);

// A store failure as the diagnostics module reports it: the SQLite extended
// code and a text naming the step.
[[nodiscard]] DiagnosticsError outbox_error(const storage::StorageError& error, std::string_view what);

// Unix seconds now by the diagnostics clock; 0 before 1970.
[[nodiscard]] std::int64_t unix_seconds_now();

}  // namespace orvo::desktop::diagnostics
