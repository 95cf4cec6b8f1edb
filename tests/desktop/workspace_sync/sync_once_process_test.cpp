// Two profile stores of one account syncing through `orvo-devtool sync-once`
// processes, some of them killed with SIGKILL at random moments while both
// stores keep editing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"
#include "tests/support/sync_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_sync {
namespace {

using orvo::testing::run_command;
using orvo::testing::shell_quote;

// One account with any number of profile directories, each synced by its own process as its own
// device. Tests edit a store in this process, run sync_once() on its directory, and compare the
// databases through dump(). All processes talk to the same sync double, so what one profile pushes
// the other can pull.
class SyncOnceProcessTest : public ::testing::Test {
 protected:
  SyncOnceProcessTest() {
    pair = account_double.mint();
    ::setenv("ORVO_PLEN_SYNC_URL", (sync.origin() + "/").c_str(), 1);
  }
  ~SyncOnceProcessTest() override { ::unsetenv("ORVO_PLEN_SYNC_URL"); }

  // May be called again for the same name, since an existing directory is no error.
  std::filesystem::path profile(const std::string& name) {
    auto path = dir / name;
    std::filesystem::create_directories(path);
    return path;
  }

  // One `sync-once` of a profile; with a limit, killed with SIGKILL when it
  // runs longer. Answers the exit code (137 when killed).
  int sync_once(const std::filesystem::path& profile_dir, const std::string& device,
                std::optional<double> kill_after_seconds = std::nullopt) {
    // One file per device: user, workspace and token pair are shared, and only the device id
    // differs. This is what makes the two profiles two devices of one account.
    auto config = dir / ("account-" + device + ".json");
    if (!std::filesystem::exists(config)) {
      std::ofstream(config) << nlohmann::json{
          {"accountUrl", account_double.server.origin()},
          {"accessToken", pair.access_token},
          {"refreshToken", pair.refresh_token},
          {"userId", "user-1"},
          {"deviceId", device},
          {"workspaceId", "ws-1"}}.dump();
    }
    // The text is handed to a shell, so the paths are quoted. The redirections stay at the end,
    // where they still hold once a prefix is put before the command.
    std::string command = shell_quote(std::getenv("ORVO_DEVTOOL")) + " sync-once " +
                          shell_quote(profile_dir.string()) + " < " + shell_quote(config.string()) + " 2>&1";
    // A limit of 0.125 becomes "timeout -s KILL 0.125000 ...". The code 137 is 128 plus 9, the
    // number of SIGKILL, and cannot be mistaken for the tool's own 0 or 1.
    if (kill_after_seconds)
      command = "timeout -s KILL " + std::to_string(*kill_after_seconds) + " " + command;
    auto result = run_command(command);
    last_output = result.out;
    return result.exit_code;
  }

  // A failure to open throws at value(), so a database left unusable by a killed process ends the
  // test at once.
  static storage::ProfileStore open(const std::filesystem::path& profile_dir) {
    return storage::ProfileStore::open_durable(profile_dir / "workspace.sqlite3",
                                               storage::RecoverInterruptedWork::No)
        .value();
  }

  // Writes documents, blocks and notebooks as text in id order, so two stores with equal content
  // give equal strings whatever order the rows arrived in. Deletion of a notebook is reduced to
  // yes or no, because the time itself is not compared.
  static std::string dump(const std::filesystem::path& profile_dir) {
    const std::string file = shell_quote((profile_dir / "workspace.sqlite3").string());
    auto documents = run_command("sqlite3 " + file +
                                 " \"SELECT id, title, revision, status_json FROM documents ORDER BY id;"
                                 " SELECT id, document_id, position, kind_json, content, content_hash, "
                                 "version FROM blocks ORDER BY id;"
                                 " SELECT id, name, deleted_at IS NULL FROM notebooks ORDER BY id;\"");
    EXPECT_EQ(documents.exit_code, 0);
    return documents.out;
  }

  static std::string integrity(const std::filesystem::path& profile_dir) {
    return run_command("sqlite3 " + shell_quote((profile_dir / "workspace.sqlite3").string()) +
                       " 'PRAGMA integrity_check'")
        .out;
  }

