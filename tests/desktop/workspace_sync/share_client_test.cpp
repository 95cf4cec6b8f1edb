// The public-share calls of the sync-service client through the real account
// client against the loopback HTTPS doubles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "desktop/http/blocking_http_transport.h"
#include "desktop/workspace_sync/sync_client.h"
#include "desktop/workspace_sync/sync_engine.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"
#include "tests/support/sync_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::workspace_sync {
namespace {

using account::AccountClient;
using account::AccountClientConfig;
using account::AccountClock;
using account::AccountResult;
using account::MemoryTokenStore;
using account::StoredCredentials;

// The time the account client is given, in seconds. Keeping it fixed means token lifetimes do not
// depend on when the test runs.
constexpr std::uint64_t kShareClientNow = 1'800'000'000;

PublicShareMetadata share_client_metadata(std::string document_id, std::int64_t generation,
                                          std::string status) {
  // The fields are filled by position. The operation id follows from the generation, so generation
  // 7 gives "op-7", and callers that revoke or compare such a share rely on that. The published
  // revision is always 4 unless a test edits it.
  return {"share-9",
          std::move(document_id),
          "op-" + std::to_string(generation),
          std::move(status),
          generation,
          4,
          "2026-01-02T03:04:05Z",
          "2026-01-02T03:04:06Z"};
}

class ShareClientTest : public ::testing::Test {
 protected:
  ShareClientTest() {
    // The tokens come from the same account double the sync double is built on. Against the fixed
    // clock the access token has an hour left and the refresh token a day, so neither has expired
    // when a test makes its calls.
    auto pair = account_double.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token),
                   kShareClientNow + 3600, kShareClientNow + 86'400,
                   std::string(orvo::testing::kTestFullScope), true, std::nullopt)
                   .value());
  }

  // Builds a new account client on every call, but all of them share the fixture's token store.
  // Only the clock is replaced; the transport is the blocking one that makes real HTTPS requests
  // to the doubles.
  AccountWorkspaceSyncApi api() {
    auto config =
        AccountClientConfig::create(account_double.server.origin(), "https://gateway.example/").value();
    AccountClient client = AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[]() -> AccountResult<std::uint64_t> { return kShareClientNow; }});
    return AccountWorkspaceSyncApi(client, core::url::parse(sync.origin() + "/").value());
  }

  // The log holds one JSON object per line and is read again from the start on each call, so
  // back() is the latest request at that moment. A log file that does not exist yet gives an empty
  // list.
  std::vector<nlohmann::json> logged() {
    std::ifstream in(sync.log_path());
    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Members are built in this order and destroyed in reverse. The test certificate authority is
  // set up before the HTTPS doubles start, and `sync` uses both `account_double` and `dir`, so it
  // must come after them. The constructor body runs last and can already use the double and the
  // store.
  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
};

