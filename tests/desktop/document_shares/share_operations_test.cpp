// Publishing, revoking and the recovery of share operations, in process: a
// real application state over u1's account profile, the account runtime
// signed in at the account double and the engine at the sync double (both
// HTTPS with the test CA). The stored rows are read with the sqlite3 shell
// and the requests from the double's log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/document_shares/share_operations.h"
#include "desktop/document_shares/share_publishing.h"
#include "desktop/workspace_commands/block_update.h"
#include "desktop/workspace_commands/document_commands.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/command_output.h"
#include "tests/support/result_assertions.h"
#include "tests/support/sync_double.h"

namespace orvo::desktop::document_shares {
namespace {

using account_runtime::AccountRuntime;
using account_runtime::AccountRuntimeOptions;
using workspace_sync::PublicShareMetadata;

class DocumentShareTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  DocumentShareTest()
      : sync(double_, dir.path() / "sync-double"), m_sync_url("ORVO_PLEN_SYNC_URL", sync.origin()) {
    auto installed = profile_installation::install_account_profile(data_dir(), "u1");
    database = installed.account_profile.database_path;
    state = std::move(installed.state);
    store_credentials();
    AccountRuntimeOptions options;
    options.profile_switch = [](std::string_view, const account_runtime::WorkspaceSyncContext&) {
      return CommandResult<void>{};
    };
    auto runtime = std::make_shared<AccountRuntime>(make_runtime(std::move(options)));
    EXPECT_TRUE(runtime->refresh_session());
    EXPECT_TRUE(account_runtime::activate_authenticated_workspace(*runtime, "u1"));
    state->set_account_runtime(runtime);
  }