  // Writes a document with one block, whose text repeats the title. Searching a dump for a title
  // therefore finds leftover blocks as well as the document.
  static core::model::Document add(storage::ProfileStore& store, const std::string& title) {
    core::model::BlockContent content;
    content.content = title + " text";
    core::model::Blocks blocks{core::model::Block::create(content).value()};
    auto document =
        core::model::Document::create(store.bootstrap_state().workspace_id, title, std::move(blocks));
    EXPECT_TRUE(store.documents().write_document(document).has_value());
    return document;
  }

  // Declared in order of need: sync uses account_double and dir, so both must be built before it
  // and destroyed after it.
  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  orvo::testing::AccountDouble::Pair pair;
  std::string last_output;  // of the last sync-once
};

// Makes each kind of edit on A and lets B follow. Equal dumps alone could also come from two empty
// stores, so the renamed title is looked for as well.
TEST_F(SyncOnceProcessTest, TwoStoresDumpEqualAfterEditsOfEveryKind) {
  ASSERT_NE(std::getenv("ORVO_DEVTOOL"), nullptr);
  auto a_dir = profile("a");
  auto b_dir = profile("b");
  {
    auto a = open(a_dir);
    auto kept = add(a, "Kept");
    auto trashed = add(a, "Trashed");
    auto purged = add(a, "Purged");
    auto notebook = a.notebooks().create_notebook(a.bootstrap_state().workspace_id, "Notebook").value();
    ASSERT_TRUE(a.notebooks()
                    .rename_notebook(a.bootstrap_state().workspace_id, notebook.id, "Renamed notebook")
                    .has_value());
    ASSERT_TRUE(a.notebooks()
                    .move_documents_to_notebook(a.bootstrap_state().workspace_id, {kept.id}, notebook.id)
                    .has_value());
    ASSERT_TRUE(a.documents().rename_document(kept.id, "Kept and renamed").has_value());
    ASSERT_TRUE(a.documents().delete_document(trashed.id).has_value());
    ASSERT_TRUE(a.documents().delete_document(purged.id).has_value());
    // The store is still open in this process while the tool works on the same database, so both
    // have to share it.
    ASSERT_EQ(sync_once(a_dir, "device-a"), 0) << last_output;
    // B has the document in its trash before A purges it.
    ASSERT_EQ(sync_once(b_dir, "device-b"), 0) << last_output;
    ASSERT_TRUE(a.sync().purge_documents({purged.id}).has_value());
  }
  // Three rounds are needed: A pushes the purge, B pulls it and pushes whatever it has, and A
  // pulls that before the dumps are compared.
  ASSERT_EQ(sync_once(a_dir, "device-a"), 0) << last_output;
  ASSERT_EQ(sync_once(b_dir, "device-b"), 0) << last_output;
  ASSERT_EQ(sync_once(a_dir, "device-a"), 0) << last_output;
  EXPECT_EQ(dump(a_dir), dump(b_dir));
  EXPECT_NE(dump(b_dir).find("Kept and renamed"), std::string::npos);
  // Covers the title and the block text "Purged text", so the purge must have removed the blocks
  // too.
  EXPECT_EQ(dump(b_dir).find("Purged"), std::string::npos);
  EXPECT_EQ(integrity(b_dir), "ok\n");

  // Python opens every envelope the service stored, recomputing nonce (b3sum),
  // AAD hash and ciphertext hash.
  std::ifstream state_file(sync.state_path());
  auto state = nlohmann::json::parse(state_file);
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& change : state["workspaces"]["ws-1"]) {
    requests.push_back({{"op", "open"},
                        {"key", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                        {"userId", "user-1"},
                        {"workspaceId", "ws-1"},
                        {"changeId", change["changeId"]},
                        {"envelope", change["envelope"]},
                        {"ciphertextHash", change["ciphertextHash"]}});
  }
  // A makes ten edits above. The lower bound keeps the loop over the answers from passing on an
  // empty or very short list.
  ASSERT_GE(requests.size(), 6u);
  std::string input = (dir / "open.json").string();
  { std::ofstream(input) << requests.dump(); }
  auto opened = run_command(std::string("/usr/bin/python3 ") + ORVO_SOURCE_DIR +
                            "/tests/support/sync_seal_reference.py < " + shell_quote(input));
  ASSERT_EQ(opened.exit_code, 0);
  auto answers = nlohmann::json::parse(opened.out);
  // With fewer answers than requests, some envelopes would go unchecked without any failure.
  ASSERT_EQ(answers.size(), requests.size());
  for (const auto& answer : answers) EXPECT_TRUE(answer.contains("plaintext")) << answer.dump();
}

// Each round commits one document and then starts a sync that may be killed anywhere between its
// start and its end. What counts is only the final state: every committed title exactly once on
// both sides, and no change stored twice by the service.
TEST_F(SyncOnceProcessTest, KilledRoundsLoseNothingAndDuplicateNothing) {
  ASSERT_NE(std::getenv("ORVO_DEVTOOL"), nullptr);
  auto a_dir = profile("a");
  auto b_dir = profile("b");
  // The fixed seed gives the same delays on each run, but where a kill lands in the tool's work
  // still depends on the machine.
  std::mt19937 random(20260102);
  std::uniform_real_distribution<double> moment(0.0, 0.25);
  std::vector<std::string> committed;
  int killed = 0;
  constexpr int kRounds = 60;
  for (int i = 0; i < kRounds; ++i) {
    // Even rounds edit A and odd rounds B, so 60 rounds give each store 30 documents.
    const bool on_a = i % 2 == 0;
    auto profile_dir = on_a ? a_dir : b_dir;
    {
      auto store = open(profile_dir);
      std::string title = std::string(on_a ? "A" : "B") + "-" + std::to_string(i);
      auto document = add(store, title);
      committed.push_back(title);
      // Rounds 0, 3, 6 and so on also rename, which puts two edits of one document in the outbox.
      // Round 3 falls on B and round 6 on A, so both stores do it. The expected title is replaced,
      // not added.
      if (i % 3 == 0) {
        ASSERT_TRUE(store.documents().rename_document(document.id, title + " renamed").has_value());
        committed.back() = title + " renamed";
      }
    }
    int code = sync_once(profile_dir, on_a ? "device-a" : "device-b", moment(random));
    // An interrupted round may end in a kill or, with code 1, in an error of the tool; either is
    // fine as long as the quiet rounds recover. Other codes, such as those of a crash, fail the
    // test.
    ASSERT_TRUE(code == 0 || code == 137 || code == 1) << code;
    killed += code == 137 ? 1 : 0;
  }
  // Quiet rounds on each.
  for (const auto& [profile_dir, device] :
       {std::pair{a_dir, "device-a"}, std::pair{b_dir, "device-b"}, std::pair{a_dir, "device-a"}}) {
    // These run without a limit and must succeed. A goes first and last: it pushes its remaining
    // work, B pulls that and pushes its own, and A then pulls B's.
    ASSERT_EQ(sync_once(profile_dir, device), 0) << device << ": " << last_output;
  }
  // Recorded and not checked, because the number of kills varies with the speed of the machine.
  RecordProperty("killed", killed);
  for (const auto& profile_dir : {a_dir, b_dir}) {
    EXPECT_EQ(integrity(profile_dir), "ok\n");
    auto store = open(profile_dir);
    auto documents = store.documents().list_documents(store.bootstrap_state().workspace_id).value();
    // A multiset, so that a document applied twice under a new id shows as a count of 2. A set
    // would hide it.
    std::multiset<std::string> titles;
    std::set<std::string> blocks;
    for (const auto& document : documents) {
      titles.insert(document.title);
      // The suffix marks a copy made for a sync conflict. Each document is edited in one store
      // only, so a copy would mean that a store took its own repeated change for a foreign one.
      EXPECT_FALSE(document.title.ends_with("（同步冲突副本）")) << document.title;
      // The set spans all documents of the store, so a block id may not occur twice, not even in
      // different documents.
      for (const auto& block : document.blocks) EXPECT_TRUE(blocks.insert(block.id).second) << block.id;
    }
    // A count of 0 is a lost edit and 2 a duplicate. For a renamed document this looks for the
    // final title, so a lost rename is found too.
    for (const std::string& title : committed) EXPECT_EQ(titles.count(title), 1u) << title;
  }
  EXPECT_EQ(dump(a_dir), dump(b_dir));
  std::set<std::string> change_ids;
  // A push cut off after the service stored it is sent again later; the service must then still
  // hold each change id once.
  for (const auto& change : sync.stored("ws-1")) EXPECT_TRUE(change_ids.insert(change.change_id).second);
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
