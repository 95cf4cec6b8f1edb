// The library lifecycle of SourceStore: promotion, removal into a tombstone,
// the deletions the quarantine protocol calls, and the three lists.

#include <gtest/gtest.h>

#include <functional>

#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/storage/stored_documents.h"

namespace orvo::storage {
namespace {

using core::source::SourceExtractionStrategy;
using core::source::SourceFile;
using core::source::SourceLifecycle;
using core::source::SourceParseStatus;
using testing::chunks_for;
using testing::first_value;
using testing::freeze_source;
using testing::pending_source;
using testing::TestClock;

// Success becomes "<ok>", so one string comparison covers both an unexpected success and a wrong
// message.
template <class T>
std::string library_error_of(const StorageResult<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// A failed listing is reported here as a test failure, because the empty vector it returns would
// otherwise satisfy the tests that expect an empty list.
std::vector<std::string> ids_of(const StorageResult<std::vector<SourceFile>>& files) {
  std::vector<std::string> ids;
  if (!files) {
    ADD_FAILURE() << files.error().message();
    return ids;
  }
  for (const SourceFile& file : *files) ids.push_back(file.id);
  return ids;
}

// Gives each test a fresh in-memory store whose time moves only when the test, or library_source,
// advances the clock. The helpers bring a source to a known stage through the store's own
// operations, and footprint reads back what an operation left in the tables.
class SourceLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<ProfileStore>(MUST(ProfileStore::in_memory({}, clock.clock())));
  }

  SourceStore sources() { return store->sources(); }

  SourceFile ready_source(std::string name) {
    SourceFile file = MUST(sources().create_source_file(pending_source(*store, std::move(name))));
    return MUST(sources().replace_source_chunks(file.id, chunks_for(file.id, 2),
                                                SourceExtractionStrategy::ChunkedRetrieval));
  }
  SourceFile library_source(std::string name) {
    const SourceFile file = ready_source(std::move(name));
    // Puts the promotion one second after the chunks were stored, so the two stamps differ. Each
    // call moves the shared clock as a side effect: on a fresh store the first source is promoted
    // at +1 s, a second one at +2 s.
    clock.advance(1);
    return MUST(sources().promote_source_to_workspace_knowledge(file.id));
  }

  // What a library operation leaves: the row, its chunks and its search rows.
  std::string footprint(std::string_view id) {
    // The inner SELECT yields NULL for a missing source, so a full deletion reads "[null,0,0]"; a
    // row that stays shows its lifecycle, removal time and update time ahead of the chunk and
    // search counts.
    return first_value(
        store_database(*store),
        fmt::format("SELECT json_array((SELECT json_array(lifecycle, removed_from_library_at, "
                    "updated_at) FROM source_files WHERE source_file_id = '{0}'), (SELECT count(*) "
                    "FROM source_chunks WHERE source_file_id = '{0}'), (SELECT count(*) FROM "
                    "workspace_search WHERE container_id = '{0}'))",
                    id));
  }

