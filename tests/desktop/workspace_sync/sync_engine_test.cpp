// Sync rounds of real profile stores through the real client against the
// loopback HTTPS doubles of the account and sync services.
#include "desktop/workspace_sync/sync_engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/http/blocking_http_transport.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/sync/sync_store.h"
#include "tests/desktop/support/recording_diagnostics.h"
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
using WK = WorkspaceSyncErrorKind;

// The fixed time, in seconds, that the client's clock reports. Token expiry is set relative to it,
// so the result of a test does not depend on when it runs.
constexpr std::uint64_t kEngineNow = 1'800'000'000;

// Calling value() on the result means that content the model refuses fails the test at once
// instead of yielding an empty block.
core::model::Block engine_paragraph(std::string text) {
  core::model::BlockContent content;
  content.content = std::move(text);
  return core::model::Block::create(std::move(content)).value();
}

std::string engine_file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own account service, sync service, token store and directory. A test opens
// one profile store per simulated device, pairs it with an engine of its own device id and calls
// round() to run a single sync. Stores share nothing directly, so whatever moves from one to
// another has passed through the sync double. Faults are switched on at the double between rounds.
class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest() {
    // The tokens come from the account double itself. They are stored with an access expiry one
    // hour ahead and a refresh expiry one day ahead of the fixed clock, so neither counts as
    // expired during a test.
    auto pair = account_double.mint();
    tokens->set(StoredCredentials::with_refresh_state(
                    core::SecretText(pair.access_token), core::SecretText(pair.refresh_token),
                    kEngineNow + 3600, kEngineNow + 86'400, std::string(orvo::testing::kTestFullScope), true,
                    std::nullopt)
                    .value());
  }

  // Each call builds a new client, but all of them share the fixture's token store and therefore
  // the same signed-in account.
  std::shared_ptr<AccountWorkspaceSyncApi> api() {
    auto config =
        AccountClientConfig::create(account_double.server.origin(), "https://gateway.example/").value();
    AccountClient client = AccountClient::with_transport(
        config, tokens, http::BlockingHttpTransport::create(),
        AccountClock{[]() -> AccountResult<std::uint64_t> { return kEngineNow; }});
    // The double's origin comes without the final slash, which is added here to give the root
    // path.
    return std::make_shared<AccountWorkspaceSyncApi>(client, core::url::parse(sync.origin() + "/").value());
  }

  // The user is the same for every engine, so engines with different device ids act as several
  // devices of one account.
  WorkspaceSyncEngine engine(std::string device_id) {
    return WorkspaceSyncEngine::with_api(api(), "user-1", std::move(device_id)).value();
  }

  // The name decides the database file. Tests that need a store with no history must pick a name
  // not yet used in that test, as the loops do by adding the fault mode.
  storage::ProfileStore open_store(const std::string& name) {
    return storage::ProfileStore::open_durable(dir / (name + ".sqlite"), storage::RecoverInterruptedWork::No)
        .value();
  }

  // The workspace argument names the workspace at the service. It is separate from the store's own
  // id in bootstrap_state(), which is why stores with their own local workspaces can meet in
  // "ws-1".
  SyncResult<SyncRoundSummary> round(WorkspaceSyncEngine& e, storage::ProfileStore& store,
                                     std::string_view workspace = "ws-1") {
    BorrowedWorkspaceSyncRepository access(store);
    return e.sync_once_with_access(access, workspace);
  }

  static core::model::Document add_document(storage::ProfileStore& store, std::string title,
                                            std::vector<std::string> texts) {
    core::model::Blocks blocks;
    for (std::string& text : texts) blocks.push_back(engine_paragraph(std::move(text)));
    auto document = core::model::Document::create(store.bootstrap_state().workspace_id, std::move(title),
                                                  std::move(blocks));
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a document.
    EXPECT_TRUE(store.documents().write_document(document).has_value());
    return document;
  }

  static std::vector<core::model::Document> documents(storage::ProfileStore& store) {
    return store.documents().list_documents(store.bootstrap_state().workspace_id).value();
  }

  // Returns a copy of the first document with exactly this title, or nullopt. Callers that
  // dereference the result rely on the title being there.
  static std::optional<core::model::Document> titled(storage::ProfileStore& store, std::string_view title) {
    for (auto& document : documents(store)) {
      if (document.title == title) return document;
    }
    return std::nullopt;
  }

  // The double logs one JSON object per line. A log file that does not exist reads as an empty
  // list, which stands for no requests.
  std::vector<nlohmann::json> logged() {
    std::ifstream in(sync.log_path());
    std::vector<nlohmann::json> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // "GET /v1/keys/recovery", ... without queries, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& line : logged()) {
      std::string target = line["target"];
      // Cuts the query off, so "/v1/sync/changes:pull?after=0" becomes "/v1/sync/changes:pull".
      // Without a question mark find() gives npos and substr() keeps the whole target.
      out.push_back(line["method"].get<std::string>() + " " + target.substr(0, target.find('?')));
    }
    return out;
  }

  // The order of these members matters. The sync double is built from the account double and a
  // path inside the directory, so both must come before it, and destruction in reverse order ends
  // the sync double first.
  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
};

