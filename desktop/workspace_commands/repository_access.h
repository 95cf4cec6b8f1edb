#pragma once
// The one way a workspace command body reaches the store: under the store
// mutex "document repository". A store failure becomes the command error by
// the implicit conversion CommandError declares (the same lift as
// CommandError::from), so a body returns or TRYs the store's result as it is.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/storage_error.h"

namespace orvo::desktop::workspace_commands {

// A state built without a profile holds no store (tests of the locks only).
[[nodiscard]] CommandError no_store_error();

// Runs `work(store)` (answering a CommandResult) with the store mutex held;
// released on every path before the result is returned.
template <class Work>
[[nodiscard]] auto with_repository(state::AppState& state, Work&& work)
    -> std::invoke_result_t<Work&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Work&, storage::ProfileStore&>;
  auto guard = state::lock(state.repository(), state::kDocumentRepositoryLockName);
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

}  // namespace orvo::desktop::workspace_commands
