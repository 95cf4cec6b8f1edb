// The sync-service client through the real account client against the
// loopback HTTPS doubles of the account and sync services.
#include "desktop/workspace_sync/sync_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/http/blocking_http_transport.h"
#include "desktop/workspace_sync/sync_envelope.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"
#include "tests/support/sync_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_sync {
namespace {

using account::AccountClient;
using account::AccountClientConfig;
using account::AccountClock;
using account::AccountResult;
using account::MemoryTokenStore;
using account::StoredCredentials;
using orvo::testing::ScriptedReply;
using WK = WorkspaceSyncErrorKind;

// Both the client's clock and the expiries in the stored credentials are based on this value, so
// token lifetimes do not depend on the real time.
constexpr std::uint64_t kNow = 1'800'000'000;

// Runs AccountWorkspaceSyncApi over real HTTPS against the two doubles. The constructor puts a
// minted token pair in store, api() builds clients over it, fault() changes how the sync double
// answers, and logged() shows the requests it received.
class SyncClientTest : public ::testing::Test {
 protected:
  SyncClientTest() {
    auto pair = account_double.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), kNow + 3600,
                   kNow + 86'400, std::string(orvo::testing::kTestFullScope), true, std::nullopt)
                   .value());
  }

  // Each call builds a new client over the same token store, so a test may replace the credentials
  // first and then call this. The value() calls throw if the configuration or URL does not parse,
  // which fails the test at setup.
  AccountWorkspaceSyncApi api() {
    auto config =
        AccountClientConfig::create(account_double.server.origin(), "https://gateway.example/").value();
    AccountClient client =
        AccountClient::with_transport(config, store, http::BlockingHttpTransport::create(),
                                      AccountClock{[]() -> AccountResult<std::uint64_t> { return kNow; }});
    return AccountWorkspaceSyncApi(client, core::url::parse(sync.origin() + "/").value());
  }

  // The tests use several shapes: a path with a status and body for a canned reply, a path with
  // "clear" to drop it, "tamper" to alter envelopes in pulls, and "rotateKey" to move to the next
  // key version.
  void fault(const nlohmann::json& f) { sync.set_faults(f); }

  // Reads the log from its start each time, one JSON object per line in request order, so back()
  // is the latest request. A malformed line throws.
  std::vector<nlohmann::json> logged() {
    std::ifstream in(sync.log_path());
    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  // Built from account_double and dir, so it must be declared after both; reverse destruction then
  // removes it before either of them.
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
};

// Builds an outbox entry for a purge. The id is spliced into the JSON text without escaping, so it
// must contain no quotes or backslashes. For "p-1" the outbox id is "o-p-1", while object_id and
// purgeId are both "p-1".
storage::SyncOutboxItem purge_item(std::string id, std::int64_t sequence) {
  storage::SyncOutboxItem item;
  item.outbox_id = "o-" + id;
  item.object_kind = "tombstone";
  item.object_id = id;
  item.device_sequence = sequence;
  item.payload_json = core::json::parse(R"({"schemaVersion":1,"purgeId":")" + id +
                                        R"(","documentId":"doc-1","purgedAt":"2026-01-02T03:04:05.120Z"})")
                          .value();
  return item;
}