TEST_F(ShareClientTest, PublishGetAndRevokeThroughTheDouble) {
  auto client = api();
  // A document that was never shared is a successful answer holding an empty optional, not an
  // error.
  auto none = client.get_public_share("doc-1");
  ASSERT_TRUE(none.has_value()) << sync_error_kind_name(none.error().kind);
  EXPECT_FALSE(none->has_value());

  // A first publish is answered 201 and read like a 200.
  PublicSharePublishRequest request{"ws-1", 3, "# Title\n", "op-1", std::nullopt, std::nullopt};
  auto published = client.publish_public_share("doc-1", request);
  ASSERT_TRUE(published.has_value()) << sync_error_kind_name(published.error().kind);
  EXPECT_EQ(published->share.generation, 1);
  EXPECT_EQ(published->share.status, "active");
  EXPECT_EQ(published->share.operation_id, "op-1");
  EXPECT_EQ(published->share.published_revision, 3);
  auto current = client.get_public_share("doc-1").value();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, published->share);

  // A revoke names both the generation and the operation it expects. The generation is right here
  // but the operation is not, so the answer is false and the share stays active, which is why the
  // next call can still succeed.
  EXPECT_EQ(client.revoke_public_share("doc-1", 1, "op-other"), SyncResult<bool>(false));
  EXPECT_EQ(client.revoke_public_share("doc-1", 1, "op-1"), SyncResult<bool>(true));
  // A revoked share does not vanish: it can still be read, with its status changed.
  EXPECT_EQ(client.get_public_share("doc-1").value()->status, "revoked");

  auto log = logged();
  // The calls above send GET, PUT, GET, DELETE, DELETE and GET, so index 1 is the publish and
  // index 3 the first revoke. The size is asserted because the lines below index into the log.
  ASSERT_GE(log.size(), 6u);
  for (const auto& line : log) {
    EXPECT_EQ(line["headers"]["x-orvo-public-share-version"], "2") << line.dump();
    EXPECT_FALSE(line["headers"].contains("x-orvo-device-id"));
    EXPECT_FALSE(line["headers"].contains("idempotency-key"));
  }
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["target"], "/v1/shares/doc-1");
  EXPECT_FALSE(log[0]["headers"].contains("content-type"));
  // Reads ask for the service's own answer; writes are never cached anyway.
  for (const auto& line : log)
    EXPECT_EQ(line["headers"].value("cache-control", ""), line["method"] == "GET" ? "no-cache" : "")
        << line.dump();
  EXPECT_EQ(log[1]["method"], "PUT");
  EXPECT_EQ(log[1]["headers"]["content-type"], "application/json");
  // The logged body is compared as text, which fixes the key order and shows that the two empty
  // optionals are left out and not sent as null.
  EXPECT_EQ(log[1]["body"],
            R"({"workspaceId":"ws-1","publishedRevision":3,"markdown":"# Title\n","operationId":"op-1"})");
  EXPECT_EQ(log[3]["method"], "DELETE");
  EXPECT_EQ(log[3]["target"], "/v1/shares/doc-1?expectedGeneration=1&expectedOperationId=op-other");
}

TEST_F(ShareClientTest, IdsInThePathAreEncodedByteByByteAndSentAsBuilt) {
  auto client = api();
  struct Row {
    std::string id;
    std::string target;
  };
  // Dots are encoded although a URL allows them, because a path segment of "." or ".." would be
  // resolved away and "/v1/shares/.." would end up above the shares. In "a:b.c_d-e~" the colon and
  // the dot become %3A and %2E, while underscore, hyphen and tilde stay. The target is taken from
  // the server's log, so it is what was really sent.
  for (const Row& row : std::vector<Row>{{"..", "/v1/shares/%2E%2E"},
                                         {".", "/v1/shares/%2E"},
                                         {"a:b.c_d-e~", "/v1/shares/a%3Ab%2Ec_d-e~"},
                                         {"x/../y", "/v1/shares/x%2F%2E%2E%2Fy"}}) {
    ASSERT_TRUE(client.get_public_share(row.id).has_value()) << row.id;
    EXPECT_EQ(logged().back()["target"], row.target) << row.id;
  }
  // The revoke path is built with the same encoding, and its query is added after the encoded id.
  ASSERT_TRUE(client.revoke_public_share("..", 2, "o").has_value());
  EXPECT_EQ(logged().back()["target"], "/v1/shares/%2E%2E?expectedGeneration=2&expectedOperationId=o");
}

