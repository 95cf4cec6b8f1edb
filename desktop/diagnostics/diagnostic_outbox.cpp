#include "desktop/diagnostics/diagnostic_outbox.h"

#include <fmt/format.h>

#include <string>

#include "core/hash/sha256.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
DiagnosticsError outbox_error(const storage::StorageError& error, std::string_view what) {
  const storage::SqliteFailure* failure = error.sqlite_failure();
  const std::string detail = failure != nullptr ? failure->message : error.message();
  return DiagnosticsError{DiagnosticsErrc::Sqlite, failure != nullptr ? failure->extended_code : 0,
                          fmt::format("diagnostics outbox: {}: {}", what, detail)};
}

namespace {

// Written out, not an implicit conversion: the outbox's error names the step
// that failed (`what`), which a conversion cannot know.
template <class T>
DiagnosticsResult<T> lifted(storage::StorageResult<T> result, std::string_view what) {
  if (!result) return std::unexpected(outbox_error(result.error(), what));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

std::int64_t unix_micros_now() {
  const auto now = diagnostics_now();
  return now.unix_seconds() * 1'000'000 + now.subsec_nanos() / 1000;
}

std::optional<std::int64_t> instant_us(std::string_view occurred_at) {
  const auto parsed = core::Timestamp::parse_rfc3339(occurred_at);
  if (!parsed) return std::nullopt;
  return parsed->unix_seconds() * 1'000'000 + parsed->subsec_nanos() / 1000;
}

DiagnosticsResult<void> insert_event(OutboxConnection& db, const DiagnosticEvent& event,
                                     std::optional<std::string_view> coalesce_key) {
  const std::string payload = to_json(event);
  if (payload.empty()) {
    return std::unexpected(DiagnosticsError{DiagnosticsErrc::Serialization, 0, "diagnostic event is empty"});
  }
  return lifted(
      storage::insert_outbox_row(db, {event.diagnostic_id, event.occurred_at, severity_name(event.severity),
                                      payload, instant_us(event.occurred_at), coalesce_key}),
      "queue event");
}

}  // namespace

std::int64_t unix_seconds_now() {
  const std::int64_t seconds = diagnostics_now().unix_seconds();
  return seconds < 0 ? 0 : seconds;
}

DiagnosticsResult<OutboxConnection> open_outbox(const std::filesystem::path& path) {
  return lifted(storage::open_outbox_database(path), "open");
}

DiagnosticsResult<void> create_outbox_schema(OutboxConnection& db) {
  return lifted(storage::create_outbox_tables(db), "create schema");
}

DiagnosticsResult<void> prune_outbox(OutboxConnection& db) {
  const storage::OutboxPruneRules rules{unix_micros_now(),      unix_seconds_now(),   kMaxOutboxRows,
                                        kMaxOutboxPayloadBytes, kOutboxMaxAgeSeconds, kReceiptMaxAgeSeconds};
  return lifted(storage::prune_outbox_rows(db, rules), "prune");
}

DiagnosticsResult<void> enqueue_event(const std::filesystem::path& outbox_path,
                                      const DiagnosticEvent& event) {
  OutboxConnection db = TRY(open_outbox(outbox_path));
  TRY(insert_event(db, event, std::nullopt));
  return prune_outbox(db);
}

std::string coalesce_key(const DiagnosticEvent& event) {
  DiagnosticEvent what = event;
  what.diagnostic_id.clear();
  what.occurred_at.clear();
  return core::hash::sha256_hex(to_json(what));
}

DiagnosticsResult<std::optional<std::string>> enqueue_recorded_event(const std::filesystem::path& outbox_path,
                                                                     const DiagnosticEvent& event) {
  OutboxConnection db = TRY(open_outbox(outbox_path));
  const std::string key = coalesce_key(event);
  // A failure the person is shown (it carries the code they see) is its own
  // event: the number shown must name this failure, not an earlier one.
  const std::optional<std::int64_t> at =
      event.user_facing_code ? std::nullopt : instant_us(event.occurred_at);
  if (at) {
    auto joined = TRY(lifted(storage::coalesce_outbox_row(db, key, *at - kCoalesceWindowSeconds * 1'000'000),
                             "coalesce event"));
    if (joined) return joined;
  }
  TRY(insert_event(db, event, key));
  TRY(prune_outbox(db));
  return std::optional<std::string>();
}

DiagnosticsResult<void> prepare_outbox(const std::filesystem::path& outbox_path) {
  OutboxConnection db = TRY(open_outbox(outbox_path));
  TRY(create_outbox_schema(db));
  return prune_outbox(db);
}

DiagnosticsResult<bool> crash_was_acknowledged(const std::filesystem::path& outbox_path,
                                               std::string_view diagnostic_id) {
  OutboxConnection db = TRY(open_outbox(outbox_path));
  return lifted(storage::crash_recovery_exists(db, diagnostic_id), "look up crash acknowledgement");
}

DiagnosticsResult<void> acknowledge_crash_notice(const std::filesystem::path& outbox_path,
                                                 std::string_view diagnostic_id) {
  OutboxConnection db = TRY(open_outbox(outbox_path));
  return lifted(storage::record_crash_recovery(db, diagnostic_id, unix_seconds_now(), kMaxCrashRecoveries),
                "store acknowledgement");
}

}  // namespace orvo::desktop::diagnostics