TEST_F(SyncClientTest, KeyPushPullAndAckRoundTrip) {
  auto client = api();
  ASSERT_TRUE(client.register_device("device-1", {"device-1", "My laptop", "linux", "1.0.0"}).has_value());
  auto reply = client.recover_key();
  ASSERT_TRUE(reply.has_value()) << sync_error_kind_name(reply.error().kind);
  // The reply is moved into the decoder and must not be used after this line; the key it yields
  // seals and opens everything below.
  auto key = decode_recovery_key(std::move(*reply));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->version(), 1u);

  std::vector<PushChange> changes;
  // Gives ids p-1 to p-3 with device sequences 1 to 3, which the receipts and the pull are checked
  // against.
  for (int i = 1; i <= 3; ++i) {
    auto upload = PreparedUpload::from_outbox(purge_item("p-" + std::to_string(i), i), "user-1", "ws-1",
                                              "device-1", *key);
    ASSERT_TRUE(upload.has_value());
    changes.push_back(upload->change);
  }
  PushRequest push{"ws-1", changes};
  auto pushed = client.push_changes("device-1", push_idempotency_key(changes), push);
  ASSERT_TRUE(pushed.has_value()) << sync_error_kind_name(pushed.error().kind);
  ASSERT_EQ(pushed->receipts.size(), 3u);
  // A receipt holds the change id, its server sequence and whether the change was already known.
  // The first push of p-1 gives 1 and false.
  EXPECT_EQ(pushed->receipts[0], (PushReceipt{"p-1", 1, false}));
  EXPECT_EQ(pushed->latest_server_seq, 3);
  // A repeated change id is answered with its first sequence.
  auto again =
      client.push_changes("device-1", push_idempotency_key(changes), PushRequest{"ws-1", {changes[1]}});
  ASSERT_TRUE(again.has_value());
  // The request reuses the idempotency key of the three-change push but carries only p-2. The
  // first receipt names p-2 with its old sequence 2 and the repeat flag, so the answer follows the
  // change id and does not replay the first reply.
  EXPECT_EQ(again->receipts[0], (PushReceipt{"p-2", 2, true}));

  // Own changes come back in the pull, and open.
  auto page = client.pull_changes({"ws-1", 1, 500});
  ASSERT_TRUE(page.has_value());
  // The cursor is exclusive: after sequence 1, only changes 2 and 3 are returned, well under the
  // limit of 500, so has_more is false.
  ASSERT_EQ(page->changes.size(), 2u);
  EXPECT_EQ(page->changes[0].server_seq, 2);
  EXPECT_EQ(page->changes[0].device_id, "device-1");
  EXPECT_FALSE(page->has_more);
  for (const PulledChange& change : page->changes) {
    // Opening takes the same user id, workspace id and key as sealing did.
    auto opened = prepare_pulled("user-1", "ws-1", *key, change);
    ASSERT_TRUE(opened.has_value());
  }
  auto acked = client.acknowledge("device-1", {"ws-1", 3});
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(*acked, 3);

  // Read after the acknowledgement so that the last line is that request.
  auto log = logged();
  ASSERT_FALSE(log.empty());
  const auto& ack = log.back();
  // The key is built from the workspace id and the acknowledged sequence: "ws-1" and 3 give
  // "sync-ack-ws-1-3", so repeating the same acknowledgement repeats the key.
  EXPECT_EQ(ack["headers"]["idempotency-key"], "sync-ack-ws-1-3");
  // Requests do carry a bearer token, since an unknown one is answered with 401, so this checks
  // that the double keeps tokens out of its log file.
  for (const auto& line : log) EXPECT_FALSE(line["headers"].contains("authorization"));

  // The double stored only envelopes: Python opens each one with the key,
  // recomputing nonce, AAD hash and ciphertext hash.
  std::ifstream state_file(sync.state_path());
  std::stringstream state_text;
  state_text << state_file.rdbuf();
  EXPECT_EQ(state_text.str().find("doc-1\",\"purgedAt"), std::string::npos);  // no plaintext on disk
  auto state = nlohmann::json::parse(state_text.str());
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& change : state["workspaces"]["ws-1"]) {
    // The key written out here has to equal the version 1 key that the double hands out, because
    // the stored changes were sealed under that one.
    requests.push_back({{"op", "open"},
                        {"key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                        {"userId", "user-1"},
                        {"workspaceId", "ws-1"},
                        {"changeId", change["changeId"]},
                        {"envelope", change["envelope"]},
                        {"ciphertextHash", change["ciphertextHash"]}});
  }
  // The stream on the next line is a temporary in its own statement, so the file is flushed and
  // closed before the command reads it.
  std::string input = (dir / "open.json").string();
  { std::ofstream(input) << requests.dump(); }
  // The input redirection needs a shell, hence the quoting of the temporary path.
  auto opened = orvo::testing::run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                                           "/tests/support/sync_seal_reference.py < " +
                                           orvo::testing::shell_quote(input));
  ASSERT_EQ(opened.exit_code, 0);
  auto answers = nlohmann::json::parse(opened.out);
  // Checked before the loop, which would pass without testing anything on an empty array.
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) EXPECT_TRUE(answer.contains("plaintext")) << answer.dump();
}

TEST_F(SyncClientTest, ThePullIsExactlyOneGetWithTheVersionHeaderAndNoDeviceId) {
  auto client = api();
  ASSERT_TRUE(client.pull_changes({"ws-1", 42, 500}).has_value());
  auto log = logged();
  // Exactly one line also shows that pulling neither registers the device nor fetches a key first.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["target"], "/v1/sync/changes:pull?workspaceId=ws-1&after=42&limit=500");
  // The highest envelope version the client declares is 3; the 426 row of the next test expects
  // upgrade_required(4), one above it.
  EXPECT_EQ(log[0]["headers"]["x-orvo-sync-envelope-max-version"], "3");
  EXPECT_FALSE(log[0]["headers"].contains("x-orvo-device-id"));
}

