/*
 * Checks that a thread takes ranked locks in rising rank, using a thread-local list of the ones it
 * holds. A lock calls the check before waiting, notes itself once held and removes its note on
 * release, all on one thread, since another thread's list has no such entry.
 */
#include "desktop/state/lock_order.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/result.h"

namespace orvo::desktop::state {
namespace {

#ifdef NDEBUG
constexpr bool kChecksByDefault = false;
#else
constexpr bool kChecksByDefault = true;
#endif

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> g_checks{kChecksByDefault};

struct HeldLock {
  const void* lock;
  LockRank rank;
};

// The ranked locks this thread holds, in the order it took them.
thread_local std::vector<HeldLock> t_held;

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::Unranked: return "unranked lock";
    case LockRank::WorkspaceSyncRound: return kWorkspaceSyncRoundLockName;
    case LockRank::DocumentShareOperations: return kDocumentShareOperationsLockName;
    case LockRank::WorkspaceProfileTransition: return kProfileTransitionLockName;
    case LockRank::DocumentRepository: return kDocumentRepositoryLockName;
    case LockRank::SourceRoot: return kSourceRootLockName;
    case LockRank::ActiveWorkspaceProfile: return kActiveWorkspaceProfileLockName;
    case LockRank::LocalAgentSessions: return kLocalAgentSessionsLockName;
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "unknown lock";
}

void set_lock_order_checks(bool on) { g_checks.store(on, std::memory_order_relaxed); }

bool lock_order_checks() { return g_checks.load(std::memory_order_relaxed); }

void check_lock_order(LockRank rank) {
  if (rank == LockRank::Unranked || t_held.empty() || !lock_order_checks()) return;
  // The highest held rank decides: with DocumentRepository (4) and SourceRoot (5) held,
  // ActiveWorkspaceProfile (6) passes and WorkspaceProfileTransition (3) fails.
  auto highest = std::max_element(t_held.begin(), t_held.end(),
                                  [](const HeldLock& a, const HeldLock& b) { return a.rank < b.rank; });
  // Equality fails too, which catches a thread taking the same lock twice.
  if (highest->rank < rank) return;
  std::string order;
  // The loop needs contiguous enumerators with these two as first and last; a rank added after
  // LocalAgentSessions must move the bound.
  for (auto step = static_cast<int>(LockRank::WorkspaceSyncRound);
       step <= static_cast<int>(LockRank::LocalAgentSessions); ++step) {
    if (!order.empty()) order += " → ";
    order += lock_rank_name(static_cast<LockRank>(step));
  }
  orvo::broken_invariant("lock order: \"" + std::string(lock_rank_name(rank)) + "\" taken while \"" +
                         std::string(lock_rank_name(highest->rank)) + "\" is held; the locks nest as " +
                         order);
}

void note_lock_held(const void* lock, LockRank rank) {
  if (rank == LockRank::Unranked || !lock_order_checks()) return;
  t_held.push_back(HeldLock{lock, rank});
}

void note_lock_released(const void* lock, LockRank rank) {
  // The switch is not consulted here, so a lock noted before checks went off still leaves the
  // list.
  if (rank == LockRank::Unranked || t_held.empty()) return;
  // Guards may be released out of order; a lock taken while checks were off
  // was never noted.
  auto it =
      std::find_if(t_held.rbegin(), t_held.rend(), [&](const HeldLock& held) { return held.lock == lock; });
  // A reverse iterator's base() points one element past it, hence the step before converting.
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
}

}  // namespace orvo::desktop::state