  TestClock clock;
  std::unique_ptr<ProfileStore> store;
};

TEST_F(SourceLibraryTest, PromotionRefusalsAndRepromotion) {
  SourceFile pending = MUST(sources().create_source_file(pending_source(*store, "pending")));
  SourceFile failed = MUST(sources().create_source_file(pending_source(*store, "failed")));
  failed = MUST(sources().mark_source_file_failed(failed.id, "broken"));
  const SourceFile ready = ready_source("ready");
  // Moves the clock off the creation time, so a refusal that still touched updated_at would show
  // in the pending source's footprint below, which must keep the epoch stamp.
  clock.advance(5);

  const std::string only_ready = "invalid local content: only a ready source can become workspace knowledge";
  EXPECT_EQ(library_error_of(sources().promote_source_to_workspace_knowledge(pending.id)), only_ready);
  EXPECT_EQ(library_error_of(sources().promote_source_to_workspace_knowledge(failed.id)), only_ready);
  EXPECT_EQ(library_error_of(sources().promote_source_to_workspace_knowledge("nope")),
            "source file nope was not found");
  EXPECT_EQ(footprint(pending.id), R"([["temporary",null,"2026-01-01T00:00:00.123456789Z"],0,0])");

  // The footprint after this call counts three search rows for two chunks: the extra one belongs
  // to the source itself.
  const SourceFile promoted = MUST(sources().promote_source_to_workspace_knowledge(ready.id));
  EXPECT_EQ(promoted.lifecycle, SourceLifecycle::WorkspaceKnowledge);
  EXPECT_EQ(promoted.updated_at, *clock.now);
  EXPECT_EQ(MUST(sources().get_source_file(ready.id)), promoted);
  // Library sources and their chunks become searchable.
  EXPECT_EQ(footprint(ready.id), R"([["workspace_knowledge",null,"2026-01-01T00:00:05.123456789Z"],2,3])");

  // Twice: only updatedAt changes.
  clock.advance(1);
  SourceFile again = MUST(sources().promote_source_to_workspace_knowledge(ready.id));
  EXPECT_EQ(again.updated_at, *clock.now);
  // Levels the one field that may differ, so the whole-record comparison covers the other fields.
  again.updated_at = promoted.updated_at;
  EXPECT_EQ(again, promoted);
}

TEST_F(SourceLibraryTest, RemovingABoundSourceLeavesATombstoneOutOfBothLists) {
  const SourceFile bound = library_source("bound");
  // The binding is what lets the removal below keep the row: without a task or a Cloud
  // reconciliation the store refuses to retain it.
  freeze_source(*store, "task-1", bound.id);
  const std::string workspace = store->bootstrap_state().workspace_id;
  EXPECT_TRUE(MUST(sources().source_has_task_bindings(bound.id)));
  clock.advance(3);

  const SourceFile tombstone = MUST(sources().retain_removed_workspace_knowledge_source(bound.id));
  // A tombstone is a row whose lifecycle is back to Temporary with removed_from_library_at set.
  // The lifecycle alone can't tell it from an ordinary temporary source, so code that cleans up or
  // promotes must look at the removal time too.
  EXPECT_EQ(tombstone.lifecycle, SourceLifecycle::Temporary);
  EXPECT_EQ(tombstone.removed_from_library_at, *clock.now);
  EXPECT_EQ(tombstone.updated_at, *clock.now);
  EXPECT_EQ(MUST(sources().get_source_file(bound.id)), tombstone);
  // Chunks stay for the task; search rows go.
  EXPECT_EQ(footprint(bound.id),
            R"([["temporary","2026-01-01T00:00:04.123456789Z","2026-01-01T00:00:04.123456789Z"],2,0])");
  EXPECT_TRUE(ids_of(sources().list_source_files(workspace, SourceLifecycle::WorkspaceKnowledge)).empty());
  EXPECT_TRUE(ids_of(sources().list_unbound_temporary_source_files(workspace)).empty());

  // A tombstone is refused by every path but its own clean-up.
  EXPECT_EQ(library_error_of(sources().promote_source_to_workspace_knowledge(bound.id)),
            "invalid local content: a source removed from the library cannot be promoted again");
  EXPECT_EQ(library_error_of(sources().retain_removed_workspace_knowledge_source(bound.id)),
            "invalid local content: only workspace knowledge can be removed from the library");
  EXPECT_EQ(library_error_of(sources().get_unbound_temporary_source(bound.id)),
            "invalid local content: workspace knowledge and removal tombstones must not be deleted through "
            "temporary-source cleanup");
  // The tombstone's own clean-up waits for the task: while the task_source_files row exists, the
  // error names the task and the list below leaves the source out.
  EXPECT_EQ(library_error_of(sources().delete_unbound_removed_workspace_knowledge_source(bound.id)),
            "invalid local content: source file " + bound.id + " is frozen by task task-1");
  EXPECT_TRUE(ids_of(sources().list_unbound_removed_workspace_knowledge_sources()).empty());
}

TEST_F(SourceLibraryTest, UnboundLibrarySourceIsDeletedWithChunksAndSearchRows) {
  const SourceFile library = library_source("library");
  EXPECT_FALSE(MUST(sources().source_has_task_bindings(library.id)));
  // With no task row and no queued mirror there is nothing to keep a tombstone for, so the store
  // refuses to retain the source and direct deletion is the way out.
  EXPECT_EQ(library_error_of(sources().retain_removed_workspace_knowledge_source(library.id)),
            "invalid local content: only task-bound or Cloud-reconciling workspace knowledge can be retained "
            "after removal");
  // The deletion returns the record as it stood before it went, which is why it can be compared
  // with the promoted source.
  EXPECT_EQ(MUST(sources().delete_unbound_workspace_knowledge_source(library.id)), library);
  EXPECT_EQ(footprint(library.id), "[null,0,0]");
  EXPECT_EQ(library_error_of(sources().delete_unbound_workspace_knowledge_source(library.id)),
            "source file " + library.id + " was not found");
}

TEST_F(SourceLibraryTest, RefusalsOfTheDeletionsChangeNothing) {
  const SourceFile temporary = ready_source("temporary");
  const SourceFile library = library_source("library");
  const SourceFile bound = ready_source("bound");
  freeze_source(*store, "task-1", bound.id);
  struct Case {
    std::string name;
    std::function<StorageResult<SourceFile>()> run;
    std::string error;
  };
  const std::string not_temporary =
      "invalid local content: workspace knowledge and removal tombstones must not be deleted through "
      "temporary-source cleanup";
  // Each deletion path accepts one kind of source: temporary, library or tombstone. The cases hand
  // each path a source of the wrong kind, and add a frozen temporary source and an unknown id.
  const Case cases[] = {
      {"library source as temporary", [&] { return sources().delete_unbound_temporary_source(library.id); },
       not_temporary},
      {"bound temporary", [&] { return sources().delete_unbound_temporary_source(bound.id); },
       "invalid local content: source file " + bound.id + " is frozen by task task-1"},
      {"temporary through library removal",
       [&] { return sources().delete_unbound_workspace_knowledge_source(temporary.id); },
       "invalid local content: only workspace knowledge can be deleted through library removal"},
      {"temporary as tombstone",
       [&] { return sources().delete_unbound_removed_workspace_knowledge_source(temporary.id); },
       "invalid local content: source has no pending deletion tombstone"},
      {"library source as tombstone",
       [&] { return sources().get_unbound_removed_workspace_knowledge_source(library.id); },
       "invalid local content: source has no pending deletion tombstone"},
      {"absent", [&] { return sources().delete_unbound_temporary_source("nope"); },
       "source file nope was not found"},
  };
  // Covers all three sources, so a refusal that altered a source other than the one it was called
  // on would also show.
  const std::string before = footprint(temporary.id) + footprint(library.id) + footprint(bound.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(library_error_of(c.run()), c.error);
    EXPECT_EQ(footprint(temporary.id) + footprint(library.id) + footprint(bound.id), before);
  }
  // Any parse status of an unbound temporary source may be deleted.
  SourceFile pending = MUST(sources().create_source_file(pending_source(*store, "pending")));
  EXPECT_EQ(MUST(sources().delete_unbound_temporary_source(pending.id)), pending);
  EXPECT_EQ(MUST(sources().delete_unbound_temporary_source(temporary.id)).id, temporary.id);
  EXPECT_EQ(footprint(temporary.id), "[null,0,0]");
}

TEST_F(SourceLibraryTest, UnboundTemporaryListIsNewestFirstWithTiesById) {
  const std::string workspace = store->bootstrap_state().workspace_id;
  SourceFile a = MUST(sources().create_source_file(pending_source(*store, "a")));
  SourceFile b = MUST(sources().create_source_file(pending_source(*store, "b")));
  clock.advance(1);
  // The current clock time has to be passed in: by default pending_source stamps the epoch, and
  // all three would tie.
  SourceFile newest =
      MUST(sources().create_source_file(pending_source(*store, "c", SourceLifecycle::Temporary, *clock.now)));
  const SourceFile bound = ready_source("bound");
  freeze_source(*store, "task-1", bound.id);
  library_source("library");
  // The equal stamps of a and b leave the id to decide; the ids aren't known in advance, so the
  // test orders them itself. The bound source and the library source must both be absent.
  std::vector<std::string> expected = {newest.id, std::min(a.id, b.id), std::max(a.id, b.id)};
  EXPECT_EQ(ids_of(sources().list_unbound_temporary_source_files(workspace)), expected);
  EXPECT_EQ(library_error_of(sources().list_unbound_temporary_source_files("ws-x")),
            "workspace ws-x was not found");
}

TEST_F(SourceLibraryTest, CleanupListSkipsAnUnfinishedUploadUntilItCompletes) {
  const SourceFile first = library_source("first");
  const SourceFile second = library_source("second");
  // Only the second source gets an upload row in the outbox; the first never has one and so stays
  // in each expected list below.
  MUST(store->cloud_mirrors().queue_source_cloud_mirror(second.id, "org_1"));
  freeze_source(*store, "task-1", first.id);
  freeze_source(*store, "task-2", second.id);
  clock.advance(1);
  // The second source is removed one second before the first, and the expected lists follow that
  // order of removal, not the order of creation.
  MUST(sources().retain_removed_workspace_knowledge_source(second.id));
  clock.advance(1);
  MUST(sources().retain_removed_workspace_knowledge_source(first.id));
  // The tasks end: the rows that named the sources go.
  MUST(store_database(*store).execute("DELETE FROM task_source_files"));

  auto set_upload = [&](std::string_view status) {
    auto update = MUST(store_database(*store).prepare(
        "UPDATE cloud_mirror_outbox SET status = ?2 WHERE source_file_id = ?1 AND operation = 'upload'"));
    MUST(update.bind_all(second.id, status));
    MUST(update.run());
  };
  // An upload that is pending, processing or failed holds the tombstone back, so a failed one
  // counts as unfinished. Completed and cancelled release it, and then the second source comes
  // first.
  const std::pair<std::string, std::vector<std::string>> rows[] = {
      {"pending", {first.id}},
      {"processing", {first.id}},
      {"failed", {first.id}},
      {"completed", {second.id, first.id}},
      {"cancelled", {second.id, first.id}},
  };
  for (const auto& [status, expected] : rows) {
    SCOPED_TRACE(status);
    set_upload(status);
    EXPECT_EQ(ids_of(sources().list_unbound_removed_workspace_knowledge_sources()), expected);
  }
  EXPECT_EQ(MUST(sources().get_unbound_removed_workspace_knowledge_source(first.id)).id, first.id);
  EXPECT_EQ(MUST(sources().delete_unbound_removed_workspace_knowledge_source(first.id)).id, first.id);
  EXPECT_EQ(footprint(first.id), "[null,0,0]");
}

TEST_F(SourceLibraryTest, DocumentSourcesAreTheOnesItsTasksFroze) {
  const std::string workspace = store->bootstrap_state().workspace_id;
  // doc-x needs a real workspace other than the store's, so that the last check meets an existing
  // document in the wrong place and not a missing one.
  MUST(store_database(*store).execute(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws-other', 'O', 't', 't')"));
  testing::add_documents(*store, {{.id = "doc-1", .title = "One"},
                                  {.id = "doc-2", .title = "Two"},
                                  {.id = "doc-x", .title = "X", .workspace_id = "ws-other"}});
  const SourceFile library = library_source("library");
  const SourceFile temporary = ready_source("temporary");
  const SourceFile elsewhere = ready_source("elsewhere");
  freeze_source(*store, "task-1", library.id);
  freeze_source(*store, "task-1", temporary.id);
  // The temporary source is now frozen by two tasks that both end up on doc-1, yet the expected
  // list names it once.
  freeze_source(*store, "task-2", temporary.id);
  freeze_source(*store, "task-3", elsewhere.id);
  // freeze_source leaves the document unset, so the tasks are linked here: task-3 goes to doc-2,
  // task-1 and task-2 to doc-1.
  MUST(store_database(*store).execute(
      "UPDATE tasks SET primary_document_id = CASE task_id WHEN 'task-3' THEN 'doc-2' ELSE 'doc-1' END"));

  // Newest update first: the library source was promoted last.
  EXPECT_EQ(ids_of(sources().list_document_source_files(workspace, "doc-1")),
            (std::vector<std::string>{library.id, temporary.id}));
  EXPECT_EQ(ids_of(sources().list_document_source_files(workspace, "doc-2")),
            std::vector<std::string>{elsewhere.id});
  // A missing document and a document of another workspace give different errors, and neither
  // gives an empty list.
  EXPECT_EQ(library_error_of(sources().list_document_source_files(workspace, "doc-9")),
            "document doc-9 was not found");
  EXPECT_EQ(library_error_of(sources().list_document_source_files(workspace, "doc-x")),
            "invalid local content: document doc-x is outside workspace " + workspace);
}

}  // namespace
}  // namespace orvo::storage
