// The source library on a real store file and a real source directory: the
// lifecycle commands through the invoke path, the quarantine protocol of a
// deletion with its failure paths, the tombstone clean-up, and the recovery
// pass over what a crash can leave behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/source_runtime/source_files.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/storage/sources/source_fixture.h"

namespace orvo::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using source_runtime::SourceDeleteRecoveryError;
using testing::WorkspaceShell;

// Four length bytes, most significant first, then the metadata and the file. The media type is
// empty, so the format follows from the extension in `name`.
std::string library_envelope_of(std::string_view name, std::string_view file) {
  const std::string metadata = json{{"fileName", name}, {"mediaType", ""}}.dump();
  std::string out;
  const auto n = static_cast<std::uint32_t>(metadata.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out + metadata + std::string(file);
}

// Sorted, because a directory is iterated in no fixed order and the tests compare whole lists.
// Hidden quarantine files are included, and a missing directory gives an empty list.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  if (!fs::exists(directory)) return names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces existing content. The stream closes on return, so the bytes can be read by the code
// under test right after the call.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Drives the commands through `app` and looks at the two places they must keep in step, the row
// and the file. The helpers take the JSON a command answered, which keeps the original id and path
// even after a test has changed or deleted the row.
class SourceLibrary : public ::testing::Test {
 protected:
  // A parsed temporary source of a Markdown text with two headings (two chunks).
  json ready(std::string_view name = "notes.md") {
    // The bytes are the same for every name, so two sources of one test differ in name, id and
    // stored file but not in content.
    const auto answer =
        app.call_raw("create_source_file", library_envelope_of(name, "# One\nfirst\n# Two\nsecond\n"));
    EXPECT_TRUE(answer.ok) << answer.json;
    const json created = json::parse(answer.json);
    return app.ok("parse_source_file", {{"sourceFileId", created["id"]}});
  }
  // A source becomes workspace knowledge by promotion, here after it has been parsed. The answer
  // carries the id and path the other helpers need.
  json library(std::string_view name = "notes.md") {
    return app.ok("promote_source_file", {{"sourceFileId", ready(name)["id"]}});
  }
  // "localPath" is a bare file name, to be joined to the source directory.
  fs::path stored(const json& source) { return app.sources() / std::string(source["localPath"]); }
  // Named after the record's id, not after the UUID in the stored file's name. This is what lets
  // recovery find the row from the quarantine file alone.
  fs::path quarantine(const json& source) {
    return app.sources() / (".deleting-" + std::string(source["id"]) + ".source");
  }

  // Runs `work` on the store with the store mutex held.
  template <class Work>
  auto with_store(Work&& work) {
    // Held until `work` has returned. `work` must not run a command through `app` that needs the
    // store, since that would wait for this same lock.
    auto guard = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
    EXPECT_TRUE(guard.has_value());
    return work(***guard);
  }
  // Writes beneath the store's own rules, to set up states the commands would refuse or take many
  // steps to reach.
  void sql(std::string_view statement) {
    with_store([&](storage::ProfileStore& store) {
      auto done = storage::store_database(store).execute(statement);
      EXPECT_TRUE(done.has_value()) << statement;
      return 0;
    });
  }
  // Binds the source to a task through a row in task_source_files. Removing that row by SQL undoes
  // the binding.
  void freeze(const json& source, std::string_view task_id) {
    with_store([&](storage::ProfileStore& store) {
      storage::testing::freeze_source(store, task_id, std::string(source["id"]));
      return 0;
    });
  }
  std::string row_of(const json& source) {
    return with_store([&](storage::ProfileStore& store) {
      auto file = store.sources().get_source_file(std::string(source["id"]));
      if (!file) return std::string("<none>");
      return std::string(file->lifecycle == core::source::SourceLifecycle::WorkspaceKnowledge ? "library"
                         : file->removed_from_library_at                                      ? "tombstone"
                                                                                              : "temporary");
    });
  }

  WorkspaceShell app;
};

TEST_F(SourceLibrary, LocatorFirstChunkNamedChunkAndNeverAnotherSourcesChunk) {
  const json source = ready("a.md");
  const json other = ready("b.md");
  // Imported but not parsed, so it has a row and no chunks.
  const auto pending_answer = app.call_raw("create_source_file", library_envelope_of("c.txt", "text"));
  const json pending = json::parse(pending_answer.json);

  const json first = app.ok("get_source_locator", {{"sourceFileId", source["id"]}});
  EXPECT_EQ(first["source"]["id"], source["id"]);
  EXPECT_EQ(first["chunk"]["ordinal"], 0);
  // An explicit null means the same as a missing chunk id: start at the first chunk.
  EXPECT_EQ(app.ok("get_source_locator", {{"sourceFileId", source["id"]}, {"sourceChunkId", nullptr}}),
            first);

  // The neighbours page through the whole text in reading order, and no further.
  EXPECT_TRUE(first["previousChunkId"].is_null());
  std::vector<std::string> read;
  std::vector<std::int64_t> ordinals;
  json at = first;
  // Bounded, so that links running in a circle fail the comparisons below instead of hanging the
  // test.
  for (int guard = 0; guard < 10; ++guard) {
    read.push_back(at["chunk"]["text"]);
    ordinals.push_back(at["chunk"]["ordinal"]);
    if (at["nextChunkId"].is_null()) break;
    json next =
        app.ok("get_source_locator", {{"sourceFileId", source["id"]}, {"sourceChunkId", at["nextChunkId"]}});
    // The links must agree in both directions: the next chunk names the one just read as its
    // predecessor.
    EXPECT_EQ(next["previousChunkId"], at["chunk"]["id"]);
    at = next;
  }
  // Two headings give ordinals 0 and 1, each visited once.
  EXPECT_EQ(ordinals, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(static_cast<std::int64_t>(read.size()), source["chunkCount"].get<std::int64_t>());
  EXPECT_NE(read.front().find("first"), std::string::npos) << read.front();
  EXPECT_NE(read.back().find("second"), std::string::npos) << read.back();

  // A real chunk id, but of the other source. It must be refused, not answered with the first
  // chunk, which would show the reader a wrong passage.
  const json chunks = app.ok("get_source_locator", {{"sourceFileId", other["id"]}});
  const json refused = app.error("get_source_locator",
                                 {{"sourceFileId", source["id"]}, {"sourceChunkId", chunks["chunk"]["id"]}});
  EXPECT_EQ(refused, (json{{"code", "SOURCE_CHUNK_NOT_FOUND"},
                           {"message", "引用的资料片段已不存在，未跳转到其他位置"}}));

  // A pending source has no chunk: the key is left out.
  const json bare = app.ok("get_source_locator", {{"sourceFileId", pending["id"]}});
  EXPECT_FALSE(bare.contains("chunk"));
  EXPECT_EQ(bare["source"]["parseStatus"], "pending");

  // The other workspace is created first so that the moved source refers to a row that exists.
  sql("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws-other', 'O', 't', 't')");
  sql("UPDATE source_files SET workspace_id = 'ws-other' WHERE source_file_id = '" +
      std::string(pending["id"]) + "'");
  const json scope = json{{"code", "SOURCE_OUT_OF_SCOPE"}, {"message", "资料不属于当前工作区"}};
  EXPECT_EQ(app.error("get_source_locator", {{"sourceFileId", pending["id"]}}), scope);
  EXPECT_EQ(app.error("promote_source_file", {{"sourceFileId", pending["id"]}}), scope);
  // This source was not in the library either, so the answer also shows that the workspace is
  // checked before the lifecycle.
  EXPECT_EQ(app.error("remove_workspace_knowledge_source", {{"sourceFileId", pending["id"]}}), scope);
}

// The same command ends in two ways. An unbound source loses its row and file, while one a task
// refers to keeps both and merely leaves the library.
TEST_F(SourceLibrary, RemovalDeletesAnUnboundSourceAndKeepsABoundOneAsATombstone) {
  const json unbound = library("unbound.md");
  const json bound = library("bound.md");
  // Bound before the removal, since the command decides by the bindings it finds when it runs.
  freeze(bound, "task-1");
  const json listed = app.ok("list_workspace_knowledge_sources", json::object());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], bound["id"]);  // newest promotion first
  // The list reads no argument: any body is ignored.
  const auto ignored = app.call("list_workspace_knowledge_sources", "not json at all");
  EXPECT_TRUE(ignored.ok) << ignored.json;
  EXPECT_EQ(json::parse(ignored.json), listed);

  const json removed = app.ok("remove_workspace_knowledge_source", {{"sourceFileId", unbound["id"]}});
  // Both sides are dumped from parsed JSON, so key order does not count but the set of keys does:
  // "cloudMirror" must be present as null, not left out.
  EXPECT_EQ(
      removed.dump(),
      json::parse(
          R"({"sourceFileId":")" + std::string(unbound["id"]) +
          R"(","retainedForTaskHistory":false,"retainedForCloudReconciliation":false,"cloudMirror":null})")
          .dump());
  EXPECT_EQ(row_of(unbound), "<none>");
  EXPECT_FALSE(fs::exists(stored(unbound)));
  // The file passes through the quarantine name on its way out, and that must not be what remains.
  EXPECT_FALSE(fs::exists(quarantine(unbound)));
  // With the row gone, a second removal finds nothing. The bound source below still has its row
  // and gets a different error.
  const json again = app.error("remove_workspace_knowledge_source", {{"sourceFileId", unbound["id"]}});
  EXPECT_EQ(again["code"], "NOT_FOUND") << again;

  const json kept = app.ok("remove_workspace_knowledge_source", {{"sourceFileId", bound["id"]}});
  EXPECT_EQ(kept["retainedForTaskHistory"], true);
  EXPECT_EQ(kept["retainedForCloudReconciliation"], false);
  EXPECT_EQ(row_of(bound), "tombstone");
  // The task's history may still need the original, so the file stays under its stored name.
  EXPECT_TRUE(fs::exists(stored(bound)));
  EXPECT_EQ(app.ok("list_workspace_knowledge_sources", json::object()), json::array());
  // A tombstone is neither in the library nor on offer as an unbound file, although its row
  // exists.
  EXPECT_EQ(app.ok("list_unbound_source_files", json::object()), json::array());
  EXPECT_EQ(app.error("remove_workspace_knowledge_source", {{"sourceFileId", bound["id"]}}),
            (json{{"code", "SOURCE_NOT_WORKSPACE_KNOWLEDGE"}, {"message", "资料已不在当前工作区资料库中"}}));
  // Removal cannot be taken back by promoting the tombstone again.
  EXPECT_EQ(app.error("promote_source_file", {{"sourceFileId", bound["id"]}})["code"], "INVALID_CHANGE");
}

