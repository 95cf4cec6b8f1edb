/*
 * Checks that the locks of the application state can be nested only in the order of their ranks,
 * and that a wrong nesting is reported as a std::logic_error. The check is switched on during
 * static initialization, before any test runs. A table of takers wraps each way of locking in a
 * function that runs a body while holding the lock, so one test can try every pair. The other
 * tests cover early release, separate threads and locks that have no rank.
 */
#include "desktop/state/lock_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/state/app_state.h"
#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::state {
namespace {

// Every desktop test runs with the lock-order check on, as a debug build
// does, so a test that nests the state's locks the wrong way round fails.
[[maybe_unused]] const bool kLockOrderChecksOn = (set_lock_order_checks(true), true);

// One way of taking a lock of the application state.
struct Taker {
  // Labels the pair in a failure trace. It tells the two sides of the transition lock apart, which
  // share a rank.
  const char* what;
  LockRank rank;
  std::function<void(AppState&, const std::function<void()>&)> hold;  // runs the body while holding
};

// Turns an accessor of AppState into a hold function. The name is captured as a view that does not
// own its text, so it must outlive the returned function.
template <class T>
std::function<void(AppState&, const std::function<void()>&)> holding(StateMutex<T>& (AppState::*mutex)(),
                                                                     std::string_view name) {
  return [mutex, name](AppState& state, const std::function<void()>& body) {
    // The guard lives until the lambda returns, so whatever the body locks is nested inside this
    // lock.
    auto guard = lock((state.*mutex)(), name);
    ASSERT_TRUE(guard.has_value());
    body();
  };
}

// Seven ways over six ranks. The transition lock appears twice because its read and write sides
// are taken by different functions, and neither may be nested in the other.
std::vector<Taker> takers() {
  return {
      {"workspace sync round", LockRank::WorkspaceSyncRound,
       holding(&AppState::workspace_sync_round, kWorkspaceSyncRoundLockName)},
      {"document share operations", LockRank::DocumentShareOperations,
       holding(&AppState::document_share_operations, kDocumentShareOperationsLockName)},
      {"profile transition, read side", LockRank::WorkspaceProfileTransition,
       [](AppState& state, const std::function<void()>& body) {
         auto guard = read_lock(state.profile_transition(), kProfileTransitionLockName);
         ASSERT_TRUE(guard.has_value());
         body();
       }},
      {"profile transition, write side", LockRank::WorkspaceProfileTransition,
       [](AppState& state, const std::function<void()>& body) {
         auto guard = write_lock(state.profile_transition());
         ASSERT_TRUE(guard.has_value());
         body();
       }},
      {"document repository", LockRank::DocumentRepository,
       holding(&AppState::repository, kDocumentRepositoryLockName)},
      {"source root", LockRank::SourceRoot, holding(&AppState::source_root, kSourceRootLockName)},
      {"active workspace profile", LockRank::ActiveWorkspaceProfile,
       holding(&AppState::active_workspace_profile, kActiveWorkspaceProfileLockName)},
  };
}

// The message of the broken invariant `body` reports, or nothing.
std::optional<std::string> violation_of(const std::function<void()>& body) {
  // Only a std::logic_error counts as a violation. Other exceptions pass through, so an unrelated
  // failure is not mistaken for a refused nesting.
  try {
    body();
  } catch (const std::logic_error& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

TEST(LockOrder, EveryPairNestsOnlyInRankOrder) {
  testing::RecordingDiagnostics diagnostics;
  // Seven takers give 49 pairs. 20 of them go up in rank and must pass. The other 29 must be
  // refused, among them the seven that take the same lock twice and the two that mix the sides of
  // the transition lock.
  for (const Taker& outer : takers()) {
    for (const Taker& inner : takers()) {
      SCOPED_TRACE(std::string(outer.what) + ", then " + inner.what);
      AppState state;  // a refused nesting poisons the outer lock
      std::optional<std::string> violation =
          violation_of([&] { outer.hold(state, [&] { inner.hold(state, [] {}); }); });
      // Strictly less, so equal ranks count as a violation. Taking a lock again on the same thread
      // is thus reported before it can block on itself.
      if (outer.rank < inner.rank) {
        EXPECT_FALSE(violation.has_value()) << *violation;
        continue;
      }
      ASSERT_TRUE(violation.has_value());
      // The inner lock is named first. With the source root held and the share operations wanted,
      // the text is "document share operations" taken while "source root" is held. Searching for
      // it leaves the rest of the message free.
      std::string both = "\"" + std::string(lock_rank_name(inner.rank)) + "\" taken while \"" +
                         std::string(lock_rank_name(outer.rank)) + "\" is held";
      EXPECT_NE(violation->find(both), std::string::npos) << *violation;
    }
  }
}

TEST(LockOrder, TheRankNamesAreTheLockNames) {
  struct Case {
    LockRank rank;
    std::string_view name;
  };
  // The names are spelled out here because the pair test builds its expected text from
  // lock_rank_name() itself and would not notice a wrong name.
  for (const Case& c :
       {Case{LockRank::WorkspaceSyncRound, "workspace sync round"},
        Case{LockRank::DocumentShareOperations, "document share operations"},
        Case{LockRank::WorkspaceProfileTransition, "workspace profile transition"},
        Case{LockRank::DocumentRepository, "document repository"}, Case{LockRank::SourceRoot, "source root"},
        Case{LockRank::ActiveWorkspaceProfile, "active workspace profile"}}) {
    EXPECT_EQ(lock_rank_name(c.rank), c.name);
  }
}

TEST(LockOrder, ALockReleasedOutOfOrderNoLongerCounts) {
  AppState state;
  // Kept in an optional so that it can be released at a chosen point. Plain locals would be
  // released in reverse order of locking, which is not the case under test.
  std::optional<StateGuard<std::monostate>> round(
      *lock(state.workspace_sync_round(), kWorkspaceSyncRoundLockName));
  auto source_root = lock(state.source_root(), kSourceRootLockName);
  ASSERT_TRUE(source_root.has_value());
  round.reset();  // the outer lock goes first
  // Ranks after the source root, so it is allowed with that lock still held.
  auto profile = lock(state.active_workspace_profile(), kActiveWorkspaceProfileLockName);
  EXPECT_TRUE(profile.has_value());
  // "source root" is still held, so an outer lock is still refused.
  EXPECT_TRUE(violation_of([&] {
                (void)lock(state.document_share_operations(), kDocumentShareOperationsLockName);
              }).has_value());
}

TEST(LockOrder, TheOrderIsKeptPerThread) {
  AppState state;
  auto source_root = lock(state.source_root(), kSourceRootLockName);
  ASSERT_TRUE(source_root.has_value());
  // Another thread starts with nothing held, so it may take outer locks
  // while this one holds an inner one.
  std::optional<std::string> violation =
      std::async(std::launch::async, [&] {
        // The launch policy forces a new thread. A deferred call would run inside get() on this
        // thread, where the source root is held, and would be refused. The violation is caught in
        // there and returned as a value.
        return violation_of([&] {
          auto round = lock(state.workspace_sync_round(), kWorkspaceSyncRoundLockName);
          auto repository = lock(state.repository(), kDocumentRepositoryLockName);
          EXPECT_TRUE(round.has_value() && repository.has_value());
        });
      }).get();
  EXPECT_FALSE(violation.has_value()) << *violation;
}

TEST(LockOrder, LocksOfOtherStateAreNotRanked) {
  AppState state;
  // Belongs to the test and not to the application state, so it has no place in the order.
  StateMutex<int> queue(0);
  auto source_root = lock(state.source_root(), kSourceRootLockName);
  ASSERT_TRUE(source_root.has_value());
  std::optional<std::string> violation = violation_of([&] {
    auto inner = lock(queue, "pending Markdown file opens");
    // The unranked lock sits between two ranked ones and must neither be refused itself nor
    // disturb the check of the source root against this one.
    auto profile = lock(state.active_workspace_profile(), kActiveWorkspaceProfileLockName);
    EXPECT_TRUE(inner.has_value() && profile.has_value());
  });
  EXPECT_FALSE(violation.has_value()) << *violation;
}

}  // namespace
}  // namespace orvo::desktop::state