TEST_F(ShareClientTest, StatusesContentTypesAndRecords) {
  auto client = api();
  // Places an active share in the double, so a row whose fault failed to apply would get a real
  // answer and not its expected error.
  sync.put_share(share_client_metadata("doc-1", 7, "active"), std::string(43, 'T'));
  // Ends in two closing braces, one for the share and one for the outer object. A row below cuts
  // off both to add a key inside the share.
  const std::string good =
      R"({"share":)" + public_share_metadata_json(share_client_metadata("doc-1", 7, "active")) + "}";
  const WorkspaceSyncError protocol = WorkspaceSyncError::protocol();
  struct Row {
    std::string name;
    std::string method;
    int status;
    std::optional<std::string> content_type;
    std::string body;
    SyncResult<bool> expected;  // a read GET: whether it holds a share
  };
  // A missing share is reported by null or by an empty object with status 200; a 404 is an error
  // and keeps the code from its body. GET and DELETE accept 200 only, and when the body has no
  // error code, as with 201, the code becomes REMOTE_REJECTED. A charset parameter after the
  // content type is accepted, but the type in capitals is not. Extra keys, text after the object
  // and a generation written as 1.0 are protocol errors.
  const std::vector<Row> rows = {
      {"GET 404", "GET", 404, "application/json", R"({"error":{"code":"NOT_FOUND"}})",
       std::unexpected(WorkspaceSyncError::remote_rejected(404, "NOT_FOUND"))},
      {"GET 201", "GET", 201, "application/json", good,
       std::unexpected(WorkspaceSyncError::remote_rejected(201, "REMOTE_REJECTED"))},
      {"GET null share", "GET", 200, "application/json", R"({"share":null})", false},
      {"GET empty object", "GET", 200, "application/json", "{}", false},
      {"GET with a charset", "GET", 200, "application/json; charset=utf-8", good, true},
      {"GET in capitals", "GET", 200, "APPLICATION/JSON", good, std::unexpected(protocol)},
      {"GET an extra key beside share", "GET", 200, "application/json", R"({"share":null,"x":1})",
       std::unexpected(protocol)},
      {"GET an extra key in the share", "GET", 200, "application/json",
       good.substr(0, good.size() - 2) + R"(,"x":1}})", std::unexpected(protocol)},
      {"GET generation 1.0", "GET", 200, "application/json",
       R"({"share":{"shareId":"s","documentId":"doc-1","operationId":"o","status":"active","generation":1.0,"publishedRevision":0,"publishedAt":"a","updatedAt":"b"}})",
       std::unexpected(protocol)},
      {"GET trailing text", "GET", 200, "application/json", good + "x", std::unexpected(protocol)},
      {"DELETE 201", "DELETE", 201, "application/json", R"({"revoked":true})",
       std::unexpected(WorkspaceSyncError::remote_rejected(201, "REMOTE_REJECTED"))},
      {"DELETE answered", "DELETE", 200, "application/json", R"({"revoked":true})", true},
      {"DELETE an extra key", "DELETE", 200, "application/json", R"({"revoked":true,"at":1})",
       std::unexpected(protocol)},
      {"PUT upgrade", "PUT", 426, "application/json", R"({"error":{"code":"CLIENT_UPGRADE_REQUIRED"}})",
       std::unexpected(WorkspaceSyncError::upgrade_required(4))},
      {"PUT 200 missing url", "PUT", 200, "application/json", good, std::unexpected(protocol)},
  };
  for (const Row& row : rows) {
    nlohmann::json f = {
        {"path", "/v1/shares/*"}, {"method", row.method}, {"status", row.status}, {"body", row.body}};
    f["contentType"] = row.content_type ? nlohmann::json(*row.content_type) : nlohmann::json(nullptr);
    sync.set_faults(f);
    SyncResult<bool> result;
    if (row.method == "GET") {
      auto r = client.get_public_share("doc-1");
      // The three calls return different types, so each result is reduced to a bool or an error
      // that one comparison can handle. For GET the bool tells whether a share was present, and
      // for PUT it only means success.
      result = r ? SyncResult<bool>(r->has_value()) : std::unexpected(r.error());
    } else if (row.method == "DELETE") {
      // Generation 7 and "op-7" are the pair share_client_metadata produced for the stored share.
      result = client.revoke_public_share("doc-1", 7, "op-7");
    } else {
      auto r = client.publish_public_share("doc-1", {"ws-1", 1, "m", "op-8", std::nullopt, 7});
      result = r ? SyncResult<bool>(true) : std::unexpected(r.error());
    }
    EXPECT_EQ(result, row.expected) << row.name;
    // Uses the same path and method as the fault set above, so this answer does not stay in force
    // for later rows.
    sync.set_faults({{"path", "/v1/shares/*"}, {"method", row.method}, {"clear", true}});
  }
}