TEST_F(SyncEngineTest, TwoStoresExchangeTheirWorkAndNoPlaintextReachesTheService) {
  auto a = open_store("a");
  auto b = open_store("b");
  auto device_a = engine("device-a");
  auto device_b = engine("device-b");
  // Has an ASCII part and a Chinese part, which are searched for separately. JSON may write
  // non-ASCII characters as escapes, so the ASCII part would still be found where the other is
  // spelled differently.
  const std::string marker = "MARKER-ascii-7f3a 标记文字";
  auto doc = add_document(a, "Title " + marker, {"block " + marker, "second"});
  auto notebook =
      a.notebooks().create_notebook(a.bootstrap_state().workspace_id, "Notebook " + marker).value();
  // Renamed before the first sync, so the other store has to end up with the later title and not
  // the one the document was created with.
  ASSERT_TRUE(a.documents().rename_document(doc.id, "Renamed " + marker).has_value());

  auto first = round(device_a, a);
  ASSERT_TRUE(first.has_value()) << sync_error_kind_name(first.error().kind);
  // At least the document and the notebook must go up. The bound is open because the store also
  // stages defaults of its own.
  EXPECT_GE(first->uploaded, 2);
  auto second = round(device_b, b);
  ASSERT_TRUE(second.has_value()) << sync_error_kind_name(second.error().kind) << " "
                                  << (second.error().storage ? second.error().storage->message() : "");
  EXPECT_GE(second->applied, 2);
  // A finished round has acknowledged everything it pulled, so the two cursors are equal.
  EXPECT_EQ(second->last_pulled_server_seq, second->last_acked_server_seq);

  auto pulled = titled(b, "Renamed " + marker);
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->id, doc.id);
  ASSERT_EQ(pulled->blocks.size(), 2u);
  EXPECT_EQ(pulled->blocks[0].content, "block " + marker);
  auto notebooks = b.notebooks().list_notebooks(b.bootstrap_state().workspace_id).value();
  EXPECT_TRUE(std::any_of(notebooks.begin(), notebooks.end(),
                          [&](const core::model::Notebook& n) { return n.id == notebook.id; }));

  // B's own edit comes back to A.
  ASSERT_TRUE(b.documents().rename_document(doc.id, "From B").has_value());
  // B has to sync first, since A can pull the rename only once it has reached the service.
  ASSERT_TRUE(round(device_b, b).has_value());
  ASSERT_TRUE(round(device_a, a).has_value());
  EXPECT_TRUE(titled(a, "From B").has_value());

  // Both the stored state and the request log are searched, which covers what the service keeps as
  // well as what it was sent.
  for (const auto& path : {sync.state_path(), sync.log_path()}) {
    std::string text = engine_file_text(path);
    EXPECT_EQ(text.find("MARKER-ascii-7f3a"), std::string::npos) << path;
    EXPECT_EQ(text.find("标记文字"), std::string::npos) << path;
  }
}

