/*
 * Runs the document agent's source reader against a real on-disk store, checking how it ranks,
 * limits and renders search hits and how it reads chunks within a task's scope. A test first
 * stores text files as chunks with ready, then freezes them into a task with task_over, because
 * the frozen record is taken from the file as it stands after chunking. The reader is then built
 * over the same store and called with the task id and the file ids to look in. Expected results
 * are worked out from chunk ids fetched separately through chunk_ids.
 */
#include "desktop/document_agent_runtime/source_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/source/source_records.h"
#include "storage/sources/source_store.h"
#include "tests/storage/tasks/task_store_fixture.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

// One chunk to be stored. Its ordinal is not given here: ready takes it from the position in the
// list.
struct SourceReaderChunkText {
  std::string text;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page;
};

// The task store's fixture over a real store file instead of memory.
class SourceReaderTest : public storage::testing::TaskStoreTest {
 protected:
  // Replaces the base SetUp without calling it, so the clock is set before the store opens and
  // stamps its first rows.
  void SetUp() override {
    *clock.now = core::task::testing::kT1;
    // The directory is a member of this class and the store one of the base, so destruction alone
    // would remove the directory first; TearDown's reset turns that order round.
    store = std::make_unique<storage::ProfileStore>(MUST(storage::ProfileStore::open_durable(
        dir.path() / "profile.sqlite", storage::RecoverInterruptedWork::No, {}, clock.clock())));
    storage::testing::add_documents(*store, {{.id = "d1", .title = "One", .paragraphs = {"a"}}});
  }
  // The store closes before its directory goes.
  void TearDown() override { store.reset(); }

  // Takes a file from pending to searchable and returns the record that comes back from storing
  // its chunks, which callers must use when building a scope.
  core::source::SourceFile ready(std::string name, const std::vector<SourceReaderChunkText>& texts) {
    storage::SourceStore sources = store->sources();
    core::source::SourceFile file = MUST(sources.create_source_file(storage::testing::pending_source(
        *store, std::move(name), core::source::SourceLifecycle::Temporary, core::task::testing::kT0)));
    std::vector<core::source::SourceChunk> chunks;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Ordinals count from 0 in list order, and the ranking test relies on them to break ties.
      chunks.push_back(MUST(core::source::SourceChunk::create(
          file.id, static_cast<std::int64_t>(i), texts[i].heading, texts[i].page, texts[i].text)));
    }
    return MUST(sources.replace_source_chunks(file.id, std::move(chunks),
                                              core::source::SourceExtractionStrategy::ChunkedRetrieval));
  }

  // Lists a file twice in the scope: by id as readable, and as a frozen record of its present
  // state. Call it after ready for the files concerned.
  void task_over(std::string id, const std::vector<core::source::SourceFile>& files) {
    core::scope::TaskScope scope = core::task::testing::read_only_scope();
    for (const auto& f : files) {
      scope.read_scope.source_file_ids.push_back(f.id);
      scope.read_scope.frozen_source_files.push_back(core::scope::FrozenSourceFile::from_source(f));
    }
    add_task(std::move(id), std::move(scope));
  }

  // The tests use the index in this list as the chunk's ordinal, so ids[1] stands for the second
  // text passed to ready.
  std::vector<std::string> chunk_ids(const core::source::SourceFile& file) {
    std::vector<std::string> ids;
    for (const auto& c : MUST(store->sources().list_source_chunks(file.id))) ids.push_back(c.id);
    return ids;
  }

  ::orvo::testing::TempDirectory dir;
};

TEST_F(SourceReaderTest, SearchRanksByOffsetOrdinalThenRequestOrder) {
  const auto a = ready("a.txt", {{"xx needle", "Intro", 3},
                                 {"needle first", std::nullopt, std::nullopt},
                                 {"nothing here", std::nullopt, std::nullopt}});
  const auto b =
      ready("b.txt", {{"NEEDLE in b", std::nullopt, std::nullopt}, {"x needle", "H", std::nullopt}});
  task_over("t1", {a, b});
  RepositoryDocumentAgentSourceReader reader(*store);
  const std::vector<std::string> files = {a.id, b.id};
  const auto a_ids = chunk_ids(a);
  const auto b_ids = chunk_ids(b);

  // The stored texts mix "needle" and "NEEDLE", so equal results for both spellings show that case
  // is ignored on either side.
  const auto lower = VALUE_OR_FAIL(reader.search("t1", files, "needle", 10));
  const auto upper = VALUE_OR_FAIL(reader.search("t1", files, "NeEdLe", 10));
  EXPECT_EQ(lower, upper);
  std::vector<std::string> order;
  for (const auto& hit : lower) order.push_back(hit.chunk_id);
  // Offset 0: a#1 (ordinal 1), b#0 (ordinal 0) -> b#0 then a#1; offset 2: b#1
  // (ordinal 1); offset 3: a#0.
  EXPECT_EQ(order, (std::vector<std::string>{b_ids[0], a_ids[1], b_ids[1], a_ids[0]}));
  // Rank 3 is the first chunk of a.txt, the one stored with both a heading and a page, so this
  // shows them carried through to the hit.
  EXPECT_EQ(lower[3].heading, "Intro");
  EXPECT_EQ(lower[3].page_number, 3);
  EXPECT_EQ(lower[3].file_name, "a.txt");
  // An absent heading or page is written as null instead of being left out. The keys come out in
  // alphabetical order, and the doubled braces are fmt's escape for single ones.
  EXPECT_EQ(source_search_hit_json(lower[1]).dump(),
            fmt::format(R"({{"chunkHash":"{}","chunkId":"{}","excerpt":"needle first","fileName":"a.txt",)"
                        R"("heading":null,"pageNumber":null,"sourceFileId":"{}"}})",
                        lower[1].chunk_hash, a_ids[1], a.id));

  // A limit of 0 means no hits, not an unlimited search and not an error. The limit of 2 then cuts
  // the four matches down.
  EXPECT_TRUE(VALUE_OR_FAIL(reader.search("t1", files, "needle", 0)).empty());
  EXPECT_EQ(VALUE_OR_FAIL(reader.search("t1", files, "needle", 2)).size(), 2U);

  // Equal offset and ordinal: the file named first wins.
  const std::vector<std::string> reversed = {b.id, a.id};
  // An empty query matches all five chunks, even "nothing here", at the same offset, which leaves
  // ordinal and request order to decide.
  const auto empty_query = VALUE_OR_FAIL(reader.search("t1", reversed, "", 10));
  ASSERT_EQ(empty_query.size(), 5U);
  EXPECT_EQ(empty_query[0].chunk_id, b_ids[0]);
  EXPECT_EQ(empty_query[1].chunk_id, a_ids[0]);
}

