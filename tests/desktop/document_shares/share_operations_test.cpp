// Publishing, withdrawing and following public shares, one path at a time
// (the fault matrix beside this file runs every step against every fault).
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include "tests/desktop/document_shares/share_test_fixture.h"

namespace orvo::desktop::document_shares {
namespace {

using workspace_sync::PublicShareMetadata;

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
  edit(id, "an edit in flight");
  hold->open();
  const auto published = VALUE_OR_FAIL(publishing.get());
  EXPECT_TRUE(published.has_unpublished_changes);
  EXPECT_EQ(published.published_revision, sync.share(id)->published_revision);
  EXPECT_EQ(pending_row(id), "");
}

// A publish answer whose times are no RFC 3339 text is the service's fault:
// the publish fails and the version the service holds, which nothing here
// could record, is withdrawn at once.
TEST_F(DocumentShareTest, AnAnswerWithUnreadableTimesFailsAndItsShareIsWithdrawn) {
  const std::string id = new_document("Yesterday");
  sync.set_share_times("yesterday");
  auto refused = publish_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SYNC_PROTOCOL_ERROR");
  EXPECT_EQ(share_row(id), "");
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(recover(), CommandResult<bool>(false));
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

// A refusal after which the service certainly holds nothing leaves no
// record. Any other failure keeps the record and reads the service back at
// once: a version it made is the share (a first publish's link never came:
// public, to turn off); nothing found keeps the record unconfirmed while
// the upload may still land, then settled.
TEST_F(DocumentShareTest, AnUncertainPublishIsReadBackAndNeverWithdrawn) {
  const std::string refused = new_document("Large");
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "status": 413, "contentType": "application/json",
            "body": "{\"error\":{\"code\":\"SHARE_TOO_LARGE\"}}"})");
  ASSERT_FALSE(publish_document_share(*state, refused, "u1"));
  EXPECT_EQ(pending_row(refused), "");
  EXPECT_EQ(word(refused), "共享");

  // The service (or a relay before it) answers an error, and the service
  // applies the upload a few seconds later all the same.
  for (const std::string status : {"500", "503", "502"}) {
    SCOPED_TRACE(status);
    const std::string id = new_document("Answered " + status);
    const int deletes = share_calls("DELETE");
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "status": )" + status +
          R"(, "contentType": "application/json", "body": "{\"error\":{\"code\":\"INTERNAL\"}}"})");
    const int before = static_cast<int>(share_requests().size());
    ASSERT_FALSE(publish_document_share(*state, id, "u1"));
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    // The plan's read, the upload, the read-back.
    EXPECT_EQ(static_cast<int>(share_requests().size()) - before, 3);
    const std::string row = pending_row(id);
    ASSERT_TRUE(row.starts_with("publish_cleanup|1|")) << row;
    EXPECT_EQ(word(id), "处理中");
    // Nothing to do until the upload can no longer land: no round is due.
    EXPECT_FALSE(share_work_due());
    pass(std::chrono::seconds(8));
    const std::string operation_id = row.substr(std::string("publish_cleanup|1|").size());
    sync.put_share(PublicShareMetadata{"share-" + status, id, operation_id, "active", 1, 1,
                                       "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
                   std::string(43, 'T'));
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(share_calls("DELETE"), deletes);
    EXPECT_EQ(sync.share(id)->status, "active");
    EXPECT_EQ(pending_row(id), "remote_unknown|1|" + operation_id);
    EXPECT_EQ(word(id), "已共享");
    EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
    EXPECT_EQ(recover(), CommandResult<bool>(false));
    // The bin withdraws it first.
    EXPECT_EQ(VALUE_OR_FAIL(revoke_document_shares(*state, {id}, "u1")).document_ids,
              std::vector<std::string>{id});
    EXPECT_EQ(sync.share(id)->status, "revoked");
    EXPECT_EQ(word(id), "共享");
  }
}

