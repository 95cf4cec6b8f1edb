/*
 * Checks a task's frozen sources against the database and hands their chunks out a page at a time.
 * Freezing goes through the scope validation, which compares each stored record with the scope's
 * snapshot and then rehashes the chunks of ready sources. Later reads first pass the task-entry
 * check, which works on an already loaded task detail and touches no database, and then page
 * through the chunks by ordinal. Failures come back as errors at the first problem found.
 */
#include "storage/sources/task_source_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/result.h"
#include "core/source/source_hash.h"
#include "core/text/utf8.h"
#include "storage/sources/source_repository.h"

namespace orvo::storage {
namespace {

using core::source::SourceChunk;
using core::source::SourceParseStatus;

// Streams the ready source's chunks through the chunk-set hash, never
// holding more than one.
StorageResult<void> validate_stored_chunks(Database& db, const core::source::SourceFile& source) {
  // Must come first: the column reader below checks neither size nor content, so an oversized text
  // would otherwise be loaded into memory.
  TRY(ensure_source_chunk_rows_bounded(db, source.id));
  Statement rows =
      TRY(db.prepare("SELECT chunk_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
                     "WHERE source_file_id = ?1 ORDER BY ordinal"));
  TRY(rows.bind_all(source.id));
  core::source::SourceChunkSetHashBuilder builder;
  std::int64_t count = 0;
  while (TRY(rows.step())) {
    const SourceChunk chunk = TRY(read_source_chunk_columns(rows, source.id));
    TRY(builder.push(chunk));
    if (count == INT64_MAX) return std::unexpected(StorageError::invalid_data("too many source chunks"));
    ++count;
  }
  // Finishing consumes the builder, so no chunk can be pushed after this.
  const std::string hash = TRY(std::move(builder).finish());
  // With a recorded count of 3 and only 2 rows left, the count alone refuses the source; an
  // altered chunk under an unchanged count is left to the hash.
  if (count != source.chunk_count || source.chunk_set_hash != hash) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("source file {} has corrupt extracted chunks", source.id)));
  }
  return {};
}

}  // namespace

// An empty scope passes. The reads open no transaction, so a caller that needs the result to hold
// for a following write must run both in one transaction.
StorageResult<void> validate_source_scope_against_storage(Database& db, const core::task::AgentTask& task,
                                                          const core::UtcClock& clock) {
  for (const std::string& id : task.scope.read_scope.source_file_ids) {
    const auto loaded = TRY(load_source_file(db, id));
    if (!loaded) return std::unexpected(StorageError::not_found("source file", id));
    const core::source::SourceFile& source = *loaded;
    if (source.workspace_id != task.workspace_id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("Scope source file {} does not belong to task workspace {}", id, task.workspace_id)));
    }
    // Failed counts as finished, so such a source can be frozen too; pending, parsing and stale
    // ones are refused.
    if (source.parse_status != SourceParseStatus::Ready && source.parse_status != SourceParseStatus::Failed) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("source file {} must finish parsing before a task can freeze it", id)));
    }
    TRY(task.scope.require_frozen_source_file(source, clock));
    // Marking a source failed deletes its chunks, so only a ready one has a set to verify.
    if (source.parse_status == SourceParseStatus::Ready) TRY(validate_stored_chunks(db, source));
  }
  return {};
}

StorageResult<core::source::TaskSourceFile> require_readable_task_source(
    const core::task::AgentTaskDetail& detail, std::string_view source_file_id, const core::UtcClock& clock) {
  const auto& files = detail.source_files;
  auto it = std::ranges::find_if(files, [&](const auto& f) { return f.source.id == source_file_id; });
  if (it == files.end()) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("source file {} is not attached to task {}", source_file_id, detail.task.id)));
  }
  // Checked before the status, so a source that differs from its snapshot reports that mismatch
  // rather than being unavailable.
  TRY(detail.task.scope.require_frozen_source_file(it->source, clock));
  const bool usable = it->usage_status == core::source::SourceUsageStatus::Available ||
                      it->usage_status == core::source::SourceUsageStatus::Used;
  if (it->source.parse_status != SourceParseStatus::Ready || !usable) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("source file {} is unavailable for task {}", source_file_id, detail.task.id)));
  }
  return *it;
}

// The cursor is exclusive: with ordinals 0 to 9, cursor 4 and page size 3 give 5, 6 and 7, and the
// next call passes 7. An empty page means nothing lies above the cursor, or that the page size was
// 0.
StorageResult<std::vector<SourceChunk>> load_source_chunk_page(Database& db, std::string_view source_file_id,
                                                               std::int64_t cursor, std::uint64_t page_size) {
  // Covers the whole source, so an oversized chunk outside this page refuses it as well.
  TRY(ensure_source_chunk_rows_bounded(db, source_file_id));
  // A larger value would turn negative in the cast below, and SQLite reads a negative LIMIT as no
  // limit.
  if (page_size > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(StorageError::invalid_data("source chunk page size is invalid"));
  }
  Statement rows =
      TRY(db.prepare("SELECT chunk_id, ordinal, heading, page_number, text, content_hash FROM source_chunks "
                     "WHERE source_file_id = ?1 AND ordinal > ?2 ORDER BY ordinal LIMIT ?3"));
  TRY(rows.bind_all(source_file_id, cursor, static_cast<std::int64_t>(page_size)));
  std::vector<SourceChunk> page;
  while (TRY(rows.step())) {
    SourceChunk chunk = TRY(read_source_chunk_columns(rows, source_file_id));
    TRY(chunk.validate());
    page.push_back(std::move(chunk));
  }
  return page;
}

StorageResult<std::set<std::string, std::less<>>> unique_ids(std::span<const std::string> ids,
                                                             std::string_view label) {
  std::set<std::string, std::less<>> set;
  for (const std::string& id : ids) {
    // Insertion reports false for an id already present, which catches duplicates in the same
    // pass.
    if (core::text::is_blank(id) || !set.insert(id).second) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("{} IDs must be non-empty and unique", label)));
    }
  }
  return set;
}

}  // namespace orvo::storage