TEST_F(SourceLibrary, DeleteSourceFileTakesAnUnboundTemporarySourceOnly) {
  const json temporary = ready("temp.md");
  const json promoted = library("lib.md");
  // One entry, the temporary source; the promoted one does not count although no task uses it.
  EXPECT_EQ(app.ok("list_unbound_source_files", json::object()).size(), 1u);

  // A library source has its own removal command. The refusal must come before the file is
  // touched, as the next line checks.
  EXPECT_EQ(app.error("delete_source_file", {{"sourceFileId", promoted["id"]}})["code"], "INVALID_CHANGE");
  EXPECT_TRUE(fs::exists(stored(promoted)));

  EXPECT_TRUE(app.ok("delete_source_file", {{"sourceFileId", temporary["id"]}}).is_null());
  EXPECT_EQ(row_of(temporary), "<none>");
  // The exact list also rules out a forgotten quarantine file.
  EXPECT_EQ(names_in(app.sources()), std::vector<std::string>{std::string(promoted["localPath"])});
}

TEST_F(SourceLibrary, ArgumentErrorsComeBeforeAnyLock) {
  // With the store mutex held here, a body that reached for it would never answer.
  auto guard = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
  ASSERT_TRUE(guard.has_value());
  for (const char* command : {"promote_source_file", "remove_workspace_knowledge_source",
                              "delete_source_file", "get_source_locator"}) {
    SCOPED_TRACE(command);
    const auto answer = app.call(command, "{}");
    EXPECT_FALSE(answer.ok);
    // An argument error is a bare JSON string, not the object with code and message that the
    // command bodies give.
    EXPECT_EQ(json::parse(answer.json),
              fmt::format("invalid args `sourceFileId` for command `{0}`: command {0} missing required key "
                          "sourceFileId",
                          command));
  }
  // The key is present but has the wrong type, which must be refused before the lock as well.
  const auto answer = app.call("list_document_source_files", R"({"documentId": 7})");
  EXPECT_FALSE(answer.ok);
}

