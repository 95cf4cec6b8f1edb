// "purge_documents": which attachment files a purge may delete, and the
// purge itself on a real store with files in its source directory.

#include "desktop/workspace_commands/purge_documents.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/id/new_id.h"
#include "storage/attachments/attachment_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/support/workspace_shell.h"
#include "tests/support/fault_vfs.h"

namespace orvo::desktop::workspace_commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WorkspaceShell;

// Tests the purge in two layers: the pure rules that decide whether a path may be deleted, then
// the command run through a WorkspaceShell on a real database. The command tests create a
// document, give it attachment rows and files, move it to the trash and purge it, since a document
// that is still active is refused. They then look at three places: the rows through get_document,
// the files on disk, and the recorded diagnostics. Together these show that rows go first and that
// trouble with files afterwards does not undo the purge.
constexpr std::string_view kUuid = "0f8e3a52-9c1d-4b7e-a2f0-5d6c7b8a9e10";

TEST(PurgeRules, UuidTextInTheFormsAStandardParserAccepts) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The forms do not combine freely: 32 bare digits are accepted, and so is the urn prefix before
  // the hyphenated text, but the prefix before bare digits is not.
  const Case cases[] = {
      {std::string(kUuid), true},
      {"0F8E3A52-9C1D-4B7E-A2F0-5D6C7B8A9E10", true},
      {"0f8e3a529c1d4b7ea2f05d6c7b8a9e10", true},
      {"{" + std::string(kUuid) + "}", true},
      {"urn:uuid:" + std::string(kUuid), true},
      {"", false},
      {"0f8e3a52-9c1d-4b7e-a2f0-5d6c7b8a9e1", false},    // one digit short
      {"0f8e3a52-9c1d-4b7e-a2f0-5d6c7b8a9e10a", false},  // one digit long
      {"0f8e3a529-c1d-4b7e-a2f0-5d6c7b8a9e10", false},   // hyphen misplaced
      {"0f8e3a52-9c1d-4b7e-a2f0-5d6c7b8a9e1g", false},   // not hexadecimal
      {"{" + std::string(kUuid), false},                 // unclosed brace
      {"urn:uuid:0f8e3a529c1d4b7ea2f05d6c7b8a9e10", false},
      {"image", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.accepted) << c.text;
}

