#pragma once
// Lock ranks: the order in which the application state's locks nest. A thread
// that holds a ranked lock may take only locks of a higher rank; taking one of
// the same or a lower rank could deadlock against a thread that nests them the
// right way round, so it is a broken invariant, reported (before waiting)
// with the names of both locks. The check keeps a list of held locks per
// thread; it runs in debug builds and wherever it is turned on (the desktop
// tests turn it on), and elsewhere costs one relaxed load per acquisition.
// Locks of other managed state are unranked and never checked.

#include <cstdint>
#include <string_view>

namespace orvo::desktop::state {

// The names the application state's locks are taken under.
inline constexpr std::string_view kWorkspaceSyncRoundLockName = "workspace sync round";
inline constexpr std::string_view kDocumentShareOperationsLockName = "document share operations";
inline constexpr std::string_view kProfileTransitionLockName = "workspace profile transition";
inline constexpr std::string_view kDocumentRepositoryLockName = "document repository";
inline constexpr std::string_view kSourceRootLockName = "source root";
inline constexpr std::string_view kActiveWorkspaceProfileLockName = "active workspace profile";
inline constexpr std::string_view kLocalAgentSessionsLockName = "local agent sessions";

// Outermost first. A new lock of the application state gets its place here.
enum class LockRank : std::uint8_t {
  Unranked,
  WorkspaceSyncRound,
  DocumentShareOperations,
  WorkspaceProfileTransition,
  DocumentRepository,
  SourceRoot,
  ActiveWorkspaceProfile,
  LocalAgentSessions,
};

// The name of the lock of that rank ("workspace sync round"); "unranked lock"
// for Unranked.
[[nodiscard]] std::string_view lock_rank_name(LockRank rank);

// Turns the check on or off for the rest of the process (every thread).
void set_lock_order_checks(bool on);
[[nodiscard]] bool lock_order_checks();

// Called by the locks of state_lock.h, on the thread that takes the lock:
// before it waits (throws through orvo::broken_invariant when a lock of the
// same or a higher rank is held), once it holds the lock, and when it
// releases it. `lock` identifies the lock object.
void check_lock_order(LockRank rank);
void note_lock_held(const void* lock, LockRank rank);
void note_lock_released(const void* lock, LockRank rank);

}  // namespace orvo::desktop::state