TEST_F(SyncClientTest, StatusesContentTypesAndBodies) {
  // One canned reply and the exact error it must produce. The path also selects the call: the pull
  // path runs pull_changes, and any other runs push_changes.
  struct Row {
    std::string name;
    std::string path;
    int status;
    // No value is sent to the double as JSON null, which stands for a reply without a content
    // type.
    std::optional<std::string> content_type;
    std::string body;
    WorkspaceSyncError expected;
  };
  const std::string pull = "/v1/sync/changes:pull";
  const std::string push = "/v1/sync/changes:push";
  // A body that reads correctly, so the rows using it fail only through their content type or the
  // appended "x".
  const std::string good_pull = R"({"changes":[],"latestServerSeq":0,"hasMore":false})";
  const WorkspaceSyncError protocol = WorkspaceSyncError::protocol();
  // The first rows are rejections. A push accepts neither 201 nor 204, and only status 426 means
  // an upgrade, since the same code with 400 stays a plain rejection. An error code is kept if it
  // is upper case and at most 80 characters; at 81, or in lower case, it becomes REMOTE_REJECTED.
  // The remaining rows have status 200 and must be protocol errors: a wrong content type, an
  // explicit null, an unknown envelope key, a repeated key, 1.0 for an integer, and trailing text.
  const std::vector<Row> rows = {
      {"201 on push", push, 201, "application/json", R"({"error":{"code":"ODD"}})",
       WorkspaceSyncError::remote_rejected(201, "ODD")},
      {"204 empty on push", push, 204, std::nullopt, "",
       WorkspaceSyncError::remote_rejected(204, "REMOTE_REJECTED")},
      {"426 upgrade", pull, 426, "application/json", R"({"error":{"code":"CLIENT_UPGRADE_REQUIRED"}})",
       WorkspaceSyncError::upgrade_required(4)},
      {"400 upgrade code", pull, 400, "application/json", R"({"error":{"code":"CLIENT_UPGRADE_REQUIRED"}})",
       WorkspaceSyncError::remote_rejected(400, "CLIENT_UPGRADE_REQUIRED")},
      {"lower-case code", pull, 403, "application/json", R"({"error":{"code":"sync_off"}})",
       WorkspaceSyncError::remote_rejected(403, "REMOTE_REJECTED")},
      {"81-character code", pull, 403, "application/json",
       R"({"error":{"code":")" + std::string(81, 'A') + "\"}}",
       WorkspaceSyncError::remote_rejected(403, "REMOTE_REJECTED")},
      {"80-character code with a message", pull, 403, "application/json",
       R"({"error":{"code":")" + std::string(80, 'A') + R"(","message":"no"}})",
       WorkspaceSyncError::remote_rejected(403, std::string(80, 'A'))},
      {"Application/JSON", pull, 200, "Application/JSON", good_pull, protocol},
      {"text/json", pull, 200, "text/json", good_pull, protocol},
      {"no content type", pull, 200, std::nullopt, good_pull, protocol},
      {"isPurge null", pull, 200, "application/json",
       R"({"changes":[{"serverSeq":1,"changeId":"c","deviceId":"d","deviceSequence":1,"documentId":"x","baseRevision":0,"isTombstone":false,"isPurge":null,"envelope":{"schemaVersion":1,"algorithm":"AES-256-GCM","keyVersion":1,"nonce":"","aadHash":"","ciphertext":""},"ciphertextHash":""}],"latestServerSeq":1,"hasMore":false})",
       protocol},
      {"an extra key in the envelope", pull, 200, "application/json",
       R"({"changes":[{"serverSeq":1,"changeId":"c","deviceId":"d","deviceSequence":1,"documentId":"x","baseRevision":0,"isTombstone":false,"envelope":{"schemaVersion":1,"algorithm":"AES-256-GCM","keyVersion":1,"nonce":"","aadHash":"","ciphertext":"","x":1},"ciphertextHash":""}],"latestServerSeq":1,"hasMore":false})",
       protocol},
      {"a repeated key", pull, 200, "application/json",
       R"({"changes":[],"latestServerSeq":0,"latestServerSeq":0,"hasMore":false})", protocol},
      {"1.0", pull, 200, "application/json", R"({"changes":[],"latestServerSeq":1.0,"hasMore":false})",
       protocol},
      {"trailing x", pull, 200, "application/json", good_pull + "x", protocol},
  };
  auto client = api();
  for (const Row& row : rows) {
    nlohmann::json f = {{"path", row.path}, {"status", row.status}, {"body", row.body}};
    f["contentType"] = row.content_type ? nlohmann::json(*row.content_type) : nlohmann::json(nullptr);
    fault(f);
    // Starts out as success and is overwritten only by an error, so a call that wrongly succeeds
    // is caught by the assertion below.
    SyncResult<void> result;
    if (row.path == pull) {
      auto r = client.pull_changes({"ws-1", 0, 500});
      if (!r) result = std::unexpected(r.error());
    } else {
      // An empty change list and a fixed key are enough, because the canned reply decides the
      // outcome.
      auto r = client.push_changes("device-1", "sync-push-x", PushRequest{"ws-1", {}});
      if (!r) result = std::unexpected(r.error());
    }
    ASSERT_FALSE(result.has_value()) << row.name;
    // Compares whole errors, so a wrong status or code fails even when the kind matches.
    EXPECT_EQ(result.error(), row.expected) << row.name << ": " << sync_error_kind_name(result.error().kind)
                                            << " " << result.error().status << " " << result.error().code;
    // Removes this row's reply so that it cannot linger on its path while later rows use the other
    // one.
    fault({{"path", row.path}, {"clear", true}});
  }
  // With a charset parameter the reply reads; extra keys are skipped.
  fault({{"path", pull},
         {"status", 200},
         {"contentType", "application/json; charset=utf-8"},
         {"body", R"({"changes":[],"latestServerSeq":0,"hasMore":false,"serverTime":"now"})"}});
  EXPECT_TRUE(client.pull_changes({"ws-1", 0, 500}).has_value());
}

