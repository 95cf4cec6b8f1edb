// The claim identity against Python's hashlib, the pristine test as a table,
// and the resumption, background commit and synced marking of claim
// journals against the sync double.
#include "desktop/app/guest_claims.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text/utf8.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/app/account_activation_fixture.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::app {
namespace {

using storage::ClaimStatus;
using storage::GuestClaimBundle;

// The identity as Python computes it from the three texts.
std::string python_claim_id(const std::string& user, const std::string& workspace,
                            const std::string& manifest) {
  // The three texts travel as arguments, and zero bytes separate them after the label. The
  // separators keep the field borders in the hash: "u1" with "ws1" and "u1w" with "s1" would
  // otherwise join to the same bytes.
  auto out = orvo::testing::run_command(
      "python3 -c 'import hashlib,sys; a=[s.encode() for s in sys.argv[1:]]; "
      "print(\"claim-\"+hashlib.sha256(b\"orvo-plen-guest-claim-v2\\0\"+a[0]+b\"\\0\"+a[1]+b\"\\0\"+a[2])"
      ".hexdigest())' " +
      orvo::testing::shell_quote(user) + " " + orvo::testing::shell_quote(workspace) + " " +
      orvo::testing::shell_quote(manifest));
  EXPECT_EQ(out.exit_code, 0) << out.out;
  // Cuts the newline that `print` adds. Without a newline `find` gives npos and the whole output
  // is returned.
  return out.out.substr(0, out.out.find('\n'));
}

// Builds a new in-memory guest profile at each call and exports it, so a test may change its
// bundle freely without touching another's.
GuestClaimBundle fresh_guest_bundle() {
  auto store = storage::ProfileStore::in_memory().value();
  (void)store.guest_claims().initialize_guest_profile().value();
  return store.guest_claims().export_guest_claim_bundle().value();
}

TEST(GuestClaimIdentityTest, TheIdentityIsSha256OverLabelUserWorkspaceAndManifest) {
  // The reference line, literally.
  auto reference = orvo::testing::run_command(
      "python3 -c 'import "
      "hashlib;print(\"claim-\"+hashlib.sha256(b\"orvo-plen-guest-claim-v2\\0u1\\0ws1\\0\"+b\"a\"*64)"
      ".hexdigest())'");
  // Sixty-four letters stand where the hex digest of a manifest goes. The newline is appended
  // because `print` ends its line with one and this output is compared unstripped.
  EXPECT_EQ(guest_claim_id("u1", "ws1", std::string(64, 'a')) + "\n", reference.out);

  GuestClaimBundle bundle = fresh_guest_bundle();
  const GuestClaimIdentity first = VALUE_OR_FAIL(guest_claim_identity("u1", bundle));
  // The same user and the same content must give the same identity again; otherwise a repeated
  // claim would not be recognised as the same one.
  EXPECT_EQ(first, VALUE_OR_FAIL(guest_claim_identity("u1", bundle)));
  // Six characters of "claim-" plus 64 hex digits of SHA-256 make 70.
  EXPECT_EQ(first.claim_id.size(), 70U);
  EXPECT_EQ(first.manifest_hash, bundle.manifest_hash().value());
  // The workspace in the hash is the guest's own source workspace, taken from the bundle, not a
  // workspace of the account.
  EXPECT_EQ(first.claim_id, python_claim_id("u1", bundle.snapshot.source_workspace_id, first.manifest_hash));
  // Hashes the manifest text outside the program as well, so the digest is checked against the
  // text itself and not just against `manifest_hash()`.
  const std::string manifest = bundle.manifest_text().value();
  auto hashed = orvo::testing::run_command(
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' " +
      orvo::testing::shell_quote(manifest));
  EXPECT_EQ(hashed.out, first.manifest_hash + "\n");

  // One changed character in one block: another manifest, another claim.
  core::model::Block& block = bundle.snapshot.documents.front().blocks.front();
  block.content = "x";
  // The content was assigned directly, so the block's hash has to be brought in line with it
  // before the identity is computed again.
  block.recompute_hash();
  const GuestClaimIdentity changed = VALUE_OR_FAIL(guest_claim_identity("u1", bundle));
  EXPECT_NE(changed.manifest_hash, first.manifest_hash);
  EXPECT_NE(changed.claim_id, first.claim_id);
  EXPECT_EQ(changed.claim_id,
            python_claim_id("u1", bundle.snapshot.source_workspace_id, changed.manifest_hash));
  // Another user claims the same content under another id.
  EXPECT_NE(VALUE_OR_FAIL(guest_claim_identity("u2", bundle)).claim_id, changed.claim_id);
}

TEST(GuestClaimIdentityTest, ABundleWithoutAManifestIsAClaimError) {
  desktop::testing::RecordingDiagnostics diagnostics;
  GuestClaimBundle bundle = fresh_guest_bundle();
  // Pushing a vector's own element is allowed: `push_back` copies it correctly even when the
  // storage grows.
  bundle.snapshot.documents.push_back(bundle.snapshot.documents.front());  // the same id twice
  auto identity = guest_claim_identity("u1", bundle);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().code(), "WORKSPACE_CLAIM_ERROR");
  // Just the opening of the message is compared, which leaves room for a detail after it.
  EXPECT_TRUE(identity.error().message().starts_with("匿名工作区确权准备失败。"));
  ASSERT_EQ(diagnostics.records().size(), 1U);
  EXPECT_EQ(diagnostics.records()[0].event_code, "claim_manifest_serialize_failed");
}

