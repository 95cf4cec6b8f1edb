#pragma once
// The one way a workspace command body reaches the store: under the store
// mutex "document repository", or with the use of the store alone for a body
// that only reads it. A store failure becomes the command error by the
// implicit conversion CommandError declares (the same lift as
// CommandError::from), so a body returns or TRYs the store's result as it is.

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/storage_error.h"
#include "storage/write_lock_pause.h"

namespace orvo::desktop::workspace_commands {

// A state built without a profile holds no store (tests of the locks only).
[[nodiscard]] CommandError no_store_error();

// Runs `work(store)` (answering a CommandResult) with the store mutex held;
// released on every path before the result is returned. While a write of
// `work` waits for another process's write lock, the store is lent to the
// reads of other threads (with_repository_to_read) between its attempts, so
// a read never waits out another process's write behind it; once the
// application ends (AppState::end_lock_waits) the wait is over and the write
// is refused as busy, so that the end waits for no other process.
template <class Work>
[[nodiscard]] auto with_repository(state::AppState& state, Work&& work)
    -> std::invoke_result_t<Work&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Work&, storage::ProfileStore&>;
  auto guard = state::lock(state.repository(), state::kDocumentRepositoryLockName);
  if (!guard) return Result(std::unexpect, std::move(guard).error());
  std::optional<storage::ProfileStore>& store = **guard;
  if (!store) return Result(std::unexpect, no_store_error());
  const storage::WriteLockPause lend([&state, &guard](std::chrono::milliseconds pause) {
    if (state.lock_waits_ended()) return false;
    guard->lend_for(pause);
    return !state.lock_waits_ended();
  });
  return work(*store);
}

// Runs `work(store)`, which only reads the store and takes no other lock,
// with the use of the store: when the store mutex is free, or while its
// holder waits for another process's write lock (with_repository).
template <class Work>
[[nodiscard]] auto with_repository_to_read(state::AppState& state, Work&& work)
    -> std::invoke_result_t<Work&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Work&, storage::ProfileStore&>;
  auto guard = state::lock_to_read(state.repository(), state::kDocumentRepositoryLockName);
  if (!guard) return Result(std::unexpect, std::move(guard).error());
  std::optional<storage::ProfileStore>& store = **guard;
  if (!store) return Result(std::unexpect, no_store_error());
  return work(*store);
}

// with_repository for one store call answering a StorageResult; the store's
// error converts into the command error as the result is returned.
template <class Work>
[[nodiscard]] auto with_store(state::AppState& state, Work&& work) {
  using Stored = std::invoke_result_t<Work&, storage::ProfileStore&>;
  using T = typename Stored::value_type;
  return with_repository(state,
                         [&](storage::ProfileStore& store) -> CommandResult<T> { return work(store); });
}

// with_repository_to_read for one store call answering a StorageResult.
template <class Work>
[[nodiscard]] auto with_store_to_read(state::AppState& state, Work&& work) {
  using Stored = std::invoke_result_t<Work&, storage::ProfileStore&>;
  using T = typename Stored::value_type;
  return with_repository_to_read(
      state, [&](storage::ProfileStore& store) -> CommandResult<T> { return work(store); });
}

}  // namespace orvo::desktop::workspace_commands