TEST_F(SyncEngineTest, ARoundWithNothingToPushPullsTwiceAndNeitherPushesNorAcknowledges) {
  auto store = open_store("quiet");
  auto device = engine("device-q");
  ASSERT_TRUE(round(device, store).has_value());  // stages the store's defaults
  // Drops the requests of the first round, so that the list below holds those of the second round
  // alone.
  std::filesystem::remove(sync.log_path());
  auto summary = round(device, store);
  ASSERT_TRUE(summary.has_value()) << sync_error_kind_name(summary.error().kind);
  // The exact list shows that no push and no acknowledgement went out. Nothing needs
  // acknowledging, because the first round left the acknowledged cursor level with the pulled one.
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /v1/keys/recovery", "GET /v1/sync/changes:pull",
                                               "GET /v1/sync/changes:pull"}));
  EXPECT_EQ(summary->uploaded, 0);
  EXPECT_EQ(summary->last_acked_server_seq, summary->last_pulled_server_seq);
}

// A change that fails its integrity check must leave no trace in the store: neither its document
// nor a moved cursor. If the cursor moved past it, the later round without the fault would not
// fetch the change again.
TEST_F(SyncEngineTest, AFlippedCiphertextBitAppliesNothingAndKeepsTheCursor) {
  auto a = open_store("a");
  auto b = open_store("b");
  auto device_a = engine("device-a");
  auto device_b = engine("device-b");
  add_document(a, "Tampered", {"x"});
  ASSERT_TRUE(round(device_a, a).has_value());
  sync.set_faults({{"tamper", "ciphertext"}});
  auto failed = round(device_b, b);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, WK::IntegrityCheckFailed);
  {
    // Building the command error writes a diagnostic record, so a recorder is in place for just
    // this block.
    testing::RecordingDiagnostics diagnostics;
    EXPECT_EQ(sync_command_error(failed.error()).code(), "SYNC_INTEGRITY_ERROR");
  }
  EXPECT_EQ(b.sync().device_progress().value().last_pulled_server_seq, 0);
  EXPECT_FALSE(titled(b, "Tampered").has_value());
  // A null value switches the fault off, and the same store then recovers with an ordinary round.
  sync.set_faults({{"tamper", nullptr}});
  ASSERT_TRUE(round(device_b, b).has_value());
  EXPECT_TRUE(titled(b, "Tampered").has_value());
}

// Each malformed page is tried on a store of its own, because a cursor moved by one fault would
// change what the next one tests.
TEST_F(SyncEngineTest, PageFaultsAreProtocolViolationsThatLeaveTheCursor) {
  auto a = open_store("a");
  auto device_a = engine("device-a");
  add_document(a, "Paged", {"x"});
  ASSERT_TRUE(round(device_a, a).has_value());
  for (const std::string& mode :
       std::vector<std::string>{"latestBelowAfter", "skipFirst", "overfull", "emptyHasMore", "latestAhead"}) {
    auto b = open_store("b-" + mode);
    auto device_b = engine("device-b");
    sync.set_faults({{"page", mode}});
    auto result = round(device_b, b);
    ASSERT_FALSE(result.has_value()) << mode;
    EXPECT_EQ(result.error().kind, WK::ProtocolViolation) << mode;
    // A final page that leaves the cursor away from latestServerSeq is refused
    // after its changes were applied; every other fault before.
    if (mode != "latestAhead") {
      EXPECT_EQ(b.sync().device_progress().value().last_pulled_server_seq, 0) << mode;
    }
    sync.set_faults({{"page", nullptr}});
  }
  // Pages of one change each still reach the end.
  sync.set_faults({{"pageSize", 1}});
  // A new store starts at cursor 0 and must fetch the whole history, here in pages of a single
  // change.
  auto b = open_store("b-small-pages");
  auto device_b = engine("device-b");
  auto summary = round(device_b, b);
  ASSERT_TRUE(summary.has_value()) << sync_error_kind_name(summary.error().kind);
  EXPECT_TRUE(titled(b, "Paged").has_value());
}

// The number of pages in one round is bounded, so a service that keeps claiming more cannot hold
// the client in an endless loop. The pages applied before the limit stay applied although the
// round fails.
TEST_F(SyncEngineTest, AServiceThatAlwaysHasMoreFailsAfterThirtyTwoAppliedPages) {
  auto a = open_store("a");
  auto device_a = engine("device-a");
  for (int i = 0; i < 34; ++i) add_document(a, "Doc " + std::to_string(i), {"x"});
  ASSERT_TRUE(round(device_a, a).has_value());
  // More than 32 changes must be stored. With fewer, the pull would run out of changes before it
  // reached the limit under test.
  ASSERT_GT(sync.stored("ws-1").size(), 32u);
  sync.set_faults({{"page", "alwaysHasMore"}});
  auto b = open_store("b");
  auto device_b = engine("device-b");
  auto result = round(device_b, b);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WK::ProtocolViolation);
  // Under this fault 32 pages bring the cursor to 32, one change to a page, so the cursor also
  // counts the pages applied.
  EXPECT_EQ(b.sync().device_progress().value().last_pulled_server_seq, 32);
}