// One row of the table: `change` edits a copy of a fresh guest bundle in place, and `pristine` is
// the verdict expected afterwards.
struct PristineCase {
  const char* name;
  std::function<void(GuestClaimBundle&)> change;
  bool pristine;
};

// Needs at least one document, since `front()` on an empty vector is undefined. The fresh bundle
// has exactly one, and the row that clears the documents does not call this.
core::model::Document& claim_inbox(GuestClaimBundle& b) { return b.snapshot.documents.front(); }
core::model::Block& claim_inbox_block(GuestClaimBundle& b) { return claim_inbox(b).blocks.front(); }

TEST(GuestClaimPristineTest, OnlyAnUntouchedInboxIsPristine) {
  // The false rows each break one condition of an otherwise fresh bundle, so a failing row points
  // at one check. The true rows mark the limits: title, favourite flag and Markdown source do not
  // count as use, and content counts once something other than whitespace is in it, so " a " fails
  // while an ideographic space with a tab and a line feed passes.
  const std::vector<PristineCase> cases = {
      {"a fresh guest", [](GuestClaimBundle&) {}, true},
      {"1 a source", [](GuestClaimBundle& b) { b.sources.emplace_back(); }, false},
      {"2 an attachment", [](GuestClaimBundle& b) { b.attachments.emplace_back(); }, false},
      {"3 a notebook", [](GuestClaimBundle& b) { b.snapshot.notebooks.emplace_back(); }, false},
      {"4 a second document",
       [](GuestClaimBundle& b) {
         // `auto` drops the reference, so this is a separate document and the new id does not
         // reach the original Inbox.
         auto copy = claim_inbox(b);
         copy.id = "doc-2";
         b.snapshot.documents.push_back(copy);
       },
       false},
      {"4 no document", [](GuestClaimBundle& b) { b.snapshot.documents.clear(); }, false},
      {"5 a second block", [](GuestClaimBundle& b) { claim_inbox(b).blocks.push_back(claim_inbox_block(b)); },
       false},
      {"6 another Inbox id", [](GuestClaimBundle& b) { b.snapshot.inbox_document_id = "elsewhere"; }, false},
      {"7 a revision", [](GuestClaimBundle& b) { claim_inbox(b).revision = 1; }, false},
      {"8 a parent", [](GuestClaimBundle& b) { claim_inbox(b).parent_document_id = "p"; }, false},
      {"9 a notebook id", [](GuestClaimBundle& b) { claim_inbox(b).notebook_id = "n"; }, false},
      {"10 a heading",
       [](GuestClaimBundle& b) { claim_inbox_block(b).kind = core::model::BlockKind::Heading1; }, false},
      {"11 a block version", [](GuestClaimBundle& b) { claim_inbox_block(b).version = 2; }, false},
      {"12 text", [](GuestClaimBundle& b) { claim_inbox_block(b).content = " a "; }, false},
      {"13 properties",
       [](GuestClaimBundle& b) { claim_inbox_block(b).properties.mutable_value()["indent"] = 1; }, false},
      {"14 original Markdown", [](GuestClaimBundle& b) { claim_inbox_block(b).original_markdown = ""; },
       false},
      {"a renamed Inbox",
       [](GuestClaimBundle& b) {
         claim_inbox(b).title = "Renamed";
         claim_inbox(b).is_favorite = true;
       },
       true},
      {"whitespace only (ideographic space, tab, line feed)",
       [](GuestClaimBundle& b) { claim_inbox_block(b).content = "\u3000\t \n"; }, true},
      {"a Markdown source", [](GuestClaimBundle& b) { claim_inbox_block(b).markdown_source = "x"; }, true},
  };
  const GuestClaimBundle fresh = fresh_guest_bundle();
  // Fatal, because the rows reach the Inbox through `front()`.
  ASSERT_EQ(fresh.snapshot.documents.size(), 1U);
  for (const PristineCase& row : cases) {
    // A new copy for each row keeps one row's change out of the next.
    GuestClaimBundle bundle = fresh;
    row.change(bundle);
    EXPECT_EQ(guest_claim_is_pristine(bundle), row.pristine) << row.name;
  }
}