// The service applies an upload and its answer is lost (the connection
// closes first), or the service drops a connection it had kept. A first
// publish and an update each end published and recorded here, answered as
// done, and every upload goes out once.
TEST_F(DocumentShareTest, AnUploadWhoseAnswerIsLostEndsPublished) {
  struct Row {
    std::string name;
    std::string fault;
    bool update;
  };
  const std::vector<Row> rows = {
      {"a first publish applied, its answer lost",
       R"({"path": "/v1/shares/*", "method": "PUT", "applyThenDrop": true})", false},
      {"an update applied, its answer lost",
       R"({"path": "/v1/shares/*", "method": "PUT", "applyThenDrop": true})", true},
      {"a first publish over kept connections that die", R"({"dropReused": true})", false},
      {"an update over kept connections that die", R"({"dropReused": true})", true},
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
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_TRUE(sync.share(id).has_value());
    EXPECT_EQ(sync.share(id)->generation, row.update ? 2 : 1);
    EXPECT_EQ(sync.share(id)->status, "active");
    EXPECT_EQ(published->status, "active");
    EXPECT_EQ(published->published_revision, sync.share(id)->published_revision);
    EXPECT_FALSE(published->pending.has_value());
    if (row.update) {
      // The link the person handed out stays, now at the new revision.
      EXPECT_EQ(published->url, first->url);
      EXPECT_EQ(share_row(id), "active|" + std::to_string(published->published_revision));
      EXPECT_EQ(pending_row(id), "");
    }
    EXPECT_EQ(word(id), "已共享");
    EXPECT_EQ(recover(), CommandResult<bool>(false));
    EXPECT_EQ(share_calls("DELETE"), 0);
  }
}

// The uploads of an update that fail before the service applied them: the
// share stays active with its link, unconfirmed while the upload may still
// land (a round whose read is refused changes nothing), then with its
// unpublished changes; the service keeps the version it held, and the next
// update publishes the next generation.
TEST_F(DocumentShareTest, AnUpdateThatNeverReachedTheServiceKeepsTheShareAsItWas) {
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"a 500", R"({"path": "/v1/shares/*", "method": "PUT", "status": 500, "contentType": "application/json",
                    "body": "{\"error\":{\"code\":\"INTERNAL\"}}"})"},
      {"a proxy's 502 page",
       R"({"path": "/v1/shares/*", "method": "PUT", "status": 502, "contentType": "text/html", "body": "<h1>x"})"},
      {"a dropped connection", R"({"path": "/v1/shares/*", "method": "PUT", "drop": true})"},
  };
  for (const auto& [failure, knob] : failures) {
    SCOPED_TRACE(failure);
    const std::string id = new_document(failure);
    const auto first = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
    edit(id, "an edit to publish");
    fault(knob);
    EXPECT_FALSE(publish_document_share(*state, id, "u1"));
    fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
    const PublicShareMetadata held = *sync.share(id);
    EXPECT_EQ(held.generation, 1);
    EXPECT_TRUE(pending_row(id).starts_with("publish_cleanup|2|")) << pending_row(id);
    EXPECT_EQ(word(id), "处理中");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->url, first.url);
    pass(std::chrono::seconds(121));
    fault(
        R"({"path": "/v1/shares/*", "method": "GET", "status": 503, "contentType": "text/plain", "body": "x"})");
    EXPECT_FALSE(recover());
    fault(R"({"path": "/v1/shares/*", "method": "GET", "clear": true})");
    EXPECT_EQ(word(id), "处理中");
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(word(id), "共享 · 有修改");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->url, first.url);
    EXPECT_EQ(share_row(id), "active|" + std::to_string(first.published_revision));
    EXPECT_EQ(sync.share(id), held);
    EXPECT_EQ(share_calls("DELETE"), 0);
    const int puts = share_calls("PUT");
    const auto updated = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
    EXPECT_EQ(updated.url, first.url);
    EXPECT_FALSE(updated.has_unpublished_changes);
    EXPECT_EQ(sync.share(id)->generation, 2);
    EXPECT_EQ(share_calls("PUT"), puts + 1);
    EXPECT_EQ(pending_row(id), "");
  }
}

// Another device's publish between a failed first publish here and its
// confirmation is a version this store does not know: it is kept as
// "remote_unknown", shown public without a link, a publish asks for it to be
// turned off first, and turning it off withdraws it.
TEST_F(DocumentShareTest, AVersionPublishedElsewhereOverNoShareRowCanBeTurnedOff) {
  const std::string id = new_document("Elsewhere");
  auto other = other_device_with(id);
  fault(
      R"({"path": "/v1/shares/*", "method": "PUT", "status": 500, "contentType": "text/plain", "body": "x"})");
  ASSERT_FALSE(publish_document_share(*state, id, "u1"));
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
  ASSERT_TRUE(pending_row(id).starts_with("publish_cleanup|1|")) << pending_row(id);
  EXPECT_EQ(word(id), "处理中");

  const auto theirs = VALUE_OR_FAIL(publish_document_share(*other, id, "u1"));
  ASSERT_TRUE(theirs.url.has_value());
  const PublicShareMetadata published = *sync.share(id);
  pass(std::chrono::seconds(121));
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(pending_row(id), "remote_unknown|1|" + published.operation_id);
  EXPECT_EQ(share_row(id), "");
  const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
  EXPECT_TRUE(offers_only_turning_off(shown));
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
  EXPECT_EQ(word(id), "处理中");
  EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->pending, "withdraw");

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

// A round takes the records with a read due first, and the first failure
// ends it with the records not yet visited left as they were.
TEST_F(DocumentShareTest, TheRoundTakesWhatIsDueFirstAndStopsAtTheFirstFailure) {
  const std::string first = new_document("First");
  const std::string second = new_document("Second");
  const std::string third = new_document("Third");
  // The second is a revoke under way (never read since it was written) of a
  // share the service still holds, whose revoke call fails; the others are
  // withdrawals left by pulled deletions.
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
  fault(kDeleteRefused);
  ASSERT_FALSE(recover());
  EXPECT_EQ(pending_row(first), "legacy||");
  EXPECT_EQ(pending_row(second), "revoke|4|op-2");
  EXPECT_EQ(pending_row(third), "legacy||");
  fault(R"({"path": "/v1/shares/*", "method": "DELETE", "clear": true})");
  EXPECT_EQ(recover(), CommandResult<bool>(true));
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
  EXPECT_EQ(recover(), CommandResult<bool>(false));
  EXPECT_EQ(pending_row(first), "remote_unknown|3|op-1");
  auto refused = publish_document_share(*state, first, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED",
                                                "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
}

// A share recorded only as 'legacy' or 'remote_unknown' whose document is in
// the trash here must not stay public: the round withdraws it.
TEST_F(DocumentShareTest, TheRoundWithdrawsTheShareOfADocumentInTheTrash) {
  const std::string id = new_document("Gone");
  ASSERT_TRUE(workspace_commands::delete_document(*state, id));
  sync.put_share(PublicShareMetadata{"share-9", id, "op-9", "active", 2, 1, "2026-01-02T03:04:05Z",
                                     "2026-01-02T03:04:05Z"},
                 std::string(43, 'T'));
  sql("INSERT INTO pending_share_revokes (document_id, workspace_id, expected_generation, operation_kind, "
      "operation_id, created_at, updated_at) SELECT id, workspace_id, 2, 'remote_unknown', 'op-9', "
      "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM documents WHERE id = '" +
      id + "'");
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(pending_row(id), "");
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
      auto refused = publish_document_share(*state, id, "u1");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), CommandError::make("SHARE_RECOVERY_REQUIRED",
                                                    "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
      EXPECT_EQ(pending_row(id), "remote_unknown|2|" + newer.operation_id);
      EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))));
    }
    EXPECT_EQ(share_calls("PUT"), puts);
    EXPECT_EQ(share_calls("DELETE"), deletes);  // the newer version is not this revoke's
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
  ASSERT_TRUE(publish_document_share(*state, id, "u1"));
  fault(kDeleteRefused);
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

// An upload a relay keeps and passes on later, within the wait, after it,
// or after the application started again: when it lands, the next round
// records it as the share the person asked for (an update at its new
// revision under its link) and never withdraws it.
TEST_F(DocumentShareTest, ALateUploadIsRecordedWhenItLands) {
  enum class Late : std::uint8_t { WithinTheWait, PastTheWait, AfterARestart, PastTheWaitAndARestart };
  for (const bool update : {false, true}) {
    for (const Late late :
         {Late::WithinTheWait, Late::PastTheWait, Late::AfterARestart, Late::PastTheWaitAndARestart}) {
      SCOPED_TRACE(std::string(update ? "update, " : "first publish, ") +
                   std::to_string(static_cast<int>(late)));
      const std::string id = new_document("late " + std::to_string(static_cast<int>(late)));
      const int deletes = share_calls("DELETE");
      std::optional<workspace_commands::DocumentShareState> first;
      if (update) {
        first = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
        edit(id, "an edit to publish");
      }
      fault(R"({"path": "/v1/shares/*", "method": "PUT", "cut": true})");
      EXPECT_FALSE(publish_document_share(*state, id, "u1"));
      fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
      EXPECT_EQ(word(id), "处理中");
      if (late == Late::AfterARestart) {
        restart();
        EXPECT_EQ(word(id), "处理中");
      }
      if (late == Late::PastTheWait || late == Late::PastTheWaitAndARestart) {
        pass(std::chrono::seconds(121));
        EXPECT_EQ(recover(), CommandResult<bool>(true));
        EXPECT_EQ(word(id), update ? "共享 · 有修改" : "共享");
        EXPECT_TRUE(pending_row(id).starts_with("publish_cleanup|")) << pending_row(id);
        if (late == Late::PastTheWaitAndARestart) restart();
      } else {
        EXPECT_EQ(recover(), CommandResult<bool>(false));
      }
      ASSERT_EQ(sync.forward_cut(), 1U);
      ASSERT_EQ(sync.share(id)->status, "active");
      EXPECT_EQ(recover(), CommandResult<bool>(true));
      EXPECT_EQ(sync.share(id)->status, "active");
      EXPECT_EQ(word(id), "已共享");
      const auto shown = VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id));
      EXPECT_EQ(shown->published_revision, update ? sync.share(id)->published_revision : 0);
      if (update) {
        EXPECT_EQ(shown->url, first->url);
        EXPECT_EQ(share_row(id), "active|" + std::to_string(sync.share(id)->published_revision));
        EXPECT_EQ(pending_row(id), "");
      } else {
        EXPECT_TRUE(pending_row(id).starts_with("remote_unknown|1|")) << pending_row(id);
      }
      EXPECT_EQ(share_calls("DELETE"), deletes);
      // The bin withdraws it first, whatever the round found.
      if (late == Late::PastTheWaitAndARestart) {
        EXPECT_EQ(VALUE_OR_FAIL(revoke_document_shares(*state, {id}, "u1")).document_ids,
                  std::vector<std::string>{id});
        EXPECT_EQ(sync.share(id)->status, "revoked");
        EXPECT_EQ(word(id), "共享");
      }
    }
  }
}

// The person turns off a publish whose outcome is unknown. While its upload
// may still land nothing is served, the withdrawal is recorded and told as
// under way, and the window shows it being withdrawn; once the upload lands
// the round withdraws it, and once it can no longer land the round ends the
// record. An update still on its way can never land once the version it
// replaces is withdrawn.
TEST_F(DocumentShareTest, TurningOffAPendingPublishEndsWithNothingServed) {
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
    EXPECT_TRUE(pending_row(id).starts_with("revoke|1|")) << pending_row(id);
    EXPECT_EQ(word(id), "处理中");
    EXPECT_EQ(VALUE_OR_FAIL(workspace_commands::get_document_share(*state, id))->pending, "withdraw");
    if (lands) {
      ASSERT_EQ(sync.forward_cut(), 1U);
      ASSERT_EQ(sync.share(id)->status, "active");
    } else {
      ASSERT_EQ(sync.discard_cut(), 1U);
      pass(std::chrono::seconds(241));
    }
    EXPECT_EQ(recover(), CommandResult<bool>(true));
    EXPECT_EQ(pending_row(id), "");
    EXPECT_EQ(word(id), "共享");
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
  EXPECT_EQ(word(id), "共享");
}

// Another device of the account shows the share the service holds for the
// document it shows within one round, and the device that made it follows
// a withdrawal made on the other within one round; its update then makes
// no new link behind the person's back.
TEST_F(DocumentShareTest, EveryDeviceShowsTheShareTheServiceHoldsWithinOneRound) {
  const std::string id = new_document("Both");
  auto other = other_device_with(id);
  EXPECT_EQ(word(id, other.get()), "共享");
  const auto mine = VALUE_OR_FAIL(publish_document_share(*state, id, "u1"));
  EXPECT_EQ(recover(other.get()), CommandResult<bool>(true));
  EXPECT_EQ(word(id, other.get()), "已共享");
  EXPECT_TRUE(offers_only_turning_off(VALUE_OR_FAIL(workspace_commands::get_document_share(*other, id))));
  EXPECT_EQ(recover(other.get()), CommandResult<bool>(false));
  EXPECT_EQ(recover(), CommandResult<bool>(false));

  ASSERT_TRUE(revoke_document_share(*other, id, "u1"));
  EXPECT_EQ(word(id, other.get()), "共享");
  EXPECT_EQ(word(id), "已共享");
  edit(id, "an edit to publish");
  const int puts = share_calls("PUT");
  auto refused = publish_document_share(*state, id, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CommandError::make("SHARE_UPDATE_CONFLICT", "文稿或共享状态已发生变化，共享快照未保留。"));
  EXPECT_EQ(share_calls("PUT"), puts);
  EXPECT_EQ(word(id), "共享");
  EXPECT_EQ(share_row(id), "revoked|" + std::to_string(mine.published_revision));

  // Published anew here: the other device, which shows the document, sees it
  // within one round; withdrawn there, this one follows within one round.
  ASSERT_TRUE(publish_document_share(*state, id, "u1"));
  EXPECT_EQ(recover(other.get()), CommandResult<bool>(true));
  EXPECT_EQ(word(id, other.get()), "已共享");
  ASSERT_TRUE(revoke_document_share(*other, id, "u1"));
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(word(id), "共享");
}

// A share kept before versions were names none: a withdrawal with the
// service out of reach cannot be recorded before its request. A round that
// reads the share gives the row its version, and from then on the
// withdrawal is recorded first and seen through by a round.
TEST_F(DocumentShareTest, AShareKeptBeforeVersionsIsGivenItsVersionByARound) {
  const std::string id = new_document("Older");
  ASSERT_TRUE(publish_document_share(*state, id, "u1"));
  sql("UPDATE document_shares SET generation = NULL, operation_id = NULL");
  const std::string off = R"({"path": "/v1/shares/*", "cut": true})";
  const std::string on = R"({"path": "/v1/shares/*", "clear": true})";
  fault(off);
  EXPECT_FALSE(revoke_document_share(*state, id, "u1"));
  fault(on);
  (void)sync.discard_cut();
  EXPECT_EQ(pending_row(id), "");
  EXPECT_EQ(word(id), "已共享");
  EXPECT_EQ(recover(), CommandResult<bool>(false));
  EXPECT_EQ(sql("SELECT generation, operation_id FROM document_shares"), "1|" + sync.share(id)->operation_id);
  fault(off);
  EXPECT_FALSE(revoke_document_share(*state, id, "u1"));
  fault(on);
  (void)sync.discard_cut();
  EXPECT_EQ(pending_row(id), "revoke|1|" + sync.share(id)->operation_id);
  EXPECT_EQ(word(id), "处理中");
  EXPECT_EQ(recover(), CommandResult<bool>(true));
  EXPECT_EQ(sync.share(id)->status, "revoked");
  EXPECT_EQ(word(id), "共享");
}

// A round sends a bounded number of share requests however many shares are
// followed, and every followed share is read within a bounded number of
// rounds; records waiting for an upload that may land bring no round on.
TEST_F(DocumentShareTest, TheRoundsReadABoundedNumberOfSharesInTurn) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(new_document("Shared " + std::to_string(i)));
    ASSERT_TRUE(publish_document_share(*state, ids.back(), "u1"));
  }
  // Five more whose uploads are cut: unconfirmed, waiting.
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "cut": true})");
  for (int i = 0; i < 5; ++i) {
    ids.push_back(new_document("Cut " + std::to_string(i)));
    ASSERT_FALSE(publish_document_share(*state, ids.back(), "u1"));
  }
  fault(R"({"path": "/v1/shares/*", "method": "PUT", "clear": true})");
  ASSERT_EQ(sync.discard_cut(), 5U);
  EXPECT_FALSE(share_work_due());
  // Published again elsewhere, every one: each round reads at most its
  // bound, and within ceil(25 / 8) + 1 rounds every share has been read.
  for (const std::string& id : ids) {
    if (auto held = sync.share(id)) {
      fault(R"({"putShare": {"documentId": ")" + id + R"(", "operationId": "op-elsewhere"}})");
    }
  }
  std::set<std::string> read;
  for (int round = 0; round < 5; ++round) {
    const std::size_t before = share_requests().size();
    int requests = 0;
    ASSERT_TRUE(recover(nullptr, &requests));
    const auto sent = share_requests();
    EXPECT_LE(requests, kShareRequestsPerRound + 2);
    EXPECT_EQ(static_cast<int>(sent.size() - before), requests);
    for (std::size_t i = before; i < sent.size(); ++i)
      read.insert(sent[i]["target"].get<std::string>().substr(std::string("/v1/shares/").size()));
  }
  EXPECT_EQ(read.size(), ids.size());
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(word(ids[i]), "已共享") << i;
  // Past the wait, the cut ones are due once and then settled.
  pass(std::chrono::seconds(241));
  EXPECT_TRUE(share_work_due());
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(recover());
  EXPECT_FALSE(share_work_due());
  for (std::size_t i = 20; i < ids.size(); ++i) EXPECT_EQ(word(ids[i]), "共享") << i;
}

}  // namespace
}  // namespace orvo::desktop::document_shares