// --- The protocol ----------------------------------------------------------

class DeletionProtocol : public SourceLibrary {
 protected:
  // Prepares one deletable source. Tests change `path` and `id` afterwards to feed the protocol
  // wrong input.
  void SetUp() override {
    source = ready("doc.md");
    path = stored(source);
    id = source["id"];
  }
  // Runs the deletion with `row` as its database step and counts the calls, so a test can tell a
  // refusal before the row step from a failure within it. `path` and `id` are read at the time of
  // the call.
  CommandResult<void> run(const std::function<storage::StorageResult<core::source::SourceFile>()>& row) {
    return source_runtime::delete_source_with_isolation(app.sources(), path, id, [&] {
      ++row_deletions;
      return row();
    });
  }
  // The real row step. It takes the store lock itself, so run() must be called without the lock
  // held.
  storage::StorageResult<core::source::SourceFile> delete_row() {
    return with_store(
        [&](storage::ProfileStore& store) { return store.sources().delete_unbound_temporary_source(id); });
  }

  json source;
  fs::path path;
  std::string id;
  int row_deletions = 0;
};

TEST_F(DeletionProtocol, BothNamesPresentIsAConflictThatTouchesNothing) {
  // The stored file is still in place, so now both names exist and it is unclear which copy
  // counts.
  write_file(quarantine(source), "older copy");
  const auto before = names_in(app.sources());
  const auto result = run([&] { return delete_row(); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "SOURCE_DELETE_CONFLICT");
  EXPECT_EQ(result.error().message(), "资料原文件和删除隔离文件同时存在，请重启应用完成安全恢复");
  // The conflict is found before the row step; the row and both files are as they were.
  EXPECT_EQ(row_deletions, 0);
  EXPECT_EQ(names_in(app.sources()), before);
  EXPECT_EQ(row_of(source), "temporary");
}

// Both cases are states an earlier, interrupted deletion can leave. Repeating it must finish the
// work, not fail because the stored file is absent.
TEST_F(DeletionProtocol, AMissingFileOrALeftQuarantineFileStillEndsTheDeletion) {
  struct Case {
    const char* name;
    bool quarantined_before;
  };
  for (const Case c : {Case{"stored file missing", false}, Case{"quarantine file taken over", true}}) {
    SCOPED_TRACE(c.name);
    if (c.quarantined_before) {
      // As if the earlier run had stopped after its rename and before the row was deleted.
      fs::rename(path, quarantine(source));
    } else {
      fs::remove(path);
    }
    ASSERT_TRUE(run([&] { return delete_row(); }));
    // The row step runs exactly once, even when there was no file to move.
    EXPECT_EQ(row_deletions, 1);
    EXPECT_EQ(row_of(source), "<none>");
    EXPECT_EQ(names_in(app.sources()), std::vector<std::string>{});
    // The next case on a fresh source.
    source = ready("doc.md");
    path = stored(source);
    id = source["id"];
    row_deletions = 0;
  }
}

TEST_F(DeletionProtocol, AFailedRowDeletionPutsTheFileBack) {
  // The checks inside the callback fix the order: the file is renamed first and the row goes
  // second, so a failing row step can still be undone by renaming back.
  const auto result = run([&]() -> storage::StorageResult<core::source::SourceFile> {
    EXPECT_FALSE(fs::exists(path));  // quarantined by now
    EXPECT_TRUE(fs::exists(quarantine(source)));
    return std::unexpected(storage::StorageError::invalid_data("refused for the test"));
  });
  ASSERT_FALSE(result);
  // After a successful rollback the caller gets the storage error itself, without a mention of the
  // file moves.
  EXPECT_EQ(result.error(), CommandError::from(storage::StorageError::invalid_data("refused for the test")));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(quarantine(source)));
  EXPECT_EQ(row_of(source), "temporary");
}