  std::string new_document(const std::string& title) {
    return workspace_commands::create_document(*state, title, std::nullopt).value().id;
  }
  std::string sql(const std::string& query) const {
    auto out = orvo::testing::run_command("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                                          orvo::testing::shell_quote(query));
    EXPECT_EQ(out.exit_code, 0) << out.out;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }
  std::string pending_row(const std::string& document_id) const {
    return sql(
        "SELECT operation_kind, ifnull(expected_generation, ''), ifnull(operation_id, '') FROM "
        "pending_share_revokes WHERE document_id = '" +
        document_id + "'");
  }
  std::string share_row(const std::string& document_id) const {
    return sql("SELECT status, published_revision FROM document_shares WHERE document_id = '" + document_id +
               "'");
  }
  // The share requests the double saw, "METHOD target" each.
  std::vector<nlohmann::json> share_requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(sync.log_path());
    for (std::string line; std::getline(log, line);) {
      auto request = nlohmann::json::parse(line);
      if (request["target"].get<std::string>().starts_with("/v1/shares/")) out.push_back(std::move(request));
    }
    return out;
  }
  int share_calls(const std::string& method) const {
    int n = 0;
    for (const auto& request : share_requests()) n += request["method"].get<std::string>() == method ? 1 : 0;
    return n;
  }
  // The share requests of `method` that reached the service, those it closed
  // unhandled included.
  int arrived(const std::string& method) const {
    int n = 0;
    for (const auto& request : sync.server.log())
      n += request.method == method && request.path.starts_with("/v1/shares/") ? 1 : 0;
    return n;
  }
  void fault(const std::string& json) { sync.set_faults(nlohmann::json::parse(json)); }
  // Replaces the text of the document's first block, as typing would.
  void edit(const std::string& document_id, const std::string& text) {
    const auto [block_id, hash] = [&] {
      auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
      const core::model::Document document = (*repository)->get_document(document_id).value();
      return std::pair(document.blocks.front().id, document.blocks.front().content_hash);
    }();
    ASSERT_TRUE(workspace_commands::update_block(*state, document_id, block_id, text, hash));
  }
  // Publishes the document, edits it and tries to update the share while
  // the service fails the upload with `failure`; answers the first publish.
  // The failed update reads the service back at once and ends its record;
  // with `read_back_fails` the service refuses that read-back's withdrawal,
  // and the record is left for a round.
  workspace_commands::DocumentShareState publish_then_fail_an_update(const std::string& document_id,
                                                                     const std::string& failure,
                                                                     bool read_back_fails = false) {
    auto first = publish_document_share(*state, document_id, "u1");
    EXPECT_TRUE(first);
    edit(document_id, "an edit to publish");
    fault(failure);
    if (read_back_fails) fault(kDeleteRefused);
    auto failed = publish_document_share(*state, document_id, "u1");
    EXPECT_FALSE(failed);
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
    if (read_back_fails) {
      EXPECT_TRUE(pending_row(document_id).starts_with("publish_cleanup|2|")) << pending_row(document_id);
    } else {
      EXPECT_EQ(pending_row(document_id), "");
    }
    return first.value_or(workspace_commands::DocumentShareState{});
  }
  static constexpr const char* kDeleteRefused =
      R"({"path": "/v1/shares/*", "method": "DELETE", "status": 503, "contentType": "text/plain", "body": "x"})";
  ShareOperationContext context(const ShareSession& session) {
    return ShareOperationContext{*state, session.engine, session.fence};
  }
  // Runs the share recovery of a background round on `on` (this device when null).
  CommandResult<bool> recover(state::AppState* on = nullptr) {
    state::AppState& device = on != nullptr ? *on : *state;
    auto session = begin_share_session(device, "u1");
    if (!session) return std::unexpected(session.error());
    return recover_pending_document_share_operations(
        ShareOperationContext{device, session->engine, session->fence});
  }
  // Another device of the same account: a store of its own bound to the same
  // sync workspace, signed in through the same account runtime, holding the
  // document `document_id` as a pull would have left it there.
  std::unique_ptr<state::AppState> other_device_with(const std::string& document_id) {
    auto installed = profile_installation::install_account_profile(
        dir.path() / ("device-" + std::to_string(++m_devices)), "u1");
    installed.state->set_account_runtime(state->account_runtime());
    core::model::Document document = [&] {
      auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
      return (*repository)->get_document(document_id).value();
    }();
    auto repository = state::lock(installed.state->repository(), state::kDocumentRepositoryLockName).value();
    document.workspace_id = (*repository)->bootstrap_state().workspace_id;
    EXPECT_TRUE((*repository)->documents().write_document(document));
    return std::move(installed.state);
  }
  // Whether the window, reading the document's share state, offers to turn it
  // off without offering a link: "active" without a URL or changes to publish.
  static bool offers_only_turning_off(const std::optional<workspace_commands::DocumentShareState>& shown) {
    return shown && shown->status == "active" && !shown->url && !shown->has_unpublished_changes;
  }

  orvo::testing::SyncDouble sync;
  std::filesystem::path database;
  std::unique_ptr<state::AppState> state;

 private:
  orvo::testing::ScopedEnvironment m_sync_url;
  int m_devices = 0;
};

TEST_F(DocumentShareTest, AFirstPublishThenARepublishWithTheStoredToken) {
  const std::string id = new_document("Notes");
  auto first = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  EXPECT_EQ(first.status, "active");
  ASSERT_TRUE(first.url.has_value());
  EXPECT_FALSE(first.has_unpublished_changes);
  const std::string json = workspace_commands::document_share_state_json(first);
  // Keys in their order, as Python reads them.
  auto keys = orvo::testing::run_command(
      "python3 -c 'import json,sys; print(\",\".join(json.loads(sys.argv[1], object_pairs_hook=lambda p: "
      "[k for k, _ in p])))' " +
      orvo::testing::shell_quote(json));
  EXPECT_EQ(keys.out, "documentId,status,url,publishedRevision,publishedAt,hasUnpublishedChanges\n");
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(share_row(id), "active|" + std::to_string(first.published_revision));
  EXPECT_EQ(sync.share(id)->generation, 1);

  auto second = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  EXPECT_EQ(sync.share(id)->generation, 2);
  EXPECT_EQ(second.url, first.url);
  const auto puts = share_requests();
  ASSERT_EQ(share_calls("PUT"), 2);
  std::vector<nlohmann::json> bodies;
  for (const auto& request : puts)
    if (request["method"] == "PUT")
      bodies.push_back(nlohmann::json::parse(request["body"].get<std::string>()));
  EXPECT_FALSE(bodies[0].contains("expectedGeneration"));
  EXPECT_FALSE(bodies[0].contains("capabilityToken"));
  EXPECT_EQ(bodies[1]["expectedGeneration"], 1);
  EXPECT_EQ(bodies[1]["capabilityToken"].get<std::string>().size(), 43U);
  EXPECT_EQ(pending_row(id), "");
}

// The document may change between the recorded publish and its answer: the
// answer reads the document again and says what is not yet published.
TEST_F(DocumentShareTest, AnEditSavedWhileThePublishIsInFlightShowsAsUnpublished) {
  const std::string id = new_document("Moving");
  auto hold = std::make_shared<orvo::testing::Gate>();
  sync.hold_share_publishes(hold);
  auto publishing = std::async(std::launch::async, [&] { return publish_document_share(*state, id, "u1"); });
  hold->wait_arrivals(1);
  const auto [block_id, hash] = [&] {
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    const core::model::Document document = (*repository)->get_document(id).value();
    return std::pair(document.blocks.front().id, document.blocks.front().content_hash);
  }();
  ASSERT_TRUE(workspace_commands::update_block(*state, id, block_id, "an edit in flight", hash));
  hold->open();
  const auto published = VALUE_OR_FAIL(publishing.get());
  EXPECT_TRUE(published.has_unpublished_changes);
  EXPECT_EQ(published.published_revision, sync.share(id)->published_revision);
  EXPECT_EQ(pending_row(id), "");
}

// A publish answer whose times are no RFC 3339 text is the service's fault:
// the publish fails, and the share the service holds is withdrawn at the
// next recovery at the latest.
TEST_F(DocumentShareTest, AnAnswerWithUnreadableTimesFailsAndItsShareIsWithdrawn) {
  const std::string id = new_document("Yesterday");
  sync.set_share_times("yesterday");
  auto refused = publish_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SYNC_PROTOCOL_ERROR");
  EXPECT_EQ(share_row(id), "");
  auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
  ASSERT_TRUE(recover_pending_document_share_operations(context(session)));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
}

TEST_F(DocumentShareTest, ArchivedAndDeletedDocumentsAreRefusedBeforeAnyRequest) {
  const std::string archived = new_document("Archived");
  const std::string deleted = new_document("Deleted");
  ASSERT_TRUE(workspace_commands::archive_document(*state, archived));
  ASSERT_TRUE(workspace_commands::delete_document(*state, deleted));
  for (const std::string& id : {archived, deleted}) {
    auto refused = publish_document_share(*state, id, "u1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CommandError::make("SHARE_UPDATE_NOT_ALLOWED", "只有正常文稿可以创建或更新共享快照。"));
    EXPECT_EQ(pending_row(id), "");
    EXPECT_EQ(share_row(id), "");
  }
  EXPECT_TRUE(share_requests().empty());
  auto missing = publish_document_share(*state, "no-such-document", "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
  // Another account than the signed-in one.
  EXPECT_EQ(publish_document_share(*state, archived, "u2").error().code(), "ACCOUNT_SESSION_CHANGED");
}

TEST_F(DocumentShareTest, APublishRefusedForSureLeavesNoRecordAnUncertainOneIsWithdrawnLater) {
  const std::string id = new_document("Large");
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "status": 413, "contentType": "application/json",
            "body": "{\"error\":{\"code\":\"SHARE_TOO_LARGE\"}}"})");
  auto refused = publish_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(pending_row(id), "");

  // A failure that may have been applied keeps the clean-up record.
  fault(
      R"({"path": "/v1/shares/*", "method": "PUT", "status": 502, "contentType": "text/plain", "body": "x"})");
  ASSERT_FALSE(publish_document_share(*state, id, "u1"));
  const std::string row = pending_row(id);
  ASSERT_TRUE(row.starts_with("publish_cleanup|1|")) << row;
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
  // As if the PUT had reached the service and only its answer was lost.
  const std::string operation_id = row.substr(std::string("publish_cleanup|1|").size());
  sync.put_share(PublicShareMetadata{"share-x", id, operation_id, "active", 1, 1, "2026-01-02T03:04:05Z",
                                     "2026-01-02T03:04:05Z"},
                 std::string(43, 'T'));

  auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
  const int deletes = share_calls("DELETE");
  EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(true));
  EXPECT_EQ(share_calls("DELETE"), deletes + 1);
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(false));
}

// A first publish that fails, by what the answer was and whether the request
// reached the service twice (a relay repeating it): an answer that does not
// say for certain what the service holds is followed at once by a read of
// the service's share and a withdrawal of this publish's version should it be
// there. Afterwards the window shows what the service serves, and a publish
// is refused only while an upload never answered may still land.
TEST_F(DocumentShareTest, AFailedFirstPublishIsReadBackAndShownAsTheServiceHoldsIt) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  state->share_uploads().set_clock([now] { return *now; });
  const auto status = [](int code, const std::string& error) {
    return R"({"path": "/v1/shares/*", "method": "PUT", "status": )" + std::to_string(code) +
           R"(, "contentType": "application/json", "body": "{\"error\":{\"code\":\")" + error +
           R"(\",\"message\":\"m\",\"requestId\":\"r\"}}"})";
  };
  struct Row {
    std::string name;
    std::vector<std::string> faults;
    std::string pending;         // the record's kind left, "" for none
    std::string served;          // the service's version afterwards: "", "active" or "revoked"
    int read_back;               // requests after the PUT: the conditional revoke and the read
    std::string shown;           // the window's status: "" (never shared), "revoked", "active"
    bool publish_refused_after;  // a publish right after is refused
  };
  const std::string put = R"("path": "/v1/shares/*", "method": "PUT")";
  const std::vector<Row> rows = {
      {"refused for sure", {status(413, "SHARE_TOO_LARGE")}, "", "", 0, "", false},
      {"500", {status(500, "INTERNAL")}, "", "", 2, "", false},
      {"412", {status(412, "PRECONDITION_FAILED")}, "", "", 2, "", false},
      {"409 conflict, delivered once", {status(409, "SHARE_REVISION_CONFLICT")}, "", "", 2, "", false},
      {"repeated, answered with the reused operation",
       {"{" + put + R"(, "repeat": true})"},
       "",
       "revoked",
       1,
       "",
       false},
      {"repeated, answered with a revision conflict",
       {"{" + put + R"(, "repeat": true})", R"({"reusedOperation": "revisionConflict"})"},
       "",
       "revoked",
       1,
       "",
       false},
      {"applied, its answer lost", {"{" + put + R"(, "applyThenDrop": true})"}, "", "revoked", 1, "", false},
      {"cut, held by a relay", {"{" + put + R"(, "cut": true})"}, "publish_cleanup", "", 2, "revoked", true},
      {"a gateway's 504", {status(504, "GATEWAY_TIMEOUT")}, "publish_cleanup", "", 2, "revoked", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = new_document(row.name);
    for (const std::string& f : row.faults) fault(f);
    const int before = static_cast<int>(share_requests().size());
    auto failed = publish_document_share(*state, id, "u1");
    fault("{" + put + R"(, "clear": true})");
    fault(R"({"reusedOperation": null})");
    ASSERT_FALSE(failed);
    const auto requests = share_requests();
    // The plan's read, the upload, then the read-back.
    EXPECT_EQ(static_cast<int>(requests.size()) - before, 2 + row.read_back);
    EXPECT_EQ(pending_row(id).substr(0, row.pending.size()), row.pending) << pending_row(id);
    if (row.pending.empty()) {
      EXPECT_EQ(pending_row(id), "");
    }
    const auto served = sync.share(id);
    EXPECT_EQ(served ? served->status : "", row.served);
    const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
    EXPECT_EQ(shown ? shown->status : "", row.shown);
    // The sidebar's mark agrees with the share control.
    const auto listed = VALUE_OR_FAIL(workspace_commands::bootstrap_workspace(*state)).shared_document_ids;
    EXPECT_EQ(std::ranges::find(listed, id) != listed.end(), row.shown == "active");
    auto next = publish_document_share(*state, id, "u1");
    EXPECT_EQ(!next, row.publish_refused_after);
    if (row.publish_refused_after) {
      EXPECT_EQ(next.error(), CommandError::make("SHARE_UPDATE_CONFLICT", "共享状态正在更新，请稍后重试。"));
      // Once the upload can no longer land, the round ends the record and a publish goes on.
      ASSERT_EQ(sync.discard_cut(), row.name.starts_with("cut") ? 1U : 0U);
      *now += std::chrono::seconds(121);
      EXPECT_EQ(recover(), CommandResult<bool>(true));
      next = publish_document_share(*state, id, "u1");
    }
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(sync.share(id)->status, "active");
    EXPECT_EQ(pending_row(id), "");
  }
}

// The uploads of an update that fail before the service applied them, each
// settled once by the failed update's own read-back and once, that
// read-back refused, by the background round: the share stays active with
// its link and its unpublished changes, the service keeps the version it
// held, and the next update publishes the next generation.
TEST_F(DocumentShareTest, AnUpdateThatNeverReachedTheServiceKeepsTheShareAsItWas) {
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"a 500", R"({"path": "/v1/shares/*", "method": "PUT", "status": 500, "contentType": "application/json",
                    "body": "{\"error\":{\"code\":\"INTERNAL\"}}"})"},
      {"a proxy's 502 page",
       R"({"path": "/v1/shares/*", "method": "PUT", "status": 502, "contentType": "text/html", "body": "<h1>x"})"},
      {"a dropped connection", R"({"path": "/v1/shares/*", "method": "PUT", "drop": true})"},
  };
  for (const auto& [failure, knob] : failures) {
    for (const bool by_round : {true, false}) {
      SCOPED_TRACE(failure + (by_round ? ", the background round" : ", the update's read-back"));
      const std::string id = new_document(failure);
      const int deletes_before = share_calls("DELETE");
      const auto first = publish_then_fail_an_update(id, knob, by_round);
      const PublicShareMetadata held = *sync.share(id);
      const int deletes = share_calls("DELETE");
      const int puts = share_calls("PUT");
      if (!by_round) {
        EXPECT_EQ(deletes, deletes_before + 1);
      }
      {
        if (by_round) {
          auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
          EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(true));
        }
        EXPECT_EQ(pending_row(id), "");
        EXPECT_EQ(share_row(id), "active|" + std::to_string(first.published_revision));
        const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->status, "active");
        EXPECT_EQ(shown->url, first.url);
        EXPECT_TRUE(shown->has_unpublished_changes);
        // The conditional revoke of the version the update would have made
        // withdrew nothing; the service holds what it held.
        EXPECT_EQ(share_calls("DELETE"), deletes + (by_round ? 1 : 0));
        EXPECT_EQ(share_calls("PUT"), puts);
        EXPECT_EQ(sync.share(id), held);
      }
      const auto updated = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
      EXPECT_EQ(updated.status, "active");
      EXPECT_EQ(updated.url, first.url);
      EXPECT_FALSE(updated.has_unpublished_changes);
      EXPECT_EQ(sync.share(id)->generation, 2);
      EXPECT_EQ(share_calls("PUT"), puts + 1);
      EXPECT_EQ(pending_row(id), "");
    }
  }
}

// Another device's publish between a failed update and its clean-up is a
// version this store does not know: it is kept as "remote_unknown", the
// window still reads the share as public (without a link it could copy), a
// publish asks for the share to be turned off first, and turning it off
// lets a new share start.
TEST_F(DocumentShareTest, AnotherDevicesPublishAfterAFailedUpdateIsTurnedOffFirst) {
  const std::string failure =
      R"({"path": "/v1/shares/*", "method": "PUT", "status": 500, "contentType": "text/plain", "body": "x"})";
  for (const bool by_round : {true, false}) {
    SCOPED_TRACE(by_round ? "the background round" : "a retried update");
    const std::string id = new_document(by_round ? "Round" : "Retry");
    const auto first = publish_then_fail_an_update(id, failure, true);
    // Elsewhere the share was turned off and published again.
    sync.put_share(
        PublicShareMetadata{"share-elsewhere-" + id, id, "op-elsewhere", "active", 2,
                            first.published_revision + 1, "2026-01-03T00:00:00Z", "2026-01-03T00:00:00Z"},
        std::string(43, 'E'));
    std::string refusal = "共享状态已由其他设备更新，请先关闭共享后再重新发布。";
    if (by_round) {
      auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
      EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(true));
      EXPECT_EQ(pending_row(id), "remote_unknown|2|op-elsewhere");
      refusal = "检测到尚未完成确认的共享，请先关闭共享后再重新发布。";
    }
    auto refused = publish_document_share(*state, id, "u1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED", refusal));
    EXPECT_EQ(pending_row(id), "remote_unknown|2|op-elsewhere");
    EXPECT_EQ(share_row(id), "revoked|" + std::to_string(first.published_revision));
    const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->status, "active");
    EXPECT_EQ(workspace_commands::document_share_state_json(*shown).find("\"url\""), std::string::npos);

    ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
    const auto republished = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
    EXPECT_EQ(republished.status, "active");
    EXPECT_EQ(sync.share(id)->generation, 3);
    EXPECT_EQ(pending_row(id), "");
  }
}

TEST_F(DocumentShareTest, ARevokeGivesUpAfterThreeConditionalCallsAndTheNextPublishFinishesIt) {
  const std::string id = new_document("Contested");
  const auto published = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  fault(R"({"revoke": "false"})");
  const int deletes = share_calls("DELETE");
  auto refused = revoke_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CommandError::make("SHARE_UPDATE_CONFLICT", "共享状态正在其他设备更新，请稍后重试。"));
  EXPECT_EQ(share_calls("DELETE"), deletes + 3);
  EXPECT_TRUE(pending_row(id).starts_with("revoke|1|")) << pending_row(id);
  EXPECT_EQ(share_row(id), "active|" + std::to_string(published.published_revision));

  fault(R"({"revoke": null})");
  auto republished = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  // The earlier revoke ended first, so this publish made a new share.
  EXPECT_EQ(sync.share(id)->generation, 2);
  const auto requests = share_requests();
  const auto last_put = nlohmann::json::parse(requests.back()["body"].get<std::string>());
  EXPECT_FALSE(last_put.contains("capabilityToken"));
  EXPECT_EQ(republished.status, "active");
  EXPECT_EQ(pending_row(id), "");
}

TEST_F(DocumentShareTest, RevokingAListChecksItWholeFirst) {
  const std::string shared = new_document("Shared");
  const std::string plain = new_document("Plain");
  const auto published = VALUE_OR_FAIL(publish_document_share(*state, shared, "u1"));
  const std::string revision = std::to_string(published.published_revision);
  const std::size_t requests = share_requests().size();
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{}, std::vector<std::string>{plain, plain}}) {
    auto refused = revoke_document_shares(*state, list, "u1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandError::make("INVALID_CHANGE", "共享撤销列表无效。"));
  }
  auto missing = revoke_document_shares(*state, {shared, "no-such-document"}, "u1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "NOT_FOUND");
  EXPECT_EQ(share_requests().size(), requests);
  EXPECT_EQ(share_row(shared), "active|" + revision);

  auto revoked = VALUE_OR_FAIL(revoke_document_shares(*state, {plain, shared}, "u1"));
  EXPECT_EQ(share_revoke_batch_result_json(revoked), R"({"documentIds":[")" + shared + R"("]})");
  EXPECT_EQ(share_row(shared), "revoked|" + revision);
  EXPECT_EQ(sync.share(shared)->status, "revoked");
  EXPECT_EQ(pending_row(shared), "");
  // Nothing left to withdraw: still a success, listed nowhere.
  EXPECT_EQ(share_revoke_batch_result_json(VALUE_OR_FAIL(revoke_document_shares(*state, {shared}, "u1"))),
            R"({"documentIds":[]})");
  EXPECT_TRUE(revoke_document_share(*state, shared, "u1"));
  auto read = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, shared));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(workspace_commands::document_share_state_json(*read).find("\"url\""), std::string::npos);
  EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, plain)), std::nullopt);
}

TEST_F(DocumentShareTest, TheRecoveryGoesOldestFirstAndStopsAtTheFirstFailure) {
  const std::string first = new_document("First");
  const std::string second = new_document("Second");
  const std::string third = new_document("Third");
  // Oldest first: the records are a day apart; the second is a revoke under
  // way of a share the service still holds, whose revoke call fails.
  sql("INSERT INTO pending_share_revokes (document_id, workspace_id, expected_generation, operation_kind, "
      "operation_id, created_at, updated_at) SELECT id, workspace_id, CASE id WHEN '" +
      second + "' THEN 4 END, CASE id WHEN '" + second + "' THEN 'revoke' ELSE 'legacy' END, CASE id WHEN '" +
      second + "' THEN 'op-2' END, '2026-01-0' || (CASE id WHEN '" + first + "' THEN 1 WHEN '" + second +
      "' THEN 2 ELSE 3 END) || 'T00:00:00.000Z', '2026-01-01T00:00:00.000Z' "
      "FROM documents WHERE id IN ('" +
      first + "', '" + second + "', '" + third + "')");
  ASSERT_EQ(sql("SELECT count(*) FROM pending_share_revokes"), "3");
  sync.put_share(PublicShareMetadata{"share-2", second, "op-2", "active", 4, 1, "2026-01-02T03:04:05Z",
                                     "2026-01-02T03:04:05Z"},
                 std::string(43, 'T'));
  auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
  fault(R"({"path": "/v1/shares/*", "method": "DELETE", "status": 503, "contentType": "text/plain",
            "body": "x"})");
  ASSERT_FALSE(recover_pending_document_share_operations(context(session)));
  EXPECT_EQ(pending_row(first), "");
  EXPECT_EQ(pending_row(second), "revoke|4|op-2");
  EXPECT_EQ(pending_row(third), "legacy||");
  fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
  EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(true));
  EXPECT_EQ(sync.share(second)->status, "revoked");
  EXPECT_EQ(sql("SELECT count(*) FROM pending_share_revokes"), "0");

  // A remote_unknown record that matches the service is left as it is, and
  // a publish of its document needs the person to turn the share off first.
  sync.put_share(PublicShareMetadata{"share-1", first, "op-1", "active", 3, 1, "2026-01-02T03:04:05Z",
                                     "2026-01-02T03:04:05Z"},
                 std::string(43, 'T'));
  sql("INSERT INTO pending_share_revokes (document_id, workspace_id, expected_generation, operation_kind, "
      "operation_id, created_at, updated_at) SELECT id, workspace_id, 3, 'remote_unknown', 'op-1', "
      "'2026-01-04T00:00:00.000Z', '2026-01-04T00:00:00.000Z' FROM documents WHERE id = '" +
      first + "'");
  EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(false));
  EXPECT_EQ(pending_row(first), "remote_unknown|3|op-1");
  auto refused = publish_document_share(*state, first, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED",
                                                "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
}

// A share recorded only as 'legacy' or 'remote_unknown' whose document is in
// the trash here must not stay public: the recovery withdraws it.
TEST_F(DocumentShareTest, TheRecoveryWithdrawsTheShareOfADocumentInTheTrash) {
  const std::string id = new_document("Gone");
  ASSERT_TRUE(workspace_commands::delete_document(*state, id));
  sync.put_share(PublicShareMetadata{"share-9", id, "op-9", "active", 2, 1, "2026-01-02T03:04:05Z",
                                     "2026-01-02T03:04:05Z"},
                 std::string(43, 'T'));
  sql("INSERT INTO pending_share_revokes (document_id, workspace_id, expected_generation, operation_kind, "
      "operation_id, created_at, updated_at) SELECT id, workspace_id, 2, 'remote_unknown', 'op-9', "
      "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM documents WHERE id = '" +
      id + "'");
  auto session = VALUE_OR_FAIL(begin_share_session(*state, "u1"));
  EXPECT_EQ(recover_pending_document_share_operations(context(session)), CommandResult<bool>(true));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
}

}  // namespace
}  // namespace orvo::desktop::document_shares

namespace orvo::desktop::document_shares {
namespace {

// The service applies an upload and the connection closes before any byte of
// its answer; or the service drops a connection it had kept. A first publish
// and an update each end published and recorded here, or withdrawn, never
// public while this store knows nothing of it; and every upload goes out once.
TEST_F(DocumentShareTest, AnUploadWhoseAnswerIsLostEndsPublishedOrWithdrawn) {
  struct Row {
    std::string name;
    std::string fault;
    bool update;
    bool answered;  // the publish got its answer (else the outcome is unknown here)
  };
  const std::vector<Row> rows = {
      {"a first publish applied, its answer lost",
       R"({"path": "/v1/shares/*", "method": "PUT", "applyThenDrop": true})", false, false},
      {"an update applied, its answer lost",
       R"({"path": "/v1/shares/*", "method": "PUT", "applyThenDrop": true})", true, false},
      {"a first publish over kept connections that die", R"({"dropReused": true})", false, true},
      {"an update over kept connections that die", R"({"dropReused": true})", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = new_document(row.name);
    std::optional<workspace_commands::DocumentShareState> first;
    if (row.update) {
      first = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
      edit(id, "an edit to publish");
    }
    const int puts = arrived("PUT");
    fault(row.fault);
    auto published = publish_document_share(*state, id, "u1");
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    fault(R"({"dropReused": false})");
    EXPECT_EQ(arrived("PUT"), puts + 1);  // sent once, never again by the transport
    const std::int64_t generation = row.update ? 2 : 1;
    ASSERT_TRUE(sync.share(id).has_value());
    EXPECT_EQ(sync.share(id)->generation, generation);
    if (row.answered) {
      ASSERT_TRUE(published) << published.error().message();
      EXPECT_EQ(share_row(id), "active|" + std::to_string(published->published_revision));
      EXPECT_EQ(pending_row(id), "");
      EXPECT_EQ(published->url, first ? first->url : published->url);
      continue;
    }
    ASSERT_FALSE(published);
    // The failed publish read the service back at once and withdrew the
    // version nobody here recorded; the round has nothing left to do.
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_EQ(recover(), CommandResult<bool>(false));
    EXPECT_EQ(pending_row(id), "");
    const auto after = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
    if (row.update) {
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->status, "revoked");
    } else {
      EXPECT_EQ(after, std::nullopt);
    }
  }
}

// A first publish here whose upload failed, then another device's publish:
// the round keeps what the service holds as "remote_unknown" over no share row.
// The window shows it public with only "取消共享", a publish is refused until
// then, and turning it off withdraws what the service holds.
TEST_F(DocumentShareTest, AVersionPublishedElsewhereOverNoShareRowCanBeTurnedOff) {
  const std::string id = new_document("Elsewhere");
  auto other = other_device_with(id);
  fault(
      R"({"path": "/v1/shares/*", "method": "PUT", "status": 500, "contentType": "text/plain", "body": "x"})");
  fault(kDeleteRefused);  // the read-back cannot run: nothing is known yet
  ASSERT_FALSE(publish_document_share(*state, id, "u1"));
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
  fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
  ASSERT_TRUE(pending_row(id).starts_with("publish_cleanup|1|")) << pending_row(id);
  EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));

  const auto theirs = VALUE_OR_FAIL(publish_document_share(*other, id, "u1"));
  ASSERT_TRUE(theirs.url.has_value());
  const PublicShareMetadata published = *sync.share(id);
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(pending_row(id), "remote_unknown|1|" + published.operation_id);
  EXPECT_EQ(share_row(id), "");
  const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
  EXPECT_TRUE(offers_only_turning_off(shown));
  EXPECT_EQ(shown->published_revision, 0);
  EXPECT_EQ(
      workspace_commands::document_share_state_json(*shown),
      R"({"documentId":")" + id +
          R"(","status":"active","publishedRevision":0,"publishedAt":"1970-01-01T00:00:00Z","hasUnpublishedChanges":false})");
  auto refused = publish_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED",
                                                "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));

  ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id)), std::nullopt);
}

// This device's revoke reached the service but its answer was lost; another
// device then published again. The leftover "revoke" withdraws only the
// version it named: the newer share stays public and is kept on record here
// as "remote_unknown" (shown public, to turn off), this device's share row is
// off, and the other device still shows its link.
TEST_F(DocumentShareTest, ALeftoverRevokeLeavesANewerShareOfAnotherDevice) {
  for (const bool by_round : {true, false}) {
    SCOPED_TRACE(by_round ? "the background round" : "a publish here");
    const std::string id = new_document(by_round ? "Round" : "Publish");
    auto other = other_device_with(id);
    const auto mine = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
    fault(R"({"path": "/v1/shares/*", "method": "DELETE", "applyThenDrop": true})");
    ASSERT_FALSE(revoke_document_share(*state, id, "u1"));
    fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_TRUE(pending_row(id).starts_with("revoke|1|")) << pending_row(id);
    EXPECT_EQ(share_row(id), "active|" + std::to_string(mine.published_revision));

    const auto theirs = VALUE_OR_FAIL(publish_document_share(*other, id, "u1"));
    const PublicShareMetadata newer = *sync.share(id);
    ASSERT_EQ(newer.status, "active");
    ASSERT_EQ(newer.generation, 2);
    const int deletes = share_calls("DELETE");
    const int puts = share_calls("PUT");
    if (by_round) {
      EXPECT_EQ(recover(), CommandResult<bool>(true));
      EXPECT_EQ(pending_row(id), "remote_unknown|2|" + newer.operation_id);
      EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
      EXPECT_EQ(recover(), CommandResult<bool>(false));  // recorded as it stands
    } else {
      // The leftover is settled first; the publish itself then meets a
      // version nothing here accounts for: it keeps it on record, shown as
      // public to turn off, and uploads nothing over it.
      auto refused = publish_document_share(*state, id, "u1");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED",
                                                    "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
      EXPECT_EQ(pending_row(id), "remote_unknown|2|" + newer.operation_id);
      EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
    }
    EXPECT_EQ(share_calls("PUT"), puts);
    EXPECT_EQ(share_calls("DELETE"), deletes + 1);  // the conditional revoke of its own version only
    EXPECT_EQ(sync.share(id), newer);
    EXPECT_EQ(share_row(id), "revoked|" + std::to_string(mine.published_revision));
    const auto shown_there = VALUE_OR_FAIL(workspace_commands::get_document_share(*other, id));
    ASSERT_TRUE(shown_there.has_value());
    EXPECT_EQ(shown_there->status, "active");
    EXPECT_EQ(shown_there->url, theirs.url);
    // The other device's own round has nothing to do, and it can still turn its share off.
    EXPECT_EQ(recover(other.get()), CommandResult<bool>(false));
    ASSERT_TRUE(revoke_document_share(*other, id, "u1"));
    EXPECT_EQ(sync.share(id)->status, "revoked");
    // Withdrawn elsewhere: this device's next round ends its record.
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(pending_row(id), "");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
  }
}

// Turning a share off from this device while another device's newer version
// is served: this device's withdrawal of what the service serves ends it.
TEST_F(DocumentShareTest, ANewerShareKeptFromALeftoverRevokeIsWithdrawnFromHere) {
  const std::string id = new_document("Leftover");
  auto other = other_device_with(id);
  ASSERT_TRUE(publish_document_share(*state, id, "u1"));
  fault(
      R"({"path": "/v1/shares/*", "method": "DELETE", "status": 503, "contentType": "text/plain", "body": "x"})");
  ASSERT_FALSE(revoke_document_share(*state, id, "u1"));
  fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
  EXPECT_TRUE(pending_row(id).starts_with("revoke|1|")) << pending_row(id);
  fault(R"({"putShare": {"documentId": ")" + id + R"(", "operationId": "op-of-another-device"}})");
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(pending_row(id), "remote_unknown|2|op-of-another-device");
  EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
  ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
}

// A first publish whose connection is lost while a relay keeps its upload
// and passes it on later: before the client's time-out, after it, or after
// the application started again. While the upload may still land, the reads
// that find nothing keep the record, and the window shows the document not
// shared, as the service serves nothing; the round that finds it landed
// withdraws it.
TEST_F(DocumentShareTest, ALateUploadIsWithdrawnWhenItLands) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  const auto clock = [now] { return *now; };
  state->share_uploads().set_clock(clock);
  enum class Late : std::uint8_t { Forwarded, HeldPastTheTimeOut, AfterARestart };
  const std::vector<std::pair<std::string, Late>> rows = {
      {"cut, then forwarded", Late::Forwarded},
      {"held past the client's time-out", Late::HeldPastTheTimeOut},
      {"the application started again meanwhile", Late::AfterARestart},
  };
  for (const auto& [name, late] : rows) {
    SCOPED_TRACE(name);
    const std::string id = new_document(name);
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "cut": true})");
    if (late == Late::HeldPastTheTimeOut) {
      auto hold = std::make_shared<orvo::testing::Gate>();
      sync.hold_share_publishes(hold);
      auto publishing =
          std::async(std::launch::async, [&] { return publish_document_share(*state, id, "u1"); });
      hold->wait_arrivals(1);
      *now += std::chrono::seconds(130);  // the client waits out its time-out
      hold->open();
      EXPECT_FALSE(publishing.get());
      sync.hold_share_publishes(nullptr);
    } else {
      EXPECT_FALSE(publish_document_share(*state, id, "u1"));
    }
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    EXPECT_EQ(sync.share(id), std::nullopt);
    if (late == Late::AfterARestart) {
      // Long after the upload left, a new run that knows only the record.
      *now += std::chrono::minutes(10);
      state->share_uploads().set_clock(clock);
    }
    if (late == Late::AfterARestart) {
      // Nothing read yet in this run: the service may serve it.
      EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
    }
    EXPECT_EQ(recover(), CommandResult<bool>(false));
    EXPECT_TRUE(pending_row(id).starts_with("publish_cleanup|1|")) << pending_row(id);
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
    *now += std::chrono::seconds(100);
    ASSERT_EQ(sync.forward_cut(), 1U);
    EXPECT_EQ(sync.share(id)->status, "active");
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_EQ(pending_row(id), "");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id)), std::nullopt);
  }

  // Nothing lands within the time-out after the upload ended: the round's
  // read then ends the record, and a new publish may go on. Should the
  // upload still arrive, later than any wait, a round of this run finds it
  // and withdraws it; so does a deletion, which reads the service for it
  // (the revoke of the documents to delete); and a publish meanwhile meets a
  // version nothing here accounts for, kept on record to turn off.
  enum class Finder : std::uint8_t { Round, Deletion, Publish };
  for (const Finder finder : {Finder::Round, Finder::Deletion, Finder::Publish}) {
    SCOPED_TRACE(static_cast<int>(finder));
    const std::string id = new_document("held for ever " + std::to_string(static_cast<int>(finder)));
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "cut": true})");
    ASSERT_FALSE(publish_document_share(*state, id, "u1"));
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    *now += std::chrono::seconds(119);
    EXPECT_EQ(recover(), CommandResult<bool>(false));
    EXPECT_TRUE(pending_row(id).starts_with("publish_cleanup|1|")) << pending_row(id);
    *now += std::chrono::seconds(2);
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(pending_row(id), "");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
    EXPECT_EQ(recover(), CommandResult<bool>(false));  // read, nothing there yet
    ASSERT_EQ(sync.forward_cut(), 1U);
    ASSERT_EQ(sync.share(id)->status, "active");
    const int puts = share_calls("PUT");
    switch (finder) {
      case Finder::Round: EXPECT_EQ(recover(), CommandResult<bool>(true)); break;
      case Finder::Deletion: {
        const auto revoked = VALUE_OR_FAIL(revoke_document_shares(*state, {id}, "u1"));
        EXPECT_EQ(revoked.document_ids, std::vector<std::string>{id});
        break;
      }
      case Finder::Publish: {
        auto refused = publish_document_share(*state, id, "u1");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  CommandError::make("SHARE_RECOVERY_REQUIRED",
                                     "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
        EXPECT_TRUE(
            offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
        ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
        break;
      }
    }
    EXPECT_EQ(share_calls("PUT"), puts);
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_EQ(pending_row(id), "");
    EXPECT_NE(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))
                  .value_or(workspace_commands::DocumentShareState{})
                  .status,
              "active");
  }
}

// The person turns off a publish whose outcome is unknown. While its upload
// may still land the withdrawal is not reported done and the record stays;
// once it landed, or can no longer land, turning it off withdraws it; an
// update still on its way can never land once the version it replaces is
// withdrawn. Nothing stays served.
TEST_F(DocumentShareTest, TurningOffAPendingPublishEndsWithNothingServed) {
  using Clock = std::chrono::steady_clock;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  state->share_uploads().set_clock([now] { return *now; });
  const CommandError not_yet = CommandError::make("SHARE_UPDATE_CONFLICT", "共享状态正在更新，请稍后重试。");
  const std::string cut = R"({"path": "/v1/shares/*", "method": "PUT", "cut": true})";
  const std::string uncut = R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})";
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "the upload lands meanwhile" : "the upload never lands");
    const std::string id = new_document(lands ? "Lands" : "Lost");
    fault(cut);
    ASSERT_FALSE(publish_document_share(*state, id, "u1"));
    fault(uncut);
    auto refused = revoke_document_share(*state, id, "u1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_yet);
    EXPECT_TRUE(pending_row(id).starts_with("publish_cleanup|1|")) << pending_row(id);
    // Read without it: not served, yet a deletion still reads for it.
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->status, "revoked");
    if (lands) {
      ASSERT_EQ(sync.forward_cut(), 1U);
    } else {
      ASSERT_EQ(sync.discard_cut(), 1U);
      *now += std::chrono::seconds(121);
    }
    ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
    EXPECT_EQ(pending_row(id), "");
    const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
    EXPECT_TRUE(!shown || shown->status == "revoked");
    if (lands) {
      EXPECT_EQ(sync.share(id)->status, "revoked");
    } else {
      EXPECT_EQ(sync.share(id), std::nullopt);
    }
  }

  const std::string id = new_document("Update");
  const auto first = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  edit(id, "an edit to publish");
  fault(cut);
  ASSERT_FALSE(publish_document_share(*state, id, "u1"));
  fault(uncut);
  ASSERT_TRUE(revoke_document_share(*state, id, "u1"));
  EXPECT_EQ(share_row(id), "revoked|" + std::to_string(first.published_revision));
  ASSERT_EQ(sync.forward_cut(), 1U);
  EXPECT_EQ(sync.share(id)->generation, 1);
  EXPECT_EQ(sync.share(id)->status, "revoked");
}

}  // namespace
}  // namespace orvo::desktop::document_shares