TEST_F(SourceReaderTest, SearchExcerptIsCompactedAndBounded) {
  const std::string long_text = "  start\n\n" + std::string(400, 'q') + "  ";
  const auto a = ready("a.txt", {{long_text, std::nullopt, std::nullopt}});
  task_over("t1", {a});
  RepositoryDocumentAgentSourceReader reader(*store);
  const std::vector<std::string> files = {a.id};
  const auto hits = VALUE_OR_FAIL(reader.search("t1", files, "START", 5));
  ASSERT_EQ(hits.size(), 1U);
  // The expected text comes from compact_text itself, so the next check separately pins what
  // compacting does: leading blanks go and the two newlines become one space.
  EXPECT_EQ(hits[0].excerpt, compact_text(long_text, 240));
  EXPECT_TRUE(hits[0].excerpt.starts_with("start q"));
  EXPECT_FALSE(hits[0].heading.has_value());
}

TEST_F(SourceReaderTest, ReadChunksKeepsRequestOrderAndRefusesOutOfScope) {
  const auto a = ready("a.txt", {{"one", std::nullopt, std::nullopt},
                                 {"two", std::nullopt, std::nullopt},
                                 {"three", std::nullopt, std::nullopt}});
  const auto b = ready("b.txt", {{"other", std::nullopt, std::nullopt}});
  task_over("t1", {a, b});
  RepositoryDocumentAgentSourceReader reader(*store);
  const auto a_ids = chunk_ids(a);
  const auto b_ids = chunk_ids(b);
  const std::vector<std::string> only_a = {a.id};
  const std::vector<std::string> both = {a.id, b.id};

  // The wanted ids jump between files and run against ordinal order, so a result in storage order
  // would fail.
  const std::vector<std::string> wanted = {a_ids[2], b_ids[0], a_ids[0]};
  const auto chunks = VALUE_OR_FAIL(reader.read_chunks("t1", both, wanted));
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].chunk.text, "three");
  EXPECT_EQ(chunks[1].chunk.text, "other");
  EXPECT_EQ(chunks[1].file_name, "b.txt");
  EXPECT_EQ(chunks[2].chunk.text, "one");

  // An empty error means the read must succeed.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> chunks;
    std::optional<DocumentAgentToolStateError> error;
  };
  // The files argument narrows the task's scope: b's chunk is refused when only a is named,
  // although the task may read both. A repeated chunk id is refused too. Naming nothing succeeds,
  // but an unknown file fails even with no chunks asked for.
  const std::vector<Case> cases = {
      {only_a, {b_ids[0]}, DocumentAgentToolStateError::ObjectNotInScope},
      {only_a, {a_ids[0], a_ids[0]}, DocumentAgentToolStateError::ObjectNotInScope},
      {only_a, {"no-such-chunk"}, DocumentAgentToolStateError::ObjectNotInScope},
      {{}, {}, std::nullopt},
      {{}, {a_ids[0]}, DocumentAgentToolStateError::ObjectNotInScope},
      {{"no-such-file"}, {}, DocumentAgentToolStateError::SourceReadUnavailable},
  };
  for (const Case& c : cases) {
    const auto out = reader.read_chunks("t1", c.files, c.chunks);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), *c.error);
    } else {
      EXPECT_TRUE(out.has_value());
    }
  }
  EXPECT_EQ(reader.read_chunks("no-task", only_a, {}).error(),
            DocumentAgentToolStateError::SourceReadUnavailable);

  // A source the task can no longer read.
  sql("DROP TRIGGER task_source_snapshot_is_immutable");
  // Only a's row turns stale; b's keeps its status.
  sql(fmt::format("UPDATE task_source_files SET usage_status = 'stale' WHERE source_file_id = '{}'", a.id));
  const std::vector<std::string> first = {a_ids[0]};
  EXPECT_EQ(reader.read_chunks("t1", only_a, first).error(),
            DocumentAgentToolStateError::SourceReadUnavailable);
  // The query "o" would still match "other" in b, yet one stale file among those named fails the
  // whole search instead of shortening the result.
  EXPECT_EQ(reader.search("t1", both, "o", 5).error(), DocumentAgentToolStateError::SourceReadUnavailable);
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