TEST_F(DeletionProtocol, AFailedRollbackNamesBothFailures) {
  // Kept in a variable because its text must reappear inside the combined message.
  const auto refusal = storage::StorageError::invalid_data("refused for the test");
  const auto result = run([&]() -> storage::StorageResult<core::source::SourceFile> {
    // Something takes the stored name meanwhile: the rename back cannot replace it.
    fs::create_directory(path);
    write_file(path / "inside", "x");
    return std::unexpected(refusal);
  });
  ASSERT_FALSE(result);
  // A separate code, since row and file now disagree. The message carries the row failure first
  // and the system's reason for the failed rename second: a file cannot be renamed over a
  // directory, which is EISDIR.
  EXPECT_EQ(result.error().code(), "SOURCE_DELETE_ROLLBACK_FAILED");
  EXPECT_EQ(result.error().message(), "资料 metadata 删除失败（" + CommandError::from(refusal).message() +
                                          "），且原文件回滚失败：" + std::strerror(EISDIR));
  // The bytes survive under the quarantine name, where the recovery pass looks for them.
  EXPECT_TRUE(fs::exists(quarantine(source)));
}

TEST_F(DeletionProtocol, RefusesABadIdOrAPathOutsideTheDirectory) {
  // The id becomes part of a file name, so anything that is not a UUID has to be refused before a
  // path is built from it.
  id = "not-a-uuid";
  auto bad_id = run([&] { return delete_row(); });
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(),
            CommandError::make("INVALID_SOURCE_FILE", "资料 ID 无效，无法创建安全删除隔离区"));
  // Put back, so that the path is the one thing wrong in the second run.
  id = source["id"];
  // A valid stored name in the wrong directory.
  path = app.directory() / std::string(source["localPath"]);
  auto outside = run([&] { return delete_row(); });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), "INVALID_SOURCE_PATH");
  EXPECT_EQ(row_deletions, 0);
  // Any textual form of the id names the same quarantine file.
  std::string upper = std::string(source["id"]);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*source_runtime::quarantine_path(app.sources(), "{" + upper + "}"), quarantine(source));
}

