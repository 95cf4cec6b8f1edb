/*
 * Implements the account commands of the IPC layer and lists them for registration. A handler
 * reads its injected state and arguments first, then fetches the runtime, does most runtime work
 * inside `blocking`, and turns account errors into command failures. The sign-in handlers share a
 * flow id that ties the runtime's login flow to a transition in the capture state, and the two
 * must be opened and closed together. Logout and session handlers take a profile transition
 * instead, before they touch the workspace. Logout runs in two halves: the local change to guest,
 * then finishing the logout from the intent it left.
 */
#include "desktop/commands/account/account_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "core/gateway/gateway_overview.h"
#include "core/result.h"
#include "desktop/account_client/native_login.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/commands/account/account_texts.h"
#include "desktop/commands/blocking_body.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/profile_installation/app_state_workspace_host.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/failpoint.h"

namespace orvo::desktop::commands::account {
namespace {

namespace ar = desktop::account_runtime;
using ar::AccountRuntime;
using ar::AccountSessionState;
using ipc::ArgumentResult;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using profile_installation::AppStateWorkspaceHost;
using quick_capture::QuickCaptureRuntimeState;
using E = desktop::account::AccountClientError;

CommandOutcome failure(CommandError error) { return std::unexpected(CommandFailure(std::move(error))); }
CommandOutcome failure(E error) { return failure(desktop::account::account_error(error)); }

// Runs `body` through the shared blocking runner. The runner's own failures get one common code
// here, with `failure_text` telling which command was cut short.
template <class F>
auto blocking(std::string_view command, std::string_view failure_text, F body) -> decltype(body()) {
  return run_blocking_body(command, texts::kRuntimeErrorCode, failure_text, std::move(body));
}

// An account error as a command error. Written out, not an implicit
// conversion: CommandError sits on a lower floor than the account rooms and
// so declares no conversion from their error type.
template <class T>
CommandResult<T> lifted(desktop::account::AccountResult<T> result) {
  if (!result) return std::unexpected(desktop::account::account_error(result.error()));
  // A void result has no value to move out, so it needs its own branch to compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The injected values: the application state and, where taken, the capture
// state; the account runtime is reached through the state.
struct AccountContext {
  std::shared_ptr<state::AppState> app;
  // Null when the context comes from state_only; handlers that use that loader must not touch it.
  std::shared_ptr<QuickCaptureRuntimeState> capture;

  // May be null, so each handler checks it. Handlers copy the pointer into their blocking bodies,
  // which keeps the runtime alive while the body runs.
  [[nodiscard]] std::shared_ptr<const AccountRuntime> runtime() const { return app->account_runtime(); }
};

ArgumentResult<AccountContext> state_only(const CommandCall& call) {
  auto app = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return AccountContext{std::move(app), nullptr};
}

ArgumentResult<AccountContext> state_and_capture(const CommandCall& call) {
  auto app = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  auto capture = TRY(ipc::managed<QuickCaptureRuntimeState>(call.shell, call.arguments, "captureState"));
  return AccountContext{std::move(app), std::move(capture)};
}

// A state without an account runtime is a build without an account client.
CommandOutcome not_configured() { return failure(E::InvalidConfiguration); }

// Common ending of the handlers that answer a session: the error as a failure, otherwise the
// session's JSON.
CommandOutcome session_answer(const CommandResult<AccountSessionState>& state) {
  if (!state) return failure(state.error());
  return state->to_json();
}

// ---- sign-in ----

CommandOutcome start_account_login(const CommandCall& call) {
  auto context = TRY(state_and_capture(call));
  const bool allow_account_switch = TRY(call.arguments.boolean("allowAccountSwitch"));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  // The runtime goes first because it supplies the flow id under which the capture state then
  // opens its transition.
  auto started = blocking("start_account_login", texts::kStartLoginLost,
                          [runtime, allow_account_switch]() -> CommandResult<ar::NativeLoginStart> {
                            return lifted(runtime->start_login(allow_account_switch));
                          });
  if (!started) return failure(started.error());
  // When the capture state refuses, the flow just started is cleared again, and the refusal is
  // answered whatever the clearing gave.
  if (auto begun = context.capture->begin_account_login_transition(started->flow_id); !begun) {
    // No flow may outlive its refusal: after the draft is gone a new start succeeds.
    (void)runtime->clear_native_authorization(started->flow_id);
    return failure(begun.error());
  }
  return started->to_json();
}

CommandOutcome request_account_login_code(const CommandCall& call) {
  auto context = TRY(state_and_capture(call));
  std::string flow_id = TRY(call.arguments.text("flowId"));
  std::string phone = TRY(call.arguments.text("phone"));
  // Refuses a flow id that the capture state does not hold before any code is requested.
  TRY(context.capture->assert_account_login_transition(flow_id));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  // The body's value is the expiry text, which is wrapped into the challenge JSON only after it
  // has succeeded.
  auto expiry = blocking("request_account_login_code", texts::kRequestCodeLost,
                         [runtime, flow_id, phone]() -> CommandResult<std::string> {
                           return lifted(runtime->request_login_code(flow_id, phone));
                         });
  if (!expiry) return failure(expiry.error());
  return desktop::account::native_login_code_challenge_json(*expiry);
}

CommandOutcome verify_account_login_code(const CommandCall& call) {
  auto context = TRY(state_and_capture(call));
  std::string flow_id = TRY(call.arguments.text("flowId"));
  std::string phone = TRY(call.arguments.text("phone"));
  std::string code = TRY(call.arguments.text("code"));
  // Verifying may switch the active profile: refused while a capture is open, and no
  // capture opens until it ends.
  TRY(context.capture->begin_account_login_verification(flow_id));
  auto runtime = context.runtime();
  if (!runtime) {
    // From here on, each return has to either end the verification, which keeps the login
    // transition, or finish the transition. Leaving without one of the two would keep captures
    // from opening.
    context.capture->end_account_login_verification(flow_id);
    return not_configured();
  }
  // The own key's calls and quota marks go before every attempt, whatever it gives.
  AppStateWorkspaceHost host(*context.app);
  host.clear_own_key_state();

  // Set only after verify_login_code has returned, so it stays false when that call throws. It
  // tells a refusal, after which the runtime's flow can be asked about, from a call whose outcome
  // is unknown.
  bool body_ended = false;
  auto verified =
      blocking("verify_account_login_code", texts::kVerifyCodeLost,
               [runtime, flow_id, phone, code, &body_ended]() -> CommandResult<AccountSessionState> {
                 auto state = runtime->verify_login_code(flow_id, phone, code);
                 body_ended = true;
                 return lifted(std::move(state));
               });
  if (!verified) {
    // A body without a result keeps the slot; a refused one keeps it only
    // while the runtime still holds the flow for another attempt.
    if (body_ended && !runtime->login_flow_active(flow_id)) {
      (void)context.capture->finish_account_login_transition(flow_id);
    } else {
      context.capture->end_account_login_verification(flow_id);
    }
    // The verification error is answered; the result of finishing the transition was dropped above
    // so as not to hide it.
    return failure(verified.error());
  }
  // A default-constructed result counts as success, so a session that is not authenticated or has
  // no identity skips the activation and passes the check below.
  CommandResult<void> activated;
  if (verified->authenticated && verified->identity) {
    // Runs before the transition is finished, so the workspace changes while captures are still
    // held back.
    activated = ar::activate_authenticated_workspace(*runtime, verified->identity->user.id);
  }
  // Finished before `activated` is examined, so that a failed activation does not leave the
  // transition open. If both fail, the activation error is the one answered.
  auto finished = context.capture->finish_account_login_transition(flow_id);
  if (!activated) return failure(activated.error());
  if (!finished) return failure(finished.error());
  return verified->to_json();
}

CommandOutcome cancel_account_login(const CommandCall& call) {
  auto context = TRY(state_and_capture(call));
  std::string flow_id = TRY(call.arguments.text("flowId"));
  TRY(context.capture->assert_account_login_transition(flow_id));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  // As in the verification, tells a clearing that was refused from one that never returned.
  bool body_ended = false;
  auto cleared = blocking("cancel_account_login", texts::kCancelLoginLost,
                          [runtime, flow_id, &body_ended]() -> CommandResult<void> {
                            auto result = runtime->clear_native_authorization(flow_id);
                            body_ended = true;
                            return lifted(result);
                          });
  // With the outcome unknown, the transition stays open and the same flow id can be cancelled
  // again. A clearing that returned, even with an error, goes on to finish the transition.
  if (!cleared && !body_ended) return failure(cleared.error());
  auto finished = context.capture->finish_account_login_transition(flow_id);
  // The clearing error comes before one from finishing the transition.
  if (!cleared) return failure(cleared.error());
  if (!finished) return failure(finished.error());
  return ipc::null_answer();
}

CommandOutcome select_account_organization(const CommandCall& call) {
  auto context = TRY(state_only(call));
  std::string organization_id = TRY(call.arguments.text("organizationId"));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  AppStateWorkspaceHost host(*context.app);
  // Called directly, without `blocking`; this is also the only command registered as synchronous.
  return session_answer(ar::select_account_organization(*runtime, host, organization_id));
}

// ---- sign-out ----

CommandOutcome finish_logout_blocking(std::string_view command, std::string_view failure_text,
                                      std::shared_ptr<const AccountRuntime> runtime,
                                      ar::LogoutIntent intent) {
  // The intent is moved into the body and the runtime pointer copied, so the body depends on
  // nothing the caller owns.
  return session_answer(blocking(
      command, failure_text, [runtime, intent = std::move(intent)]() -> CommandResult<AccountSessionState> {
        return lifted(runtime->finish_logout(intent));
      }));
}

CommandOutcome logout(const CommandCall& call, ar::LogoutScope scope, std::string_view command,
                      std::string_view failure_text) {
  auto context = TRY(state_and_capture(call));
  // Taken before anything is changed and kept until the handler returns, so that a refusal leaves
  // the session and the own key state as they were.
  auto transition = TRY(context.capture->begin_account_profile_transition());
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  AppStateWorkspaceHost host(*context.app);
  host.clear_own_key_state();
  // The local half: the workspace goes to guest first, and a failure here ends the command before
  // the second half. The intent it returns is what finish_logout needs.
  auto local = TRY(ar::transition_to_guest_for_logout(*runtime, host, scope));
  // Marks the point between the halves, where the workspace is already guest but the logout is not
  // finished.
  workspace_profiles::profile_failpoint(kLogoutLocalHalfStep);
  // A failure from here on does not bring the account workspace back; the local half stays done.
  return finish_logout_blocking(command, failure_text, runtime, std::move(local.intent));
}

// Differs from logout_all_accounts only in the scope, the command name and the failure text.
CommandOutcome logout_account(const CommandCall& call) {
  return logout(call, ar::LogoutScope::CurrentDevice, "logout_account", texts::kLogoutLost);
}

CommandOutcome logout_all_accounts(const CommandCall& call) {
  return logout(call, ar::LogoutScope::AllDevices, "logout_all_accounts", texts::kLogoutAllLost);
}

CommandOutcome retry_account_logout_cleanup(const CommandCall& call) {
  constexpr std::string_view kCommand = "retry_account_logout_cleanup";
  constexpr std::string_view kFailure = texts::kLogoutCleanupLost;
  auto context = TRY(state_and_capture(call));
  auto transition = TRY(context.capture->begin_account_profile_transition());
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  // Has three endings: a pending logout, a value with nothing pending, or an error. The last test
  // reads error() only when there is no value.
  auto status = runtime->pending_logout_status();
  if (status && *status) {
    AppStateWorkspaceHost host(*context.app);
    // Repeats the local half with the scope stored in the pending intent, so a logout begun for
    // all devices is not narrowed to this one by the retry.
    auto local = TRY(ar::transition_to_guest_for_logout(*runtime, host, (*status)->intent.scope));
    return finish_logout_blocking(kCommand, kFailure, runtime, std::move(local.intent));
  }
  // Also while a logout left by an earlier run awaits recovery.
  if (status || status.error() == E::CoordinationUnavailable) {
    // Nothing is pending in a form that can be resumed through an intent, so the runtime is asked
    // to retry its cleanup directly.
    return session_answer(blocking(kCommand, kFailure, [runtime]() -> CommandResult<AccountSessionState> {
      return lifted(runtime->retry_logout_cleanup());
    }));
  }
  // Other status errors are answered as they are, with no cleanup tried.
  return failure(status.error());
}

// ---- session and gateway ----

CommandOutcome resolve_session(const CommandCall& call, std::string_view command) {
  auto context = TRY(state_and_capture(call));
  // Resolving a session works on the workspace through the host, so it takes the same transition
  // as a logout.
  auto transition = TRY(context.capture->begin_account_profile_transition());
  auto runtime = context.runtime();
  if (!runtime) {
    // Unlike in the other handlers, a missing runtime is not an error here: the answer is a guest
    // session. resolve_account_session is not reached on this path, so the workspace is marked
    // ready here.
    context.app->set_workspace_ready();
    return std::string(kGuestSessionJson);
  }
  // Copied so that the body shares ownership of the application state that its host refers to.
  auto app = context.app;
  return session_answer(
      blocking(command, texts::kSessionLost, [runtime, app]() -> CommandResult<AccountSessionState> {
        AppStateWorkspaceHost host(*app);
        return ar::resolve_account_session(*runtime, host);
      }));
}

// Does the same work as refresh_account_session under another command name; reading the session
// resolves it and is not a plain lookup.
CommandOutcome get_account_session(const CommandCall& call) {
  return resolve_session(call, "get_account_session");
}

CommandOutcome refresh_account_session(const CommandCall& call) {
  return resolve_session(call, "refresh_account_session");
}

CommandOutcome persist_account_credentials(const CommandCall& call) {
  auto context = TRY(state_only(call));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  // Needs no capture state and takes no transition, since the active workspace stays the same.
  return session_answer(blocking("persist_account_credentials", texts::kPersistLost,
                                 [runtime]() -> CommandResult<AccountSessionState> {
                                   return lifted(runtime->persist_account_credentials());
                                 }));
}

CommandOutcome update_account_profile(const CommandCall& call) {
  auto context = TRY(state_only(call));
  // Read before the runtime is looked up, so a bad argument is reported even in a build without an
  // account client.
  std::string display_name = TRY(call.arguments.text("displayName"));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  return session_answer(blocking("update_account_profile", texts::kProfileLost,
                                 [runtime, display_name]() -> CommandResult<AccountSessionState> {
                                   return lifted(runtime->update_profile(display_name));
                                 }));
}

CommandOutcome get_gateway_overview(const CommandCall& call) {
  auto context = TRY(state_only(call));
  auto runtime = context.runtime();
  if (!runtime) return not_configured();
  auto overview =
      blocking("get_gateway_overview", texts::kOverviewLost, [runtime]() -> CommandResult<std::string> {
        // Two results are nested: the outer one says whether the runtime gave out a gateway
        // context, the inner one whether the overview itself succeeded. The outer must be tested
        // first, because `*outer` is only there when it succeeded.
        auto outer = runtime->with_active_gateway_context(
            [](ar::GatewayContext& gateway) { return gateway.overview(); });
        if (!outer) return std::unexpected(desktop::account::account_error(outer.error()));
        if (!*outer) return std::unexpected(desktop::account::account_error(outer->error()));
        // Serialised inside the body, so that only finished text leaves it.
        return core::gateway::write_gateway_overview(**outer);
      });
  if (!overview) return failure(overview.error());
  // The text is already JSON and is answered unchanged.
  return std::move(*overview);
}

}  // namespace

void set_blocking_body_fault_for_test(std::function<void(std::string_view command)> fault) {
  // The hook belongs to the shared blocking runner; this function keeps no state of its own.
  set_command_blocking_body_fault_for_test(std::move(fault));
}

// A handler can be called only once it has an entry here. The entries are kept in name order, and
// all of them are limited to the main window and share one body limit.
std::vector<ipc::CommandDefinition> account_commands() {
  using ipc::kMainWindow;
  constexpr auto kAsync = CommandKind::Asynchronous;
  return {
      {"cancel_account_login", kAsync, kMainWindow, cancel_account_login, kAccountBodyLimit},
      {"get_account_session", kAsync, kMainWindow, get_account_session, kAccountBodyLimit},
      {"get_gateway_overview", kAsync, kMainWindow, get_gateway_overview, kAccountBodyLimit},
      {"logout_account", kAsync, kMainWindow, logout_account, kAccountBodyLimit},
      {"logout_all_accounts", kAsync, kMainWindow, logout_all_accounts, kAccountBodyLimit},
      {"persist_account_credentials", kAsync, kMainWindow, persist_account_credentials, kAccountBodyLimit},
      {"refresh_account_session", kAsync, kMainWindow, refresh_account_session, kAccountBodyLimit},
      {"request_account_login_code", kAsync, kMainWindow, request_account_login_code, kAccountBodyLimit},
      {"retry_account_logout_cleanup", kAsync, kMainWindow, retry_account_logout_cleanup, kAccountBodyLimit},
      {"select_account_organization", CommandKind::Synchronous, kMainWindow, select_account_organization,
       kAccountBodyLimit},
      {"start_account_login", kAsync, kMainWindow, start_account_login, kAccountBodyLimit},
      {"update_account_profile", kAsync, kMainWindow, update_account_profile, kAccountBodyLimit},
      {"verify_account_login_code", kAsync, kMainWindow, verify_account_login_code, kAccountBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::account
