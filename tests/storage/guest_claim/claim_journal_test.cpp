// Profile identity and claim journal on a real store file: every transition
// of both state tables, every refusal with its text, and the all-or-nothing
// local commit under a trigger that aborts it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sqlite/transaction.h"
#include "storage/store_handle/store_handle_internal.h"
#include "tests/storage/first_value.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage::testing {
namespace {

using orvo::testing::TempDirectory;

const std::string kClaimHash(64, 'a');
const std::string kOtherHash(64, 'b');

class ClaimJournalTest : public ::testing::Test {
 protected:
  ClaimJournalTest()
      : m_store(*ProfileStore::open_durable(m_dir.file("ws.sqlite3"), RecoverInterruptedWork::Yes)) {}
  GuestClaimStore claims() { return m_store.guest_claims(); }
  Database& db() { return store_database(m_store); }
  std::string value(std::string_view sql) { return first_value(db(), sql); }
  std::string identity_row() {
    return value(
        "SELECT profile_kind||'|'||ifnull(account_user_id,'-')||'|'||ifnull(remote_workspace_id,'-')||'|'||"
        "lock_status||'|'||generation||'|'||ifnull(key_version,'-') FROM profile_state");
  }

  TempDirectory m_dir;
  ProfileStore m_store;
};

template <class T>
void expect_invalid(const StorageResult<T>& result, std::string_view text) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), StorageError::invalid_data(std::string(text))) << result.error().debug_string();
}

TEST_F(ClaimJournalTest, IdentityTransitions) {
  auto missing = claims().profile_state();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("profile_state", "default"));

  const ProfileState guest = VALUE_OR_FAIL(claims().initialize_guest_profile());
  EXPECT_EQ(guest, ProfileState{});
  ASSERT_OK(claims().initialize_guest_profile());
  EXPECT_EQ(identity_row(), "guest|-|-|unlocked|1|-");

  expect_invalid(claims().set_profile_locked(true), "guest profile cannot be locked as an account");
  expect_invalid(claims().set_profile_locked(false), "guest profile cannot be locked as an account");
  expect_invalid(claims().bind_account_profile("U", "W", 0), "invalid account profile binding");
  expect_invalid(claims().bind_account_profile(" ", "W", 1), "invalid account profile binding");
  expect_invalid(claims().bind_account_profile("U", "\t", 1), "invalid account profile binding");
  EXPECT_EQ(identity_row(), "guest|-|-|unlocked|1|-");

  ASSERT_OK(claims().bind_account_profile("U", "W", 3));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|2|3");
  EXPECT_EQ(value("SELECT remote_workspace_id FROM sync_device_state"), "W");
  ASSERT_OK(claims().bind_account_profile_pending_key("U", "W"));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|3|3");
  ASSERT_OK(claims().bind_account_profile("U", "W", 4));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|4|4");
  expect_invalid(claims().bind_account_profile("V", "W", 4), "account profile binding mismatch");
  expect_invalid(claims().bind_account_profile("U", "X", 4), "account profile binding mismatch");
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|4|4");

  ASSERT_OK(claims().set_profile_locked(true));
  ASSERT_OK(claims().set_profile_locked(true));
  EXPECT_EQ(identity_row(), "account|U|W|locked|6|4");
  ASSERT_OK(claims().initialize_guest_profile());
  EXPECT_EQ(identity_row(), "account|U|W|locked|6|4");
  expect_invalid(claims().prepare_claim("c", "U", kClaimHash),
                 "only an unlocked guest profile can be claimed");
  ASSERT_OK(claims().set_profile_locked(false));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|7|4");
}