// Receipts tell the client which staged changes the service took. A flawed set must fail the
// round, and a change may be marked as sent only if its receipt was accepted. The count of changes
// still staged shows what was marked.
TEST_F(SyncEngineTest, ReceiptFaultsMarkNothingOrOnlyWhatCameBefore) {
  struct Row {
    std::string mode;
    // True for renameLast alone: the receipts before the renamed one are good and take effect. The
    // other faults must leave every change unsent.
    bool marks_some;
  };
  const std::vector<Row> rows = {{"duplicateSeq", false}, {"duplicateChangeId", false}, {"zeroSeq", false},
                                 {"aboveLatest", false},  {"dropLast", false},          {"renameLast", true}};
  int n = 0;
  for (const Row& row : rows) {
    auto a = open_store("a-" + row.mode);
    auto device_a = engine("device-a");
    // Each fault gets its own workspace at the service, ws-r1 to ws-r6, so changes stored in one
    // pass do not show up in the next.
    std::string workspace = "ws-r" + std::to_string(++n);
    add_document(a, "One", {"x"});
    add_document(a, "Two", {"y"});
    // Serves as a count of unsent changes. Staging again returns those not yet marked as sent, so
    // the call after the round can be compared with this one.
    const std::size_t ready = a.sync().stage_local_changes(100).value().size();
    // With a single change there would be nothing before the last receipt, and the renameLast row
    // could not show a partial result.
    ASSERT_GE(ready, 2u);
    sync.set_faults({{"receipts", row.mode}});
    auto result = round(device_a, a, workspace);
    ASSERT_FALSE(result.has_value()) << row.mode;
    EXPECT_EQ(result.error().kind, WK::ProtocolViolation) << row.mode;
    const std::size_t left = a.sync().stage_local_changes(100).value().size();
    if (row.marks_some) {
      // With five staged changes, for example, four would be marked and the renamed last one would
      // stay.
      EXPECT_EQ(left, 1u) << row.mode;
    } else {
      EXPECT_EQ(left, ready) << row.mode;
    }
    sync.set_faults({{"receipts", nullptr}});
    // The next round sends what is left and both sides agree.
    ASSERT_TRUE(round(device_a, a, workspace).has_value()) << row.mode;
    EXPECT_TRUE(a.sync().stage_local_changes(100).value().empty()) << row.mode;
  }
}

// The pulled and the acknowledged cursor move separately. When the service confirms a different
// sequence, the pulled changes are kept, but the acknowledged cursor must stay at 0 so that a
// later round acknowledges again.
TEST_F(SyncEngineTest, AnAcknowledgementOfAnotherSequenceLeavesTheAckedCursor) {
  auto a = open_store("a");
  auto device_a = engine("device-a");
  add_document(a, "Acked", {"x"});
  sync.set_faults({{"ack", "otherSeq"}});
  auto result = round(device_a, a);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, WK::ProtocolViolation);
  auto progress = a.sync().device_progress().value();
  EXPECT_GT(progress.last_pulled_server_seq, 0);
  EXPECT_EQ(progress.last_acked_server_seq, 0);
  sync.set_faults({{"ack", nullptr}});
  auto summary = round(device_a, a);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->last_acked_server_seq, summary->last_pulled_server_seq);
}

