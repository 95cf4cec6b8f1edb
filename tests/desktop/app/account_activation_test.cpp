// Signing in through the account runtime with the application's profile
// switch: the guest claimed into a new account, a claim the service could not
// take finished by the next activation, a merge into an existing account
// whose claim a later round commits, and best-effort key recovery.
#include "desktop/app/account_activation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/app/guest_claims.h"
#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/profile_installation/profile_installation.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/app/account_activation_fixture.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::app {
namespace {

namespace fs = std::filesystem;

// The query helpers fold a whole table into one string, so a single expectation covers both the
// values and the number of rows. They read the database file itself rather than asking the
// application what it believes.
class AccountActivationTest : public AccountActivationFixture {
 protected:
  // "account-" + SHA-256 of the user id, as hashlib computes it.
  fs::path expected_account_directory() {
    // Computed by another program, so an error in the application's own hashing cannot agree with
    // itself here. The user is fixed to u1.
    auto out =
        orvo::testing::run_command("python3 -c 'import hashlib; print(hashlib.sha256(b\"u1\").hexdigest())'");
    // A SHA-256 digest is 64 hex digits; cutting there drops the newline that print adds.
    return data_dir() / "profiles" / ("account-" + out.out.substr(0, 64));
  }
  std::string titles(const fs::path& database) {
    return sql(database, "SELECT group_concat(title, ',') FROM (SELECT title FROM documents ORDER BY title)");
  }
  // One status for each claim, in alphabetical order and not in order of creation:
  // "prepared,synced" says that one claim waits and another is finished, not which came first. A
  // profile without claims gives an empty string.
  std::string journals(const fs::path& database) {
    return sql(database,
               "SELECT group_concat(status, ',') FROM (SELECT status FROM claim_journal ORDER BY status)");
  }
  std::string identity(const fs::path& database) {
    // In SQL, joining NULL to text gives NULL, so a missing user id is turned into empty text
    // first. An unlocked guest then reads "guest||unlocked" instead of losing the whole row.
    return sql(
        database,
        "SELECT profile_kind || '|' || ifnull(account_user_id, '') || '|' || lock_status FROM profile_state");
  }
  // The guest installed again, as signing out leaves it.
  void leave_to_guest() {
    profile_installation::PreparedGuestProfile::install(
        profile_installation::prepare_guest_profile(*state).value());
  }
};

TEST_F(AccountActivationTest, TheFirstSignInTurnsTheGuestIntoTheAccountsProfile) {
  // Taken before the sign-in, because afterwards active() describes a different profile.
  const workspace_profiles::WorkspaceProfile old_guest = active();
  add_document("Notes");
  ASSERT_OK(sign_in());

  const workspace_profiles::WorkspaceProfile account = active();
  EXPECT_TRUE(account.is_account());
  // The id stays while the directory changes: the guest's own profile becomes the account's,
  // rather than its documents being copied into a new one.
  EXPECT_EQ(account.profile_id, old_guest.profile_id);
  EXPECT_EQ(account.directory, expected_account_directory());
  EXPECT_EQ(titles(account.database_path), "Notes,快速记录");
  EXPECT_EQ(identity(account.database_path), "account|u1|unlocked");
  EXPECT_EQ(journals(account.database_path), "synced");
  // Signing in also leaves a key version in the profile; SQLite prints a true comparison as 1.
  EXPECT_EQ(sql(account.database_path, "SELECT key_version IS NOT NULL FROM profile_state"), "1");

  // A new, empty guest stands in the old one's place.
  const workspace_profiles::WorkspaceProfile guest = guest_profile();
  // The place is reused but the identity is not: same directory, different profile id.
  EXPECT_NE(guest.profile_id, old_guest.profile_id);
  EXPECT_EQ(guest.directory, old_guest.directory);
  EXPECT_EQ(titles(guest.database_path), "快速记录");
  EXPECT_EQ(journals(guest.database_path), "");
}

TEST_F(AccountActivationTest, AServiceDownDuringTheFirstClaimLeavesTheFreshGuestAndAPreparedJournal) {
  const workspace_profiles::WorkspaceProfile old_guest = active();
  add_document("Notes");
  // The fault stays in force until the clear below, so the claim cannot succeed during this first
  // sign-in.
  fault(R"({"path":"/v1/workspaces/claim","status":503,"body":""})");
  auto failed = sign_in();
  ASSERT_FALSE(failed.has_value());

  EXPECT_FALSE(active().is_account());
  EXPECT_NE(active().profile_id, old_guest.profile_id);
  // The user is left on the replacement guest, which lacks "Notes"; that document already sits in
  // the account's directory, as the checks below show.
  EXPECT_EQ(titles(active().database_path), "快速记录");
  EXPECT_EQ(journals(account_database()), "prepared");
  // The database has moved to the account's place but still calls itself a guest with no user. It
  // takes on the account's identity once the service has accepted the claim.
  EXPECT_EQ(identity(account_database()), "guest||unlocked");
  EXPECT_EQ(titles(account_database()), "Notes,快速记录");

  fault(R"({"path":"/v1/workspaces/claim","clear":true})");
  ASSERT_OK(sign_in());
  EXPECT_TRUE(active().is_account());
  // The old guest's id shows that the second sign-in finished the waiting claim and did not claim
  // the fresh guest in its place.
  EXPECT_EQ(active().profile_id, old_guest.profile_id);
  EXPECT_EQ(identity(account_database()), "account|u1|unlocked");
  EXPECT_EQ(journals(account_database()), "synced");
  EXPECT_EQ(titles(account_database()), "Notes,快速记录");
}

TEST_F(AccountActivationTest, AMergeIntoAnExistingAccountSucceedsOfflineAndALaterRoundCommitsIt) {
  ASSERT_OK(sign_in());
  const workspace_profiles::WorkspaceProfile account = active();
  leave_to_guest();
  // Going back to the guest must also lock the account's database, not just change which profile
  // is active.
  EXPECT_EQ(identity(account.database_path), "account|u1|locked");
  add_document("Draft");
  const std::string guest_id = active().profile_id;

  fault(R"({"path":"/v1/workspaces/claim","status":503,"body":""})");
  // Unlike a first claim, this succeeds while the service answers 503: the account profile already
  // exists, so the guest's documents can be merged locally and the claim left for later.
  ASSERT_OK(activate_authenticated_profile(*state, "u1", context()));
  EXPECT_EQ(active(), account);
  EXPECT_EQ(identity(account.database_path), "account|u1|unlocked");
  // Both profiles held a document titled 快速记录, yet the merged account lists that title once.
  EXPECT_EQ(titles(account.database_path), "Draft,快速记录");
  // The synced entry comes from the first sign-in, the prepared one from this merge.
  EXPECT_EQ(journals(account.database_path), "prepared,synced");
  // The merged guest was retired for a fresh one.
  EXPECT_NE(guest_profile().profile_id, guest_id);
  EXPECT_EQ(titles(guest_profile().database_path), "快速记录");

  // A later round: collect, ask the service, commit, then mark synced.
  fault(R"({"path":"/v1/workspaces/claim","clear":true})");
  // Declared outside the callback because the claims are still needed after the store is given
  // back: the service is asked and the result committed without the store in hand.
  std::vector<storage::ClaimJournal> pending;
  with_active_store([&](storage::ProfileStore& store) {
    pending = resume_pending_account_guest_claims_without_repository_lease(*state, store).value();
  });
  // The account has two journals, but the one already synced is not handed out again.
  ASSERT_EQ(pending.size(), 1U);
  auto answer =
      engine().claim_workspace(pending[0].claim_id, pending[0].guest_workspace_id, pending[0].manifest_hash);
  ASSERT_TRUE(answer.has_value());
  // The commit takes the workspace id that the service answered with, so it cannot come before the
  // request.
  ASSERT_OK(commit_resumed_account_claim(*state, "u1", pending[0], answer->workspace_id));
  // The commit moves the journal one step, from prepared to local_committed; marking it synced is
  // a separate step that follows.
  EXPECT_EQ(journals(account.database_path), "local_committed,synced");
  with_active_store([&](storage::ProfileStore& store) { mark_local_account_claims_synced(*state, store); });
  EXPECT_EQ(journals(account.database_path), "synced,synced");
}

TEST_F(AccountActivationTest, AnExistingAccountIsInstalledUnchangedWhileTheGuestIsPristine) {
  ASSERT_OK(sign_in());
  const workspace_profiles::WorkspaceProfile account = active();
  leave_to_guest();
  const workspace_profiles::WorkspaceProfile guest = active();
  ASSERT_OK(activate_authenticated_profile(*state, "u1", context()));
  EXPECT_EQ(active(), account);
  EXPECT_EQ(identity(account.database_path), "account|u1|unlocked");
  // Still the single entry of the first sign-in: an untouched guest holds nothing to claim, so no
  // second journal is written.
  EXPECT_EQ(journals(account.database_path), "synced");
  // The pristine guest stays on disk as the guest.
  EXPECT_EQ(guest_profile(), guest);

  // Activating the active account again installs nothing.
  ASSERT_OK(activate_authenticated_profile(*state, "u1", context()));
  EXPECT_EQ(active(), account);
}

TEST_F(AccountActivationTest, TheFirstClaimRemovesTheSecretsOfTheGuestsLocalAgentIntegrations) {
  // The test keeps its own pointer to the keyring so that it can look for the secrets after the
  // sign-in.
  auto agent_keyring = std::make_shared<platform::InMemoryCredentialStore>();
  auto platform = std::make_shared<const local_agent::LocalAgentPlatform>(local_agent::LocalAgentPlatform{
      agent_keyring, [] { return std::optional<std::string>("/usr/bin/orvo-plen"); }});
  state->install_local_agent_platform(platform);
  std::vector<std::string> ids;
  for (const char* label : {"Codex", "Claude"}) {
    ids.push_back(VALUE_OR_FAIL(local_agent::create_local_agent_integration(
                                    *state, *platform, label, core::task::LocalAgentPermission::ReadOnly))
                      .integration.id);
  }
  // Without this check the one after the sign-in would also pass if creating an integration had
  // stored no secret at all.
  for (const std::string& id : ids)
    ASSERT_TRUE(agent_keyring->peek(core::local_agent::kLocalAgentSecretService, id));
  ASSERT_OK(sign_in());
  for (const std::string& id : ids)
    EXPECT_FALSE(agent_keyring->peek(core::local_agent::kLocalAgentSecretService, id));
}

TEST_F(AccountActivationTest, SwitchingToAnotherAccountLocksTheProfileItLeaves) {
  ASSERT_OK(sign_in());
  const workspace_profiles::WorkspaceProfile first = active();
  // The double's one account workspace is u1's; u2 gets its own.
  fault(R"({"claims":"perGuest"})");
  auto other = runtime->sync_context_for_identity("u2").value();
  ASSERT_OK(activate_authenticated_profile(*state, "u2", other));
  EXPECT_EQ(identity(first.database_path), "account|u1|locked");
  const workspace_profiles::WorkspaceProfile second = active();
  EXPECT_NE(second.directory, first.directory);
  EXPECT_EQ(identity(second.database_path), "account|u2|unlocked");

  // Back to the first account: unlocked again, the second one locked.
  ASSERT_OK(activate_authenticated_profile(*state, "u1", context()));
  // The whole profile value is compared, so id, directory and database must be those of the first
  // visit and not of a profile made anew.
  EXPECT_EQ(active(), first);
  EXPECT_EQ(identity(first.database_path), "account|u1|unlocked");
  EXPECT_EQ(identity(second.database_path), "account|u2|locked");
}

TEST_F(AccountActivationTest, AContextOfAnotherUserIsRefusedBeforeAnythingIsLocked) {
  // The context belongs to u1 while u2 is asked for; this disagreement alone must cause the
  // refusal.
  auto refused = activate_authenticated_profile(*state, "u2", context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(refused.error().message(), "登录账号已发生变化，请重试。");
  EXPECT_FALSE(active().is_account());
  EXPECT_FALSE(fs::exists(expected_account_directory()));
}

TEST_F(AccountActivationTest, KeyRecoveryStoresTheVersionOrAnswersFalseAndLeavesTheStateAlone) {
  ASSERT_OK(sign_in());
  const fs::path database = account_database();
  const std::string workspace = sql(database, "SELECT remote_workspace_id FROM profile_state");
  // Every column is captured, so a change to a field this test does not name would be noticed too.
  const std::string before = sql(database, "SELECT * FROM profile_state");

  fault(R"({"path":"/v1/keys/recovery","status":403,"contentType":"application/json",)"
        R"("body":"{\"error\":{\"code\":\"KEY_ACCESS_DENIED\"}}"})");
  {
    // Lives just for this block, so the one expected record comes from the refused recovery and
    // not from the successful one below.
    desktop::testing::RecordingDiagnostics diagnostics;
    with_active_store([&](storage::ProfileStore& store) {
      EXPECT_FALSE(recover_account_key_best_effort(*state, *engine().api(), store, "u1", workspace));
    });
    ASSERT_EQ(diagnostics.records().size(), 1U);
    EXPECT_EQ(diagnostics.records()[0].category, "workspace_sync");
  }
  EXPECT_EQ(sql(database, "SELECT * FROM profile_state"), before);

  fault(R"({"path":"/v1/keys/recovery","clear":true})");
  fault(R"({"rotateKey":true})");
  // Read just before the successful recovery, which must raise it by exactly one: a generation of
  // 5 has to become 6.
  const std::string generation = sql(database, "SELECT generation FROM profile_state");
  with_active_store([&](storage::ProfileStore& store) {
    EXPECT_TRUE(recover_account_key_best_effort(*state, *engine().api(), store, "u1", workspace));
  });
  EXPECT_EQ(sql(database, "SELECT key_version FROM profile_state"), "2");
  EXPECT_EQ(sql(database, "SELECT generation FROM profile_state"), std::to_string(std::stoi(generation) + 1));
}

}  // namespace
}  // namespace orvo::desktop::app