TEST_F(SyncClientTest, ClaimAcceptsCreatedAndRegistrationChecksTheId) {
  auto client = api();
  auto claimed = client.claim_workspace("device-1", {"claim-1", "guest-1", std::string(64, 'a')});
  ASSERT_TRUE(claimed.has_value());
  // The double forms the id from the guest id: "guest-1" becomes "ws-claimed-guest-1".
  EXPECT_EQ(claimed->workspace_id, "ws-claimed-guest-1");
  // The claim id itself serves as the idempotency key, so retrying a claim under the same id sends
  // the same key.
  EXPECT_EQ(logged().back()["headers"]["idempotency-key"], "claim-1");
  // The reply is well formed with status 200, but it names device-2 while device-1 was registered;
  // that mismatch alone is the violation.
  fault({{"path", "/v1/devices/register"},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", R"({"id":"device-2"})"}});
  EXPECT_EQ(client.register_device("device-1", {"device-1", "n", "linux", "1"}).error().kind,
            WK::ProtocolViolation);
  // Status 201 passes here, unlike on a push, so the error comes from the body: the space makes
  // the workspace id invalid.
  fault({{"path", "/v1/workspaces/claim"},
         {"status", 201},
         {"contentType", "application/json"},
         {"body", R"({"workspaceId":"bad id","claimed":true})"}});
  EXPECT_EQ(client.claim_workspace("device-1", {"claim-1", "guest-1", std::string(64, 'a')}).error().kind,
            WK::ProtocolViolation);
}

TEST_F(SyncClientTest, TamperedEnvelopesAndRotatedKeysFailOpening) {
  auto client = api();
  auto key = decode_recovery_key(client.recover_key().value()).value();
  // Sealed and pushed once; every row below pulls this same change.
  auto upload = PreparedUpload::from_outbox(purge_item("p-1", 1), "user-1", "ws-1", "device-1", key).value();
  ASSERT_TRUE(client.push_changes("device-1", "k", PushRequest{"ws-1", {upload.change}}).has_value());
  struct Row {
    std::string tamper;
    WK expected;
  };
  // Damaged ciphertext or AAD hash is an integrity failure, a key version other than the held
  // key's is a protocol violation, and an envelope schema the client does not support calls for an
  // upgrade.
  for (const Row& row : std::vector<Row>{{"ciphertext", WK::IntegrityCheckFailed},
                                         {"aadHash", WK::IntegrityCheckFailed},
                                         {"keyVersion", WK::ProtocolViolation},
                                         {"schemaVersion", WK::UpgradeRequired}}) {
    fault({{"tamper", row.tamper}});
    // The pull itself succeeds for each tampered envelope; value() would throw otherwise. These
    // checks belong to prepare_pulled, not to reading the page.
    auto page = client.pull_changes({"ws-1", 0, 500}).value();
    auto opened = prepare_pulled("user-1", "ws-1", key, page.changes.at(0));
    ASSERT_FALSE(opened.has_value()) << row.tamper;
    EXPECT_EQ(opened.error().kind, row.expected) << row.tamper;
  }
  // Tampering is switched off together with the rotation, since the schema version left by the
  // last row would otherwise give UpgradeRequired and hide the key mismatch tested next.
  fault({{"tamper", nullptr}, {"rotateKey", true}});
  auto rotated = decode_recovery_key(client.recover_key().value()).value();
  EXPECT_EQ(rotated.version(), 2u);
  auto page = client.pull_changes({"ws-1", 0, 500}).value();
  // Sealed under version 1, opened with the version-2 key of a new pass.
  EXPECT_EQ(prepare_pulled("user-1", "ws-1", rotated, page.changes.at(0)).error().kind,
            WK::ProtocolViolation);
}

TEST_F(SyncClientTest, EarlierKeyVersionsAreFetchedByVersionAfterARotation) {
  auto client = api();
  auto first = decode_recovery_key(client.recover_key().value()).value();
  auto upload =
      PreparedUpload::from_outbox(purge_item("p-1", 1), "user-1", "ws-1", "device-1", first).value();
  ASSERT_TRUE(client.push_changes("device-1", "k", PushRequest{"ws-1", {upload.change}}).has_value());
  // Rotating after the push leaves the stored change sealed under version 1 while the current key
  // becomes version 2.
  fault({{"rotateKey", true}});
  // The ring starts with the current key and calls the function for a version it does not hold.
  // The lambda captures client by reference, so client must outlive the ring.
  RecoveryKeyRing ring(decode_recovery_key(client.recover_key().value()).value(),
                       [&client](std::uint32_t version) -> SyncResult<RecoveryKey> {
                         return decode_recovery_key(TRY(client.recover_key(version)));
                       });
  EXPECT_EQ(ring.current().version(), 2u);
  auto page = client.pull_changes({"ws-1", 0, 500}).value();
  // Opens the same change twice: the first pass has to fetch version 1, and the second must find
  // it kept in the ring.
  for (int i = 0; i < 2; ++i) {
    auto opened = prepare_pulled("user-1", "ws-1", ring, page.changes.at(0));
    ASSERT_TRUE(opened.has_value()) << sync_error_kind_name(opened.error().kind);
  }
  int version_fetches = 0;
  // Matches the full target with its keyVersion parameter, so the fetch made through the ring is
  // the one counted.
  for (const auto& line : logged())
    version_fetches += line["target"] == "/v1/keys/recovery?keyVersion=1" ? 1 : 0;
  EXPECT_EQ(version_fetches, 1);

  // A version the service does not hold is its rejection; a reply of another
  // version than the one asked for is a protocol violation.
  EXPECT_EQ(client.recover_key(3).error(), WorkspaceSyncError::remote_rejected(404, "KEY_VERSION_NOT_FOUND"));
  // The reply is valid except for its version: 43 letters and one "=" are base64 for 32 bytes, the
  // length of an AES-256 key.
  fault({{"path", "/v1/keys/recovery"},
         {"status", 200},
         {"contentType", "application/json"},
         {"body",
          R"({"algorithm":"AES-256-GCM","keyVersion":2,"recoveryKey":")" + std::string(43, 'A') + "=\"}"}});
  EXPECT_EQ(client.recover_key(1).error(), WorkspaceSyncError::protocol());
  // The same canned reply is accepted when no version is asked for, which shows that only the
  // mismatch of 2 against the requested 1 was refused above.
  EXPECT_TRUE(client.recover_key().has_value());
}

TEST_F(SyncClientTest, AnUnknownBearerTokenIsRefusedByTheDouble) {
  // Replaces the fixture's minted pair with tokens the account double never issued. The expiries
  // still lie ahead of the clock, so the client has no reason to refresh before sending the access
  // token.
  store->set(StoredCredentials::with_refresh_state(
                 core::SecretText("access-token-unknown-0123456789"),
                 core::SecretText("refresh-token-unknown-0123456789"), kNow + 3600, kNow + 86'400,
                 std::string(orvo::testing::kTestFullScope), true, std::nullopt)
                 .value());
  auto result = api().recover_key();
  ASSERT_FALSE(result.has_value());
  // The service's own status and code reach the caller unchanged.
  EXPECT_EQ(result.error(), WorkspaceSyncError::remote_rejected(401, "ACCOUNT_TOKEN_INVALID"));
}

TEST(PushIdempotencyKey, AgreesWithThePythonReference) {
  using Parts = std::vector<PushKeyPart>;
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  // Covers no parts, one part, two parts, the same two in reverse order, one changed hash, and a
  // repeated id whose sequences are -1 and INT64_MAX, to check how negative and very large numbers
  // are written.
  const std::vector<Parts> tables = {
      {},
      {{"p-1", 7, h1}},
      {{"p-1", 7, h1}, {"p-2", 8, h2}},
      {{"p-2", 8, h2}, {"p-1", 7, h1}},
      {{"p-1", 7, h2}, {"p-2", 8, h2}},
      {{"c", -1, h1}, {"c", INT64_MAX, h1}},
  };
  nlohmann::json requests = nlohmann::json::array();
  for (const Parts& parts : tables) {
    // Explicitly an array, so the table without parts is sent as [] and not as null.
    nlohmann::json uploads = nlohmann::json::array();
    for (const auto& p : parts)
      uploads.push_back({{"changeId", p.change_id},
                         {"deviceSequence", p.device_sequence},
                         {"ciphertextHash", p.ciphertext_hash}});
    requests.push_back({{"op", "pushKey"}, {"uploads", uploads}});
  }
  orvo::testing::TempDirectory dir;
  std::string input = (dir / "keys.json").string();
  { std::ofstream(input) << requests.dump(); }
  auto result = orvo::testing::run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                                           "/tests/support/sync_seal_reference.py < " +
                                           orvo::testing::shell_quote(input));
  ASSERT_EQ(result.exit_code, 0);
  auto answers = nlohmann::json::parse(result.out);
  std::set<std::string> distinct;
  // The script answers in request order, so answer i belongs to table i.
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::string key = push_idempotency_key(tables[i]);
    EXPECT_EQ(key, answers[i]["key"].get<std::string>()) << i;
    // The set drops duplicates, so two tables that shared a key would leave it smaller than the
    // table count of 6.
    distinct.insert(key);
  }
  EXPECT_EQ(distinct.size(), tables.size());  // swapping or changing a hash changes the key
}

