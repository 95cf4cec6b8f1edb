#pragma once
// A started application's state over a real data directory (the guest
// installed), an account runtime signed in to u1 at the account double whose
// profile switch is the application's own, and the sync engine at the sync
// double (both HTTPS with the test CA). Stored rows are read with the
// sqlite3 shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/account_activation.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_profiles/guest_startup.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "desktop/workspace_sync/sync_access.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/sync_double.h"

namespace orvo::desktop::app {

class AccountActivationFixture : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  AccountActivationFixture()
      : sync(double_, dir.path() / "sync-double"), m_sync_url("ORVO_PLEN_SYNC_URL", sync.origin()) {
    state = std::make_shared<state::AppState>(workspace_profiles::open_guest_workspace(data_dir()).value());
    store_credentials();
    account_runtime::AccountRuntimeOptions options;
    options.profile_switch = account_profile_switch(state);
    runtime = std::make_shared<account_runtime::AccountRuntime>(make_runtime(std::move(options)));
    EXPECT_TRUE(runtime->refresh_session());
    state->set_account_runtime(runtime);
  }

  // The account runtime's activation, as a sign-in runs it.
  CommandResult<void> sign_in() { return account_runtime::activate_authenticated_workspace(*runtime, "u1"); }
  account_runtime::WorkspaceSyncContext context() { return runtime->sync_context_for_identity("u1").value(); }
  workspace_sync::WorkspaceSyncEngine engine() {
    return workspace_sync::workspace_sync_engine_from_context(context()).value();
  }
  workspace_profiles::WorkspaceProfile active() { return state::active_profile(*state).value(); }
  workspace_profiles::WorkspaceProfile guest_profile() {
    return state->workspace_profiles()->guest_profile().value();
  }
  std::filesystem::path account_database() {
    return state->workspace_profiles()->account_profile("u1").value().value().database_path;
  }
  std::string add_document(const std::string& title) {
    return workspace_commands::create_document(*state, title, std::nullopt).value().id;
  }
  // Runs `step` on the active store under the store mutex.
  void with_active_store(const std::function<void(storage::ProfileStore&)>& step) {
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    step(**repository);
  }
  void fault(const std::string& json) { sync.set_faults(nlohmann::json::parse(json)); }

  static std::string sql(const std::filesystem::path& database, const std::string& query) {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  orvo::testing::SyncDouble sync;
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<account_runtime::AccountRuntime> runtime;

 private:
  orvo::testing::ScopedEnvironment m_sync_url;
};

}  // namespace orvo::desktop::app