// --- Clean-up and recovery -------------------------------------------------

TEST_F(SourceLibrary, CleanupDeletesTheOthersPastABadPathAndReportsIt) {
  // The middle one of three tombstones gets the bad path. If the pass stopped at its first
  // failure, one of its neighbours would be left over in whichever order they are visited.
  std::vector<json> tombstones;
  for (int i = 0; i < 3; ++i) {
    tombstones.push_back(library(fmt::format("t{}.md", i)));
    freeze(tombstones.back(), fmt::format("task-{}", i));
    app.ok("remove_workspace_knowledge_source", {{"sourceFileId", tombstones.back()["id"]}});
  }
  // Without their task bindings the tombstones may be deleted for good.
  sql("DELETE FROM task_source_files");
  // The row now points outside the source directory, while the file itself stays where it was.
  sql("UPDATE source_files SET local_path = '/elsewhere/" + std::string(tombstones[1]["localPath"]) +
      "' WHERE source_file_id = '" + std::string(tombstones[1]["id"]) + "'");
  const auto result = with_store([&](storage::ProfileStore& store) {
    return source_runtime::cleanup_pending_source_deletions(store, app.sources());
  });
  ASSERT_FALSE(result);
  // The failure is reported although the other two deletions went through, so an error here does
  // not mean that nothing was done.
  EXPECT_EQ(result.error().code(), "INVALID_SOURCE_PATH");
  EXPECT_EQ(row_of(tombstones[0]), "<none>");
  EXPECT_EQ(row_of(tombstones[1]), "tombstone");
  EXPECT_EQ(row_of(tombstones[2]), "<none>");
  EXPECT_EQ(names_in(app.sources()), std::vector<std::string>{std::string(tombstones[1]["localPath"])});
  // The bad tombstone is still there, so the same failure now shows in the form start-up reports:
  // a category for the stage and the error's code as the detail.
  const auto startup = with_store([&](storage::ProfileStore& store) {
    return source_runtime::settle_startup_source_deletions(store, app.sources());
  });
  ASSERT_FALSE(startup);
  EXPECT_EQ(startup.error().category, "startup_removed_source_cleanup");
  EXPECT_EQ(startup.error().detail, "INVALID_SOURCE_PATH");
  // Opening a profile wraps the failure in a code of its own and a message with a diagnostic
  // number.
  const auto opening = with_store([&](storage::ProfileStore& store) {
    return source_runtime::settle_profile_source_deletions(store, app.sources());
  });
  ASSERT_FALSE(opening);
  EXPECT_EQ(opening.error().code(), "PROFILE_REMOVED_SOURCE_CLEANUP_FAILED");
  EXPECT_TRUE(opening.error().message().starts_with("已移除资料清理失败（诊断编号："));
}

