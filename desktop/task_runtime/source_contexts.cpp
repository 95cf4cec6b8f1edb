/*
 * Gathers the source chunks a task's model request may use, and checks the limits on source files.
 * A full read takes every chunk in file order; otherwise each file is scanned page by page into
 * one ranked list, which is cut to a budget at the end. collect_source_contexts does not apply the
 * limits itself, so a caller that needs them must run the validators.
 */
#include "desktop/task_runtime/source_contexts.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/task_runtime/source_ranking.h"
#include "core/text/unicode_case.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::quick_task::AgentSourceContext;
using core::source::SourceChunk;
using core::source::SourceFile;
namespace ranking = core::task_runtime;

CommandError too_large(std::string message) {
  return CommandError::make(texts::kSourceContextTooLargeCode, message);
}

// Scans the chunks of one source file under the store mutex, handing each
// page of the scan to `on_page`.
CommandResult<void> scan_source(state::AppState& state, std::string_view task_id, const SourceFile& file,
                                const std::function<void(std::vector<SourceChunk>)>& on_page) {
  // The store is entered anew for each file, and on_page runs while it is held, so the callback
  // must not enter the store again.
  return workspace_commands::with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    std::vector<SourceChunk> page;
    TRY(store.tasks().scan_task_source_chunks(
        task_id, file.id, ranking::kSourceScanPageSize, [&](SourceChunk chunk) {
          page.push_back(std::move(chunk));
          // The store hands its pages on chunk by chunk; every page but the
          // last is full, so a full page is a page of the scan.
          if (page.size() == static_cast<std::size_t>(ranking::kSourceScanPageSize)) {
            // The exchange hands over the full page and leaves an empty one for the next chunk.
            on_page(std::exchange(page, {}));
          }
        }));
    // The last, partly filled page. With pages of size P, 2P + 3 chunks give two full pages and
    // one of 3; exactly 2P leave nothing to send here.
    if (!page.empty()) on_page(std::move(page));
    return {};
  });
}

}  // namespace

CommandResult<std::vector<AgentSourceContext>> collect_source_contexts(
    state::AppState& state, std::string_view task_id, SourceReadMode mode, std::string_view instruction,
    std::span<const core::model::Block> blocks, std::span<const SourceFile> source_files) {
  if (source_files.empty()) return std::vector<AgentSourceContext>{};
  if (mode == SourceReadMode::Full) {
    std::vector<AgentSourceContext> contexts;
    for (const SourceFile& file : source_files) {
      TRY(scan_source(state, task_id, file, [&](std::vector<SourceChunk> page) {
        // The chunk is moved, while the file is copied into each context because all its chunks
        // share it.
        for (SourceChunk& chunk : page) contexts.push_back(AgentSourceContext{std::move(chunk), file});
      }));
    }
    return contexts;
  }
  std::vector<std::string> contents;
  contents.reserve(blocks.size());
  for (const core::model::Block& block : blocks) contents.push_back(block.content);
  // The query draws on the instruction and the text of the given blocks, and is built once for all
  // files.
  const ranking::SourceQuery query = ranking::source_query(instruction, contents);
  std::vector<ranking::RankedSourceContext> ranked;
  // Room for the retained contexts plus one page of new candidates.
  ranked.reserve(ranking::kRelevantTopK + static_cast<std::size_t>(ranking::kSourceScanPageSize));
  for (std::size_t index = 0; index < source_files.size(); ++index) {
    const SourceFile& file = source_files[index];
    // Lowercased once per file, since every page of the file needs it.
    const std::string lower_file_name = core::text::to_lower_full(file.file_name);
    TRY(scan_source(state, task_id, file, [&](std::vector<SourceChunk> page) {
      // The ranked list carries over from page to page and file to file, so chunks compete across
      // all files and not only within their own.
      ranking::retain_relevant_top_k(ranked, std::move(page), file, lower_file_name, index, query);
    }));
  }
  return ranking::select_within_budget(std::move(ranked));
}

CommandError too_many_source_files() {
  return too_large(fmt::format(fmt::runtime(texts::kTooManySourceFiles), kMaxTaskSourceFiles));
}

CommandResult<void> validate_task_source_limits(std::span<const SourceFile> source_files) {
  if (source_files.size() > kMaxTaskSourceFiles) return std::unexpected(too_many_source_files());
  std::int64_t total = 0;
  for (const SourceFile& file : source_files) {
    // The builtin returns true when the sum does not fit in 64 bits, so a wrapped total never
    // reaches the comparison below.
    if (__builtin_add_overflow(total, file.byte_size, &total)) {
      return std::unexpected(too_large(std::string(texts::kSourceSizeOverflow)));
    }
  }
  if (total > kMaxTaskSourceBytes) return std::unexpected(too_large(std::string(texts::kSourceSizeTooLarge)));
  return {};
}

// Either value over its limit refuses the full read; a value equal to its limit passes.
CommandResult<void> validate_full_source_stats(std::int64_t chunk_count, std::int64_t total_text_length) {
  if (chunk_count > kMaxFullReadChunks || total_text_length > kMaxFullReadCharacters) {
    return std::unexpected(too_large(std::string(texts::kFullSourceTooLarge)));
  }
  return {};
}

}  // namespace orvo::desktop::task_runtime