// Changes written under the old key stay in the history as they are, so a device needs both key
// versions to read it. Devices that synced before the rotation must carry on, and one that joins
// later must be able to read everything.
TEST_F(SyncEngineTest, AfterAKeyRotationBothDevicesGoOnAndAFreshStorePullsTheWholeHistory) {
  auto a = open_store("a");
  auto b = open_store("b");
  auto device_a = engine("device-a");
  auto device_b = engine("device-b");
  add_document(a, "Before rotation", {"x"});
  ASSERT_TRUE(round(device_a, a).has_value());
  ASSERT_TRUE(round(device_b, b).has_value());
  sync.set_faults({{"rotateKey", true}});
  add_document(a, "After rotation", {"y"});
  // The dereference relies on B having pulled this document in its round just above.
  ASSERT_TRUE(b.documents().rename_document(titled(b, "Before rotation")->id, "Renamed by B").has_value());
  ASSERT_TRUE(round(device_a, a).has_value());
  ASSERT_TRUE(round(device_b, b).has_value());
  // A needs this second round because B's rename was pushed after A's previous one.
  ASSERT_TRUE(round(device_a, a).has_value());
  for (auto* store : {&a, &b}) {
    EXPECT_TRUE(titled(*store, "After rotation").has_value());
    EXPECT_TRUE(titled(*store, "Renamed by B").has_value());
  }
  // This store has seen neither key and starts at cursor 0, so its first round has to read changes
  // from before and after the rotation.
  auto c = open_store("c");
  auto device_c = engine("device-c");
  auto summary = round(device_c, c);
  ASSERT_TRUE(summary.has_value()) << sync_error_kind_name(summary.error().kind);
  EXPECT_TRUE(titled(c, "After rotation").has_value());
  EXPECT_TRUE(titled(c, "Renamed by B").has_value());
  std::set<std::uint32_t> versions;
  for (const auto& change : sync.stored("ws-1")) versions.insert(change.envelope.key_version);
  // Confirms that the service really holds changes of both versions, without which the pull by the
  // third store would prove little.
  EXPECT_EQ(versions, (std::set<std::uint32_t>{1, 2}));
}

