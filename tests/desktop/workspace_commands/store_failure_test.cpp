// The commands that write, on a real store file whose disk becomes full or
// fails and later recovers, without a restart: the failure is answered with
// the store's code and recorded with the diagnostic of its kind, nothing
// acknowledged before is lost, search and reads keep answering, and once the
// cause has gone the same application state stores the same command. The
// sqlite3 shell then finds the file whole.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "storage/profile_store/profile_database.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/command_output.h"
#include "tests/support/fault_vfs.h"

namespace orvo::desktop::workspace_commands {
namespace {

using nlohmann::json;
using orvo::testing::DiskTrouble;
using orvo::testing::FaultVfs;
using testing::WorkspaceShell;

// A command that writes: `arguments` builds its arguments on a store holding
// the document `document` (imported, not yet changed), `stored` checks its
// answer and what the store holds afterwards; `word` is a word it stores
// that search must find once it went through (none for a purge).
struct WriteCommand {
  std::string name;
  std::string command;
  std::function<json(WorkspaceShell&, const json& document)> arguments;
  std::function<void(WorkspaceShell&, const json& document, const json& answer)> stored;
  std::string word;
};

json document_of(WorkspaceShell& app, const json& document) {
  return app.ok("get_document", {{"documentId", document["id"]}});
}

std::vector<std::string> sources_of(const json& document) {
  std::vector<std::string> sources;
  for (const json& block : document["blocks"]) sources.push_back(block["content"]);
  return sources;
}

const WriteCommand kCommands[] = {
    {"block commit", "update_block",
     [](WorkspaceShell&, const json& document) {
       const json& block = document["blocks"][1];
       return json{{"documentId", document["id"]},
                   {"blockId", block["id"]},
                   {"content", "second line written onward"},
                   {"expectedHash", block["contentHash"]}};
     },
     [](WorkspaceShell& app, const json& document, const json&) {
       EXPECT_EQ(sources_of(document_of(app, document)),
                 (std::vector<std::string>{"kept first line", "second line written onward"}));
     },
     "onward"},
    {"split", "split_block",
     [](WorkspaceShell&, const json& document) {
       const json& block = document["blocks"][1];
       return json{{"documentId", document["id"]},
                   {"blockId", block["id"]},
                   {"beforeContent", "second"},
                   {"afterContent", "splitword line"},
                   {"expectedHash", block["contentHash"]},
                   {"expectedRevision", document["revision"]}};
     },
     [](WorkspaceShell& app, const json& document, const json&) {
       EXPECT_EQ(sources_of(document_of(app, document)),
                 (std::vector<std::string>{"kept first line", "second", "splitword line"}));
     },
     "splitword"},
    {"import", "import_markdown",
     [](WorkspaceShell&, const json&) {
       return json{{"title", "Imported notes"}, {"markdown", "# Heading\n\nimportword paragraph\n"}};
     },
     [](WorkspaceShell& app, const json&, const json& answer) {
       EXPECT_EQ(sources_of(app.ok("get_document", {{"documentId", answer["id"]}})),
                 (std::vector<std::string>{"Heading", "importword paragraph"}));
     },
     "importword"},
    {"purge", "purge_documents",
     [](WorkspaceShell& app, const json& document) {
       (void)app.ok("delete_document", {{"documentId", document["id"]}});
       return json{{"documentIds", {document["id"]}}};
     },
     [](WorkspaceShell& app, const json& document, const json&) {
       EXPECT_EQ(app.error("get_document", {{"documentId", document["id"]}})["code"], "NOT_FOUND");
     },
     ""},
};

std::string integrity_of(const std::filesystem::path& file) {
  return orvo::testing::run_command("sqlite3 -readonly " + orvo::testing::shell_quote(file.string()) +
                                    " 'PRAGMA integrity_check'")
      .out;
}

TEST(StoreFailures, EachWriteFailsWithItsCodeAndGoesThroughOnceTheCauseHasGone) {
  FaultVfs vfs(/*make_default=*/true);  // before the store's folder opens its files
  for (const DiskTrouble trouble : orvo::testing::kDiskTroubles) {
    const std::string event_code = trouble == DiskTrouble::Full ? "sqlite_disk_full" : "sqlite_io_failure";
    for (const WriteCommand& write : kCommands) {
      SCOPED_TRACE(std::string(orvo::testing::disk_trouble_name(trouble)) + ", " + write.name);
      testing::RecordingDiagnostics diagnostics;
      WorkspaceShell app;
      const json document =
          app.ok("import_markdown", {{"title", "Lines"}, {"markdown", "kept first line\n\nsecond line\n"}});
      // Acknowledged before the disk goes wrong: it must survive.
      const json acknowledged = app.ok("create_document", {{"title", "Acknowledged"}});
      const json arguments = write.arguments(app, document);
      const json before = document_of(app, document);
      {
        // No room left in the write-ahead log either.
        auto other = storage::open_profile_database(app.database());
        ASSERT_TRUE(other.has_value()) << other.error().message();
        ASSERT_TRUE(other->database.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
      }

      vfs.set_trouble(trouble, true);
      const json refused = app.error(write.command, arguments);
      EXPECT_TRUE(refused["code"] == "LOCAL_STORAGE_ERROR" || refused["code"] == "LOCAL_STORAGE_FULL")
          << refused;
      const auto records = diagnostics.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].event_code, event_code);
      EXPECT_EQ(refused["diagnosticId"], records[0].id);
      // Reads and search answer while the cause lasts.
      EXPECT_EQ(document_of(app, document), before);
      EXPECT_EQ(app.ok("search_workspace", {{"query", "Acknowledged"}}).size(), 1u);

      vfs.set_trouble(trouble, false);
      const json answer = app.ok(write.command, arguments);
      write.stored(app, document, answer);
      if (!write.word.empty()) {
        const json found = app.ok("search_workspace", {{"query", write.word}});
        ASSERT_EQ(found.size(), 1u) << found;
      }
      EXPECT_EQ(app.ok("get_document", {{"documentId", acknowledged["id"]}})["title"], "Acknowledged");
      EXPECT_EQ(diagnostics.records().size(), 1u);
      EXPECT_EQ(integrity_of(app.database()), "ok\n");
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::workspace_commands
