/*
 * Checks when account operations on a profile are allowed and when they are refused. The tests
 * open an account or guest state over a temporary data directory, and some of them then change the
 * stored identity through the sqlite3 tool or the open store. After that they ask for the active
 * user id, a guarded step or a sync fence. A probe passed as the step records whether it was
 * entered, which separates a refusal from a step that failed by itself. The SQL helper needs the
 * database path that account_state() stores, so the state has to be opened first.
 */
#include "desktop/state/account_repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/guest_claim/guest_claim_store.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::state {
namespace {

namespace fs = std::filesystem;

// u1's account profile (bound to "ws-u1") installed over a fresh data directory.
class AccountRepositoryTest : public ::testing::Test {
 protected:
  AccountRepositoryTest() { fs::create_directories(data_dir()); }
  fs::path data_dir() const { return m_dir / "data"; }

 public:  // for the change functions of the tables
  // Each call overwrites the kept database path and profile id, so after a table loop wipes the
  // directory and installs again, both belong to the current row.
  std::unique_ptr<AppState> account_state() {
    auto installed = profile_installation::install_account_profile(data_dir(), "u1");
    m_database = installed.account_profile.database_path;
    m_profile_id = installed.account_profile.profile_id;
    // The state is a member of a local, which a return statement does not move implicitly, and a
    // unique_ptr cannot be copied.
    return std::move(installed.state);
  }
  std::unique_ptr<AppState> guest_state() {
    return std::make_unique<AppState>(workspace_profiles::open_guest_workspace(data_dir()).value());
  }
  // Changes the identity row behind the open store, as another process would.
  void account_repository_sql(const std::string& sql) const {
    // Quoting keeps the path and the SQL as one shell argument each, even though the SQL holds
    // quotes of its own, as in 'guest'. Error output is folded into the captured text so that a
    // failed command shows its reason.
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(m_database.string()) + " " +
                                          orvo::testing::shell_quote(sql) + " 2>&1");
    // A fatal assertion returns only from this helper. The calling test records the failure but
    // carries on.
    ASSERT_EQ(out.exit_code, 0) << out.out;
  }
  static void lock_account_identity(AppState& state, bool locked) {
    // The guard is a local, so the repository lock is free again on return and the call under test
    // can take it.
    auto repository = lock(state.repository(), kDocumentRepositoryLockName).value();
    ASSERT_OK((*repository)->guest_claims().set_profile_locked(locked));
  }

 protected:
  orvo::testing::TempDirectory m_dir;
  fs::path m_database;
  std::string m_profile_id;
};

// A step that notes it ran and answers a value of its own.
struct AccountStepProbe {
  // Tests pass the probe through std::ref so that this flag is set on their own object. A copied
  // probe would leave it false here even after a run.
  bool ran = false;
  CommandResult<int> operator()(storage::ProfileStore& store) {
    ran = true;
    // Reading the identity shows that the step was handed a usable store, not merely that it was
    // called.
    auto identity = store.guest_claims().profile_state();
    if (!identity) return std::unexpected(CommandError::from(identity.error()));
    // An arbitrary value that the callers compare with, proving that the step's own answer comes
    // back.
    return 7;
  }
};

TEST_F(AccountRepositoryTest, ActiveAccountUserIdNamesTheInstalledAccount) {
  auto state = account_state();
  EXPECT_EQ(active_account_user_id(*state), CommandResult<std::string>("u1"));
  // The locked flag is not its concern: it names an account, it guards nothing.
  lock_account_identity(*state, true);
  EXPECT_EQ(active_account_user_id(*state), CommandResult<std::string>("u1"));
}

TEST_F(AccountRepositoryTest, GuestInstalledNeedsALoginForEveryOperation) {
  auto state = guest_state();
  auto user = active_account_user_id(*state);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), CommandError::make("ACCOUNT_LOGIN_REQUIRED", "请先登录后再同步个人文稿。"));

  AccountStepProbe probe;
  // The user id query above asks for a login, while a caller that already names "u1" is told that
  // the session changed, because the guest workspace does not belong to that account.
  auto step = with_active_account_repository(*state, "u1", std::ref(probe));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), CommandError::make("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
  EXPECT_FALSE(probe.ran);
  auto fence = active_workspace_sync_profile_fence(*state, "u1");
  ASSERT_FALSE(fence);
  EXPECT_EQ(fence.error().code(), "ACCOUNT_SESSION_CHANGED");
}

TEST_F(AccountRepositoryTest, IdentityWithoutAUserIsARecordedProfileError) {
  auto state = account_state();
  // The row changes after the store was opened, so the error expected below can only appear if the
  // identity is read again at the time of the query.
  account_repository_sql(
      "UPDATE profile_state SET profile_kind='guest', account_user_id=NULL, remote_workspace_id=NULL");
  auto user = active_account_user_id(*state);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().code(), "WORKSPACE_PROFILE_ERROR");
  // The compared prefix stops where the diagnostic id begins, so the test does not depend on the
  // id itself.
  EXPECT_TRUE(user.error().message().starts_with("账号工作区身份信息缺失。（诊断编号："))
      << user.error().message();
  EXPECT_TRUE(user.error().diagnostic_id().has_value());
}

// Each row changes the installed account profile, then asks for a step and a
// fence for `user`: "" in a column means the step ran or the fence was given.
struct AccountGuardCase {
  const char* name;
  // Receives both objects because SQL goes through the fixture, which knows the database path,
  // while the lock flag goes through the open state.
  std::function<void(AccountRepositoryTest&, AppState&)> change;
  const char* user;
  const char* step_code;
  const char* fence_code;
  // Compared as a prefix, since a profile error continues with its diagnostic id. It is not looked
  // at when fence_code is empty.
  const char* fence_message;
};

