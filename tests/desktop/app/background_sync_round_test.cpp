// Sync rounds of the active account workspace, in process: real application
// states over real data directories of one account ("u1", remote workspace
// "ws-u1"), each with its own installation and account runtime signed in at
// the account double, and the sync double as the service. The guest-claim
// steps are recording fakes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/account_client/stored_credentials.h"
#include "desktop/account_client/token_store.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/background_sync.h"
#include "desktop/document_shares/share_publishing.h"
#include "desktop/profile_installation/profile_installation.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/purge_documents.h"
#include "storage/documents/document_store.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/sync_double.h"

namespace orvo::desktop::app {
namespace {

using account_runtime::AccountRuntime;
using account_runtime::AccountRuntimeOptions;
using storage::ClaimJournal;
using storage::ClaimStatus;

// One installation of the application signed in as u1.
struct SyncDevice {
  // Kept beside the state so that a test can still read the account's database file after the
  // state has moved on to another profile.
  std::filesystem::path database;
  std::unique_ptr<state::AppState> state;
};

// Runs a step on the device's store while holding the repository lock, and releases the lock on
// return. Steps hand back copies, never references into the store, and rounds are run outside a
// step. A lock that cannot be taken throws through value() and fails the test.
template <class F>
auto with_device_store(SyncDevice& device, F&& step) {
  auto guard = state::lock(device.state->repository(), "document repository").value();
  return step(**guard);
}

// Folds a round into one string so that tables can compare success and error codes alike. The
// error is read only when there is one, as std::expected requires.
std::string round_code(const SyncRoundResult& round) {
  return round.result ? "ok" : std::string(round.result.error().code());
}

class BackgroundSyncRoundTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  // The order of construction matters: the fixture bases supply the account double and the
  // directory that the sync double needs, and the sync double must be up before its origin goes
  // into the environment. m_sync_url is declared after sync for that reason, and is destroyed
  // before it.
  BackgroundSyncRoundTest()
      : sync(double_, dir.path() / "sync-double"), m_sync_url("ORVO_PLEN_SYNC_URL", sync.origin()) {}

  // A data directory whose guest was claimed into u1's profile, with its own
  // installation id and keyring holding a pair the double minted.
  SyncDevice device(const std::string& name, const std::string& installation_id) {
    const std::filesystem::path data = dir.path() / name;
    auto installed = profile_installation::install_account_profile(data, "u1");
    // A keyring per device keeps the token pairs apart; with a shared one the second device would
    // store its pair over the first.
    auto device_keyring = std::make_shared<platform::InMemoryCredentialStore>();
    auto pair = double_.mint();
    auto credentials = account::StoredCredentials::with_refresh_state(
                           core::SecretText(pair.access_token), core::SecretText(pair.refresh_token),
                           account_runtime::kRuntimeAccessExpiry, account_runtime::kRuntimeRefreshExpiry,
                           std::string(account::kFullScope), true, std::nullopt)
                           .value();
    // The pair is stored before the runtime is built on the same keyring and data directory, so
    // that refresh_session below finds a signed-in account to refresh.
    auto tokens =
        account::OsKeychainTokenStore::create(device_keyring, std::string(account::kAccountKeyringService),
                                              data / account::kInvalidationMarkerName)
            .value();
    // Checks in this helper are EXPECT and not ASSERT because a function that returns a value
    // cannot use ASSERT, which returns without one.
    EXPECT_TRUE(tokens->store(credentials));
    AccountRuntimeOptions options;
    options.keyring = device_keyring;
    // The account profile is already installed in this directory, so the switch has nothing left
    // to do and just answers success.
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    auto runtime = std::make_shared<AccountRuntime>(
        AccountRuntime::from_environment(installation_id, data, std::move(options)));
    // The session is refreshed first and the workspace activated second; only then does the state
    // receive the runtime, so a round started on the device finds a signed-in, active account.
    EXPECT_TRUE(runtime->refresh_session());
    EXPECT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1"));
    installed.state->set_account_runtime(runtime);
    return SyncDevice{installed.account_profile.database_path, std::move(installed.state)};
  }

