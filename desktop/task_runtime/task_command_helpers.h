#pragma once
// What every task command of the task runtime shares: the account access
// wrapper around a task operation, the two fixed refusals of a task and its
// scope, and the diagnosed error of a failed model call. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/account_runtime/account_wrappers.h"
#include "desktop/command_error.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::task_runtime {

// The ids of one model call: the id the application gave it, and the id the
// gateway answered with, when it answered one.
struct AgentRequestIds {
  std::string client_request_id;
  std::optional<std::string> remote_request_id;
};

// "INVALID_TASK" / "任务内容无效，请调整后重试", no diagnostic.
[[nodiscard]] CommandError invalid_task();
// "INVALID_TASK_SCOPE" / "任务读取或修改范围无效，请重新创建任务", no diagnostic.
[[nodiscard]] CommandError invalid_task_scope();
// "INVALID_AGENT_OUTPUT" with `message`: what the model produced cannot be
// applied as it stands.
[[nodiscard]] CommandError invalid_agent_output(std::string_view message);

// Records one diagnostic of category "agent" with `event_code` and answers the
// error (its message followed by the diagnostic id). With `ids` the context
// names the remote service "control-plane", the remote request id (when the
// gateway gave one) and the client request id; without, none of the three.
[[nodiscard]] CommandError diagnosed_agent_error(std::string_view code, std::string_view message,
                                                 std::string_view event_code,
                                                 const std::optional<AgentRequestIds>& ids);

// Under the store mutex (released before it answers): the installed profile
// is `user_id`'s account profile and its store is bound to that account and
// not locked; otherwise "ACCOUNT_SESSION_CHANGED". The caller holds the
// profile-transition read lock, so the answer stays true while it is held.
[[nodiscard]] CommandResult<void> confirm_active_account_profile(state::AppState& state,
                                                                 std::string_view user_id);

// Runs `operation` with the signed-in account's gateway context, holding the
// account's identity read lock and then the state's profile-transition read
// lock while it runs. Refused before it runs, with the account error's
// command error, when no account is signed in, the session changed or the
// active profile is not the account's ("ACCOUNT_SESSION_CHANGED" when the
// installed profile is another's or locked); a state without an account
// runtime answers "ACCOUNT_RUNTIME_ERROR". `operation` returns a CommandResult.
template <class F>
auto with_agent_task_access(state::AppState& state, F&& operation)
    -> std::invoke_result_t<F, account_runtime::GatewayContext&> {
  using Result = std::invoke_result_t<F, account_runtime::GatewayContext&>;
  const auto& runtime = state.account_runtime();
  if (!runtime) {
    return std::unexpected(account::account_error(account::AccountClientError::CoordinationUnavailable));
  }
  auto outcome =
      runtime->with_active_gateway_context([&](account_runtime::GatewayContext& context) -> Result {
        auto transition =
            TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
        TRY(confirm_active_account_profile(state, context.user_id));
        return std::forward<F>(operation)(context);
      });
  if (!outcome) return std::unexpected(account::account_error(outcome.error()));
  return *std::move(outcome);
}

// Runs `operation` (answering a CommandResult) for the commands that only
// read tasks or delete them: the active workspace must belong to the
// signed-in account (confirmed as above); the user id is not handed on. The profile-transition
// read lock is held while it runs; refused as with_agent_task_access.
template <class F>
auto with_agent_task_reading(state::AppState& state, F&& operation) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  const auto& runtime = state.account_runtime();
  if (!runtime) {
    return std::unexpected(account::account_error(account::AccountClientError::CoordinationUnavailable));
  }
  auto outcome = runtime->with_active_workspace_user_id([&](const std::string& user_id) -> Result {
    auto transition = TRY(state::read_lock(state.profile_transition(), state::kProfileTransitionLockName));
    TRY(confirm_active_account_profile(state, user_id));
    return std::forward<F>(operation)();
  });
  if (!outcome) return std::unexpected(account::account_error(outcome.error()));
  return *std::move(outcome);
}

}  // namespace orvo::desktop::task_runtime
