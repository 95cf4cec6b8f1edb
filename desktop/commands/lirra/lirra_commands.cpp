/*
 * Serves the page's calls for phone verification and for linking, syncing, switching and revoking
 * the Lirra import. Every handler works for the account of the active workspace and does its work
 * inside run_blocking_body. The phone commands call the account runtime directly; the others go
 * through run_companion_call, which gets the workspace's sync engine and turns sync errors into
 * command errors. Verification answers with a grant and linking takes one as its argument. A sync
 * also runs a follow-up round if one is installed, kept in a global slot behind a mutex.
 */
#include "desktop/commands/lirra/lirra_commands.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.h"
#include "core/text/secret_text.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/commands/account/account_texts.h"
#include "desktop/commands/blocking_body.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_sync/sync_access.h"
#include "desktop/workspace_sync/sync_command_error.h"

namespace orvo::desktop::commands::lirra {
namespace {

namespace ar = desktop::account_runtime;
namespace ws = desktop::workspace_sync;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

// Goes with the commands that use the sync engine; the two phone commands pass the account's
// runtime error code instead.
constexpr std::string_view kLirraImportErrorCode = "LIRRA_IMPORT_ERROR";

constexpr std::string_view kRequestVerificationLost = "手机号验证请求未完成";
constexpr std::string_view kVerifyLost = "手机号验证未完成";
constexpr std::string_view kLinkLost = "Orvo·Lirra关联流程未完成";
constexpr std::string_view kSyncLost = "Orvo·Lirra云端同步未完成";
constexpr std::string_view kRevokeLost = "Orvo·Lirra关联撤销未完成";
constexpr std::string_view kStatusLost = "Orvo·Lirra导入状态暂时不可用";
constexpr std::string_view kPreferenceLost = "Orvo·Lirra同步设置未完成";

// Guards g_round, which set_lirra_follow_up_round writes and sync_lirra_import reads, possibly on
// different threads.
std::mutex g_round_mutex;
LirraFollowUpRound g_round;

CommandOutcome failure(CommandError error) { return std::unexpected(CommandFailure(std::move(error))); }

// The account that owns the active workspace, and a shared handle of the
// runtime; a state without a runtime is a build without an account client.
struct BoundAccount {
  // Taken once per call, so the work goes on with this id even if another workspace becomes active
  // meanwhile.
  std::string user_id;
  // Shared ownership keeps the runtime alive while the work runs, even if the state drops its own
  // handle.
  std::shared_ptr<const ar::AccountRuntime> runtime;
};

// The user id is resolved first, so its error wins over the one for a missing runtime, which is
// reported as InvalidConfiguration.
CommandResult<BoundAccount> bind_account(AppState& app) {
  std::string user_id = TRY(state::active_account_user_id(app));
  auto runtime = app.account_runtime();
  if (!runtime)
    return std::unexpected(
        desktop::account::account_error(desktop::account::AccountClientError::InvalidConfiguration));
  return BoundAccount{std::move(user_id), runtime};
}

// Runs one sync-engine operation for the bound account on the blocking
// body; `operation(engine)` answers the reply's JSON or a sync error.
template <class Operation>
CommandResult<std::string> run_companion_call(AppState& app, std::string_view command,
                                              std::string_view lost_text, Operation operation) {
  // Binding comes before the blocking body, so a missing account or runtime fails right here and
  // the body is never started. The lambda then works on values it owns and does not touch app.
  BoundAccount bound = TRY(bind_account(app));
  return run_blocking_body(
      command, kLirraImportErrorCode, lost_text,
      [bound = std::move(bound), operation = std::move(operation)]() -> CommandResult<std::string> {
        // The runtime supplies a context for the bound user, the engine comes from that context,
        // and the operation runs last. The inner lambda can hold operation by reference because
        // the outer one, which owns it, is still running and returns only with this call's result.
        return ar::run_active_workspace_sync(
            *bound.runtime, bound.user_id,
            [&operation](const ar::WorkspaceSyncContext& context) -> CommandResult<std::string> {
              auto engine = TRY(ws::workspace_sync_engine_from_context(context));
              // The operation sees the engine as const, so it can use only the engine's const
              // members.
              auto reply = operation(static_cast<const ws::WorkspaceSyncEngine&>(engine));
              // Sync errors are translated at this one point, which lets the operations return
              // them as they got them.
              if (!reply) return std::unexpected(ws::sync_command_error(std::move(reply).error()));
              return std::move(*reply);
            });
      });
}

// Joins the two result types: an error is wrapped by failure, and a string becomes the answer as
// it stands.
CommandOutcome answered(CommandResult<std::string> reply) {
  if (!reply) return failure(std::move(reply).error());
  return std::move(*reply);
}

// ---- phone verification ----

CommandOutcome request_lirra_phone_verification(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  // The phone steps need the account runtime but no sync engine, so they bind the account
  // themselves instead of using run_companion_call.
  auto bound = bind_account(*app);
  if (!bound) return failure(std::move(bound).error());
  return answered(run_blocking_body(
      "request_lirra_phone_verification", account::texts::kRuntimeErrorCode, kRequestVerificationLost,
      [bound = std::move(*bound)]() -> CommandResult<std::string> {
        auto challenge = bound.runtime->request_lirra_phone_verification(bound.user_id);
        if (!challenge) return std::unexpected(desktop::account::account_error(challenge.error()));
        return challenge->to_json();
      }));
}

CommandOutcome verify_lirra_phone_verification(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  // Wrapped in SecretText as soon as it is read, then moved into the lambda, which reads it only
  // through view. Since this comes before binding, a missing code is reported ahead of any account
  // problem.
  core::SecretText code(TRY(call.arguments.text("code")));
  auto bound = bind_account(*app);
  if (!bound) return failure(std::move(bound).error());
  return answered(run_blocking_body(
      "verify_lirra_phone_verification", account::texts::kRuntimeErrorCode, kVerifyLost,
      [bound = std::move(*bound), code = std::move(code)]() -> CommandResult<std::string> {
        auto grant = bound.runtime->verify_lirra_phone_verification(bound.user_id, code.view());
        if (!grant) return std::unexpected(desktop::account::account_error(grant.error()));
        // Unlike the challenge's to_json, this one returns an object whose text has to be taken
        // out with str.
        return grant->to_json().str();
      }));
}

// ---- the companion link ----

CommandOutcome link_lirra_import(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  // Read before run_companion_call binds the account, so a call without a grant fails without
  // looking up the account. The lambda takes the secret over and keeps it until the engine has
  // used it.
  core::SecretText grant(TRY(call.arguments.text("grant")));
  return answered(run_companion_call(
      *app, "link_lirra_import", kLinkLost,
      [grant = std::move(grant)](const ws::WorkspaceSyncEngine& engine) -> ws::SyncResult<std::string> {
        auto linked = engine.link_lirra(grant.view());
        if (!linked) return std::unexpected(std::move(linked).error());
        return ws::lirra_link_result_json(*linked);
      }));
}

CommandOutcome sync_lirra_import(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  // The reply is kept aside and not answered at once, because the follow-up round and the update
  // event still have to come before the return.
  auto synced = run_companion_call(*app, "sync_lirra_import", kSyncLost,
                                   [](const ws::WorkspaceSyncEngine& engine) -> ws::SyncResult<std::string> {
                                     auto result = engine.sync_lirra();
                                     if (!result) return std::unexpected(std::move(result).error());
                                     return ws::lirra_sync_result_json(*result);
                                   });
  if (!synced) return failure(std::move(synced).error());
  // The round pulls the changes that carry the imported transcripts; the
  // identity lock is released by now, the round takes its own locks.
  LirraFollowUpRound round;
  {
    // The round is copied under the lock and run outside it. A long round therefore does not block
    // set_lirra_follow_up_round, and a replacement made meanwhile does not disturb the one that is
    // running.
    std::lock_guard lock(g_round_mutex);
    round = g_round;
  }
  // With no round installed the sync still counts as done. A round that fails ends the command
  // with its own error, before the update event is sent; the import sync above has already
  // finished by then and is not undone here.
  if (round) {
    if (auto done = round(*app); !done) return failure(std::move(done).error());
  }
  // Sent after the round, so that whoever reloads on this event finds the changes the round
  // pulled.
  ws::emit_workspace_sync_updated(call.shell);
  return std::move(*synced);
}

CommandOutcome revoke_lirra_import(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return answered(
      run_companion_call(*app, "revoke_lirra_import", kRevokeLost,
                         [](const ws::WorkspaceSyncEngine& engine) -> ws::SyncResult<std::string> {
                           auto result = engine.revoke_lirra();
                           if (!result) return std::unexpected(std::move(result).error());
                           return ws::lirra_revoke_result_json(*result);
                         }));
}

CommandOutcome get_lirra_import_status(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return answered(
      run_companion_call(*app, "get_lirra_import_status", kStatusLost,
                         [](const ws::WorkspaceSyncEngine& engine) -> ws::SyncResult<std::string> {
                           auto result = engine.lirra_status();
                           if (!result) return std::unexpected(std::move(result).error());
                           return ws::lirra_status_result_json(*result);
                         }));
}

// Answers with the same status JSON as get_lirra_import_status, so the page learns the resulting
// state without a second call.
CommandOutcome set_lirra_import_enabled(const CommandCall& call) {
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  const bool enabled = TRY(call.arguments.boolean("enabled"));
  return answered(
      run_companion_call(*app, "set_lirra_import_enabled", kPreferenceLost,
                         [enabled](const ws::WorkspaceSyncEngine& engine) -> ws::SyncResult<std::string> {
                           auto result = engine.set_lirra_enabled(enabled);
                           if (!result) return std::unexpected(std::move(result).error());
                           return ws::lirra_status_result_json(*result);
                         }));
}

}  // namespace

// Replaces any earlier round. A sync that has already copied the old one finishes with it; the
// next sync picks up the new one.
void set_lirra_follow_up_round(LirraFollowUpRound round) {
  std::lock_guard lock(g_round_mutex);
  g_round = std::move(round);
}

// All of these are asynchronous because their work waits inside a blocking body. A new command
// that uses the engine should go through run_companion_call, so that it gets the same binding and
// error translation.
std::vector<ipc::CommandDefinition> lirra_commands() {
  using ipc::kMainWindow;
  constexpr auto kAsync = CommandKind::Asynchronous;
  return {
      {"get_lirra_import_status", kAsync, kMainWindow, get_lirra_import_status, kAccountBodyLimit},
      {"link_lirra_import", kAsync, kMainWindow, link_lirra_import, kAccountBodyLimit},
      {"request_lirra_phone_verification", kAsync, kMainWindow, request_lirra_phone_verification,
       kAccountBodyLimit},
      {"revoke_lirra_import", kAsync, kMainWindow, revoke_lirra_import, kAccountBodyLimit},
      {"set_lirra_import_enabled", kAsync, kMainWindow, set_lirra_import_enabled, kAccountBodyLimit},
      {"sync_lirra_import", kAsync, kMainWindow, sync_lirra_import, kAccountBodyLimit},
      {"verify_lirra_phone_verification", kAsync, kMainWindow, verify_lirra_phone_verification,
       kAccountBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::lirra
