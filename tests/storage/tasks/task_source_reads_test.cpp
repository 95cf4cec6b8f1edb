/*
 * Tests how a task reads the sources frozen into its scope, against an in-memory store. Each test
 * stores sources with known chunks, puts them in the scope of a stored task, then calls either the
 * task store or the free functions that take the database directly. One test alters rows behind
 * the store's back and expects validation to notice; the others cover paging, chunk statistics and
 * which chunk requests are refused. Refusals are compared by their full message text in nearly all
 * cases, so rewording a message breaks these tests.
 */
#include "storage/sources/task_source_reads.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/source/source_records.h"
#include "storage/sources/source_store.h"
#include "storage/tasks/task_store.h"
#include "tests/storage/tasks/task_store_fixture.h"

namespace orvo::storage::testing {
namespace {

using ::orvo::testing::outcome_text;

// Test Framework builds a new fixture for each test, and SetUp opens a new in-memory store, so
// dropped triggers and damaged rows do not reach the next test.
class TaskSourceReadTest : public TaskStoreTest {
 protected:
  // A ready source of `texts`, one chunk each.
  core::source::SourceFile ready_source(std::string name, const std::vector<std::string>& texts) {
    SourceStore sources = store->sources();
    // The file is created first because every chunk is built from its id.
    core::source::SourceFile file = MUST(sources.create_source_file(
        pending_source(*store, std::move(name), core::source::SourceLifecycle::Temporary, kT0)));
    std::vector<core::source::SourceChunk> chunks;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Ordinals start at 0 while the number after "Part" starts at 1: the second text gets
      // ordinal 1 and number 2. The hash test below rebuilds that chunk from the same values.
      chunks.push_back(MUST(core::source::SourceChunk::create(file.id, static_cast<std::int64_t>(i), "Part",
                                                              static_cast<std::int64_t>(i) + 1, texts[i])));
    }
    // Returns the record that comes back from the replacement, not `file`, which was obtained
    // before any chunk was stored. source_task freezes the record it is handed, so it needs this
    // later one.
    return MUST(sources.replace_source_chunks(file.id, std::move(chunks),
                                              core::source::SourceExtractionStrategy::ChunkedRetrieval));
  }

  static std::vector<std::string> numbered_texts(int count) {
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) texts.push_back(fmt::format("chunk {} text", i));
    return texts;
  }

  core::task::AgentTask source_task(std::string id, const std::vector<core::source::SourceFile>& files) {
    core::scope::TaskScope scope = core::task::testing::read_only_scope();
    for (const auto& f : files) {
      // Both lists are filled in step, so every id in the read scope has its frozen record.
      scope.read_scope.source_file_ids.push_back(f.id);
      scope.read_scope.frozen_source_files.push_back(core::scope::FrozenSourceFile::from_source(f));
    }
    return add_task(std::move(id), std::move(scope));
  }

  // Lets the test damage a frozen source's chunks, as damage outside the
  // program would.
  void drop_chunk_triggers() {
    sql("DROP TRIGGER source_chunks_bound_update_is_forbidden; DROP TRIGGER "
        "source_files_bound_identity_is_immutable");
  }
};

TEST_F(TaskSourceReadTest, FrozenSourcesAreProvedAgainstTheirChunks) {
  const auto source = ready_source("a.txt", numbered_texts(3));
  const auto task = source_task("t1", {source});
  EXPECT_EQ(outcome_text(validate_source_scope_against_storage(db(), task, clock.clock())), "ok");

  drop_chunk_triggers();
  // A changed text alone fails the chunk's own hash check.
  sql(fmt::format("UPDATE source_chunks SET text = 'changed' WHERE source_file_id = '{}' AND ordinal = 1",
                  source.id));
  EXPECT_NE(outcome_text(validate_source_scope_against_storage(db(), task, clock.clock())), "ok");
  // With its hash changed to match, the chunk-set hash gives it away.
  const std::string changed_hash =
      MUST(core::source::SourceChunk::create(source.id, 1, "Part", 2, "changed")).content_hash;
  // The new hash comes from the same source id, ordinal, "Part" and number as the stored chunk, so
  // it differs through the text alone and the row agrees with itself again.
  sql(fmt::format("UPDATE source_chunks SET content_hash = '{}' WHERE source_file_id = '{}' AND ordinal = 1",
                  changed_hash, source.id));
  EXPECT_EQ(outcome_text(validate_source_scope_against_storage(db(), task, clock.clock())),
            fmt::format("invalid local content: source file {} has corrupt extracted chunks", source.id));

  // Stale, then of another workspace.
  const auto other = ready_source("b.txt", numbered_texts(1));
  // A second source and task are used because the first source's chunks are already damaged and
  // would still be reported.
  const auto other_task = source_task("t2", {other});
  sql(fmt::format("UPDATE source_files SET parse_status = 'stale' WHERE source_file_id = '{}'", other.id));
  EXPECT_EQ(
      outcome_text(validate_source_scope_against_storage(db(), other_task, clock.clock())),
      fmt::format("invalid local content: source file {} must finish parsing before a task can freeze it",
                  other.id));
  sql("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('elsewhere', 'O', 't', 't')");
  sql(fmt::format("UPDATE source_files SET workspace_id = 'elsewhere' WHERE source_file_id = '{}'",
                  other.id));
  // The row is still 'stale' here, so getting this message also shows that the workspace is
  // checked before the parse status.
  EXPECT_EQ(outcome_text(validate_source_scope_against_storage(db(), other_task, clock.clock())),
            fmt::format("invalid local content: Scope source file {} does not belong to task workspace {}",
                        other.id, other_task.workspace_id));
}