TEST(PublicShareRecords, PublishBodyKeysInOrderAndOptionalFieldsLeftOut) {
  // Revision 0 is written out like any other number; only the two empty optionals leave no key.
  EXPECT_EQ(public_share_publish_request_json({"ws-1", 0, "m", "op", std::nullopt, std::nullopt}),
            R"({"workspaceId":"ws-1","publishedRevision":0,"markdown":"m","operationId":"op"})");
  EXPECT_EQ(
      public_share_publish_request_json({"ws-1", 5, "m", "op", std::string(43, 'T'), 7}),
      R"({"workspaceId":"ws-1","publishedRevision":5,"markdown":"m","operationId":"op","capabilityToken":")" +
          std::string(43, 'T') + R"(","expectedGeneration":7})");
  // The url comes first in this body, while the engine test below builds replies with the share
  // first. The reader therefore must not depend on the order of the keys.
  auto result = read_public_share_publish_result(
      R"({"url":"https://s.example/s/t","share":)" +
      public_share_metadata_json(share_client_metadata("d", 2, "revoked")) + "}");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->share, share_client_metadata("d", 2, "revoked"));
  // A publish must answer with a share, so null is refused here although a GET reads it as "no
  // share".
  EXPECT_FALSE(read_public_share_publish_result(R"({"url":"u","share":null})").has_value());
}

// Adds the engine on top of the same client and doubles. Because the engine goes through the real
// client, its requests land in the same log and can be counted or inspected there.
class ShareEngineTest : public ShareClientTest {
 protected:
  WorkspaceSyncEngine share_engine() {
    return WorkspaceSyncEngine::with_api(std::make_shared<AccountWorkspaceSyncApi>(api()), "user-1",
                                         "device-1")
        .value();
  }
  std::size_t requests() { return logged().size(); }
};

TEST_F(ShareEngineTest, GenerationsExpectedGenerationsAndTheToken) {
  auto engine = share_engine();
  const std::string token(43, 'T');
  struct Row {
    std::string name;
    std::optional<PublicShareMetadata> remote;
    std::optional<std::int64_t> expected_generation;
    std::int64_t generation;
    bool sends_token;
  };
  // A first publish gets generation 1, and a later one gets the remote generation plus one, so 7
  // becomes 8. Only an active share gives an expected generation. After a revoke the number still
  // goes up, but nothing is expected and no token is sent. The row without a remote share must
  // come first, since each publish leaves a share in the double.
  const std::vector<Row> rows = {
      {"no remote share", std::nullopt, std::nullopt, 1, false},
      {"revoked at 7", share_client_metadata("doc-1", 7, "revoked"), std::nullopt, 8, false},
      {"active at 7", share_client_metadata("doc-1", 7, "active"), 7, 8, true},
  };
  for (const Row& row : rows) {
    if (row.remote) sync.put_share(*row.remote, token);
    auto prepared = engine.prepare_public_share_publish("doc-1");
    ASSERT_TRUE(prepared.has_value()) << row.name;
    EXPECT_EQ(prepared->expected_generation, row.expected_generation) << row.name;
    EXPECT_EQ(prepared->generation, row.generation) << row.name;
    // The length of a UUID in text form: 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(prepared->operation_id.size(), 36u) << row.name;
    EXPECT_EQ(prepared->current, row.remote) << row.name;
    // The token is passed in every row, so the engine itself has to hold it back when the prepared
    // publish expects no active share.
    auto published = engine.publish_public_share("ws-1", "doc-1", 5, "# Shared\n", token, *prepared);
    ASSERT_TRUE(published.has_value()) << row.name << ": " << sync_error_kind_name(published.error().kind);
    EXPECT_EQ(published->share.generation, row.generation) << row.name;
    // The latest request must be the PUT, which also shows that the engine sends nothing after it.
    auto put = logged().back();
    ASSERT_EQ(put["method"], "PUT");
    // The body's keys in their order, as Python's json reads them.
    std::string input = (dir / "body.json").string();
    { std::ofstream(input) << put["body"].get<std::string>(); }
    auto keys = orvo::testing::run_command(
        "/usr/bin/python3 -c 'import json,sys; print(\",\".join(json.load(sys.stdin, "
        "object_pairs_hook=lambda p: [k for k, _ in p])))' < " +
        orvo::testing::shell_quote(input));
    ASSERT_EQ(keys.exit_code, 0);
    std::string expected = "workspaceId,publishedRevision,markdown,operationId";
    if (row.sends_token) expected += ",capabilityToken,expectedGeneration";
    EXPECT_EQ(keys.out, expected + "\n") << row.name;
    // This parser sorts object keys, so it can confirm the values but says nothing about their
    // order, which was checked above.
    auto body = nlohmann::json::parse(put["body"].get<std::string>());
    if (row.sends_token) {
      EXPECT_EQ(body["capabilityToken"], token);
      EXPECT_EQ(body["expectedGeneration"], 7);
    }
  }
}

