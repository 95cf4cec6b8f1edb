#include "desktop/system_file_open/pending_markdown_open_state.h"

#include <limits>

#include "core/result.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/system_file_open/markdown_paths.h"

namespace orvo::desktop::system_file_open {

CommandResult<EnqueueCounts> PendingMarkdownOpenState::enqueue(std::vector<std::filesystem::path> paths) {
  auto queue = TRY(state::lock(m_open_queue, kOpenQueueLockName));
  EnqueueCounts counts;
  for (std::filesystem::path& path : paths) {
    if (!is_markdown_path(path)) continue;
    if (queue->pending_paths.size() >= kMaxPendingPaths) {
      ++counts.refused;
      continue;
    }
    queue->pending_paths.push_back(std::move(path));
    ++counts.accepted;
  }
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

bool enqueue_opened_paths(PendingMarkdownOpenState& state, std::vector<std::filesystem::path> paths) {
  CommandResult<EnqueueCounts> counts = state.enqueue(std::move(paths));
  if (!counts) {
    (void)record_diagnostic(DiagnosticReport{"system_file_open", "pending_queue_unavailable",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
    return false;
  }
  if (counts->refused > 0) {
    (void)record_diagnostic(DiagnosticReport{"system_file_open", "pending_queue_limit_reached",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
  return counts->accepted > 0;
}

}  // namespace orvo::desktop::system_file_open
