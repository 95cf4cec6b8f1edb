#pragma once
// The daily usage report of the active account workspace: once per report
// day (the calendar day at UTC+8) the account's local counts go to the AI
// gateway under a hashed workspace key, never with content or identifiers in
// clear. Two bounded key caches in the runtime make each schedule key
// scheduled, and each report key sent, at most once per process; a failed
// send clears its key so a later schedule tries again.
//
// Scheduling runs on the caller's thread and returns at once: the counts are
// read by a builder the application supplies (it runs the store step under
// its account-bound store access), and the send runs on a blocking pool the
// application supplies, outside every lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/account_client/account_client.h"
#include "desktop/command_error.h"
#include "storage/usage_metrics/client_daily_metrics.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::account_runtime {

class AccountRuntime;

inline constexpr std::size_t kClientMetricsKeyCacheCapacity = 64;
inline constexpr std::string_view kAccountAnalyticsUnavailableCode = "ACCOUNT_ANALYTICS_UNAVAILABLE";
inline constexpr std::string_view kAccountAnalyticsStoreMessage = "本地统计暂不可用";
inline constexpr std::string_view kAccountAnalyticsUnboundMessage = "工作区尚未完成云端绑定";

// A queue of at most 64 keys, oldest first, each in flight or done. A done
// key keeps blocking its repeats until newer keys push it out.
class ClientMetricsKeyCache {
 public:
  struct Entry {
    std::string key;
    bool in_flight = true;
  };
  // False when the key is present (in flight or done), or when the cache is
  // full and every entry is in flight; else evicts the oldest done entry
  // when full and appends the key in flight.
  [[nodiscard]] bool begin(std::string_view key);
  // Settles the key as done (kept).
  void complete(std::string_view key);
  // Removes the first entry with this key, if any.
  void remove(std::string_view key);
  [[nodiscard]] const std::deque<Entry>& entries() const { return m_entries; }

 private:
  std::deque<Entry> m_entries;
};

// The report day of a Unix time: its calendar date at UTC+8, "%Y-%m-%d".
[[nodiscard]] std::string client_metrics_report_date(std::int64_t unix_seconds);
// "sha256:" and the lower-case hex SHA-256 of the remote workspace id's bytes.
[[nodiscard]] std::string client_metrics_workspace_key(std::string_view remote_workspace_id);

struct ClientDailyMetricsReport {
  std::string key;  // "{user}:{report date}:{workspace key}"
  account::ClientDailyMetricsPayload payload;
};

[[nodiscard]] ClientDailyMetricsReport client_daily_metrics_report(std::string_view user_id,
                                                                   std::string report_date,
                                                                   std::string_view remote_workspace_id,
                                                                   const storage::ClientDailyMetrics& counts);

// The store step of a report: the store's remote workspace id and the
// counts of its default workspace for the day. ACCOUNT_ANALYTICS_UNAVAILABLE
// "本地统计暂不可用" for a store failure, "工作区尚未完成云端绑定" when the store
// is not bound to a sync workspace.
struct ClientMetricsCounts {
  std::string remote_workspace_id;
  storage::ClientDailyMetrics counts;
};
[[nodiscard]] CommandResult<ClientMetricsCounts> build_client_daily_metrics_report(
    storage::ProfileStore& store, std::string_view report_date);

// Runs build_client_daily_metrics_report for the day under the caller's
// account-bound store access for the user.
using ClientMetricsCountsReader =
    std::function<CommandResult<ClientMetricsCounts>(std::string_view report_date)>;
// Hands a task to the blocking pool; false when it was not taken.
using BlockingSpawner = std::function<bool(std::function<void()> task)>;

// Schedules today's report for `workspace_user_id`: reads the counts, admits
// the schedule key and spawns the send. Every failure is silent here (the
// send records its own diagnostic); never waits for the send.
void schedule_client_daily_metrics(const AccountRuntime& runtime, std::string_view workspace_user_id,
                                   const ClientMetricsCountsReader& read_counts,
                                   const BlockingSpawner& spawn);

}  // namespace orvo::desktop::account_runtime
