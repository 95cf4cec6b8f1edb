// Companion imports through the whole pull path: the payload is sealed by the
// Python reference sealer, the service double serves it, and a real
// `orvo-devtool sync-once` process opens, checks, projects and applies it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/hash/sha256.h"
#include "storage/documents/document_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"
#include "tests/support/account_double.h"
#include "tests/support/command_output.h"
#include "tests/support/sealed_service_change.h"
#include "tests/support/sync_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_sync {
namespace {

using orvo::testing::run_command;
using orvo::testing::shell_quote;

// The import payload that both tests start from. It is parsed afresh on each call, so callers may
// edit their copy; a missing or broken fixture makes the parse throw.
nlohmann::json lirra_sync_fixture() {
  std::ifstream in(std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/lirra/import_payload.json");
  return nlohmann::json::parse(in);
}

// The fixture as another cloud version: content hash of `digit`, suggested id.
nlohmann::json lirra_sync_version(char digit, const std::string& suggested) {
  // The content hash appears twice, in camelCase under source and in snake_case under cloudResult,
  // and both are set together so that the versions stay consistent. The digit '3' gives a string
  // of 64 threes, the length of a SHA-256 in hex.
  nlohmann::json payload = lirra_sync_fixture();
  payload["source"]["cloudContentHash"] = std::string(64, digit);
  payload["cloudResult"]["cloud_content_hash"] = std::string(64, digit);
  payload["suggestedUpdateDocumentId"] = suggested;
  return payload;
}

// Holds the account and sync doubles, one profile directory and the tokens for it. A test puts
// changes on the service with serve(), runs the real tool with sync_once(), and reads the outcome
// from the database with sqlite3(). The tool finds the sync double through an environment variable
// it inherits from this process.
class SyncOnceLirraTest : public ::testing::Test {
 protected:
  SyncOnceLirraTest() {
    pair = account_double.mint();
    ::setenv("ORVO_PLEN_SYNC_URL", (sync.origin() + "/").c_str(), 1);
    std::filesystem::create_directories(profile_dir);
  }
  ~SyncOnceLirraTest() override { ::unsetenv("ORVO_PLEN_SYNC_URL"); }

  // Seals {"schemaVersion":1,"kind":kind,"payload":payload} with the Python
  // reference and hands it to the service double as a change it made.
  void serve(const std::string& change_id, const std::string& kind, const nlohmann::json& payload,
             const std::string& document_id) {
    // Asked for on every call, so a change is sealed with the key the service double currently
    // hands out, not with a constant of this test.
    const auto [key, key_version] = sync.current_key();
    // The counter is raised before use, so the first change has sequence 1 and no two changes of a
    // test share one.
    auto change =
        orvo::testing::sealed_service_change({key, key_version, "user-1", "ws-1"}, dir.path(), change_id,
                                             kind, payload, document_id, ++service_sequence);
    ASSERT_EQ(change.change_id, change_id);
    sync.add_service_change("ws-1", std::move(change));
  }

  int sync_once() {
    auto config = dir / "account.json";
    // The account data is written only on the first run; later runs of the same test read it as it
    // then stands.
    if (!std::filesystem::exists(config)) {
      std::ofstream(config) << nlohmann::json{
          {"accountUrl", account_double.server.origin()},
          {"accessToken", pair.access_token},
          {"refreshToken", pair.refresh_token},
          {"userId", "user-1"},
          {"deviceId", "device-a"},
          {"workspaceId", "ws-1"}}.dump();
    }
    // The account data goes in through stdin, which keeps the tokens off the command line. Error
    // output is merged into the captured text, where the tests look for error codes. ORVO_DEVTOOL
    // must be set, hence the ASSERT at the start of each test.
    auto result =
        run_command(shell_quote(std::getenv("ORVO_DEVTOOL")) + " sync-once " +
                    shell_quote(profile_dir.string()) + " < " + shell_quote(config.string()) + " 2>&1");
    last_output = result.out;
    return result.exit_code;
  }

  // Reads the database with the command line shell, independently of the store code under test.
  // Each row ends with a newline, so expected values do too, and a query without rows gives an
  // empty string.
  std::string sqlite3(const std::string& sql) {
    auto result = run_command("sqlite3 " + shell_quote((profile_dir / "workspace.sqlite3").string()) + " " +
                              shell_quote(sql));
    EXPECT_EQ(result.exit_code, 0) << sql;
    return result.out;
  }

  // The order of these members matters: sync is built from account_double and dir, and profile_dir
  // from dir. Destruction runs backwards, so the directory outlasts what lives in it.
  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  orvo::testing::AccountDouble::Pair pair;
  std::filesystem::path profile_dir = dir / "profile";
  std::int64_t service_sequence = 0;
  std::string last_output;
};

TEST_F(SyncOnceLirraTest, ImportIsAppliedAndAnUnknownKeyStopsThePage) {
  ASSERT_NE(std::getenv("ORVO_DEVTOOL"), nullptr);
  serve("lirra-change-1", "lirra_import", lirra_sync_fixture(), "doc-lirra-1");
  ASSERT_EQ(sync_once(), 0) << last_output;
  // In SQL a NULL makes the whole concatenation NULL, so this one string also shows that all three
  // columns are set.
  EXPECT_EQ(sqlite3("SELECT title||'|'||revision||'|'||sync_status FROM documents WHERE id='doc-lirra-1'"),
            "周会记录|0|synced\n");
  const auto projected = run_command(
      shell_quote(std::getenv("ORVO_DEVTOOL")) + std::string(" lirra-project ") + ORVO_SOURCE_DIR +
      "/tests/reference/golden/lirra/import_payload.json lirra-change-1 | tail -n +2");
  ASSERT_EQ(projected.exit_code, 0);
  // The expected block count is taken from the tool's own projection of the same payload, one line
  // per block after the first line is cut off, so the fixture can grow without a number to update
  // here.
  const auto lines = static_cast<std::size_t>(std::count(projected.out.begin(), projected.out.end(), '\n'));
  EXPECT_EQ(sqlite3("SELECT count(*) FROM blocks WHERE document_id='doc-lirra-1'"),
            std::to_string(lines) + "\n");
  EXPECT_EQ(sqlite3("SELECT group_concat(document_id) FROM document_unread_markers"), "doc-lirra-1\n");
  EXPECT_EQ(sqlite3("SELECT external_task_id||'|'||source_status FROM document_sources"), "task-1|active\n");
  // Kept with its trailing newline, to be compared as it is after the failed round.
  const std::string cursor = sqlite3("SELECT last_pulled_server_seq FROM sync_device_state");

  // A good import, then one with a camelCase key its record does not list:
  // the page stops before anything of it is applied.
  nlohmann::json other = lirra_sync_version('3', "doc-lirra-2");
  // A different task and source document make this an import of its own, not another version of
  // the first one. It would create doc-lirra-2 if it were applied.
  other["source"]["taskId"] = "task-2";
  other["cloudResult"]["task_id"] = "task-2";
  other["sourceDocumentId"] = "doc-lirra-2";
  serve("lirra-change-2", "lirra_import", other, "doc-lirra-2");
  nlohmann::json extra = lirra_sync_version('4', "doc-lirra-1-v4");
  extra["source"]["region"] = "cn";
  serve("lirra-change-3", "lirra_import", extra, "doc-lirra-1");
  EXPECT_EQ(sync_once(), 1);
  EXPECT_NE(last_output.find("SYNC_PROTOCOL_ERROR"), std::string::npos) << last_output;
  // This import was valid and came before the bad one, so its absence shows that the page is
  // checked as a whole before the first write.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM documents WHERE id='doc-lirra-2'"), "0\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM sync_receipts WHERE change_id LIKE 'lirra-change-%'"), "1\n");
  // The cursor has to stay where it was; had it moved, the two changes would not be pulled again.
  EXPECT_EQ(sqlite3("SELECT last_pulled_server_seq FROM sync_device_state"), cursor);
  EXPECT_EQ(sqlite3("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3("PRAGMA foreign_key_check"), "");
}

TEST_F(SyncOnceLirraTest, NextVersionOfAPurgedImportIsSkipped) {
  ASSERT_NE(std::getenv("ORVO_DEVTOOL"), nullptr);
  serve("lirra-change-1", "lirra_import", lirra_sync_fixture(), "doc-lirra-1");
  ASSERT_EQ(sync_once(), 0) << last_output;
  {
    // The scope closes the store before the next process opens the same database.
    auto store = storage::ProfileStore::open_durable(profile_dir / "workspace.sqlite3",
                                                     storage::RecoverInterruptedWork::No)
                     .value();
    // The document goes to the trash first and is purged from there.
    ASSERT_TRUE(store.documents().delete_document("doc-lirra-1").has_value());
    ASSERT_TRUE(store.sync().purge_documents({"doc-lirra-1"}).has_value());
  }
  ASSERT_EQ(sync_once(), 0) << last_output;
  EXPECT_EQ(sqlite3("SELECT count(*) FROM document_sources"), "0\n");

  // The new version suggests another document id but belongs to the same source document, so
  // looking up the suggested id alone would not reveal the purge.
  serve("lirra-change-2", "lirra_import", lirra_sync_version('2', "doc-lirra-1-v2"), "doc-lirra-1");
  ASSERT_EQ(sync_once(), 0) << last_output;
  // The pattern matches the original id and the suggested "-v2" id, so neither may come back.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM documents WHERE id LIKE 'doc-lirra-1%'"), "0\n");
  // A skipped change still gets its receipt, which marks it as dealt with although it left no
  // document.
  EXPECT_EQ(sqlite3("SELECT count(*) FROM sync_receipts WHERE change_id='lirra-change-2'"), "1\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM document_sources"), "0\n");
  // Later rounds go on past it.
  serve("lirra-change-3", "lirra_import", lirra_sync_version('3', "doc-lirra-1-v3"), "doc-lirra-1");
  ASSERT_EQ(sync_once(), 0) << last_output;
  // A second run with nothing new to serve must succeed as well.
  ASSERT_EQ(sync_once(), 0) << last_output;
  EXPECT_EQ(sqlite3("SELECT count(*) FROM sync_receipts WHERE change_id LIKE 'lirra-change-%'"), "3\n");
  EXPECT_EQ(sqlite3("SELECT count(*) FROM documents WHERE id LIKE 'doc-lirra-1%'"), "0\n");
  EXPECT_EQ(sqlite3("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3("PRAGMA foreign_key_check"), "");
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