// Adds nothing to the fixture but a suite name. The changes in the table still take the base
// class.
class AccountGuardTest : public AccountRepositoryTest {};

TEST_F(AccountGuardTest, StepsAndFencesFollowTheAccountTest) {
  // For rows where the profile stays as installed and only the requested user decides the outcome.
  const auto nothing = [](AccountRepositoryTest&, AppState&) {};
  const std::vector<AccountGuardCase> cases = {
      {"the same account", nothing, "u1", "", "", ""},
      {"another account", nothing, "u2", "ACCOUNT_SESSION_CHANGED", "ACCOUNT_SESSION_CHANGED",
       "账号工作区已发生变化，请重试。"},
      {"an account differing in case", nothing, "U1", "ACCOUNT_SESSION_CHANGED", "ACCOUNT_SESSION_CHANGED",
       "账号工作区已发生变化，请重试。"},
      {"a locked identity",
       [](AccountRepositoryTest&, AppState& state) {
         AccountRepositoryTest::lock_account_identity(state, true);
       },
       "u1", "ACCOUNT_SESSION_CHANGED", "ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"},
      {"no remote workspace yet",
       [](AccountRepositoryTest& test, AppState&) {
         // The one row where step and fence differ: a step needs just the matching account and
         // still answers 7, but a fence also has to name the remote workspace.
         test.account_repository_sql("UPDATE profile_state SET remote_workspace_id=NULL");
       },
       "u1", "", "WORKSPACE_PROFILE_ERROR", "账号工作区缺少云端绑定。（诊断编号："},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto state = account_state();
    row.change(*this, *state);

    AccountStepProbe probe;
    auto step = with_active_account_repository(*state, row.user, std::ref(probe));
    if (std::string(row.step_code).empty()) {
      EXPECT_EQ(step, CommandResult<int>(7));
      EXPECT_TRUE(probe.ran);
    } else {
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error().code(), row.step_code);
      // The refused rows all expect a changed session, which is an ordinary answer without a
      // diagnostic, unlike a profile error.
      EXPECT_FALSE(step.error().diagnostic_id().has_value());
      EXPECT_FALSE(probe.ran);
    }

    auto fence = active_workspace_sync_profile_fence(*state, row.user);
    if (std::string(row.fence_code).empty()) {
      ASSERT_OK(fence);
      EXPECT_EQ(fence->account_user_id, row.user);
      EXPECT_EQ(fence->remote_workspace_id, "ws-u1");
    } else {
      ASSERT_FALSE(fence);
      EXPECT_EQ(fence.error().code(), row.fence_code);
      EXPECT_TRUE(fence.error().message().starts_with(row.fence_message)) << fence.error().message();
    }
    // The state goes first so that its store is closed before its files are deleted. The empty
    // directory then gives the next row a fresh installation, without which a locked identity or a
    // missing binding would carry over.
    state.reset();
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
  }
}

TEST_F(AccountRepositoryTest, AStepAnswersItsOwnFailureUnchanged) {
  auto state = account_state();
  const CommandError own = CommandError::make("STEP_FAILED", "step failed");
  // This step returns no value, so the guard is also exercised with a result type other than the
  // probe's int.
  auto step = with_active_account_repository(
      *state, "u1", [&](storage::ProfileStore&) -> CommandResult<void> { return std::unexpected(own); });
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), own);
}

TEST_F(AccountRepositoryTest, AFenceCapturesTheIdentityAndRefusesEveryChangeOfIt) {
  struct FenceChange {
    const char* name;
    std::function<void(AccountRepositoryTest&, AppState&)> change;
  };
  const std::vector<FenceChange> changes = {
      {"another generation",
       [](AccountRepositoryTest& test, AppState&) {
         test.account_repository_sql("UPDATE profile_state SET generation=generation+1");
       }},
      {"locked and unlocked again",
       [](AccountRepositoryTest&, AppState& state) {
         // The flag ends as it began, so a fence that compared only the current flag would still
         // match. The refusal shows that the round trip itself leaves a trace.
         AccountRepositoryTest::lock_account_identity(state, true);
         AccountRepositoryTest::lock_account_identity(state, false);
       }},
      {"bound to another remote workspace",
       [](AccountRepositoryTest& test, AppState&) {
         test.account_repository_sql("UPDATE profile_state SET remote_workspace_id='ws-other'");
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    auto state = account_state();
    auto fence = active_workspace_sync_profile_fence(*state, "u1");
    ASSERT_OK(fence);
    EXPECT_EQ(fence->profile_id, m_profile_id);
    AccountStepProbe before;
    // Using the fence once before the change proves that it was good, so the refusal afterwards
    // can be put down to the change alone.
    EXPECT_EQ(with_active_account_repository_at_fence(*state, *fence, std::ref(before)),
              CommandResult<int>(7));

    change.change(*this, *state);
    AccountStepProbe after;
    auto refused = with_active_account_repository_at_fence(*state, *fence, std::ref(after));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CommandError::make("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
    EXPECT_FALSE(after.ran);
    state.reset();
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
  }
}

TEST_F(AccountRepositoryTest, AFenceOfAnotherProfileIsRefused) {
  auto state = account_state();
  auto fence = active_workspace_sync_profile_fence(*state, "u1").value();
  // Account, workspace and the other captured values still match the store, so the refusal rests
  // on the profile id alone.
  fence.profile_id = "another-profile";
  AccountStepProbe probe;
  auto refused = with_active_account_repository_at_fence(*state, fence, std::ref(probe));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_FALSE(probe.ran);
}

}  // namespace
}  // namespace orvo::desktop::state