TEST_F(ShareEngineTest, InputChecksSendNothingAndCountAsPossiblyApplied) {
  auto engine = share_engine();
  // A valid preparation for a first publish. Each row departs from a valid request so that its own
  // fault is the reason for the refusal.
  PreparedPublicSharePublish prepared{std::nullopt, 1, "0190a000-0000-7000-8000-000000000000", std::nullopt};
  struct Row {
    std::string name;
    std::string workspace;
    std::string document;
    std::int64_t revision;
    std::string markdown;
    PreparedPublicSharePublish prepared;
  };
  // An expected generation must be exactly one below the new one, so 5 with 7 is refused where 6
  // would fit. The row with the largest 64-bit value guards that comparison: adding one to it
  // overflows, and a sum that wrapped round to the smallest value would seem to match the
  // generation given.
  const std::vector<Row> rows = {
      {"empty Markdown", "ws-1", "doc-1", 1, "", prepared},
      {"negative revision", "ws-1", "doc-1", -1, "m", prepared},
      {"document id with a slash", "ws-1", "doc/1", 1, "m", prepared},
      {"workspace id of 161", std::string(161, 'w'), "doc-1", 1, "m", prepared},
      {"generation 0", "ws-1", "doc-1", 1, "m", {std::nullopt, 0, prepared.operation_id, std::nullopt}},
      {"expected generation not one below",
       "ws-1",
       "doc-1",
       1,
       "m",
       {5, 7, prepared.operation_id, std::nullopt}},
      {"expected generation at the largest value",
       "ws-1",
       "doc-1",
       1,
       "m",
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), "o",
        std::nullopt}},
      {"operation id with a space", "ws-1", "doc-1", 1, "m", {std::nullopt, 1, "o p", std::nullopt}},
  };
  for (const Row& row : rows) {
    auto result = engine.publish_public_share(row.workspace, row.document, row.revision, row.markdown,
                                              std::nullopt, row.prepared);
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), WorkspaceSyncError::protocol()) << row.name;
    // The same protocol error is also returned when the service has received a publish and its
    // reply cannot be accepted. The error alone does not tell the two apart, so it must not be
    // taken as proof that nothing was published.
    EXPECT_FALSE(WorkspaceSyncError::public_share_publish_definitely_not_applied(result.error())) << row.name;
  }
  EXPECT_EQ(engine.get_public_share("doc/1").error(), WorkspaceSyncError::protocol());
  // None of the refused calls above, the read included, reached the service.
  EXPECT_EQ(requests(), 0u);

  // The next generation would be one above the largest 64-bit value and cannot be represented.
  // This can only be noticed after the share was read, which is why one request is expected.
  sync.put_share(share_client_metadata("doc-1", std::numeric_limits<std::int64_t>::max(), "active"), "t");
  EXPECT_EQ(engine.prepare_public_share_publish("doc-1").error(), WorkspaceSyncError::protocol());
  EXPECT_EQ(requests(), 1u);  // the GET only
}

