/*
 * Keeps paths the operating system handed over until they are taken, and finished batches until
 * they are acknowledged. Paths enter through enqueue and leave together through take_pending; a
 * batch enters through remember_completed, can be read again with completed_batch and leaves
 * through acknowledge_completed. Each method locks the queue for its own body, and a failed lock
 * returns its error before the queue is touched. Two calls in a row are not atomic together, so an
 * answer may be out of date by the next call.
 */
#include "desktop/system_file_open/pending_markdown_open_state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/result.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/system_file_open/markdown_paths.h"
#include "desktop/system_file_open/system_file_open_texts.h"

namespace orvo::desktop::system_file_open {

CommandResult<EnqueueCounts> PendingMarkdownOpenState::enqueue(std::vector<std::filesystem::path> paths) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  EnqueueCounts counts;
  // The limit is tested per path, so a call can be accepted in part. With 30 paths waiting, five
  // Markdown paths and one .txt give accepted 2 and refused 3.
  for (std::filesystem::path& path : paths) {
    if (!is_markdown_path(path)) continue;
    if (queue->pending_paths.size() >= kMaxPendingPaths) {
      ++counts.refused;
      continue;
    }
    queue->pending_paths.push_back(std::move(path));
    ++counts.accepted;
  }
  // The sum stops at the maximum instead of wrapping: with room for 2 more and 5 refused, only 2
  // are added.
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - queue->dropped_count;
  queue->dropped_count += counts.refused < room ? counts.refused : room;
  return counts;
}

CommandResult<std::vector<std::filesystem::path>> PendingMarkdownOpenState::pending_paths() {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  return queue->pending_paths;
}

CommandResult<std::uint64_t> PendingMarkdownOpenState::dropped_count() {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  return queue->dropped_count;
}

CommandResult<TakenPaths> PendingMarkdownOpenState::take_pending() {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  // Both leave under one lock, so no refusal can slip in between the paths and their count.
  TakenPaths taken{std::exchange(queue->pending_paths, {}), std::exchange(queue->dropped_count, 0)};
  return taken;
}

CommandResult<std::optional<PendingMarkdownOpenBatch>> PendingMarkdownOpenState::completed_batch(
    const MarkdownOpenProfileFence& fence) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  for (const CompletedMarkdownOpenBatch& completed : queue->completed_batches) {
    if (completed.fence == fence) return std::optional<PendingMarkdownOpenBatch>(completed.batch);
  }
  return std::optional<PendingMarkdownOpenBatch>();
}

CommandResult<bool> PendingMarkdownOpenState::has_completed_capacity(const MarkdownOpenProfileFence& fence) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  const auto& batches = queue->completed_batches;
  // A full list still answers true for a fence that has a batch in it, though remember_completed
  // refuses a second batch of that fence.
  return batches.size() < kMaxCompletedBatches ||
         std::any_of(batches.begin(), batches.end(),
                     [&](const CompletedMarkdownOpenBatch& completed) { return completed.fence == fence; });
}

CommandResult<void> PendingMarkdownOpenState::remember_completed(MarkdownOpenProfileFence fence,
                                                                 PendingMarkdownOpenBatch batch) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  auto& batches = queue->completed_batches;
  const bool fence_waits =
      std::any_of(batches.begin(), batches.end(),
                  [&](const CompletedMarkdownOpenBatch& completed) { return completed.fence == fence; });
  // Tested under this lock because an earlier has_completed_capacity has released its own.
  // Refusing a second batch per fence is what makes the first match in completed_batch the only
  // one.
  if (fence_waits || batches.size() >= kMaxCompletedBatches || batch.workspace_id != fence.workspace_id)
    return std::unexpected(CommandError::make(kOpenStateChangedCode, kOpenStateChangedMessage));
  batches.push_back(CompletedMarkdownOpenBatch{std::move(fence), std::move(batch)});
  return {};
}

CommandResult<bool> PendingMarkdownOpenState::acknowledge_completed(const MarkdownOpenProfileFence& fence,
                                                                    std::string_view batch_id) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  auto& batches = queue->completed_batches;
  auto it = std::find_if(batches.begin(), batches.end(), [&](const CompletedMarkdownOpenBatch& completed) {
    // Both must match, so a late acknowledgement with an old id leaves the fence's current batch
    // in place.
    return completed.fence == fence && completed.batch.batch_id == batch_id;
  });
  if (it == batches.end()) return false;
  batches.erase(it);
  return true;
}

bool enqueue_opened_paths(PendingMarkdownOpenState& state, std::vector<std::filesystem::path> paths) {
  CommandResult<EnqueueCounts> counts = state.enqueue(std::move(paths));
  if (!counts) {
    (void)record_diagnostic(DiagnosticReport{"system_file_open", "pending_queue_unavailable",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
    return false;
  }
  // Refusal and acceptance can go together: with 31 waiting, 2 more Markdown paths record the
  // diagnostic and still return true.
  if (counts->refused > 0) {
    (void)record_diagnostic(DiagnosticReport{"system_file_open", "pending_queue_limit_reached",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
  return counts->accepted > 0;
}

}  // namespace orvo::desktop::system_file_open
