#pragma once
// A task's reads of its frozen source files: proving the stored sources and
// their chunks still equal the frozen snapshot, deciding whether one source
// is readable for a task, and reading its chunks a page at a time. Row
// functions on the caller's connection; none writes or opens a transaction.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/time/utc_clock.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::int64_t kMaxSourceChunkPageSize = 64;

// Every readable source of the scope, in order: present (NotFound("source
// file")), of the task's workspace, done parsing, equal to its snapshot
// (Domain), and for a ready one its chunks streamed through the chunk-set
// hash (Domain) and agreeing with the record's count and hash (InvalidData
// "source file {} has corrupt extracted chunks").
[[nodiscard]] StorageResult<void> validate_source_scope_against_storage(Database& db,
                                                                        const core::task::AgentTask& task,
                                                                        const core::UtcClock& clock);
// The task's entry for the source: attached (InvalidData "source file {} is
// not attached to task {}"), equal to its snapshot (Domain), ready and
// available or used (InvalidData "source file {} is unavailable for task {}").
[[nodiscard]] StorageResult<core::source::TaskSourceFile> require_readable_task_source(
    const core::task::AgentTaskDetail& detail, std::string_view source_file_id, const core::UtcClock& clock);
// Up to `page_size` validated chunks with ordinals above `cursor`, in order;
// the whole source's byte bounds checked first.
[[nodiscard]] StorageResult<std::vector<core::source::SourceChunk>> load_source_chunk_page(
    Database& db, std::string_view source_file_id, std::int64_t cursor, std::uint64_t page_size);
// The ids as a set; InvalidData "{label} IDs must be non-empty and unique".
[[nodiscard]] StorageResult<std::set<std::string, std::less<>>> unique_ids(std::span<const std::string> ids,
                                                                           std::string_view label);

struct TaskSourceChunkStats {
  std::int64_t chunks = 0;
  std::int64_t characters = 0;  // code points of the chunk texts
  friend bool operator==(const TaskSourceChunkStats&, const TaskSourceChunkStats&) = default;
};

}  // namespace orvo::storage
