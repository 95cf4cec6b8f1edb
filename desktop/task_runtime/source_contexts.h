#pragma once
// The choice of source chunks a task attempt sends to the model. A full read
// hands over every chunk of every source file of the task, file by file in
// ordinal order; a relevant read ranks the chunks against the instruction and
// the task's blocks (core/task_runtime/source_ranking.h). Both take the store
// mutex anew for each source file and release it between files; no source
// file means no lock at all. Runs on a blocking-pool thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/block.h"
#include "core/quick_task/request_values.h"
#include "core/source/source_records.h"
#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

enum class SourceReadMode : std::uint8_t { Relevant, Full };

inline constexpr std::size_t kMaxTaskSourceFiles = 16;
inline constexpr std::int64_t kMaxTaskSourceBytes = 209'715'200;  // 200 MiB
inline constexpr std::int64_t kMaxFullReadChunks = 128;
inline constexpr std::int64_t kMaxFullReadCharacters = 384'000;

// The chunks of `source_files` (the task's frozen sources, in its order) for
// the stored task `task_id`. Errors: "LOCAL_STATE_UNAVAILABLE" for a poisoned
// store mutex, and the store's errors through CommandError::from (a missing
// task, a source not attached to it or not readable, SQLite); nothing is
// returned then.
[[nodiscard]] CommandResult<std::vector<core::quick_task::AgentSourceContext>> collect_source_contexts(
    state::AppState& state, std::string_view task_id, SourceReadMode mode, std::string_view instruction,
    std::span<const core::model::Block> blocks, std::span<const core::source::SourceFile> source_files);

// "SOURCE_CONTEXT_TOO_LARGE" / "单个任务最多可使用 16 份资料": also for a list
// of source ids refused before anything is loaded.
[[nodiscard]] CommandError too_many_source_files();

// At most 16 source files whose byte sizes add up to at most 200 MiB.
// "SOURCE_CONTEXT_TOO_LARGE" with "单个任务最多可使用 16 份资料", "任务资料总大小超过本地执行器限制"
// (the sum overflows) or "任务资料总大小超过 200 MiB，请移除部分资料后重试".
[[nodiscard]] CommandResult<void> validate_task_source_limits(
    std::span<const core::source::SourceFile> source_files);

// A full read of at most 128 chunks holding at most 384,000 characters;
// "SOURCE_CONTEXT_TOO_LARGE" otherwise.
[[nodiscard]] CommandResult<void> validate_full_source_stats(std::int64_t chunk_count,
                                                             std::int64_t total_text_length);

}  // namespace orvo::desktop::task_runtime