TEST(ValidateBoundedText, Table) {
  struct Row {
    std::string text;
    bool ok;
  };
  // The limit is 1000 inclusive. Empty and blank text is refused, as are tab, newline and the
  // control character U+0085, written as its two UTF-8 bytes. That literal is split because "b" is
  // a hex digit and would otherwise be read as part of the escape. Text outside ASCII is accepted.
  const std::vector<Row> rows = {
      {std::string(1000, 'a'), true},
      {std::string(1001, 'a'), false},
      {"   ", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\xC2\x85"
       "b",
       false},
      {"中文", true},
      {"", false},
  };
  // A failure prints the length and not the text, which may hold control characters or a thousand
  // letters.
  for (const Row& row : rows)
    EXPECT_EQ(validate_bounded_text(row.text).has_value(), row.ok) << row.text.size();
}

TEST(SyncErrorCode, MapsEveryKind) {
  // Some service codes pass through unchanged, as this one does, while INVALID_REQUEST below is
  // replaced by the client's own code.
  EXPECT_EQ(sync_error_code(WorkspaceSyncError::remote_rejected(403, "LIRRA_SYNC_DISABLED")),
            "LIRRA_SYNC_DISABLED");
  EXPECT_EQ(sync_error_code(WorkspaceSyncError::remote_rejected(400, "INVALID_REQUEST")),
            "SYNC_REQUEST_REJECTED");
  EXPECT_EQ(sync_error_code(WorkspaceSyncError::of(WK::IntegrityCheckFailed)), "SYNC_INTEGRITY_ERROR");
  // A failed decryption and a failed integrity check share one code, so callers that see only the
  // code cannot tell them apart.
  EXPECT_EQ(sync_error_code(WorkspaceSyncError::of(WK::DecryptionFailed)), "SYNC_INTEGRITY_ERROR");
  EXPECT_EQ(sync_error_code(WorkspaceSyncError::of(WK::ProfileChanged)), "ACCOUNT_SESSION_CHANGED");
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
