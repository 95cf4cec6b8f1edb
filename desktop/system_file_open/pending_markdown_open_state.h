#pragma once
// PendingMarkdownOpenState: Markdown files opened from the operating system
// between their arrival and the import the page asks for, and each delivered
// batch until the page acknowledges it, so that a batch is neither lost nor
// imported twice when the page reloads or the active workspace changes in
// between. At most 32 paths wait (later ones are refused and counted) and at
// most 8 batches wait for their acknowledgement. Managed state; any thread.
//
// `import_operation` serialises the import and the acknowledgement and is
// held for the whole of each; `open_queue` is always the innermost lock,
// taken for one queue operation at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/state/state_lock.h"
#include "desktop/system_file_open/markdown_open_batch.h"

namespace orvo::desktop::system_file_open {

inline constexpr std::size_t kMaxPendingPaths = 32;
inline constexpr std::size_t kMaxCompletedBatches = 8;

struct EnqueueCounts {
  std::size_t accepted = 0;
  std::size_t refused = 0;
};

struct TakenPaths {
  std::vector<std::filesystem::path> paths;
  std::uint64_t dropped_count = 0;
};

class PendingMarkdownOpenState {
 public:
  // Queues the Markdown paths among `paths`; other paths are dropped uncounted.
  [[nodiscard]] CommandResult<EnqueueCounts> enqueue(std::vector<std::filesystem::path> paths);
  // The paths waiting, in arrival order.
  [[nodiscard]] CommandResult<std::vector<std::filesystem::path>> pending_paths();
  // How many paths were refused because the queue was full.
  [[nodiscard]] CommandResult<std::uint64_t> dropped_count();
  // Every waiting path and the refused count; both are reset.
  [[nodiscard]] CommandResult<TakenPaths> take_pending();

  // A copy of the first waiting batch of `fence`, if any.
  [[nodiscard]] CommandResult<std::optional<PendingMarkdownOpenBatch>> completed_batch(
      const MarkdownOpenProfileFence& fence);
  // True when a batch of `fence` waits or fewer than 8 batches wait.
  [[nodiscard]] CommandResult<bool> has_completed_capacity(const MarkdownOpenProfileFence& fence);
  // Keeps the batch until its acknowledgement. MARKDOWN_OPEN_STATE_CHANGED
  // when a batch of the fence waits already, 8 batches wait, or the batch is
  // of another workspace than the fence.
  [[nodiscard]] CommandResult<void> remember_completed(MarkdownOpenProfileFence fence,
                                                       PendingMarkdownOpenBatch batch);
  // Removes the batch of `fence` with that id; false when there is none.
  [[nodiscard]] CommandResult<bool> acknowledge_completed(const MarkdownOpenProfileFence& fence,
                                                          std::string_view batch_id);

  // Held for the whole of an import or acknowledgement.
  state::StateMutex<std::monostate>& import_operation() { return m_import_operation; }

 private:
  struct Queue {
    std::vector<std::filesystem::path> pending_paths;
    std::vector<CompletedMarkdownOpenBatch> completed_batches;
    std::uint64_t dropped_count = 0;
  };
  state::StateMutex<std::monostate> m_import_operation;
  state::StateMutex<Queue> m_open_queue;
};

// Queues paths the operating system opened; answers whether any was accepted.
// A poisoned queue or a full one records a diagnostic.
[[nodiscard]] bool enqueue_opened_paths(PendingMarkdownOpenState& state,
                                        std::vector<std::filesystem::path> paths);

}  // namespace orvo::desktop::system_file_open