// Journals written into u1's account profile while it is installed.
class GuestClaimJournalTest : public AccountActivationFixture {
 protected:
  // Signing in comes first because the helpers below work on the installed account store. If it
  // fails, the fatal assertion keeps the test body from running.
  void SetUp() override { ASSERT_OK(sign_in()); }

  // Writes a prepared journal for u1. The manifest hash is the id's last character repeated 64
  // times, so "claim-3" gets 64 threes and ids with different last digits get different hashes.
  // The id must not be empty, since `back()` needs a character.
  std::string prepare(const std::string& claim_id, const std::string& guest_workspace) {
    std::string manifest(64, claim_id.back());
    with_active_store([&](storage::ProfileStore& store) {
      ASSERT_OK(store.guest_claims().prepare_account_guest_claim(claim_id, guest_workspace, "u1", manifest));
    });
    return claim_id;
  }
  // Reads status and workspace as one text, such as "prepared|". `ifnull` is needed because
  // joining NULL with `||` in SQL makes the whole result NULL. The id goes into the statement
  // unescaped, so it must not contain a quote.
  std::string status_of(const std::string& claim_id) {
    return sql(
        account_database(),
        "SELECT status || '|' || ifnull(remote_workspace_id, '') FROM claim_journal WHERE claim_id = '" +
            claim_id + "'");
  }
  // Returns the journals still waiting for the service, as copies that outlive the store access. A
  // later commit is then given one of them and has to compare it with the database.
  std::vector<storage::ClaimJournal> collect() {
    std::vector<storage::ClaimJournal> out;
    with_active_store([&](storage::ProfileStore& store) {
      out = resume_pending_account_guest_claims_without_repository_lease(*state, store).value();
    });
    return out;
  }
  std::string remote() { return sql(account_database(), "SELECT remote_workspace_id FROM profile_state"); }
};