TEST(PurgeRules, OnlyAttachmentNamesDirectlyInsideTheSourceDirectory) {
  const fs::path root = "/profiles/p/sources";
  const std::string name = std::string(kUuid) + ".attachment";
  struct Case {
    fs::path path;
    fs::path root;
    bool removable;
  };
  // A file qualifies when its parent is the source directory itself, its stem is a UUID and its
  // extension is exactly ".attachment". Extra separators are tolerated, but a "." component is not
  // resolved, so that path is refused though it leads to the same place.
  const Case cases[] = {
      {root / name, root, true},
      {root / name, "/profiles/p/sources/", true},  // a trailing separator
      {root / name, "/profiles//p/sources", true},  // a doubled separator
      {"/profiles/p/other" / fs::path(name), root, false},
      {root / "sub" / name, root, false},
      {"/profiles/p/./sources" / fs::path(name), root, false},  // another form of the directory
      {root / (std::string(kUuid) + ".ATTACHMENT"), root, false},
      {root / (std::string(kUuid) + ".png"), root, false},
      {root / "photo.attachment", root, false},
      {root / ".attachment", root, false},
      {root / (std::string(kUuid) + "\xff.attachment"), root, false},
      {root, root, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_removable_attachment_path(c.path, c.root), c.removable) << c.path;
  EXPECT_EQ(resolved_attachment_path(root, name), root / name);
  // An absolute local_path replaces the root instead of being joined to it. Resolving therefore
  // does not confine a path; is_removable_attachment_path has to refuse it afterwards.
  EXPECT_EQ(resolved_attachment_path(root, "/elsewhere/" + name), fs::path("/elsewhere/" + name));
}

// The temporary stream closes at the end of the statement, so the file is complete on return.
void write_file(const fs::path& path) { std::ofstream(path) << "image bytes"; }

// Adds an attachment row naming `local_path` to the document, as image
// insertion records it.
void attach(WorkspaceShell& app, const std::string& document_id, const std::string& local_path) {
  // The guard lives until this function returns, and the commands that callers run next can then
  // take the lock. A failed ASSERT leaves just this helper, not the calling test.
  auto store = state::lock(app.state->repository(), state::kDocumentRepositoryLockName);
  ASSERT_TRUE(store.has_value());
  auto document = (**store)->get_document(document_id);
  ASSERT_TRUE(document.has_value());
  storage::DocumentAttachment attachment;
  attachment.id = core::new_id();
  attachment.workspace_id = document->workspace_id;
  attachment.document_id = document->id;
  attachment.local_path = local_path;
  attachment.content_hash = std::string(64, 'a');
  // The length of "image bytes", which write_file puts in the file.
  attachment.byte_size = 11;
  attachment.media_type = "image/png";
  core::model::BlockContent content;
  content.kind = core::model::BlockKind::Image;
  // Block and attachment name each other: the id made above goes into the block's properties, and
  // the id of the finished block goes into the attachment below.
  content.properties.mutable_value() = {{"attachmentId", attachment.id}, {"mediaType", "image/png"}};
  auto block = core::model::Block::create(std::move(content));
  ASSERT_TRUE(block.has_value());
  attachment.block_id = block->id;
  core::patch::ChangeSet change;
  change.id = core::new_id();
  change.workspace_id = document->workspace_id;
  change.document_id = document->id;
  change.device_id = (**store)->bootstrap_state().device_id;
  // Read afresh under the lock, so a second attach to the same document builds on the revision the
  // first one left.
  change.base_revision = document->revision;
  // Inserts after the last block, whose hash must still match. The document needs at least one
  // block, as back() on an empty list is undefined.
  change.operations.push_back(
      core::patch::InsertBlock{document->blocks.back().id, document->blocks.back().content_hash, *block});
  change.created_at = core::Timestamp::now();
  auto applied = (**store)->attachments().apply_change_with_attachment(change, attachment);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
}

// An attachment row the store's own writer would refuse (another directory,
// another name), as an older release or another device could leave it.
void insert_attachment_row(WorkspaceShell& app, const std::string& document_id,
                           const std::string& local_path) {
  // A separate connection to the same file, which goes around the checks in the application's own
  // store.
  auto opened = storage::open_profile_database(app.database());
  ASSERT_TRUE(opened.has_value());
  storage::Database& db = opened->database;
  // Workspace and timestamps are copied from the document's row. An unknown document id would
  // select nothing, insert no row and still succeed.
  auto statement = db.prepare(
      "INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, byte_size, "
      "media_type, "
      "created_at, updated_at) SELECT ?1, workspace_id, id, ?2, ?3, 1, 'image/png', created_at, created_at "
      "FROM documents WHERE id = ?4");
  ASSERT_TRUE(statement.has_value());
  ASSERT_TRUE(statement->bind_all(core::new_id(), local_path, std::string(64, 'a'), document_id).has_value());
  ASSERT_TRUE(statement->run().has_value());
}

// Leaves a document in the trash: its row remains, get_document still reads it with status
// "deleted", and a purge will accept it.
std::string deleted_document(WorkspaceShell& app) {
  const std::string id = app.ok("create_document", {{"title", "Doc"}})["id"];
  (void)app.ok("delete_document", {{"documentId", id}});
  return id;
}

TEST(PurgeDocuments, DeletesOnlyRemovableFilesThatNoLiveRowStillNames) {
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  const std::string purged = app.ok("create_document", {{"title", "Purged"}})["id"];
  const std::string live = app.ok("create_document", {{"title", "Live"}})["id"];
  // Four files for four outcomes: own is named by the purged document alone, shared also by a live
  // one, upper has the wrong extension case, and elsewhere lies outside the source directory.
  const std::string own = core::new_id() + ".attachment";
  const std::string shared = core::new_id() + ".attachment";
  const std::string upper = core::new_id() + ".ATTACHMENT";
  const fs::path elsewhere = app.directory() / (core::new_id() + ".attachment");
  for (const fs::path& file : {app.sources() / own, app.sources() / shared, app.sources() / upper, elsewhere})
    write_file(file);
  attach(app, purged, own);
  attach(app, purged, shared);
  insert_attachment_row(app, purged, upper);
  insert_attachment_row(app, purged, elsewhere.string());
  // Gives the live document a row with the same local_path, which is what must keep the shared
  // file.
  insert_attachment_row(app, live, shared);
  (void)app.ok("delete_document", {{"documentId", purged}});

  // The inner braces make a JSON array, not an object, because their elements are plain strings
  // rather than key and value pairs.
  const json answer = app.ok("purge_documents", {{"documentIds", {purged}}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["documentId"], purged);
  EXPECT_EQ(answer[0]["schemaVersion"], 1);
  EXPECT_FALSE(fs::exists(app.sources() / own));
  EXPECT_TRUE(fs::exists(app.sources() / shared));  // the live document still shows it
  EXPECT_TRUE(fs::exists(app.sources() / upper));
  EXPECT_TRUE(fs::exists(elsewhere));
  // Leaving a file alone by rule is no failure, so nothing is recorded for the three that stay.
  EXPECT_TRUE(diagnostics.records().empty());
  // A purged document is gone altogether, unlike a deleted one, which can still be read.
  EXPECT_EQ(app.error("get_document", {{"documentId", purged}})["code"], "NOT_FOUND");
}

TEST(PurgeDocuments, AMissingFileIsRecordedAndThePurgeStillAnswers) {
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  const std::string id = app.ok("create_document", {{"title", "Doc"}})["id"];
  // The name passes the removal rule, so the purge does try to delete it and fails for want of the
  // file.
  attach(app, id, core::new_id() + ".attachment");  // no file was ever written
  (void)app.ok("delete_document", {{"documentId", id}});
  EXPECT_EQ(app.ok("purge_documents", {{"documentIds", {id}}}).size(), 1u);
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "attachment_cleanup");
  EXPECT_EQ(records[0].event_code, "attachment_remove_failed");
}

TEST(PurgeDocuments, RefusedPurgesDeleteNeitherRowsNorFiles) {
  WorkspaceShell app;
  const std::string active = app.ok("create_document", {{"title", "Doc"}})["id"];
  const std::string name = core::new_id() + ".attachment";
  write_file(app.sources() / name);
  attach(app, active, name);
  const std::string deleted = deleted_document(app);
  // One active document refuses the whole batch. The deleted one comes first, so a purge working
  // through the list one at a time would already have removed it.
  EXPECT_EQ(app.error("purge_documents", {{"documentIds", {deleted, active}}})["code"], "INVALID_CHANGE");
  // A repeated id is refused as well, rather than being purged once.
  EXPECT_EQ(app.error("purge_documents", {{"documentIds", {deleted, deleted}}})["code"], "INVALID_CHANGE");
  EXPECT_EQ(app.error("purge_documents", {{"documentIds", {"nobody"}}})["code"], "NOT_FOUND");
  EXPECT_TRUE(fs::exists(app.sources() / name));
  // Still in the trash after three refusals, so none of them was carried out in part.
  EXPECT_EQ(app.ok("get_document", {{"documentId", deleted}})["status"], "deleted");
}

TEST(PurgeDocuments, APoisonedSourceRootAfterTheCommitStillAnswersThePurgeAndKeepsTheFiles) {
  testing::RecordingDiagnostics diagnostics;
  WorkspaceShell app;
  const std::string id = app.ok("create_document", {{"title", "Doc"}})["id"];
  const std::string name = core::new_id() + ".attachment";
  write_file(app.sources() / name);
  attach(app, id, name);
  (void)app.ok("delete_document", {{"documentId", id}});
  try {
    // The guard is a local of the try block, so it is destroyed while the exception unwinds. That
    // marks the lock as poisoned for whoever takes it next.
    auto root = state::lock(app.state->source_root(), state::kSourceRootLockName);
    throw std::runtime_error("a failure while holding the source root");
  } catch (const std::runtime_error&) {
  }
  // The rows are deleted without the source root. It is needed just for the files, so the answer
  // is a success and the file stays behind with one diagnostic.
  const json answer = app.ok("purge_documents", {{"documentIds", {id}}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["documentId"], id);
  EXPECT_TRUE(fs::exists(app.sources() / name));
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_code, "state_lock_poisoned");
}

// A purge that finds the disk full says so with the store's disk-full code
// and leaves the document in the trash; with room again it goes through.
TEST(PurgeDocuments, AFullDiskIsSaidAsSuchAndThePurgeCanBeRetried) {
  testing::RecordingDiagnostics diagnostics;
  orvo::testing::FaultVfs vfs(/*make_default=*/true);  // before the store's folder opens its files
  WorkspaceShell app;
  const std::string id = deleted_document(app);
  {
    // Scoped so that this second connection is closed before the disk is made full. The statement
    // adds 2000 blocks of 2000 characters, about 4 MB; the doubled braces in it are fmt's escape
    // for a literal {}.
    auto opened = storage::open_profile_database(app.database());
    ASSERT_TRUE(opened.has_value());
    // Blocks enough that the purge writes while it deletes, not only as it commits.
    ASSERT_TRUE(opened->database
                    .execute(fmt::format(
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                        "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
                        "content_hash, version, created_at, updated_at) SELECT '{0}-' || i, '{0}', 1000 + i, "
                        "'\"paragraph\"', printf('%.*c', 2000, 'x'), '{{}}', 'h', 1, created_at, created_at "
                        "FROM n, documents WHERE documents.id = '{0}'",
                        id))
                    .has_value());
    // No room left in the write-ahead log either.
    ASSERT_TRUE(opened->database.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  }
  // Set after all the preparation, which itself has to write, and lifted straight after the one
  // command that should fail.
  vfs.set_disk_full(true);
  const json refused = app.error("purge_documents", {{"documentIds", {id}}});
  vfs.set_disk_full(false);
  EXPECT_EQ(refused["code"], "LOCAL_STORAGE_FULL");
  // Only the start is compared, because the message goes on with a diagnostic number that differs
  // from run to run.
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with(
      "磁盘空间不足，文档未能彻底删除。请释放磁盘空间后重试。（诊断编号："))
      << refused;
  const auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_code, "sqlite_disk_full");
  EXPECT_EQ(records[0].user_facing_code, "LOCAL_STORAGE_FULL");
  // Ties the answer to the record, so the number a user is shown leads to the matching diagnostic.
  EXPECT_EQ(refused["diagnosticId"], records[0].id);

  const json kept = app.ok("get_document", {{"documentId", id}});
  EXPECT_EQ(kept["status"], "deleted");
  // The 2000 inserted blocks and the one the document was created with: the deletes made before
  // the disk ran out were rolled back.
  EXPECT_EQ(kept["blocks"].size(), 2001u);
  // The same application state retries without being reopened, so the failure must not leave a
  // transaction open or a lock poisoned.
  EXPECT_EQ(app.ok("purge_documents", {{"documentIds", {id}}}).size(), 1u);
  EXPECT_EQ(app.error("get_document", {{"documentId", id}})["code"], "NOT_FOUND");
}

}  // namespace
}  // namespace orvo::desktop::workspace_commands