TEST_F(TaskSourceReadTest, ScansReadPagesOfTheRequestedSize) {
  const auto thirty_two = ready_source("a.txt", numbered_texts(32));
  const auto thirty_three = ready_source("b.txt", numbered_texts(33));
  source_task("t1", {thirty_two, thirty_three});
  const auto page_sizes = [&](const core::source::SourceFile& source) {
    std::vector<std::size_t> sizes;
    // Ordinals begin at 0 and a page starts after the cursor, so -1 asks for the first page.
    std::int64_t cursor = -1;
    for (int i = 0; i < 3; ++i) {
      const auto page = MUST(load_source_chunk_page(db(), source.id, cursor, 16));
      sizes.push_back(page.size());
      // An empty page leaves the cursor alone, since back() on an empty vector is undefined.
      if (!page.empty()) cursor = page.back().ordinal;
    }
    return sizes;
  };
  // With 32 chunks the cursor goes -1, 15, 31 and the third read finds nothing; with 33 the third
  // read returns ordinal 32 alone.
  EXPECT_EQ(page_sizes(thirty_two), (std::vector<std::size_t>{16, 16, 0}));
  EXPECT_EQ(page_sizes(thirty_three), (std::vector<std::size_t>{16, 16, 1}));

  // Covers both allowed limits and a size between them: 33 chunks fill 33 pages of 1, or 16 + 16 +
  // 1, or part of one page of 64.
  for (const std::int64_t size : {1, 16, 64}) {
    std::vector<std::int64_t> ordinals;
    ASSERT_OK(store->tasks().scan_task_source_chunks(
        "t1", thirty_three.id, size, [&](core::source::SourceChunk c) { ordinals.push_back(c.ordinal); }));
    ASSERT_EQ(ordinals.size(), 33U) << size;
    EXPECT_TRUE(std::ranges::is_sorted(ordinals)) << size;
  }
  // Refused before the task is loaded.
  for (const std::int64_t size : {0, 65}) {
    // No task "no-task" exists, so a lookup made before the size check would give the not-found
    // message expected further down.
    EXPECT_EQ(outcome_text(store->tasks().scan_task_source_chunks("no-task", thirty_two.id, size,
                                                                  [](core::source::SourceChunk) {})),
              "invalid local content: source chunk page size must be between 1 and 64");
  }
  EXPECT_EQ(outcome_text(store->tasks().scan_task_source_chunks("no-task", thirty_two.id, 16,
                                                                [](core::source::SourceChunk) {})),
            "task no-task was not found");
}

TEST_F(TaskSourceReadTest, ReadsStatsAndRequestedChunks) {
  const auto source = ready_source("a.txt", {"汉字测试文", "second", "third"});
  const auto unattached = ready_source("b.txt", {"x"});
  source_task("t1", {source});
  const auto stats = VALUE_OR_FAIL(store->tasks().task_source_chunk_stats("t1"));
  // Text is counted in characters, not bytes: the first chunk has 5 characters but 15 bytes in
  // UTF-8. The total is 16 over 3 chunks, and the unattached source adds nothing.
  EXPECT_EQ(stats, (TaskSourceChunkStats{3, 5 + 6 + 5}));

  // An empty id list asks for all chunks of the source.
  const auto chunks = VALUE_OR_FAIL(store->tasks().read_task_source_chunks("t1", source.id, {}));
  ASSERT_EQ(chunks.size(), 3U);
  // The ids are passed in reverse to show that the result follows the source's order, not the
  // request's.
  const std::vector<std::string> reversed = {chunks[1].id, chunks[0].id};
  const auto picked = VALUE_OR_FAIL(store->tasks().read_task_source_chunks("t1", source.id, reversed));
  ASSERT_EQ(picked.size(), 2U);
  EXPECT_EQ(picked[0].id, chunks[0].id);
  EXPECT_EQ(picked[1].id, chunks[1].id);

  const std::vector<std::string> twice = {chunks[0].id, chunks[0].id};
  EXPECT_EQ(outcome_text(store->tasks().read_task_source_chunks("t1", source.id, twice)),
            "invalid local content: source chunk IDs must be non-empty and unique");
  // This chunk does exist in the store, so the refusal is about which source it belongs to.
  const auto foreign_chunks = MUST(store->sources().list_source_chunks(unattached.id));
  const std::vector<std::string> foreign = {foreign_chunks[0].id};
  EXPECT_EQ(outcome_text(store->tasks().read_task_source_chunks("t1", source.id, foreign)),
            "invalid local content: one or more requested chunks do not belong to the scoped source");
  // Even with no ids named, a source outside the task's scope is an error rather than an empty
  // result.
  EXPECT_EQ(outcome_text(store->tasks().read_task_source_chunks("t1", unattached.id, {})),
            fmt::format("invalid local content: source file {} is not attached to task t1", unattached.id));
  // Used stays readable; failed is unavailable.
  sql("DROP TRIGGER task_source_snapshot_is_immutable");
  // The update has no WHERE clause; t1 with its single source is the only task stored in this
  // test.
  sql("UPDATE task_source_files SET usage_status = 'used', used_chunk_count = 1");
  EXPECT_EQ(outcome_text(store->tasks().read_task_source_chunks("t1", source.id, {})), "ok");
  sql("UPDATE task_source_files SET usage_status = 'stale', used_chunk_count = 0");
  EXPECT_EQ(outcome_text(store->tasks().read_task_source_chunks("t1", source.id, {})),
            fmt::format("invalid local content: source file {} is unavailable for task t1", source.id));
}

}  // namespace
}  // namespace orvo::storage::testing
