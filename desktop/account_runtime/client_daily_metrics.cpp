/*
 * Builds the daily usage report for one user and workspace, and schedules its sending so that a
 * key in flight or already sent is not admitted again while the cache holds it. A schedule fixes
 * the report day first, reads the counts for that day, derives the key from user, day and hashed
 * workspace, and then asks the runtime to admit the key. An admitted key must end in complete,
 * which keeps it as a block on repeats, or in clear, which lets a later schedule retry. The send
 * runs in a spawned task that holds its own copy of the runtime and a share of the report.
 */
#include "desktop/account_runtime/client_daily_metrics.h"

#include <algorithm>

#include "core/hash/sha256.h"
#include "core/time/timestamp.h"
#include "desktop/account_runtime/account_runtime.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::account_runtime {
namespace {

// 8 * 3600 = 28800 seconds.
constexpr std::int64_t kReportDayOffsetSeconds = 8 * 3600;  // UTC+8

CommandError analytics_unavailable(std::string_view message) {
  return CommandError::make(kAccountAnalyticsUnavailableCode, message);
}

// Counts are never negative; the payload carries them unsigned.
std::uint64_t unsigned_count(std::int64_t count) {
  // Clamping comes before the cast: -3 becomes 0, where a bare cast would wrap it to a value near
  // 2^64.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, count));
}

}  // namespace

// A refused key leaves the queue unchanged, so the caller must not start work for it, nor complete
// or remove it, since the entry belongs to an earlier schedule.
bool ClientMetricsKeyCache::begin(std::string_view key) {
  if (std::ranges::any_of(m_entries, [&](const Entry& entry) { return entry.key == key; })) return false;
  if (m_entries.size() >= kClientMetricsKeyCacheCapacity) {
    // The search runs from the front, so it finds the oldest done entry even behind older ones in
    // flight. With 64 entries, the first in flight and the second done, the second is erased and
    // the first stays. An erased key can be admitted again.
    auto done = std::ranges::find_if(m_entries, [](const Entry& entry) { return !entry.in_flight; });
    if (done == m_entries.end()) return false;
    m_entries.erase(done);
  }
  m_entries.push_back(Entry{std::string(key), true});
  return true;
}

// The entry keeps its place in the queue, so eviction follows the order of admission and not of
// completion. An unknown key changes nothing.
void ClientMetricsKeyCache::complete(std::string_view key) {
  for (Entry& entry : m_entries) {
    if (entry.key == key) {
      entry.in_flight = false;
      return;
    }
  }
}

void ClientMetricsKeyCache::remove(std::string_view key) {
  auto it = std::ranges::find_if(m_entries, [&](const Entry& entry) { return entry.key == key; });
  if (it != m_entries.end()) m_entries.erase(it);
}

std::string client_metrics_report_date(std::int64_t unix_seconds) {
  // The sum is capped because signed overflow is undefined; a negative time cannot overflow, as
  // the offset is positive. Example: 57600 (16:00 UTC on 1970-01-01) plus 28800 gives 86400, which
  // reads as 1970-01-02.
  const std::int64_t shifted =
      unix_seconds > INT64_MAX - kReportDayOffsetSeconds ? INT64_MAX : unix_seconds + kReportDayOffsetSeconds;
  // The first ten characters of an RFC 3339 text are its date, YYYY-MM-DD.
  return core::Timestamp::from_unix(shifted).to_rfc3339().substr(0, 10);
}

std::string client_metrics_workspace_key(std::string_view remote_workspace_id) {
  return "sha256:" + core::hash::sha256_hex(remote_workspace_id);
}

