// A task's reads: its bounded documents and its frozen source files.

#include <fmt/format.h>

#include <limits>

#include "core/result.h"
#include "storage/sources/source_repository.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

// The storage:: prefix is needed: inside this method the bare name finds the member itself, which
// hides the free function that does the work.
StorageResult<DocumentContextStats> TaskStore::workspace_document_context_stats(
    std::string_view workspace_id, std::span<const std::string> document_ids) {
  return storage::workspace_document_context_stats(store_database(*m_store), workspace_id, document_ids);
}

StorageResult<std::vector<core::model::Document>> TaskStore::load_workspace_task_documents(
    std::string_view task_id) {
  Database& db = store_database(*m_store);
  // The doubled call first fetches the store's clock, then reads the time from it;
  // require_readable_task_source below takes the clock itself.
  const core::task::AgentTask task = TRY(required_task(db, task_id, m_store->clock()()));
  return storage::load_workspace_task_documents(db, task);
}

StorageResult<std::optional<std::vector<core::model::Document>>> TaskStore::load_bounded_workspace_documents(
    std::string_view workspace_id, std::span<const std::string> document_ids) {
  return storage::load_bounded_workspace_documents(store_database(*m_store), workspace_id, document_ids);
}

// Checks that the task may read this source before touching its chunks, then loads all of them and
// filters in memory. The result therefore keeps the loader's order, not the order of chunk_ids.
StorageResult<std::vector<core::source::SourceChunk>> TaskStore::read_task_source_chunks(
    std::string_view task_id, std::string_view source_file_id, std::span<const std::string> chunk_ids) {
  Database& db = store_database(*m_store);
  const core::task::AgentTaskDetail detail = TRY(get_task(task_id));
  TRY(require_readable_task_source(detail, source_file_id, m_store->clock()));
  std::vector<core::source::SourceChunk> chunks = TRY(load_source_chunks(db, source_file_id));
  // An empty request means every chunk, not none.
  if (chunk_ids.empty()) return chunks;
  const auto wanted = TRY(unique_ids(chunk_ids, "source chunk"));
  std::erase_if(chunks, [&](const core::source::SourceChunk& c) { return !wanted.contains(c.id); });
  // The wanted ids are unique, so fewer chunks than ids means some id matched nothing: 3 ids with
  // 2 chunks left fails the whole read instead of returning a partial answer.
  if (chunks.size() < wanted.size()) {
    return std::unexpected(
        StorageError::invalid_data("one or more requested chunks do not belong to the scoped source"));
  }
  return chunks;
}

// Adds up the chunk counts recorded for the task's files, then counts the stored rows and refuses
// to answer when the two differ.
StorageResult<TaskSourceChunkStats> TaskStore::task_source_chunk_stats(std::string_view task_id) {
  Database& db = store_database(*m_store);
  const core::task::AgentTaskDetail detail = TRY(get_task(task_id));
  std::int64_t expected = 0;
  for (const core::source::TaskSourceFile& file : detail.source_files) {
    TRY(detail.task.scope.require_frozen_source_file(file.source, m_store->clock()));
    switch (file.source.parse_status) {
      case core::source::SourceParseStatus::Ready:
        TRY(require_readable_task_source(detail, file.source.id, m_store->clock()));
        // The builtin returns true on overflow, so a sum too large for 64 bits becomes an error
        // instead of undefined behaviour.
        if (__builtin_add_overflow(expected, file.source.chunk_count, &expected)) {
          return std::unexpected(StorageError::invalid_data("task source chunk count overflow"));
        }
        break;
      // A failed file adds nothing to expected, yet the query below joins all of the task's files,
      // so a chunk stored for a failed one makes the totals differ.
      case core::source::SourceParseStatus::Failed:
        if (file.usage_status != core::source::SourceUsageStatus::Failed) {
          return std::unexpected(StorageError::invalid_data(
              fmt::format("failed source file {} has inconsistent task usage state", file.source.id)));
        }
        break;
      default:
        return std::unexpected(StorageError::invalid_data(
            fmt::format("source file {} is unavailable for task {}", file.source.id, detail.task.id)));
    }
  }
  // An aggregate without GROUP BY yields one row even when nothing matches, which is why the step
  // result goes unchecked. SUM over no rows is NULL, so COALESCE makes it 0.
  Statement totals =
      TRY(db.prepare("SELECT COUNT(source_chunks.chunk_id), COALESCE(SUM(length(source_chunks.text)), 0) "
                     "FROM task_source_files "
                     "JOIN source_chunks USING (source_file_id) WHERE task_source_files.task_id = ?1"));
  TRY(totals.bind_all(task_id));
  TRY(totals.step());
  TaskSourceChunkStats stats{TRY(totals.column_int64(0)), TRY(totals.column_int64(1))};
  // Ready files recorded with 3 and 5 chunks give 8; 7 stored rows end here.
  if (stats.chunks != expected) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("task {} source chunk count does not match its frozen Scope", detail.task.id)));
  }
  return stats;
}

StorageResult<void> TaskStore::scan_task_source_chunks(
    std::string_view task_id, std::string_view source_file_id, std::int64_t page_size,
    const std::function<void(core::source::SourceChunk)>& visit) {
  // The lower bound also keeps the loop finite: with a page size of 0 no page could be shorter
  // than the size, and the scan would never end.
  if (page_size < 1 || page_size > kMaxSourceChunkPageSize) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("source chunk page size must be between 1 and {}", kMaxSourceChunkPageSize)));
  }
  Database& db = store_database(*m_store);
  const core::task::AgentTaskDetail detail = TRY(get_task(task_id));
  TRY(require_readable_task_source(detail, source_file_id, m_store->clock()));
  // Starts below ordinal 0, so the first page includes it; afterwards the cursor is the last
  // ordinal handed over.
  std::int64_t cursor = -1;
  while (true) {
    std::vector<core::source::SourceChunk> page =
        TRY(load_source_chunk_page(db, source_file_id, cursor, static_cast<std::uint64_t>(page_size)));
    const std::size_t size = page.size();
    // Taken before the chunks are moved into visit.
    if (size > 0) cursor = page.back().ordinal;
    for (core::source::SourceChunk& chunk : page) visit(std::move(chunk));
    // A short page is the last. With size 64, 130 chunks come as 64, 64 and 2, while 128 need a
    // third, empty page. If a later page fails, chunks already visited are not taken back.
    if (size < static_cast<std::size_t>(page_size)) return {};
  }
}

}  // namespace orvo::storage