TEST_F(SourceLibrary, APurgeDeletesTheTombstonesNothingNeeds) {
  const json tombstone = library("t.md");
  freeze(tombstone, "task-1");
  app.ok("remove_workspace_knowledge_source", {{"sourceFileId", tombstone["id"]}});
  // The tombstone could go now, but nothing has asked for a clean-up yet.
  sql("DELETE FROM task_source_files");
  // The document has no link to the source; it is there to give the purge something to delete.
  const std::string document = app.ok("create_document", {{"title", "Gone"}})["id"];
  (void)app.ok("delete_document", {{"documentId", document}});
  // Deleting the document does not clean up. The purge below does.
  EXPECT_EQ(row_of(tombstone), "tombstone");
  EXPECT_EQ(app.ok("purge_documents", {{"documentIds", {document}}}).size(), 1u);
  EXPECT_EQ(row_of(tombstone), "<none>");
  EXPECT_FALSE(fs::exists(stored(tombstone)));
}

// The row decides what happens to a quarantined file. If the row is missing or may be deleted, the
// deletion is completed; if the source is in the library or bound to a task, the file goes back to
// its stored name.
TEST_F(SourceLibrary, RecoverySettlesEachQuarantineFileByItsRow) {
  const json row_gone = ready("gone.md");
  const json temporary = ready("temporary.md");
  const json promoted = library("library.md");
  const json bound = ready("bound.md");
  freeze(bound, "task-1");
  const json tombstone = library("tombstone.md");
  freeze(tombstone, "task-2");
  app.ok("remove_workspace_knowledge_source", {{"sourceFileId", tombstone["id"]}});
  const json both = ready("both.md");

  // The state after a crash between the rename and the row step, for five different kinds of row.
  for (const json* source : {&row_gone, &temporary, &promoted, &bound, &tombstone})
    fs::rename(stored(*source), quarantine(*source));
  // Here the stored file was not moved, so the quarantine holds a second copy.
  write_file(quarantine(both), "copy");
  sql("DELETE FROM source_files WHERE source_file_id = '" + std::string(row_gone["id"]) + "'");
  sql("DELETE FROM task_source_files WHERE task_id = 'task-2'");  // the tombstone is deletable now
  // Has the prefix and suffix of a quarantine file but no UUID between them, so it belongs to no
  // source.
  write_file(app.sources() / ".deleting-not-a-uuid.source", "left alone");

  const auto settled = with_store([&](storage::ProfileStore& store) {
    return source_runtime::recover_interrupted_source_deletions(store, app.sources());
  });
  ASSERT_TRUE(settled) << settled.error().message();
  // The five renamed files and the extra copy of `both`; the file without a UUID is not counted.
  EXPECT_EQ(*settled, 6u);
  // Unbound and temporary, so its interrupted deletion is carried to the end, row included.
  EXPECT_EQ(row_of(temporary), "<none>");
  EXPECT_EQ(row_of(tombstone), "<none>");
  EXPECT_EQ(row_of(promoted), "library");
  EXPECT_EQ(row_of(bound), "temporary");
  // With both names present the stored file wins: the row stays and the quarantine copy is
  // dropped.
  EXPECT_EQ(row_of(both), "temporary");
  // The three sources that were kept are back under their stored names, and the foreign file is
  // untouched.
  std::vector<std::string> expected = {".deleting-not-a-uuid.source", std::string(promoted["localPath"]),
                                       std::string(bound["localPath"]), std::string(both["localPath"])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(app.sources()), expected);
}