ClientDailyMetricsReport client_daily_metrics_report(std::string_view user_id, std::string report_date,
                                                     std::string_view remote_workspace_id,
                                                     const storage::ClientDailyMetrics& counts) {
  ClientDailyMetricsReport report;
  account::ClientDailyMetricsPayload& p = report.payload;
  p.workspace_key = client_metrics_workspace_key(remote_workspace_id);
  // The key must be built before the next statement moves report_date away.
  report.key = std::string(user_id) + ":" + report_date + ":" + p.workspace_key;
  p.report_date = std::move(report_date);
  p.document_count = unsigned_count(counts.document_count);
  p.active_document_count = unsigned_count(counts.active_document_count);
  p.archived_document_count = unsigned_count(counts.archived_document_count);
  p.deleted_document_count = unsigned_count(counts.deleted_document_count);
  p.block_count = unsigned_count(counts.block_count);
  p.notebook_count = unsigned_count(counts.notebook_count);
  p.source_file_count = unsigned_count(counts.source_file_count);
  p.ready_source_file_count = unsigned_count(counts.ready_source_file_count);
  p.attachment_count = unsigned_count(counts.attachment_count);
  p.attachment_bytes = unsigned_count(counts.attachment_bytes);
  p.task_count = unsigned_count(counts.task_count);
  p.active_task_count = unsigned_count(counts.active_task_count);
  p.completed_task_count = unsigned_count(counts.completed_task_count);
  p.failed_task_count = unsigned_count(counts.failed_task_count);
  p.agent_run_count = unsigned_count(counts.agent_run_count);
  p.completed_agent_run_count = unsigned_count(counts.completed_agent_run_count);
  p.agent_model_call_count = unsigned_count(counts.agent_model_call_count);
  p.agent_tool_call_count = unsigned_count(counts.agent_tool_call_count);
  p.local_agent_invocation_count = unsigned_count(counts.local_agent_invocation_count);
  return report;
}

CommandResult<ClientMetricsCounts> build_client_daily_metrics_report(storage::ProfileStore& store,
                                                                     std::string_view report_date) {
  auto identity = store.guest_claims().profile_state();
  if (!identity) return std::unexpected(analytics_unavailable(kAccountAnalyticsStoreMessage));
  // A missing binding gets its own message, so the caller can tell it from a store that failed to
  // answer.
  if (!identity->remote_workspace_id)
    return std::unexpected(analytics_unavailable(kAccountAnalyticsUnboundMessage));
  auto counts = storage::client_daily_metrics(store, store.bootstrap_state().workspace_id, report_date);
  if (!counts) return std::unexpected(analytics_unavailable(kAccountAnalyticsStoreMessage));
  return ClientMetricsCounts{*std::move(identity->remote_workspace_id), *counts};
}

void schedule_client_daily_metrics(const AccountRuntime& runtime, std::string_view workspace_user_id,
                                   const ClientMetricsCountsReader& read_counts,
                                   const BlockingSpawner& spawn) {
  std::string report_date = client_metrics_report_date(runtime.metrics_now());
  auto counts = read_counts(report_date);
  if (!counts) return;
  auto report = std::make_shared<ClientDailyMetricsReport>(client_daily_metrics_report(
      workspace_user_id, std::move(report_date), counts->remote_workspace_id, counts->counts));
  // Admission comes after the read because the key needs the remote workspace id. A repeated
  // schedule on the same day therefore still reads the counts before it is refused here.
  if (!runtime.begin_client_daily_metrics_schedule(report->key)) return;
  // The task may outlive this call, so it captures no references: the runtime is copied and the
  // report is shared.
  const bool spawned = spawn([runtime, report] {
    auto sent = runtime.report_client_daily_metrics(*report);
    // An error and a plain false both free the key; only a true result keeps it blocked.
    if (sent && *sent) {
      runtime.complete_client_daily_metrics_schedule(report->key);
    } else {
      runtime.clear_client_daily_metrics_schedule(report->key);
    }
  });
  // A task the pool did not take never runs: a later schedule may try again.
  if (!spawned) runtime.clear_client_daily_metrics_schedule(report->key);
}

}  // namespace orvo::desktop::account_runtime
