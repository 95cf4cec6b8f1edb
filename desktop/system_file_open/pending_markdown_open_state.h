#pragma once
// PendingMarkdownOpenState: the queue of Markdown files opened from the
// operating system that wait for the front-end to import them. At most 32
// paths wait; later ones are refused and counted. Managed state; any thread.
//
// The import and acknowledgement commands, and the batches they
// keep, arrive with the store-backed import.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "desktop/state/state_lock.h"

namespace orvo::desktop::system_file_open {

inline constexpr std::size_t kMaxPendingPaths = 32;
inline constexpr std::string_view kOpenQueueLockName = "pending Markdown file opens";

struct EnqueueCounts {
  std::size_t accepted = 0;
  std::size_t refused = 0;
};

class PendingMarkdownOpenState {
 public:
  // Queues the Markdown paths among `paths`; other paths are dropped uncounted.
  [[nodiscard]] CommandResult<EnqueueCounts> enqueue(std::vector<std::filesystem::path> paths);
  // The paths waiting, in arrival order.
  [[nodiscard]] CommandResult<std::vector<std::filesystem::path>> pending_paths();
  // How many paths were refused because the queue was full.
  [[nodiscard]] CommandResult<std::uint64_t> dropped_count();

 private:
  struct Queue {
    std::vector<std::filesystem::path> pending_paths;
    std::uint64_t dropped_count = 0;
  };
  state::StateMutex<Queue> m_open_queue;
};

// Queues paths the operating system opened; answers whether any was accepted.
// A poisoned queue or a full one records a diagnostic.
[[nodiscard]] bool enqueue_opened_paths(PendingMarkdownOpenState& state,
                                        std::vector<std::filesystem::path> paths);

}  // namespace orvo::desktop::system_file_open
