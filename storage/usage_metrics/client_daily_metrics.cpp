/*
 * Gathers a workspace's daily counts with one SQL statement and pairs them with their report
 * names. The query, the slots array and the name list are tied by position or field, not checked
 * against each other, so a new metric needs an entry in all three and the array sizes raised.
 * Using a single statement means all counts come from the same state of the database. Run counts
 * are dated after adding 8 hours, so a run started at 17:30 UTC belongs to the next day and one at
 * 15:30 to the same day.
 */
#include "storage/usage_metrics/client_daily_metrics.h"

#include <array>

#include "core/result.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

// Nineteen scalar sub-queries in the order of ClientDailyMetrics; ?1 is the
// workspace, ?2 the report date.
constexpr std::string_view kCountsSql = R"sql(
SELECT
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1 AND json_extract(status_json, '$') = 'active'),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1 AND json_extract(status_json, '$') = 'archived'),
  (SELECT COUNT(*) FROM documents WHERE workspace_id = ?1 AND json_extract(status_json, '$') = 'deleted'),
  (SELECT COUNT(*) FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.workspace_id = ?1),
  (SELECT COUNT(*) FROM notebooks WHERE workspace_id = ?1 AND deleted_at IS NULL),
  (SELECT COUNT(*) FROM source_files WHERE workspace_id = ?1 AND lifecycle = 'workspace_knowledge'),
  (SELECT COUNT(*) FROM source_files
     WHERE workspace_id = ?1 AND lifecycle = 'workspace_knowledge' AND parse_status = 'ready'),
  (SELECT COUNT(*) FROM attachments WHERE workspace_id = ?1),
  (SELECT COALESCE(SUM(byte_size), 0) FROM attachments WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1),
  (SELECT COUNT(*) FROM tasks
     WHERE workspace_id = ?1 AND status IN ('queued', 'running', 'awaiting_review', 'paused')),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND status = 'completed'),
  (SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND status = 'failed'),
  (SELECT COUNT(*) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COUNT(*) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(COALESCE(r.ended_at, r.updated_at), '+8 hours') = ?2
       AND r.state IN ('completed_accepted', 'completed_no_change', 'completed_rejected',
                       'completed_superseded')),
  (SELECT COALESCE(SUM(r.model_turns), 0) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COALESCE(SUM(r.tool_calls), 0) FROM task_runs r JOIN tasks t ON t.task_id = r.task_id
     WHERE t.workspace_id = ?1 AND date(r.started_at, '+8 hours') = ?2),
  (SELECT COUNT(*) FROM local_agent_invocations i WHERE date(i.created_at, '+8 hours') = ?2)
)sql";

}  // namespace

// Pairs each metric with its report name without touching the database. The names are string
// literals, so the returned views stay valid after m is gone.
std::array<std::pair<std::string_view, std::int64_t>, 19> reported_counts(const ClientDailyMetrics& m) {
  // The inner braces are the array's own storage, needed for the nested pairs. Leaving out an
  // entry still compiles and yields a trailing pair with an empty name and 0.
  return {{
      {"documentCount", m.document_count},
      {"activeDocumentCount", m.active_document_count},
      {"archivedDocumentCount", m.archived_document_count},
      {"deletedDocumentCount", m.deleted_document_count},
      {"blockCount", m.block_count},
      {"notebookCount", m.notebook_count},
      {"sourceFileCount", m.source_file_count},
      {"readySourceFileCount", m.ready_source_file_count},
      {"attachmentCount", m.attachment_count},
      {"attachmentBytes", m.attachment_bytes},
      {"taskCount", m.task_count},
      {"activeTaskCount", m.active_task_count},
      {"completedTaskCount", m.completed_task_count},
      {"failedTaskCount", m.failed_task_count},
      {"agentRunCount", m.agent_run_count},
      {"completedAgentRunCount", m.completed_agent_run_count},
      {"agentModelCallCount", m.agent_model_call_count},
      {"agentToolCallCount", m.agent_tool_call_count},
      {"localAgentInvocationCount", m.local_agent_invocation_count},
  }};
}

// An unknown workspace gives zeros, not an error. The invocation count is the exception: it
// filters by date alone and spans all workspaces. Totals can exceed their parts, since a cancelled
// task counts in task_count but in none of the active, completed or failed counts.
StorageResult<ClientDailyMetrics> client_daily_metrics(StoreHandle& store, std::string_view workspace_id,
                                                       std::string_view report_date) {
  Statement query = TRY(store_database(store).prepare(kCountsSql));
  // The date must be text in the YYYY-MM-DD form that SQLite's date() returns. Another format
  // matches nothing, so the dated counts come back as 0 without an error. A run is counted as
  // started on one day and completed on the day it ended, so a day may show more completed runs
  // than started ones.
  TRY(query.bind_all(workspace_id, report_date));
  // A SELECT of scalar sub-queries with no outer FROM yields exactly one row, even on empty
  // tables, so this branch guards against the unexpected.
  if (!TRY(query.step())) return std::unexpected(StorageError::invalid_data("daily metrics have no row"));
  ClientDailyMetrics metrics;
  // Entry n receives column n: column 4 counts blocks and goes to block_count, column 14 counts
  // started runs and goes to agent_run_count. Swapping two entries would compile and silently
  // exchange their values; a missing one would leave a null pointer for the loop to write through.
  const std::array<std::int64_t*, 19> slots = {
      &metrics.document_count,
      &metrics.active_document_count,
      &metrics.archived_document_count,
      &metrics.deleted_document_count,
      &metrics.block_count,
      &metrics.notebook_count,
      &metrics.source_file_count,
      &metrics.ready_source_file_count,
      &metrics.attachment_count,
      &metrics.attachment_bytes,
      &metrics.task_count,
      &metrics.active_task_count,
      &metrics.completed_task_count,
      &metrics.failed_task_count,
      &metrics.agent_run_count,
      &metrics.completed_agent_run_count,
      &metrics.agent_model_call_count,
      &metrics.agent_tool_call_count,
      &metrics.local_agent_invocation_count,
  };
  // The first column that cannot be read ends the call with its error, and the partly filled
  // metrics are discarded.
  for (std::size_t column = 0; column < slots.size(); ++column) {
    *slots[column] = TRY(query.column_int64(static_cast<int>(column)));
  }
  return metrics;
}

}  // namespace orvo::storage