TEST_F(GuestClaimJournalTest, TwoClaimsAnsweredWithTwoWorkspacesCommitTheFirstAndSkipTheSecond) {
  // A profile not yet bound to a remote workspace, as a merge into a
  // directory that a first claim left as guest leaves it.
  sql(account_database(), "DELETE FROM claim_journal");
  // The double now answers each guest workspace with a remote workspace of its own, so g1 becomes
  // ws-claimed-g1 and g2 gets a different one.
  fault(R"({"claims":"perGuest"})");
  desktop::testing::RecordingDiagnostics diagnostics;
  with_active_store([&](storage::ProfileStore& store) {
    auto database = orvo::testing::run_command(
        "sqlite3 " + orvo::testing::shell_quote(account_database().string()) +
        " \"UPDATE profile_state SET remote_workspace_id = NULL, key_version = NULL\"");
    // Fatal within the lambda: with the old binding still in place, the first claim would not be
    // the one that binds the profile.
    ASSERT_EQ(database.exit_code, 0);
    ASSERT_OK(store.guest_claims().prepare_account_guest_claim("claim-1", "g1", "u1", std::string(64, '1')));
    ASSERT_OK(store.guest_claims().prepare_account_guest_claim("claim-2", "g2", "u1", std::string(64, '2')));
    // The first answer binds the unbound profile to ws-claimed-g1. The answer for claim-2 then
    // names another workspace than the bound one, so that claim is passed over and the call as a
    // whole still succeeds.
    ASSERT_OK(resume_pending_account_guest_claims(*state, engine(), "u1", store));
  });
  EXPECT_EQ(status_of("claim-1"), "local_committed|ws-claimed-g1");
  // Neither the status nor the workspace column took anything from the mismatched answer, so the
  // claim is still pending.
  EXPECT_EQ(status_of("claim-2"), "prepared|");
  EXPECT_EQ(remote(), "ws-claimed-g1");
  std::vector<std::string> events;
  for (const auto& record : diagnostics.records())
    events.push_back(record.category + "/" + record.event_code);
  // Comparing the full list also shows that the successful first claim recorded nothing.
  EXPECT_EQ(events, std::vector<std::string>{"workspace_claim/pending_claim_workspace_mismatch"});
}

TEST_F(GuestClaimJournalTest, AServiceThatCannotBeReachedLeavesEveryPreparedClaimAsItWas) {
  prepare("claim-3", "g3");
  fault(R"({"path":"/v1/workspaces/claim","status":503,"body":""})");
  desktop::testing::RecordingDiagnostics diagnostics;
  with_active_store([&](storage::ProfileStore& store) {
    // An unreachable service is no error for the caller: the call returns success, and the failure
    // shows up just as the diagnostic checked below.
    ASSERT_OK(resume_pending_account_guest_claims(*state, engine(), "u1", store));
  });
  EXPECT_EQ(status_of("claim-3"), "prepared|");
  ASSERT_EQ(diagnostics.records().size(), 1U);
  EXPECT_EQ(diagnostics.records()[0].category, "workspace_sync");
}

