#pragma once
// The local usage counts of one workspace that the daily metrics report
// sends: a snapshot of the workspace (documents to tasks) and the agent work
// of one report day. A report day is a calendar day at UTC+8: a stored UTC
// timestamp belongs to day D when SQLite's date(timestamp, '+8 hours') is D,
// so D runs from 16:00:00 UTC on the day before up to 16:00:00 UTC on D.
// Read in one statement, so the counts come from one consistent read; the
// caller holds the store mutex.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle;

struct ClientDailyMetrics {
  std::int64_t document_count = 0;  // any status
  std::int64_t active_document_count = 0;
  std::int64_t archived_document_count = 0;
  std::int64_t deleted_document_count = 0;
  std::int64_t block_count = 0;              // blocks of the workspace's documents, deleted ones included
  std::int64_t notebook_count = 0;           // not deleted
  std::int64_t source_file_count = 0;        // library (workspace knowledge) sources
  std::int64_t ready_source_file_count = 0;  // of those, parsed
  std::int64_t attachment_count = 0;
  std::int64_t attachment_bytes = 0;
  std::int64_t task_count = 0;         // any status
  std::int64_t active_task_count = 0;  // queued, running, awaiting review, paused
  std::int64_t completed_task_count = 0;
  std::int64_t failed_task_count = 0;
  std::int64_t agent_run_count = 0;               // document-agent runs started on the day
  std::int64_t completed_agent_run_count = 0;     // runs ended (or last updated) on the day, completed
  std::int64_t agent_model_call_count = 0;        // model turns of the runs started on the day
  std::int64_t agent_tool_call_count = 0;         // tool calls of the runs started on the day
  std::int64_t local_agent_invocation_count = 0;  // every workspace's, on the day
  friend bool operator==(const ClientDailyMetrics&, const ClientDailyMetrics&) = default;
};

// Each count with the key the daily report sends it under, in record order.
[[nodiscard]] std::array<std::pair<std::string_view, std::int64_t>, 19> reported_counts(
    const ClientDailyMetrics& metrics);

// The counts of `workspace_id` for `report_date` ("YYYY-MM-DD"). The
// statement is prepared afresh for each call. Errors: Sqlite (preparing or
// running it, a missing table, a count that is not an integer); no partial
// record is answered.
[[nodiscard]] StorageResult<ClientDailyMetrics> client_daily_metrics(StoreHandle& store,
                                                                     std::string_view workspace_id,
                                                                     std::string_view report_date);

}  // namespace orvo::storage