// Both devices edit the same block from the same synced state. A pushes first, so B's round is the
// one that meets the other edit, and A's last round brings the outcome back. Neither edit may be
// lost or doubled on either side.
TEST_F(SyncEngineTest, TheSameBlockEditedOnBothKeepsEachEditOnce) {
  auto a = open_store("a");
  auto b = open_store("b");
  auto device_a = engine("device-a");
  auto device_b = engine("device-b");
  auto doc = add_document(a, "Shared", {"original"});
  ASSERT_TRUE(round(device_a, a).has_value());
  ASSERT_TRUE(round(device_b, b).has_value());
  auto edit = [](storage::ProfileStore& store, const std::string& id, const std::string& text) {
    auto current = store.get_document(id).value();
    core::model::BlockContent content;
    content.content = text;
    // The replacement names the block together with the hash of the content it was read with, so
    // each edit is tied to the state both devices shared.
    return store.documents()
        .apply_human_change(current, {core::patch::ReplaceBlock{current.blocks[0].id,
                                                                current.blocks[0].content_hash, content}})
        .has_value();
  };
  ASSERT_TRUE(edit(a, doc.id, "edit of A"));
  ASSERT_TRUE(edit(b, doc.id, "edit of B"));
  ASSERT_TRUE(round(device_a, a).has_value());
  ASSERT_TRUE(round(device_b, b).has_value());
  ASSERT_TRUE(round(device_a, a).has_value());
  // Edits are counted over all documents, since one may be in the original and the other in the
  // conflict copy. The test does not fix which is where, just that each store holds one copy and
  // each edit once.
  for (auto* store : {&a, &b}) {
    int a_edits = 0;
    int b_edits = 0;
    int copies = 0;
    for (const auto& document : documents(*store)) {
      if (document.title.ends_with("（同步冲突副本）")) ++copies;
      for (const auto& block : document.blocks) {
        a_edits += block.content == "edit of A" ? 1 : 0;
        b_edits += block.content == "edit of B" ? 1 : 0;
      }
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(a_edits, 1);
    EXPECT_EQ(b_edits, 1);
  }
}

// Unset, empty, blank and non-UTF-8 values fall back to the default origin. Text that is present
// but unsuitable is an error instead, so a mistyped setting does not silently send data to the
// default service. A missing final slash is added, as the row with port 8443 shows.
TEST(SyncOrigin, OnlyAnHttpsOriginWithTheRootPathIsAccepted) {
  struct Row {
    const char* value;
    std::optional<std::string> origin;  // nullopt: InvalidConfiguration
  };
  const std::vector<Row> rows = {
      {nullptr, "https://sync.orvo.invalid/"},
      {"", "https://sync.orvo.invalid/"},
      {"  \t ", "https://sync.orvo.invalid/"},
      {"\xff\xfe", "https://sync.orvo.invalid/"},
      {"https://sync.example/", "https://sync.example/"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443/"},
      {"http://127.0.0.1:8443/", std::nullopt},
      {"https://sync.example/v1/", std::nullopt},
      {"https://sync.example/?a=1", std::nullopt},
      {"https://sync.example/#f", std::nullopt},
      {"https://user@sync.example/", std::nullopt},
      {"https://user:pw@sync.example/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Row& row : rows) {
    auto origin = sync_origin_from(row.value);
    // A std::string must not be built from a null pointer, so the unset case gets a printable
    // name.
    std::string name = row.value == nullptr ? "(unset)" : row.value;
    if (row.origin) {
      ASSERT_TRUE(origin.has_value()) << name;
      EXPECT_EQ(origin->href(), *row.origin) << name;
    } else {
      ASSERT_FALSE(origin.has_value()) << name;
      EXPECT_EQ(origin.error().kind, WK::InvalidConfiguration) << name;
    }
  }
}

// Identifiers out of range are refused locally as protocol violations. A user id may have 256
// characters but not 257, and 161 are too many for a device or workspace id. The empty log further
// down shows that none of these calls reached the service.
TEST_F(SyncEngineTest, IdentifiersAreCheckedBeforeAnyRequest) {
  EXPECT_EQ(WorkspaceSyncEngine::with_api(api(), std::string(257, 'u'), "d").error().kind,
            WK::ProtocolViolation);
  EXPECT_TRUE(WorkspaceSyncEngine::with_api(api(), std::string(256, 'u'), "d").has_value());
  EXPECT_EQ(WorkspaceSyncEngine::with_api(api(), "u", std::string(161, 'd')).error().kind,
            WK::ProtocolViolation);
  auto device = engine("device-a");
  auto store = open_store("ids");
  for (const std::string& workspace : {std::string(161, 'w'), std::string("ws/1"), std::string()})
    EXPECT_EQ(round(device, store, workspace).error().kind, WK::ProtocolViolation) << workspace;
  // The device name is refused when blank, when it holds a control character and when it has 121
  // characters. The platform may not contain a space.
  EXPECT_EQ(device.register_device(" ", "linux", "0.1.64").error().kind, WK::ProtocolViolation);
  EXPECT_EQ(device.register_device("a\x01", "linux", "0.1.64").error().kind, WK::ProtocolViolation);
  EXPECT_EQ(device.register_device(std::string(121, 'n'), "linux", "0.1.64").error().kind,
            WK::ProtocolViolation);
  EXPECT_EQ(device.register_device("n", "linux os", "0.1.64").error().kind, WK::ProtocolViolation);
  // The 64-character argument must be in lower case: the same call with 'a' in place of 'A'
  // succeeds at the end of the test.
  EXPECT_EQ(device.claim_workspace("c", "g", std::string(64, 'A')).error().kind, WK::ProtocolViolation);
  // Has to stand before the two valid calls below, which do send requests.
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(device.register_device("Orvo Plen Linux", "linux", "0.1.64").has_value());
  EXPECT_TRUE(device.claim_workspace("c", "g", std::string(64, 'a')).has_value());
}

// Three storage errors mean that a pulled change clashes with local data and become Conflict. Any
// other error, such as not_found here, keeps the Storage kind.
TEST(MapApplyError, ConflictsCarryTheChangeIdAndTheRestStaysStorage) {
  using storage::StorageError;
  EXPECT_EQ(map_apply_error(StorageError::already_exists("document", "d"), "c-1").kind, WK::Conflict);
  // The code is the id passed by the caller, "c-1", and not the "c" inside the storage error.
  EXPECT_EQ(map_apply_error(StorageError::change_id_collision("c"), "c-1").code, "c-1");
  EXPECT_EQ(map_apply_error(StorageError::revision_conflict("d", 1, 2), "c-1").kind, WK::Conflict);
  auto storage_error = map_apply_error(StorageError::not_found("document", "d"), "c-1");
  EXPECT_EQ(storage_error.kind, WK::Storage);
  // The original storage error travels along unchanged, so its details remain available to the
  // caller.
  EXPECT_EQ(storage_error.storage, StorageError::not_found("document", "d"));
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