TEST_F(GuestClaimJournalTest, ABackgroundCommitChecksTheProfileAndTheCollectedJournal) {
  const std::string workspace = remote();
  // Signing in has already bound the profile, so the commits below are measured against that
  // workspace.
  prepare("claim-4", "g4");
  std::vector<storage::ClaimJournal> pending = collect();
  ASSERT_EQ(pending.size(), 1U);
  EXPECT_EQ(pending[0].claim_id, "claim-4");

  // A journal changed since it was collected.
  storage::ClaimJournal stale = pending[0];
  // The stored hash is 64 fours and this copy says 64 times f, so the journal handed in no longer
  // matches the row under the same id.
  stale.manifest_hash = std::string(64, 'f');
  auto refused = commit_resumed_account_claim(*state, "u1", stale, workspace);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "WORKSPACE_CLAIM_ERROR");
  EXPECT_TRUE(refused.error().message().starts_with("本地确权记录与当前账号不一致。"));
  // Another account's session.
  auto other = commit_resumed_account_claim(*state, "u2", pending[0], workspace);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code(), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(other.error().message(), "账号工作区已发生变化，请重试。");
  // The service put it elsewhere: recorded, nothing changed.
  {
    // Scoped to this block, so the single record counted here belongs to the mismatch and not to
    // the refusals above.
    desktop::testing::RecordingDiagnostics diagnostics;
    // Success here means the answer was dealt with, not that the claim was committed; the status
    // check after the block shows that it was not.
    ASSERT_OK(commit_resumed_account_claim(*state, "u1", pending[0], "ws-elsewhere"));
    ASSERT_EQ(diagnostics.records().size(), 1U);
    EXPECT_EQ(diagnostics.records()[0].event_code, "pending_claim_workspace_mismatch");
  }
  // Checked after all three attempts, so none of them left a partial change behind.
  EXPECT_EQ(status_of("claim-4"), "prepared|");
  ASSERT_OK(commit_resumed_account_claim(*state, "u1", pending[0], workspace));
  EXPECT_EQ(status_of("claim-4"), "local_committed|" + workspace);
  // Committing again changes nothing.
  ASSERT_OK(commit_resumed_account_claim(*state, "u1", pending[0], std::nullopt));
  // The repeat passed no workspace, yet the recorded one is kept and not cleared.
  EXPECT_EQ(status_of("claim-4"), "local_committed|" + workspace);

  // A locked profile is another session's.
  with_active_store(
      [](storage::ProfileStore& store) { ASSERT_OK(store.guest_claims().set_profile_locked(true)); });
  // The same arguments succeeded a moment ago, so the lock alone causes the refusal, and it
  // applies even to a claim that is already committed.
  auto locked = commit_resumed_account_claim(*state, "u1", pending[0], std::nullopt);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().code(), "ACCOUNT_SESSION_CHANGED");
}

TEST_F(GuestClaimJournalTest, MarkingClaimsSyncedTouchesOnlyLocallyCommittedOnes) {
  const std::string workspace = remote();
  // Three claims are brought to three stages: claim-5 stays prepared, claim-6 has its remote
  // workspace recorded, and claim-7 is also committed locally.
  prepare("claim-5", "g5");
  prepare("claim-6", "g6");
  prepare("claim-7", "g7");
  with_active_store([&](storage::ProfileStore& store) {
    ASSERT_OK(store.guest_claims().record_remote_claim("claim-6", workspace));
    ASSERT_OK(store.guest_claims().record_remote_claim("claim-7", workspace));
    // Follows `record_remote_claim` for the same id, which stores the workspace that the commit
    // builds on.
    ASSERT_OK(store.guest_claims().commit_claim_locally_pending_key("claim-7"));
    mark_local_account_claims_synced(*state, store);
  });
  EXPECT_EQ(status_of("claim-5"), "prepared|");
  // Having a remote workspace is not enough to be marked synced; the local commit is the stage
  // that counts.
  EXPECT_EQ(status_of("claim-6"), "remote_claimed|" + workspace);
  EXPECT_EQ(status_of("claim-7"), "synced|" + workspace);
}

TEST_F(GuestClaimJournalTest, ResumingACommittedClaimOnlyAdoptsItsWorkspace) {
  const std::string workspace = remote();
  prepare("claim-8", "g8");
  with_active_store([&](storage::ProfileStore& store) {
    ASSERT_OK(store.guest_claims().record_remote_claim("claim-8", workspace));
    ASSERT_OK(store.guest_claims().commit_claim_locally_pending_key("claim-8"));
  });
  // Taken after the commit, so a later difference could come only from resuming.
  const std::string generation = sql(account_database(), "SELECT generation FROM profile_state");
  with_active_store([&](storage::ProfileStore& store) {
    ASSERT_OK(resume_pending_account_guest_claims(*state, engine(), "u1", store));
  });
  // An unchanged generation shows that resuming did not commit the claim a second time.
  EXPECT_EQ(sql(account_database(), "SELECT generation FROM profile_state"), generation);
  // The status stops at local_committed: resuming does not mark a claim synced, which is a step of
  // its own.
  EXPECT_EQ(status_of("claim-8"), "local_committed|" + workspace);
}

}  // namespace
}  // namespace orvo::desktop::app