TEST_F(ClaimJournalTest, ClaimJournalTransitions) {
  expect_invalid(claims().prepare_claim(" ", "U", kClaimHash), "invalid claim metadata");
  expect_invalid(claims().prepare_claim("c1", "", kClaimHash), "invalid claim metadata");
  expect_invalid(claims().prepare_claim("c1", "U", kClaimHash + "a"), "invalid claim metadata");

  const ClaimJournal prepared = VALUE_OR_FAIL(claims().prepare_claim("c1", "U", kClaimHash));
  EXPECT_EQ(prepared.status, ClaimStatus::Prepared);
  EXPECT_EQ(prepared.guest_workspace_id, m_store.bootstrap_state().workspace_id);
  EXPECT_EQ(prepared.remote_workspace_id, std::nullopt);
  EXPECT_EQ(VALUE_OR_FAIL(claims().prepare_claim("c1", "U", kClaimHash)), prepared);
  auto collision = claims().prepare_claim("c1", "U", kOtherHash);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(), StorageError::change_id_collision("c1"));

  expect_invalid(claims().commit_claim_locally_pending_key("c1"), "claim has no remote workspace");
  const ClaimJournal unsynced = VALUE_OR_FAIL(claims().mark_claim_synced("c1"));
  EXPECT_EQ(unsynced.status, ClaimStatus::Prepared);

  expect_invalid(claims().record_remote_claim("c1", " "), "invalid remote workspace");
  expect_invalid(claims().record_remote_claim("nope", "W"), "claim transition rejected");
  EXPECT_EQ(VALUE_OR_FAIL(claims().record_remote_claim("c1", "W")).status, ClaimStatus::RemoteClaimed);
  EXPECT_EQ(VALUE_OR_FAIL(claims().record_remote_claim("c1", "W")).status, ClaimStatus::RemoteClaimed);
  expect_invalid(claims().record_remote_claim("c1", "X"), "claim transition rejected");
  EXPECT_EQ(VALUE_OR_FAIL(claims().mark_claim_synced("c1")).status, ClaimStatus::RemoteClaimed);

  const ProfileState committed = VALUE_OR_FAIL(claims().commit_claim_locally_pending_key("c1"));
  EXPECT_EQ(committed.kind, ProfileKind::Account);
  EXPECT_EQ(
      value("SELECT profile_kind||'|'||account_user_id||'|'||remote_workspace_id||'|'||lock_status||'|'||"
            "generation FROM profile_state"),
      "account|U|W|unlocked|2");
  EXPECT_EQ(value("SELECT remote_workspace_id FROM sync_device_state"), "W");
  EXPECT_EQ(value("SELECT status FROM claim_journal"), "local_committed");

  EXPECT_EQ(VALUE_OR_FAIL(claims().record_remote_claim("c1", "W")).status, ClaimStatus::LocalCommitted);
  expect_invalid(claims().record_remote_claim("c1", "X"), "claim transition rejected");
  EXPECT_EQ(VALUE_OR_FAIL(claims().mark_claim_synced("c1")).status, ClaimStatus::Synced);
  EXPECT_EQ(VALUE_OR_FAIL(claims().mark_claim_synced("c1")).status, ClaimStatus::Synced);
  ASSERT_OK(claims().commit_claim_locally_pending_key("c1"));
  EXPECT_EQ(value("SELECT status FROM claim_journal"), "local_committed");
  expect_invalid(claims().prepare_claim("c1", "U", kClaimHash),
                 "only an unlocked guest profile can be claimed");

  auto not_found = claims().mark_claim_synced("zz");
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), StorageError::not_found("claim_journal", "zz"));
  auto commit_missing = claims().commit_claim_locally_pending_key("zz");
  ASSERT_FALSE(commit_missing);
  EXPECT_EQ(commit_missing.error(), StorageError::not_found("claim_journal", "zz"));
  EXPECT_EQ(VALUE_OR_FAIL(claims().claim_journal("zz")), std::nullopt);
}

TEST_F(ClaimJournalTest, CommitRefusals) {
  ASSERT_OK(claims().prepare_claim("c1", "U", kClaimHash));
  expect_invalid(claims().commit_claim_locally_pending_key("c1"), "claim has no remote workspace");
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET remote_workspace_id='W'"));
  expect_invalid(claims().commit_claim_locally_pending_key("c1"), "claim is not remotely owned");
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET status='remote_claimed'"));
  ASSERT_TRUE(db().execute(
      "UPDATE profile_state SET profile_kind='account',account_user_id='V',remote_workspace_id='W'"));
  expect_invalid(claims().commit_claim_locally_pending_key("c1"),
                 "claim local profile transition was rejected");
  EXPECT_EQ(value("SELECT status FROM claim_journal"), "remote_claimed");
}

