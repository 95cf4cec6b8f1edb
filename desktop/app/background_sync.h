#pragma once
// Background sync: the thread "orvo-plen-personal-sync" that keeps a signed-in
// account's workspace in step with the sync service, and one sync round of the
// active account workspace. The thread ticks every 2 seconds
// (background_sync_schedule.h decides when a round runs); a round checks the
// signed-in account against the active profile, resumes pending guest claims,
// settles pending share operations, registers the device, runs the engine's
// pass through the fenced store access and marks committed claims synced. The
// "workspace sync round" mutex admits one round at a time, whoever starts it;
// the store mutex is never held across a network call.
//
// Threads: the loop runs on its own thread; the focus question is answered on
// the shell's main thread; sync_active_account_round may also run on a worker
// of the shell's pool (a command that syncs right after its import).

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/background_sync_schedule.h"
#include "desktop/app/guest_claims.h"
#include "desktop/command_error.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::storage {
class ProfileStore;
}
namespace orvo::desktop::platform {
class DisplayState;
}
namespace orvo::desktop::platform::shell {
class Shell;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::app {

inline constexpr std::string_view kBackgroundSyncThreadName = "orvo-plen-personal-sync";

// The result of a round: success or a CommandError, and whether the round
// altered what the front-end shows (pulled changes applied, share operations
// acted on or failed); "workspace-sync-updated" follows whenever `changed`
// is true, also after a failure.
struct SyncRoundResult {
  CommandResult<void> result;
  bool changed = false;
};

// The guest-claim steps a round runs, as the claim procedures provide them:
// collecting the pending claim journals on the active store (the repository
// step of the resumption that holds no store lock while it waits for the
// service), committing one collected claim under its own locks, and marking
// locally committed claims synced after a successful pass (best effort).
struct GuestClaimRoundSteps {
  std::function<CommandResult<std::vector<storage::ClaimJournal>>(state::AppState&, storage::ProfileStore&)>
      resume_pending_account_guest_claims_without_repository_lease;
  std::function<CommandResult<void>(state::AppState&, std::string_view user_id, const storage::ClaimJournal&,
                                    std::optional<std::string> remote_workspace_id)>
      commit_resumed_account_claim;
  std::function<void(state::AppState&, storage::ProfileStore&)> mark_local_account_claims_synced;
};

// The steps of the application's claim procedures.
[[nodiscard]] const GuestClaimRoundSteps& application_guest_claim_steps();

// True when the active account profile has local changes or interrupted
// share operations waiting for the service; false for the guest profile and
// on any failure (recorded "background_sync_dirty_check_failed").
[[nodiscard]] bool background_sync_has_local_work(state::AppState& state);

// One round when an account profile is active; the guest profile (or a
// poisoned active-profile lock) answers success unchanged without a request.
// A failed round is recorded ("background_sync_round_failed").
[[nodiscard]] SyncRoundResult background_sync_once(
    state::AppState& state, const GuestClaimRoundSteps& claims = application_guest_claim_steps());

// One sync round of the active account workspace. ACCOUNT_LOGIN_REQUIRED
// for the guest; ACCOUNT_SESSION_CHANGED when the active store is not the
// signed-in account's unlocked profile, or stops being it at a later store
// step; WORKSPACE_CLAIM_ERROR for a pending claim of another account; the
// sync failures through sync_command_error. What earlier steps wrote stays.
[[nodiscard]] SyncRoundResult sync_active_account_round(
    state::AppState& state, const GuestClaimRoundSteps& claims = application_guest_claim_steps());

// ---- the loop ----

// The clocks of the loop and its sleep between ticks.
class BackgroundSyncClocks {
 public:
  virtual ~BackgroundSyncClocks() = default;
  [[nodiscard]] virtual MonotonicInstant monotonic_now() = 0;
  [[nodiscard]] virtual WallClockTime wall_clock_now() = 0;
  // Sleeps one tick; false when `stop` was requested (the loop then ends).
  [[nodiscard]] virtual bool sleep(std::chrono::seconds tick, std::stop_token stop) = 0;
};

// What a tick asks of the application.
class BackgroundSyncHost {
 public:
  virtual ~BackgroundSyncHost() = default;
  [[nodiscard]] virtual MainWindowFocus main_window_focus() = 0;
  [[nodiscard]] virtual bool has_local_work() = 0;
  [[nodiscard]] virtual SyncRoundResult run_round() = 0;
  // Sends "workspace-sync-updated"; a failure to send is recorded.
  virtual void announce_workspace_updated() = 0;
  // The regular interval in place of the focus rule, for end-to-end runs of
  // the real application; none in normal use.
  [[nodiscard]] virtual std::optional<std::chrono::seconds> interval_override() { return std::nullopt; }
};

// The environment variable that sets that interval (whole seconds, 1 to 300).
inline constexpr std::string_view kSyncIntervalTestVariable = "ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS";

// Runs the loop until `stop` is requested. The schedule starts from the
// clocks' first readings and the display's first answer.
void run_background_sync_loop(BackgroundSyncClocks& clocks, platform::DisplayState& display,
                              BackgroundSyncHost& host, std::stop_token stop);

// The focus question about window "main", answered on the shell's main
// thread: Focused when the window is visible and active, Missing when there
// is no such window, NotFocused otherwise (a failed question included).
[[nodiscard]] MainWindowFocus shell_main_window_focus(platform::shell::Shell& shell);

// Starts the thread over the shell's managed AppState (registered before)
// and returns at once. A thread that cannot start is recorded
// ("background_sync_worker_start_failed"); the application goes on without it.
void start_background_sync(platform::shell::Shell& shell);
// Asks the thread to stop without waiting (the application is exiting; the
// main thread must not wait for a thread that may be waiting for it).
void request_background_sync_stop(platform::shell::Shell& shell);
// Asks the thread to stop and waits for it (a round in flight finishes
// first). Call once the shell's event loop has ended, before the shell goes.
void stop_background_sync(platform::shell::Shell& shell);

}  // namespace orvo::desktop::app
