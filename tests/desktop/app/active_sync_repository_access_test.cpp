/*
 * Checks that a sync step reaches the profile store only while the profile still matches the fence
 * taken at the start of the pass. Each case installs an account profile, takes its fence, builds
 * the access object, then changes the database or the application state before asking for a step.
 * The step counts its runs, so a refusal must also mean that the callback was never entered. The
 * last test leaves the profile alone and lets the step itself fail, expecting that error back as
 * it was.
 */
#include "desktop/app/active_sync_repository_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/guest_claim/guest_claim_store.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::app {
namespace {

namespace fs = std::filesystem;
using state::AppState;
using workspace_sync::SyncResult;
using workspace_sync::WorkspaceSyncError;
using workspace_sync::WorkspaceSyncErrorKind;

// Poisons a lock the way a panicking holder would: released while unwinding.
template <class Take>
void sync_access_poison(Take take) {
  try {
    // The guard needs a name: it must still be held when the exception is thrown, whereas a
    // temporary would be released normally at the end of this statement.
    auto guard = take();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Changes the file from a separate process, so the application is not told of it and has to find
// the change by reading. A failed assertion here ends just this helper, not the test that called
// it.
void sync_access_sql(const fs::path& database, const std::string& sql) {
  auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                        orvo::testing::shell_quote(sql) + " 2>&1");
  ASSERT_EQ(out.exit_code, 0) << out.out;
}

struct SyncAccessCase {
  const char* name;
  std::function<void(AppState&, const fs::path&)> change;
  std::optional<WorkspaceSyncErrorKind> refusal;  // none: the step runs
};

TEST(ActiveWorkspaceSyncRepositoryAccessTest, EveryStepIsCheckedAgainstTheFenceOfThePass) {
  const auto nothing = [](AppState&, const fs::path&) {};
  const std::vector<SyncAccessCase> cases = {
      {"the same identity", nothing, std::nullopt},
      {"another generation",
       [](AppState&, const fs::path& db) {
         // User, workspace and lock status stay the same; a different generation is enough to make
         // the fence stale.
         sync_access_sql(db, "UPDATE profile_state SET generation=generation+1");
       },
       WorkspaceSyncErrorKind::ProfileChanged},
      {"locked",
       [](AppState& state, const fs::path&) {
         // The guard ends with this lambda, so the lock is free again when the step asks for the
         // repository.
         auto repository = state::lock(state.repository(), state::kDocumentRepositoryLockName).value();
         ASSERT_OK((*repository)->guest_claims().set_profile_locked(true));
       },
       WorkspaceSyncErrorKind::ProfileChanged},
      {"rebound",
       [](AppState&, const fs::path& db) {
         sync_access_sql(db, "UPDATE profile_state SET remote_workspace_id='ws-other'");
       },
       WorkspaceSyncErrorKind::ProfileChanged},
      {"identity unreadable",
       [](AppState&, const fs::path& db) { sync_access_sql(db, "DELETE FROM profile_state"); },
       WorkspaceSyncErrorKind::Storage},
      {"store mutex poisoned",
       [](AppState& state, const fs::path&) {
         // The poisoned rows leave the stored identity intact, so they are reported as unavailable
         // local state and not as a changed profile.
         sync_access_poison(
             [&] { return state::lock(state.repository(), state::kDocumentRepositoryLockName).value(); });
       },
       WorkspaceSyncErrorKind::LocalStateUnavailable},
      {"transition lock poisoned",
       [](AppState& state, const fs::path&) {
         sync_access_poison([&] { return state::write_lock(state.profile_transition()).value(); });
       },
       WorkspaceSyncErrorKind::LocalStateUnavailable},
      {"active-profile mutex poisoned",
       [](AppState& state, const fs::path&) {
         sync_access_poison([&] {
           return state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName)
               .value();
         });
       },
       WorkspaceSyncErrorKind::LocalStateUnavailable},
  };
  // Each row gets its own directory and state, because a poisoned lock or an edited database would
  // otherwise carry over into the next row.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    orvo::testing::TempDirectory dir;
    fs::create_directories(dir / "data");
    auto installed = profile_installation::install_account_profile(dir / "data", "u1");
    // The fence has to be taken before the change; taken afterwards it would describe the changed
    // profile and there would be nothing to refuse.
    auto fence = state::active_workspace_sync_profile_fence(*installed.state, "u1");
    ASSERT_OK(fence);
    ActiveWorkspaceSyncRepositoryAccess access(*installed.state, *fence);
    row.change(*installed.state, installed.account_profile.database_path);

    int runs = 0;
    auto answer = access.with_repository([&](storage::ProfileStore&) -> SyncResult<void> {
      ++runs;
      return {};
    });
    if (!row.refusal) {
      EXPECT_TRUE(answer.has_value());
      EXPECT_EQ(runs, 1);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind, *row.refusal)
          << workspace_sync::sync_error_kind_name(answer.error().kind);
      // The check comes before the step, so a refused step has had no chance to touch the store.
      EXPECT_EQ(runs, 0);
    }
  }
}

TEST(ActiveWorkspaceSyncRepositoryAccessTest, AStepAnswersItsOwnFailureUnchanged) {
  orvo::testing::TempDirectory dir;
  fs::create_directories(dir / "data");
  auto installed = profile_installation::install_account_profile(dir / "data", "u1");
  // Nothing changes after the fence is taken, so the check passes and the error can come only from
  // the callback.
  ActiveWorkspaceSyncRepositoryAccess access(
      *installed.state, state::active_workspace_sync_profile_fence(*installed.state, "u1").value());
  const WorkspaceSyncError own = WorkspaceSyncError::remote_rejected(409, "CONFLICT");
  auto answer = access.with_repository(
      [&](storage::ProfileStore&) -> SyncResult<void> { return std::unexpected(own); });
  ASSERT_FALSE(answer.has_value());
  // The whole error is compared, not just its kind, so wrapping it or replacing its details would
  // fail here.
  EXPECT_EQ(answer.error(), own);
}

}  // namespace
}  // namespace orvo::desktop::app
