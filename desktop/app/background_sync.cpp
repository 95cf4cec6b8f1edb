#include "desktop/app/background_sync.h"

// Design note: one round, in this order, under these locks.
//   1. The signed-in account user of the active profile, its sync context
//      and an engine: no application lock beyond the short reads.
//   2. "workspace sync round", held to the end, network calls included.
//   3. (profile transition read, document repository, active workspace
//      profile): the identity test, the active-profile mutex released, the
//      pending claim journals collected; all three released.
//   4. Per journal, the service's claim and the commit step (its own locks).
//   5. The fence of the active account profile; every later store step is
//      refused ("ACCOUNT_SESSION_CHANGED") once the profile no longer matches.
//   6. "document share operations" around the share recovery only.
//   7. Device registration, then the engine's pass: each store step through
//      ActiveWorkspaceSyncRepositoryAccess, never across a network call.
//   8. Claim marking through the same access.
// A failed step ends the round; nothing done by earlier steps is undone.

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/result.h"
#include "desktop/account_client/account_client.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/active_sync_repository_access.h"
#include "desktop/app/guest_claims.h"
#include "desktop/config/app_config.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/document_shares/share_operations.h"
#include "desktop/platform/display_state.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/state/lock_order.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_sync/sync_access.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"

namespace orvo::desktop::app {

namespace {

using storage::ClaimJournal;
using storage::ClaimStatus;

void record_background_sync(std::string_view event_code) {
  (void)record_diagnostic(DiagnosticReport{workspace_sync::kSyncDiagnosticCategory, event_code,
                                           kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
}

SyncRoundResult failed(CommandError error, bool changed = false) {
  return SyncRoundResult{std::unexpected(std::move(error)), changed};
}

SyncRoundResult succeeded(bool changed) { return SyncRoundResult{CommandResult<void>{}, changed}; }

// How far the store has pulled, or nothing when that cannot be read.
std::optional<std::int64_t> pulled_cursor(ActiveWorkspaceSyncRepositoryAccess& access) {
  std::optional<std::int64_t> cursor;
  (void)access.with_repository([&](storage::ProfileStore& store) -> workspace_sync::SyncResult<void> {
    if (auto progress = store.sync().device_progress()) cursor = progress->last_pulled_server_seq;
    return {};
  });
  return cursor;
}

CommandError unavailable_error(std::string_view name) {
  return CommandError::make(state::kLocalStateUnavailable, std::string(name) + " is unavailable");
}

// Step 3 of the round in this file's opening note: the store must still be
// the signed-in account's own (not locked, the same user), then its pending
// claim journals are read under the same locks.
CommandResult<std::vector<ClaimJournal>> verify_and_collect_claims(state::AppState& app,
                                                                   std::string_view user_id,
                                                                   const GuestClaimRoundSteps& claims) {
  auto transition = TRY(state::read_lock(app.profile_transition(), state::kProfileTransitionLockName));
  auto store = TRY(state::lock(app.repository(), state::kDocumentRepositoryLockName));
  if (!*store) return std::unexpected(unavailable_error(state::kDocumentRepositoryLockName));
  {
    auto active = TRY(state::lock(app.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
    if (!*active) return std::unexpected(unavailable_error(state::kActiveWorkspaceProfileLockName));
    auto identity = TRY((*store)->guest_claims().profile_state());
    const bool same_account = (*active)->is_account() && identity.kind == storage::ProfileKind::Account &&
                              !identity.locked && identity.account_user_id == user_id;
    if (!same_account)
      return std::unexpected(
          CommandError::make(state::kAccountSessionChangedCode, state::kAccountSessionChangedMessage));
  }
  return claims.resume_pending_account_guest_claims_without_repository_lease(app, **store);
}

// Step 4 of the round: a claim the service refuses stays "prepared" for the
// next round.
CommandResult<void> resume_claims(state::AppState& app, std::string_view user_id,
                                  const workspace_sync::WorkspaceSyncEngine& engine,
                                  const std::vector<ClaimJournal>& journals,
                                  const GuestClaimRoundSteps& claims) {
  for (const ClaimJournal& journal : journals) {
    if (journal.account_user_id != user_id) {
      return std::unexpected(CommandError::diagnosed_with_context(
          kWorkspaceClaimErrorCode, kClaimSubjectMismatchMessage, "workspace_claim",
          "pending_claim_subject_mismatch", DiagnosticFacts{}));
    }
    switch (journal.status) {
      case ClaimStatus::LocalCommitted:
      case ClaimStatus::Synced: break;
      case ClaimStatus::Prepared: {
        auto claimed =
            engine.claim_workspace(journal.claim_id, journal.guest_workspace_id, journal.manifest_hash);
        if (!claimed) {
          workspace_sync::record_sync_failure(claimed.error());
          break;
        }
        TRY(claims.commit_resumed_account_claim(app, user_id, journal, claimed->workspace_id));
        break;
      }
      case ClaimStatus::RemoteClaimed:
        TRY(claims.commit_resumed_account_claim(app, user_id, journal, std::nullopt));
        break;
    }
  }
  return {};
}

CommandResult<workspace_sync::WorkspaceSyncEngine> round_engine(state::AppState& app,
                                                                std::string_view user_id) {
  const auto& runtime = app.account_runtime();
  // A state without an account runtime is a build without an account client.
  if (!runtime)
    return std::unexpected(account::account_error(account::AccountClientError::InvalidConfiguration));
  auto context = runtime->active_workspace_sync_context(user_id);
  if (!context) return std::unexpected(account::account_error(context.error()));
  return workspace_sync::workspace_sync_engine_from_context(*context);
}

}  // namespace

const GuestClaimRoundSteps& application_guest_claim_steps() {
  static const GuestClaimRoundSteps steps{
      .resume_pending_account_guest_claims_without_repository_lease =
          &resume_pending_account_guest_claims_without_repository_lease,
      .commit_resumed_account_claim =
          [](state::AppState& host, std::string_view user_id, const ClaimJournal& journal,
             std::optional<std::string> remote_workspace_id) {
            return commit_resumed_account_claim(host, user_id, journal, remote_workspace_id);
          },
      .mark_local_account_claims_synced = &mark_local_account_claims_synced,
  };
  return steps;
}

bool background_sync_has_local_work(state::AppState& app) {
  auto answer = [&]() -> CommandResult<bool> {
    auto transition = TRY(state::read_lock(app.profile_transition(), state::kProfileTransitionLockName));
    const workspace_profiles::WorkspaceProfile profile = TRY(state::active_profile(app));
    if (!profile.is_account()) return false;
    auto store = TRY(state::lock(app.repository(), state::kDocumentRepositoryLockName));
    if (!*store) return std::unexpected(unavailable_error(state::kDocumentRepositoryLockName));
    auto work = TRY((*store)->sync().has_local_work());
    return work;
  }();
  if (answer) return *answer;
  record_background_sync("background_sync_dirty_check_failed");
  return false;
}

SyncRoundResult background_sync_once(state::AppState& app, const GuestClaimRoundSteps& claims) {
  {
    auto active = state::lock_unless_poisoned(app.active_workspace_profile());
    if (!active) return succeeded(false);
    if (!**active || !(**active)->is_account()) return succeeded(false);
  }
  SyncRoundResult round = sync_active_account_round(app, claims);
  if (!round.result) record_background_sync("background_sync_round_failed");
  return round;
}

SyncRoundResult sync_active_account_round(state::AppState& app, const GuestClaimRoundSteps& claims) {
  auto user = state::active_account_user_id(app);
  if (!user) return failed(std::move(user).error());
  const std::string user_id = *std::move(user);
  auto built = round_engine(app, user_id);
  if (!built) return failed(std::move(built).error());
  const workspace_sync::WorkspaceSyncEngine engine = *std::move(built);

  auto round_guard = state::lock(app.workspace_sync_round(), state::kWorkspaceSyncRoundLockName);
  if (!round_guard) return failed(std::move(round_guard).error());

  auto journals = verify_and_collect_claims(app, user_id, claims);
  if (!journals) return failed(std::move(journals).error());
  if (auto resumed = resume_claims(app, user_id, engine, *journals, claims); !resumed)
    return failed(std::move(resumed).error());

  auto fenced = state::active_workspace_sync_profile_fence(app, user_id);
  if (!fenced) return failed(std::move(fenced).error());
  const state::WorkspaceSyncProfileFence fence = *std::move(fenced);

  std::optional<CommandError> share_error;
  bool share_acted = false;
  {
    auto operations = state::lock(app.document_share_operations(), state::kDocumentShareOperationsLockName);
    if (!operations) return failed(std::move(operations).error());
    auto recovered = document_shares::recover_pending_document_share_operations(
        document_shares::ShareOperationContext{app, engine, fence});
    if (recovered) {
      share_acted = *recovered;
    } else {
      share_error = std::move(recovered).error();
    }
  }
  const bool share_flag = share_error.has_value() || share_acted;

  if (auto registered = engine.register_device(account::kGatewayDeviceName, account::kGatewayDevicePlatform,
                                               account::kGatewayAppVersion);
      !registered) {
    return failed(workspace_sync::sync_command_error(std::move(registered).error()), share_flag);
  }

  ActiveWorkspaceSyncRepositoryAccess access(app, fence);
  const std::optional<std::int64_t> pulled_from = pulled_cursor(access);
  auto pass = engine.sync_once_with_access(access, std::string(fence.remote_workspace_id));
  if (!pass) {
    // A pass that fails after its pull (its push refused) has applied what it pulled all the
    // same: the windows are told, or they go on showing a document purged elsewhere.
    const std::optional<std::int64_t> pulled_to = pulled_cursor(access);
    const bool pulled = pulled_from && pulled_to && *pulled_to > *pulled_from;
    return failed(workspace_sync::sync_command_error(std::move(pass).error()), share_flag || pulled);
  }
  const std::int64_t applied = pass->applied;

  auto marked = access.with_repository([&](storage::ProfileStore& store) -> workspace_sync::SyncResult<void> {
    claims.mark_local_account_claims_synced(app, store);
    return {};
  });
  if (!marked)
    return failed(workspace_sync::sync_command_error(std::move(marked).error()), share_flag || applied > 0);

  if (applied > 0) {
    if (share_error) record_background_sync("share_recovery_round_failed");
    return succeeded(true);
  }
  if (share_error) return failed(*std::move(share_error), true);
  return succeeded(share_acted);
}

// ---- the loop ----

void run_background_sync_loop(BackgroundSyncClocks& clocks, platform::DisplayState& display,
                              BackgroundSyncHost& host, std::stop_token stop) {
  BackgroundSyncSchedule schedule(clocks.monotonic_now(), clocks.wall_clock_now(),
                                  display.main_display_active());
  while (clocks.sleep(kBackgroundSyncTick, stop)) {
    const MonotonicInstant now = clocks.monotonic_now();
    const WallClockTime wall_clock = clocks.wall_clock_now();
    if (!schedule.admit_tick(now, wall_clock, display.main_display_active())) continue;
    const std::chrono::seconds interval =
        host.interval_override().value_or(background_sync_interval(host.main_window_focus()));
    if (!schedule.round_due(now, interval, host.has_local_work())) continue;
    const SyncRoundResult round = host.run_round();
    schedule.round_finished(clocks.monotonic_now(), round.result.has_value());
    if (round.changed) host.announce_workspace_updated();
  }
}

MainWindowFocus shell_main_window_focus(platform::shell::Shell& shell) {
  auto window = shell.window_state(config::kMainWindowLabel);
  if (!window) {
    return window.error().code == platform::shell::ShellErrc::WindowNotFound ? MainWindowFocus::Missing
                                                                             : MainWindowFocus::NotFocused;
  }
  return window->visible && window->focused ? MainWindowFocus::Focused : MainWindowFocus::NotFocused;
}

namespace {

class SystemClocks final : public BackgroundSyncClocks {
 public:
  MonotonicInstant monotonic_now() override { return std::chrono::steady_clock::now(); }
  WallClockTime wall_clock_now() override { return std::chrono::system_clock::now(); }
  bool sleep(std::chrono::seconds tick, std::stop_token stop) override {
    std::unique_lock lock(m_mutex);
    // Nothing notifies: only a stop ends the wait early.
    (void)m_woken.wait_for(lock, stop, tick, [] { return false; });
    return !stop.stop_requested();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_woken;
};

// The interval an end-to-end run sets; anything but 1 to 300 whole seconds is ignored.
std::optional<std::chrono::seconds> interval_from_environment() {
  const char* text = std::getenv(std::string(kSyncIntervalTestVariable).c_str());
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int seconds = std::stoi(std::string(value));
  if (seconds < 1 || seconds > 300) return std::nullopt;
  return std::chrono::seconds(seconds);
}

// The application side of a tick. The state is looked up at every call, so
// the thread holds it only while it uses it.
class ShellHost final : public BackgroundSyncHost {
 public:
  explicit ShellHost(platform::shell::Shell& shell)
      : m_shell(&shell), m_interval(interval_from_environment()) {}
  std::optional<std::chrono::seconds> interval_override() override { return m_interval; }
  MainWindowFocus main_window_focus() override { return shell_main_window_focus(*m_shell); }
  bool has_local_work() override {
    auto app = m_shell->state<state::AppState>();
    return app && background_sync_has_local_work(*app);
  }
  SyncRoundResult run_round() override {
    auto app = m_shell->state<state::AppState>();
    if (!app) return succeeded(false);
    return background_sync_once(*app);
  }
  void announce_workspace_updated() override { workspace_sync::emit_workspace_sync_updated(*m_shell); }

 private:
  platform::shell::Shell* m_shell;
  std::optional<std::chrono::seconds> m_interval;
};

// The thread, as managed state of the shell so that shutdown can end it.
struct BackgroundSyncWorker {
  std::jthread thread;
};

}  // namespace

void start_background_sync(platform::shell::Shell& shell) {
  try {
    auto worker = std::make_shared<BackgroundSyncWorker>();
    worker->thread = std::jthread([&shell](std::stop_token stop) {
      const std::string name(kBackgroundSyncThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), name.c_str());
      SystemClocks clocks;
      platform::AlwaysActiveDisplay display;
      ShellHost host(shell);
      run_background_sync_loop(clocks, display, host, std::move(stop));
    });
    shell.manage(std::move(worker));
  } catch (const std::system_error&) {
    record_background_sync("background_sync_worker_start_failed");
  }
}

void request_background_sync_stop(platform::shell::Shell& shell) {
  if (auto worker = shell.state<BackgroundSyncWorker>()) worker->thread.request_stop();
}

void stop_background_sync(platform::shell::Shell& shell) {
  auto worker = shell.state<BackgroundSyncWorker>();
  if (!worker || !worker->thread.joinable()) return;
  worker->thread.request_stop();
  worker->thread.join();
}

}  // namespace orvo::desktop::app