TEST_F(ShareEngineTest, RepliesAreCheckedAgainstTheRequest) {
  auto engine = share_engine();
  // Starts from a share that matches the request used below in document, generation, operation and
  // revision, then applies one edit. The edit is thus the only thing that can cause a refusal. An
  // empty edit leaves the share matching, for the rows where the url is at fault.
  auto metadata_with = [](std::function<void(PublicShareMetadata&)> edit) {
    PublicShareMetadata m = share_client_metadata("doc-1", 1, "active");
    m.operation_id = "op-1";
    m.published_revision = 5;
    edit(m);
    return m;
  };
  struct Row {
    std::string name;
    PublicShareMetadata share;
    std::string url;
  };
  const std::string good_url = "https://s.example/s/" + std::string(43, 'T');
  // The replies are all well-formed JSON with status 200, so the client can read them. The
  // refusals come from comparing the share with what was asked for and from checking the url,
  // which may carry neither a query nor a fragment and may not use ftp.
  const std::vector<Row> rows = {
      {"ftp url", metadata_with([](auto&) {}), "ftp://s.example/s/t"},
      {"url with a query", metadata_with([](auto&) {}), good_url + "?a=1"},
      {"url with a fragment", metadata_with([](auto&) {}), good_url + "#f"},
      {"another operation id", metadata_with([](auto& m) { m.operation_id = "op-2"; }), good_url},
      {"another generation", metadata_with([](auto& m) { m.generation = 2; }), good_url},
      {"another revision", metadata_with([](auto& m) { m.published_revision = 4; }), good_url},
      {"revoked", metadata_with([](auto& m) { m.status = "revoked"; }), good_url},
      {"another document", metadata_with([](auto& m) { m.document_id = "doc-2"; }), good_url},
      {"publishedAt not RFC 3339", metadata_with([](auto& m) { m.published_at = "yesterday"; }), good_url},
  };
  for (const Row& row : rows) {
    nlohmann::json reply = {{"share", nlohmann::json::parse(public_share_metadata_json(row.share))},
                            {"url", row.url}};
    sync.set_faults({{"path", "/v1/shares/*"},
                     {"method", "PUT"},
                     {"status", 200},
                     {"contentType", "application/json"},
                     {"body", reply.dump()}});
    auto result = engine.publish_public_share("ws-1", "doc-1", 5, "m", std::nullopt,
                                              {std::nullopt, 1, "op-1", std::nullopt});
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), WorkspaceSyncError::protocol()) << row.name;
  }
  // With the fault gone, the same request goes to the double itself and succeeds. This shows that
  // the request was valid all along and that the replies were the reason for the refusals.
  sync.set_faults({{"path", "/v1/shares/*"}, {"method", "PUT"}, {"clear", true}});
  EXPECT_TRUE(engine
                  .publish_public_share("ws-1", "doc-1", 5, "m", std::nullopt,
                                        {std::nullopt, 1, "op-1", std::nullopt})
                  .has_value());

  // A GET of a share of another document, or of generation 0, is refused.
  for (auto edit : std::vector<std::function<void(PublicShareMetadata&)>>{
           [](auto& m) { m.document_id = "doc-2"; }, [](auto& m) { m.generation = 0; },
           [](auto& m) { m.status = "gone"; }, [](auto& m) { m.published_revision = -1; },
           [](auto& m) { m.updated_at = "2026-13-01T00:00:00Z"; }}) {
    // The last edit has the shape of a timestamp but names month 13, so the check must look at the
    // values and not only at the pattern.
    PublicShareMetadata m = metadata_with(edit);
    sync.set_faults({{"path", "/v1/shares/*"},
                     {"method", "GET"},
                     {"status", 200},
                     {"contentType", "application/json"},
                     {"body", R"({"share":)" + public_share_metadata_json(m) + "}"}});
    EXPECT_EQ(engine.get_public_share("doc-1").error(), WorkspaceSyncError::protocol());
  }
}

TEST(ShareCapabilityToken, TheLastSegmentOfFortyThreeUrlSafeCharacters) {
  // One character short of a full token, so each row completes or spoils it with what it adds.
  const std::string token(42, 'a');
  struct Row {
    std::string url;
    std::optional<std::string> token;
  };
  // Adding "-" or "_" gives 43 allowed characters. Nothing added leaves 42 and "aa" gives 44, both
  // the wrong length. With "+" the length is right but the character belongs to plain base64 and
  // not to its url-safe form. After a final slash the last segment is empty, so the 43 characters
  // before it do not count.
  const std::vector<Row> rows = {
      {"https://s.example/s/" + token + "-", token + "-"},
      {"https://s.example/s/" + token + "_", token + "_"},
      {"https://s.example/s/" + token, std::nullopt},
      {"https://s.example/s/" + token + "aa", std::nullopt},
      {"https://s.example/s/" + token + "+", std::nullopt},
      {"https://s.example/s/" + token + "a/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(share_capability_token(row.url), row.token) << row.url;
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
