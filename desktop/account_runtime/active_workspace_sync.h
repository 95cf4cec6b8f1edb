#pragma once
// Runs one sync-service operation for the account a command expected
// (included by account_runtime.h). The identity lock stays held for writing
// from the identity checks to the operation's end, network call included, so
// the companion operations run one at a time and never beside a sign-in, a
// sign-out or a gateway call; the session mutex is held only for the checks.

#include <type_traits>
#include <utility>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/command_error.h"

namespace orvo::desktop::account_runtime {

// `operation(const WorkspaceSyncContext&)` answers a CommandResult; an
// account refusal before it runs is account_error's.
template <class Operation>
auto run_active_workspace_sync(const AccountRuntime& runtime, std::string_view expected_user_id,
                               Operation&& operation)
    -> std::invoke_result_t<Operation&, const WorkspaceSyncContext&> {
  using Result = std::invoke_result_t<Operation&, const WorkspaceSyncContext&>;
  auto held = runtime.hold_expected_identity_sync_context(expected_user_id);
  if (!held) return Result(std::unexpect, account::account_error(held.error()));
  return operation(static_cast<const WorkspaceSyncContext&>(held->context));
}

}  // namespace orvo::desktop::account_runtime