TEST_F(SourceLibrary, RecoveryFailures) {
  const json source = ready("a.md");
  // Returns the result unchecked, since the test calls it on three different states of the
  // directory.
  auto recover = [&] {
    return with_store([&](storage::ProfileStore& store) {
      return source_runtime::recover_interrupted_source_deletions(store, app.sources());
    });
  };
  // A directory under a quarantine name stops the opening.
  fs::create_directory(quarantine(source));
  auto directory = recover();
  ASSERT_FALSE(directory);
  // A fixed word for the diagnostics, which contains no path.
  EXPECT_EQ(directory.error().diagnostic_detail(), "source_recovery_io_failure");
  // As a profile opening and as start-up report it.
  const auto opening = with_store([&](storage::ProfileStore& store) {
    return source_runtime::settle_profile_source_deletions(store, app.sources());
  });
  ASSERT_FALSE(opening);
  // Recovery and tombstone clean-up have different codes, so this one tells that the opening
  // failed in the recovery stage.
  EXPECT_EQ(opening.error().code(), "PROFILE_SOURCE_RECOVERY_FAILED");
  EXPECT_TRUE(opening.error().message().starts_with("工作区资料恢复失败（诊断编号："));
  EXPECT_TRUE(opening.error().diagnostic_id().has_value());
  const auto startup = with_store([&](storage::ProfileStore& store) {
    return source_runtime::settle_startup_source_deletions(store, app.sources());
  });
  ASSERT_FALSE(startup);
  // Start-up reports the same failure with a stage category and the fixed word as its detail.
  EXPECT_EQ(startup.error().category, "startup_source_recovery");
  EXPECT_EQ(startup.error().detail, "source_recovery_io_failure");
  // Clears the name, so that the real file can be moved there next.
  fs::remove(quarantine(source));

  // A row whose stored path is not an application path.
  fs::rename(stored(source), quarantine(source));
  sql("UPDATE source_files SET local_path = '../x.source' WHERE source_file_id = '" +
      std::string(source["id"]) + "'");
  auto invalid = recover();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().diagnostic_detail(), "source_recovery_invalid_path");
  // With an invalid path in the row the file is neither deleted nor moved, so the bytes are still
  // there once the row is corrected.
  EXPECT_TRUE(fs::exists(quarantine(source)));

  // A removed source directory holds nothing to settle.
  fs::remove_all(app.sources());
  // The default of 99 keeps a failed recovery from passing as zero settled files.
  EXPECT_EQ(recover().value_or(99), 0u);

  // An error that comes from the store keeps the store's own diagnostic word instead of one of the
  // recovery words above.
  EXPECT_EQ(
      SourceDeleteRecoveryError(storage::StorageError::not_found("source file", "x")).diagnostic_detail(),
      "entity_not_found");
}

}  // namespace
}  // namespace orvo::desktop