  // Writes a document of one block straight into the store, without the command layer. The
  // returned id is the one under which the other device finds the document once it has synced.
  static std::string add_document(SyncDevice& device, const std::string& title, const std::string& text) {
    return with_device_store(device, [&](storage::ProfileStore& store) {
      core::model::BlockContent content;
      content.content = text;
      core::model::Blocks blocks{core::model::Block::create(std::move(content)).value()};
      auto document =
          core::model::Document::create(store.bootstrap_state().workspace_id, title, std::move(blocks));
      EXPECT_TRUE(store.documents().write_document(document).has_value());
      return document.id;
    });
  }
  // The change names the block by the id and content hash just read under the same lock, so it
  // applies to exactly that text. The document must already be on this device and have at least
  // one block.
  static void edit_first_block(SyncDevice& device, const std::string& id, const std::string& text) {
    with_device_store(device, [&](storage::ProfileStore& store) {
      auto current = store.get_document(id).value();
      core::model::BlockContent content;
      content.content = text;
      EXPECT_TRUE(store.documents()
                      .apply_human_change(
                          current, {core::patch::ReplaceBlock{current.blocks[0].id,
                                                              current.blocks[0].content_hash, content}})
                      .has_value());
    });
  }
  static std::vector<core::model::Document> documents_of(SyncDevice& device) {
    return with_device_store(device, [](storage::ProfileStore& store) {
      return store.documents().list_documents(store.bootstrap_state().workspace_id).value();
    });
  }

  // Runs a round that is expected to succeed and returns it so that the caller can check its
  // changed flag. The failure text calls error(), which is fine because the stream is evaluated
  // only when the check fails.
  static SyncRoundResult ok_round(SyncDevice& device, const GuestClaimRoundSteps& claims = no_claims()) {
    SyncRoundResult round = sync_active_account_round(*device.state, claims);
    EXPECT_TRUE(round.result.has_value()) << round_code(round) << " " << round.result.error().message();
    return round;
  }
  // These are the application's own claim steps, not an empty set or a fake; they are the default
  // for rounds in which claims are not the subject.
  static const GuestClaimRoundSteps& no_claims() { return application_guest_claim_steps(); }