TEST_F(ClaimJournalTest, UnreadableRows) {
  ASSERT_OK(claims().prepare_claim("c1", "U", kClaimHash));
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET created_at='yesterday'"));
  expect_invalid(claims().claim_journal("c1"), "invalid timestamp");
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET created_at='2026-01-01T10:00:00+02:00'"));
  const std::optional<ClaimJournal> offset = VALUE_OR_FAIL(claims().claim_journal("c1"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->created_at, core::Timestamp::from_unix(1'767'254'400, 0));
  EXPECT_EQ(parse_claim_status("Prepared").error(), StorageError::invalid_data("unknown claim status"));
  EXPECT_EQ(parse_claim_status("synced "),
            std::unexpected(StorageError::invalid_data("unknown claim status")));
  EXPECT_EQ(*parse_claim_status("remote_claimed"), ClaimStatus::RemoteClaimed);
}

// A trigger that aborts the journal update rolls back the identity row and
// the sync device row written before it in the same transaction.
TEST_F(ClaimJournalTest, LocalCommitIsAllOrNothing) {
  ASSERT_OK(claims().prepare_claim("c1", "U", kClaimHash));
  ASSERT_OK(claims().record_remote_claim("c1", "W"));
  const std::string before = identity_row() + value("SELECT count(*) FROM sync_device_state");
  ASSERT_TRUE(db().execute(
      "CREATE TRIGGER refuse BEFORE UPDATE ON claim_journal BEGIN SELECT RAISE(ABORT,'refused'); END"));
  auto failed = claims().commit_claim_locally_pending_key("c1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), StorageErrc::Sqlite);
  EXPECT_EQ(identity_row() + value("SELECT count(*) FROM sync_device_state"), before);
  EXPECT_EQ(value("SELECT status FROM claim_journal"), "remote_claimed");
}

// Another connection holding the write lock makes the binding wait out the
// busy timeout and fail as busy, changing nothing.
TEST_F(ClaimJournalTest, BusyBindingChangesNothing) {
  ASSERT_OK(claims().initialize_guest_profile());
  auto other = Database::open(m_dir.file("ws.sqlite3"));
  ASSERT_OK(other);
  auto held = other->begin_immediate();
  ASSERT_OK(held);
  auto bound = claims().bind_account_profile("U", "W", 1);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().code(), StorageErrc::Sqlite);
  EXPECT_EQ(bound.error().failure_kind(), StorageFailureKind::Busy);
  ASSERT_OK(held->rollback());
  EXPECT_EQ(identity_row(), "guest|-|-|unlocked|1|-");
  EXPECT_EQ(value("SELECT count(*) FROM sync_device_state"), "0");
}

// A claim interrupted after its preparation leaves a 'prepared' row that a
// new claim of the same guest replaces; a row that reached the service stays
// and refuses the new claim with a clear text.
TEST_F(ClaimJournalTest, UnansweredPreparationGivesWay) {
  const std::string guest = m_store.bootstrap_state().workspace_id;
  ASSERT_OK(claims().prepare_claim("c1", "U", kClaimHash));
  const ClaimJournal second = VALUE_OR_FAIL(claims().prepare_claim("c2", "U", kOtherHash));
  EXPECT_EQ(second.claim_id, "c2");
  EXPECT_EQ(value("SELECT group_concat(claim_id) FROM claim_journal"), "c2");
  ASSERT_OK(claims().record_remote_claim("c2", "W"));
  expect_invalid(claims().prepare_claim("c3", "U", kClaimHash),
                 "guest workspace already has a claim in progress");
  EXPECT_EQ(value("SELECT group_concat(claim_id||':'||status) FROM claim_journal"), "c2:remote_claimed");
}

TEST_F(ClaimJournalTest, AccountGuestClaims) {
  const std::string hash_upper(64, 'A');
  expect_invalid(claims().prepare_account_guest_claim("c", "G", "U", std::string(63, 'a')),
                 "invalid claim metadata");
  expect_invalid(claims().prepare_account_guest_claim("c", "G", "U", std::string(64, 'g')),
                 "invalid claim metadata");
  auto no_row = claims().prepare_account_guest_claim("c", "G", "U", kClaimHash);
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error(), StorageError::not_found("profile_state", "default"));
  ASSERT_OK(claims().bind_account_profile("U", "W", 1));
  ASSERT_OK(claims().set_profile_locked(true));
  expect_invalid(claims().prepare_account_guest_claim("c", "G", "V", kClaimHash),
                 "only an unlocked guest or the matching account profile can retain a merged guest claim");
  const ClaimJournal first = VALUE_OR_FAIL(claims().prepare_account_guest_claim("c", "G", "U", hash_upper));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|4|1");
  EXPECT_EQ(VALUE_OR_FAIL(claims().prepare_account_guest_claim("c", "G", "U", hash_upper)), first);
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|5|1");
  auto collision = claims().prepare_account_guest_claim("c", "G", "U", kClaimHash);
  ASSERT_FALSE(collision);
  EXPECT_EQ(collision.error(), StorageError::change_id_collision("c"));
  EXPECT_EQ(identity_row(), "account|U|W|unlocked|5|1");

  // The same guest again under a new claim id: the unanswered row gives way.
  ASSERT_OK(claims().prepare_account_guest_claim("d", "G", "U", kClaimHash));
  EXPECT_EQ(value("SELECT group_concat(claim_id) FROM claim_journal"), "d");
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET status='remote_claimed',remote_workspace_id='W'"));
  expect_invalid(claims().prepare_account_guest_claim("e", "G", "U", kClaimHash),
                 "guest workspace already has a claim in progress");

  ASSERT_OK(claims().prepare_account_guest_claim("b", "G2", "U", kClaimHash));
  ASSERT_OK(claims().prepare_account_guest_claim("a", "G3", "U", kClaimHash));
  ASSERT_OK(claims().prepare_account_guest_claim("s", "G4", "U", kClaimHash));
  ASSERT_TRUE(
      db().execute("UPDATE claim_journal SET created_at='2026-01-01T00:00:00.000Z' WHERE claim_id<>'d'"));
  ASSERT_TRUE(
      db().execute("UPDATE claim_journal SET created_at='2025-01-01T00:00:00.000Z' WHERE claim_id='d'"));
  ASSERT_TRUE(db().execute("UPDATE claim_journal SET status='synced' WHERE claim_id='s'"));
  EXPECT_EQ(VALUE_OR_FAIL(claims().pending_account_guest_claim_ids()),
            (std::vector<std::string>{"d", "a", "b"}));
}

}  // namespace
}  // namespace orvo::storage::testing