  // Counts the requests in the sync double's log, which holds one JSON object per line. The path
  // is matched as a prefix, and an empty path counts every request. A log that does not exist
  // reads as zero requests.
  int sync_requests(const std::string& path = "") const {
    std::ifstream log(sync.log_path());
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      const std::string target = nlohmann::json::parse(line)["target"].get<std::string>();
      n += path.empty() || target.starts_with(path) ? 1 : 0;
    }
    return n;
  }
  // Reads the database file through the sqlite3 command-line tool, past the application's own
  // store, so it shows what has reached the file. Trailing newlines are cut so that a single value
  // compares as plain text, such as "1".
  static std::string sql(const std::filesystem::path& database, const std::string& query) {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  orvo::testing::SyncDouble sync;

 private:
  orvo::testing::ScopedEnvironment m_sync_url;
};

constexpr const char* kSyncInstallationA = "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f60";
constexpr const char* kSyncInstallationB = "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f61";

TEST_F(BackgroundSyncRoundTest, SignedOutTheServiceHearsNothingOverManyRounds) {
  auto guest = workspace_profiles::open_guest_workspace(dir.path() / "guest").value();
  state::AppState app(std::move(guest));
  app.set_account_runtime(std::make_shared<AccountRuntime>(make_runtime()));
  ASSERT_TRUE(workspace_commands::create_document(app, "Guest notes", std::nullopt).has_value());
  // The guest has a document that was never sent, yet it does not count as local work while nobody
  // is signed in. Twenty rounds show that this holds on repetition and not just on the first
  // round.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(background_sync_has_local_work(app));
    SyncRoundResult round = background_sync_once(app);
    EXPECT_TRUE(round.result.has_value());
    EXPECT_FALSE(round.changed);
  }
  // Called directly, the round reports the missing login as an error. background_sync_once above
  // turns the same state into a quiet success, so a signed-out application does not look like a
  // failing service.
  EXPECT_EQ(round_code(sync_active_account_round(app)), "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(sync_requests(), 0);
}

// A state without a store: the check fails, counts as no local work and is recorded.
TEST_F(BackgroundSyncRoundTest, AFailedDirtyCheckAnswersNoLocalWork) {
  testing::RecordingDiagnostics diagnostics;
  state::AppState empty;
  EXPECT_FALSE(background_sync_has_local_work(empty));
  const auto records = diagnostics.records();
  // ASSERT, because back() on an empty list is undefined. Only the last record is compared, so
  // earlier ones would not disturb the test.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().category, "workspace_sync");
  EXPECT_EQ(records.back().event_code, "background_sync_dirty_check_failed");
  EXPECT_EQ(records.back().source, "native_background");
}

TEST_F(BackgroundSyncRoundTest, TwoDevicesExchangeEditsAndOnlyChangingRoundsCountAsChanged) {
  SyncDevice a = device("data-a", kSyncInstallationA);
  SyncDevice b = device("data-b", kSyncInstallationB);
  const std::string id = add_document(a, "Shared", "original");
  EXPECT_TRUE(background_sync_has_local_work(*a.state));
  ok_round(a);
  EXPECT_FALSE(background_sync_has_local_work(*a.state));

  // B's first round brings the document in and counts as changed; the second finds nothing new.
  // A's next round does not count its own earlier push as a change either.
  EXPECT_TRUE(ok_round(b).changed);
  EXPECT_FALSE(ok_round(b).changed);
  EXPECT_FALSE(ok_round(a).changed);

  edit_first_block(a, id, "edit of A");
  EXPECT_FALSE(background_sync_once(*a.state).changed);  // pushed, nothing pulled
  EXPECT_TRUE(background_sync_once(*b.state).changed);
  auto pulled =
      with_device_store(b, [&](storage::ProfileStore& store) { return store.get_document(id).value(); });
  EXPECT_EQ(pulled.blocks.at(0).content, "edit of A");

  // One block edited on both: each side ends with the other's edit in one copy.
  edit_first_block(a, id, "again from A");
  // Both edits start from the same synced text. A's round sends its edit first, B's round then
  // meets the conflict, and A needs one more round to receive the outcome.
  edit_first_block(b, id, "again from B");
  ok_round(a);
  ok_round(b);
  ok_round(a);
  for (SyncDevice* device : {&a, &b}) {
    int copies = 0;
    int from_a = 0;
    int from_b = 0;
    for (const auto& document : documents_of(*device)) {
      // The counts run over all documents of a device, so they show that neither edit was lost or
      // doubled and that there is one conflict copy, without fixing which of the two documents
      // holds which edit.
      copies += document.title == "Shared（同步冲突副本）" ? 1 : 0;
      for (const auto& block : document.blocks) {
        from_a += block.content == "again from A" ? 1 : 0;
        from_b += block.content == "again from B" ? 1 : 0;
      }
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(from_a, 1);
    EXPECT_EQ(from_b, 1);
  }
}

// What the fake claim steps were asked.
struct RecordedClaimSteps {
  std::vector<ClaimJournal> journals;
  std::optional<CommandError> commit_error;
  std::vector<std::pair<std::string, std::optional<std::string>>> commits;
  int marks = 0;

  // The steps capture this object, so it must stay in place for as long as they are used. The
  // tests keep it as a local and pass the steps straight into the round.
  GuestClaimRoundSteps steps() {
    return GuestClaimRoundSteps{
        .resume_pending_account_guest_claims_without_repository_lease =
            [this](state::AppState&, storage::ProfileStore&) -> CommandResult<std::vector<ClaimJournal>> {
          return journals;
        },
        .commit_resumed_account_claim = [this](state::AppState&, std::string_view user_id,
                                               const ClaimJournal& journal,
                                               std::optional<std::string> remote) -> CommandResult<void> {
          EXPECT_EQ(user_id, "u1");
          // The attempt is recorded before the scripted error is returned, so a commit that fails
          // still appears in the list.
          commits.emplace_back(journal.claim_id, std::move(remote));
          if (commit_error) return std::unexpected(*commit_error);
          return {};
        },
        .mark_local_account_claims_synced = [this](state::AppState&, storage::ProfileStore&) { ++marks; },
    };
  }
};

ClaimJournal claim_journal_of(std::string claim_id, std::string user, ClaimStatus status) {
  ClaimJournal journal;
  journal.claim_id = std::move(claim_id);
  // Built from the member because the parameter has been moved from by now. The sync double's
  // answer contains this id: claim "c1" gives guest workspace "g-c1" and the remote workspace
  // "ws-claimed-g-c1".
  journal.guest_workspace_id = "g-" + journal.claim_id;
  journal.account_user_id = std::move(user);
  journal.manifest_hash = std::string(64, 'a');
  journal.status = status;
  return journal;
}

// A round whose push is refused after its pull applied what another device sent has changed what
// the windows show all the same (a document purged elsewhere is gone): it counts as changed.
TEST_F(BackgroundSyncRoundTest, ARoundRefusedAfterItsPullStillCountsAsChanged) {
  SyncDevice a = device("data-a", kSyncInstallationA);
  SyncDevice b = device("data-b", kSyncInstallationB);
  const std::string id = add_document(a, "Shared", "original");
  ok_round(a);
  ok_round(b);
  sync.set_faults(nlohmann::json{{"path", "/v1/sync/changes:push"}, {"status", 503}, {"body", ""}});
  // Gives A something to push; this is the push that the fault refuses. The document stays unsent,
  // so A's later round has a push to be refused as well.
  add_document(a, "Local", "not pushed");
  const SyncRoundResult quiet = background_sync_once(*a.state);
  EXPECT_NE(round_code(quiet), "ok");
  EXPECT_FALSE(quiet.changed) << "nothing pulled";
  // The fault is lifted for B, whose edit has to reach the service, and set again before A's
  // second round. That round then pulls the edit first and fails at its push.
  sync.set_faults(nlohmann::json{{"path", "/v1/sync/changes:push"}, {"clear", true}});
  edit_first_block(b, id, "edit of B");
  ok_round(b);
  sync.set_faults(nlohmann::json{{"path", "/v1/sync/changes:push"}, {"status", 503}, {"body", ""}});
  const SyncRoundResult round = background_sync_once(*a.state);
  sync.set_faults(nlohmann::json{{"path", "/v1/sync/changes:push"}, {"clear", true}});
  EXPECT_NE(round_code(round), "ok");
  EXPECT_TRUE(round.changed);
  // The flag alone could be wrong, so the store is read too: the pulled edit stays applied
  // although the round ended in an error.
  auto pulled =
      with_device_store(a, [&](storage::ProfileStore& store) { return store.get_document(id).value(); });
  EXPECT_EQ(pulled.blocks.at(0).content, "edit of B");
}

TEST_F(BackgroundSyncRoundTest, PendingClaimsAreCommittedSkippedOrRefusedInOrder) {
  using Commits = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // One round per row: the journals it finds, how the service and the commit step behave, and what
  // must follow. The commits are pairs of claim id and remote workspace, which is empty when the
  // journal was already claimed at the service.
  struct Row {
    const char* name;
    std::vector<ClaimJournal> journals;
    bool service_refuses_claims;
    bool commit_fails;
    std::string code;
    Commits commits;
    int marks;
    int registrations;
  };
  // A prepared claim goes to the service first and is committed with the workspace it answers; one
  // claimed remotely is committed without asking; the two later statuses need no commit. Marks and
  // registrations stay at 0 when a claim ends the round early, and are 1 per completed round
  // however many journals there were.
  const std::vector<Row> rows = {
      {"each status takes its own way",
       {claim_journal_of("c1", "u1", ClaimStatus::Prepared),
        claim_journal_of("c2", "u1", ClaimStatus::RemoteClaimed),
        claim_journal_of("c3", "u1", ClaimStatus::LocalCommitted),
        claim_journal_of("c4", "u1", ClaimStatus::Synced)},
       false,
       false,
       "ok",
       {{"c1", "ws-claimed-g-c1"}, {"c2", std::nullopt}},
       1,
       1},
      {"a claim the service refuses stays for the next round",
       {claim_journal_of("c1", "u1", ClaimStatus::Prepared),
        claim_journal_of("c2", "u1", ClaimStatus::RemoteClaimed)},
       true,
       false,
       "ok",
       {{"c2", std::nullopt}},
       1,
       1},
      {"a journal of another account ends the round before the service",
       {claim_journal_of("c1", "u1", ClaimStatus::RemoteClaimed),
        claim_journal_of("c2", "u2", ClaimStatus::RemoteClaimed),
        claim_journal_of("c3", "u1", ClaimStatus::RemoteClaimed)},
       false,
       false,
       "WORKSPACE_CLAIM_ERROR",
       {{"c1", std::nullopt}},
       0,
       0},
      {"a failed commit ends the round",
       {claim_journal_of("c1", "u1", ClaimStatus::RemoteClaimed),
        claim_journal_of("c2", "u1", ClaimStatus::RemoteClaimed)},
       false,
       true,
       "WORKSPACE_CLAIM_ERROR",
       {{"c1", std::nullopt}},
       0,
       0},
  };
  SyncDevice a = device("data-a", kSyncInstallationA);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::RecordingDiagnostics diagnostics;
    // The log is removed so that each row counts its own requests. The rows that end early leave
    // no registration behind and expect 0, which a missing log also gives.
    std::filesystem::remove(sync.log_path());
    // The double and the device serve all rows, so a row that wants no refusal has to clear the
    // one an earlier row may have set.
    sync.set_faults(row.service_refuses_claims
                        ? nlohmann::json{{"path", "/v1/workspaces/claim"}, {"status", 503}, {"body", ""}}
                        : nlohmann::json{{"path", "/v1/workspaces/claim"}, {"clear", true}});
    RecordedClaimSteps claims;
    claims.journals = row.journals;
    if (row.commit_fails)
      claims.commit_error = CommandError::make("WORKSPACE_CLAIM_ERROR", "本地确权恢复记录缺失。");
    SyncRoundResult round = sync_active_account_round(*a.state, claims.steps());
    EXPECT_EQ(round_code(round), row.code);
    EXPECT_EQ(claims.commits, row.commits);
    EXPECT_EQ(claims.marks, row.marks);
    EXPECT_EQ(sync_requests("/v1/devices/register"), row.registrations);
    const auto records = diagnostics.records();
    // The diagnostic is expected in exactly the row whose name contains "another account". The
    // name is part of the check, so renaming that row changes what is expected.
    const bool mismatch_recorded = std::any_of(records.begin(), records.end(), [](const auto& r) {
      return r.category == "workspace_claim" && r.event_code == "pending_claim_subject_mismatch";
    });
    EXPECT_EQ(mismatch_recorded, std::string(row.name).find("another account") != std::string::npos);
    if (std::string(row.name).find("another account") != std::string::npos) {
      // rfind with position 0 matches at the start only, so the message must begin with this text
      // but may go on after it.
      EXPECT_EQ(round.result.error().message().rfind("本地确权记录与当前账号不一致。", 0), 0U);
    }
    if (row.service_refuses_claims) {
      // Only the prepared claim asks the service, and it asks once: the refusal is not retried
      // within the round.
      EXPECT_EQ(sync_requests("/v1/workspaces/claim"), 1);
      EXPECT_FALSE(records.empty());  // the refusal is recorded, the round goes on
    }
  }
}

TEST_F(BackgroundSyncRoundTest, ALockedProfileEndsTheRoundBeforeTheServiceWithoutADiagnosticOfItsOwn) {
  SyncDevice a = device("data-a", kSyncInstallationA);
  // The ASSERT returns from the lambda only, not from the test; it is allowed there because the
  // lambda returns nothing.
  with_device_store(a, [](storage::ProfileStore& store) {
    ASSERT_TRUE(store.guest_claims().set_profile_locked(true).has_value());
  });
  // Created after the device is set up, so that the single record expected below can only come
  // from the round.
  testing::RecordingDiagnostics diagnostics;
  RecordedClaimSteps claims;
  SyncRoundResult round = background_sync_once(*a.state, claims.steps());
  EXPECT_EQ(round_code(round), "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(round.result.error().message(), "账号工作区已发生变化，请重试。");
  EXPECT_FALSE(round.changed);
  EXPECT_EQ(sync_requests(), 0);
  const auto records = diagnostics.records();
  // Exactly one record: the failure noted by background_sync_once. A second one would mean that
  // the round had also reported the locked profile itself.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].event_code, "background_sync_round_failed");
}

// Signing out while the round waits for the service: its next store step is
// refused and the guest installed meanwhile is left as it was.
TEST_F(BackgroundSyncRoundTest, SigningOutDuringADelayedRoundEndsItAtItsNextStoreStep) {
  SyncDevice a = device("data-a", kSyncInstallationA);
  add_document(a, "Before", "text");
  auto gate = std::make_shared<orvo::testing::Gate>();
  // The gate makes the timing certain. The round runs on another thread and is held at its pull,
  // wait_arrivals returns once that request has reached the double, and only then is the profile
  // switched.
  sync.hold_pulls(gate);
  auto running = std::async(std::launch::async, [&] { return sync_active_account_round(*a.state); });
  gate->wait_arrivals(1);

  profile_installation::PreparedGuestProfile::install(
      VALUE_OR_FAIL(profile_installation::prepare_guest_profile(*a.state)));
  const auto guest = VALUE_OR_FAIL(state::active_profile(*a.state));
  ASSERT_FALSE(guest.is_account());
  const std::string dump = "sqlite3 " + orvo::testing::shell_quote(guest.database_path.string()) + " .dump";
  // The whole guest database is dumped as text while the round is still held, so comparing it with
  // a dump taken afterwards would show any row the late round had written.
  const std::string before = orvo::testing::run_command(dump).out;

  gate->open();
  // Waits for the round to finish; the second dump is taken only after this, when the round can no
  // longer write.
  SyncRoundResult round = running.get();
  sync.hold_pulls(nullptr);
  EXPECT_EQ(round_code(round), "ACCOUNT_SESSION_CHANGED");
  EXPECT_FALSE(round.changed);
  EXPECT_EQ(orvo::testing::run_command(dump).out, before);
  // The account's own file is read by the path kept in the device: its document is still there
  // after the sign-out.
  EXPECT_EQ(sql(a.database, "SELECT count(*) FROM documents WHERE title='Before'"), "1");
}

// Device A published a share; B trashed and purged the document. A's rounds
// pull the purge and withdraw the share at the service.
TEST_F(BackgroundSyncRoundTest, AShareOfADocumentPurgedElsewhereIsRevoked) {
  SyncDevice a = device("data-a", kSyncInstallationA);
  SyncDevice b = device("data-b", kSyncInstallationB);
  const std::string id =
      VALUE_OR_FAIL(workspace_commands::create_document(*a.state, "Public", std::nullopt)).id;
  // The document reaches the service here, and B receives it in its own round below, before it
  // deletes and purges it under the same id.
  ok_round(a);
  ASSERT_TRUE(document_shares::publish_document_share(*a.state, id, "u1").has_value());
  ASSERT_EQ(sync.share(id)->status, "active");
  ok_round(b);
  ASSERT_TRUE(workspace_commands::delete_document(*b.state, id).has_value());
  ASSERT_TRUE(workspace_commands::purge_documents(*b.state, {id}).has_value());
  // Sends the purge to the service, from where A's next round fetches it.
  ok_round(b);

  // The round that pulls the purge keeps the withdrawal pending; the share
  // recovery of the next round carries it out at the service.
  EXPECT_TRUE(ok_round(a).changed);
  EXPECT_EQ(sql(a.database, "SELECT operation_kind FROM pending_share_revokes"), "legacy");
  // This round counts as changed as well. Afterwards the share is revoked at the service and the
  // pending row is gone, so no withdrawal is left to repeat.
  EXPECT_TRUE(ok_round(a).changed);
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(sql(a.database, "SELECT count(*) FROM pending_share_revokes"), "0");
}

}  // namespace
}  // namespace orvo::desktop::app
