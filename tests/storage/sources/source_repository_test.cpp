/*
 * Checks how the source store moves sources through parsing, reads their chunks back, writes its
 * columns and settles parses that an exit cut short. Most tests run on a fresh in-memory store
 * with a movable clock; a helper brings a source to a wanted parse state, and where a refusal is
 * expected, a text snapshot of the row tells whether it was left alone. Rows are edited with SQL
 * directly where a test needs stored values that the store's own operations don't write. The
 * recovery tests use a database file instead, because the store has to be closed and opened again.
 */
#include "storage/sources/source_repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "core/source/source_hash.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/source_store.h"
#include "tests/storage/sources/source_fixture.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using core::source::SourceChunk;
using core::source::SourceExtractionStrategy;
using core::source::SourceFile;
using core::source::SourceLifecycle;
using core::source::SourceParseStatus;
using orvo::testing::TempDirectory;
using testing::chunks_for;
using testing::first_value;
using testing::freeze_source;
using testing::pending_source;
using testing::source_row;
using testing::TestClock;

template <class T>
std::string source_error_of(const StorageResult<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

class SourceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<ProfileStore>(MUST(ProfileStore::in_memory({}, clock.clock())));
  }

  // A stored source in `status`, reached through the store's own operations
  // (stale: a ready source the library marked stale).
  SourceFile source_in(SourceParseStatus status, std::string name) {
    // Each state is reached from a new pending source. Parsing, ready and failed need one store
    // call; stale needs chunks first and then a direct UPDATE. The returned record matches the
    // stored row, so a test may compare against its fields.
    SourceStore sources = store->sources();
    SourceFile file = MUST(sources.create_source_file(pending_source(*store, std::move(name))));
    switch (status) {
      case SourceParseStatus::Pending: break;
      case SourceParseStatus::Parsing:
        file = MUST(sources.begin_source_parsing(file.workspace_id, file.id));
        break;
      case SourceParseStatus::Ready:
        file = MUST(sources.replace_source_chunks(file.id, chunks_for(file.id, 2),
                                                  SourceExtractionStrategy::ChunkedRetrieval));
        break;
      case SourceParseStatus::Failed: file = MUST(sources.mark_source_file_failed(file.id, "broken")); break;
      case SourceParseStatus::Stale: {
        file = MUST(sources.replace_source_chunks(file.id, chunks_for(file.id, 2),
                                                  SourceExtractionStrategy::DirectContext));
        auto update = MUST(store_database(*store).prepare(
            "UPDATE source_files SET parse_status = 'stale' WHERE source_file_id = ?1"));
        MUST(update.bind_all(file.id));
        MUST(update.run());
        // The UPDATE bypassed the store, so the record in hand still says ready; reading it again
        // picks up the stale state.
        file = MUST(sources.get_source_file(file.id));
        break;
      }
    }
    return file;
  }

  TestClock clock;
  std::unique_ptr<ProfileStore> store;
};

TEST_F(SourceStoreTest, CreateRefusesWhatIsNotANewPendingSource) {
  SourceStore sources = store->sources();
  const SourceFile file = pending_source(*store);
  EXPECT_EQ(VALUE_OR_FAIL(sources.create_source_file(file)), file);
  EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_file(file.id)), file);

  SourceFile ready = pending_source(*store, "ready.txt");
  // The count, a 64-character set hash and a strategy are filled in to go with the ready state, so
  // the parse state is what the store has to object to.
  ready.parse_status = SourceParseStatus::Ready;
  ready.chunk_count = 1;
  ready.chunk_set_hash = std::string(64, 'c');
  ready.extraction_strategy = SourceExtractionStrategy::DirectContext;
  SourceFile elsewhere = pending_source(*store, "elsewhere.txt");
  elsewhere.workspace_id = "no-such-workspace";
  SourceFile invalid = pending_source(*store, "invalid.txt");
  invalid.content_hash = "x";
  // The second row offers the already stored record again, so its id collides. The others are new
  // records, each with one thing wrong: the state, the workspace or the hash.
  const std::pair<SourceFile, std::string> refused[] = {
      {ready, "invalid local content: a new source file must start in the pending parse state"},
      {file, "source file " + file.id + " already exists"},
      {elsewhere, "workspace no-such-workspace was not found"},
      {invalid, "source file schema is invalid: byte size, chunk count, or content Hash is invalid"},
  };
  for (const auto& [record, message] : refused) {
    EXPECT_EQ(source_error_of(sources.create_source_file(record)), message);
  }
  EXPECT_EQ(first_value(store_database(*store), "SELECT count(*) FROM source_files"), "1");
  EXPECT_EQ(source_error_of(sources.get_source_file("missing")), "source file missing was not found");
}

TEST_F(SourceStoreTest, TransitionTable) {
  using Status = SourceParseStatus;
  enum class Op { Begin, Replace, Fail };
  struct Case {
    Status from;
    Op op;
    std::string error;  // "{}" stands for the source id; empty: the move is allowed
    Status to = Status::Pending;
  };
  // Five states times three operations, fifteen rows. Parsing may begin from pending, failed or
  // stale; chunks may be stored from pending or parsing; a failure may be recorded from each of
  // the five, even over an earlier failure.
  const Case cases[] = {
      {Status::Pending, Op::Begin, "", Status::Parsing},
      {Status::Failed, Op::Begin, "", Status::Parsing},
      {Status::Stale, Op::Begin, "", Status::Parsing},
      {Status::Parsing, Op::Begin, "source file {} cannot begin parsing while it is Parsing"},
      {Status::Ready, Op::Begin, "source file {} cannot begin parsing while it is Ready"},
      {Status::Pending, Op::Replace, "", Status::Ready},
      {Status::Parsing, Op::Replace, "", Status::Ready},
      {Status::Ready, Op::Replace, "source file {} cannot store chunks while it is Ready"},
      {Status::Failed, Op::Replace, "source file {} cannot store chunks while it is Failed"},
      {Status::Stale, Op::Replace, "source file {} cannot store chunks while it is Stale"},
      {Status::Pending, Op::Fail, "", Status::Failed},
      {Status::Parsing, Op::Fail, "", Status::Failed},
      {Status::Ready, Op::Fail, "", Status::Failed},
      {Status::Failed, Op::Fail, "", Status::Failed},
      {Status::Stale, Op::Fail, "", Status::Failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case runs twice on its own source, once free and once frozen by a task. The counter
    // gives the thirty runs different names, and from them different file records and task ids.
    for (const bool frozen : {false, true}) {
      const std::string name = fmt::format("case-{}", n++);
      SCOPED_TRACE(name + (frozen ? " frozen" : ""));
      const SourceFile file = source_in(c.from, name);
      if (frozen) freeze_source(*store, "task-" + name, file.id);
      const std::string before = source_row(*store, file.id);
      // An allowed move must carry this later time in updated_at, while a refused one must leave
      // the old stamp in the snapshot.
      clock.advance(1);
      SourceStore sources = store->sources();
      const auto replacement = chunks_for(file.id, 3);
      // The lambda lets the result be initialised once from whichever call the case names. Fail
      // leaves the switch and reaches the return at the end, so each operation yields a value.
      StorageResult<SourceFile> result = [&] {
        switch (c.op) {
          case Op::Begin: return sources.begin_source_parsing(file.workspace_id, file.id);
          case Op::Replace:
            return sources.replace_source_chunks(file.id, replacement,
                                                 SourceExtractionStrategy::PerFileSummary);
          case Op::Fail: break;
        }
        return sources.mark_source_file_failed(file.id, " 解析失败 ");
      }();
      std::string error = c.error;
      // The freeze takes precedence over the state: a frozen ready source asked to begin reports
      // the task, not "cannot begin parsing while it is Ready". The "{}" stays in the text for the
      // source id, which is filled in below.
      if (frozen) error = "source file {} is frozen by task task-" + name;
      if (!error.empty()) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(),
                  "invalid local content: " + fmt::format(fmt::runtime(error), file.id));
        EXPECT_EQ(source_row(*store, file.id), before);
        continue;
      }
      ASSERT_OK(result);
      EXPECT_EQ(result->parse_status, c.to);
      EXPECT_EQ(result->updated_at, *clock.now);
      EXPECT_EQ(result->created_at, file.created_at);
      EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_file(file.id)), *result);
      const auto chunks = VALUE_OR_FAIL(sources.list_source_chunks(file.id));
      // Checked after each allowed move, so chunk rows and the stored count can't drift apart, for
      // instance when a ready source with two chunks is marked failed.
      EXPECT_EQ(static_cast<std::int64_t>(chunks.size()), result->chunk_count);
      // The message is kept as given, with its surrounding blanks; a message of nothing but blanks
      // is refused, as the next test shows.
      if (c.op == Op::Fail) {
        EXPECT_EQ(result->parse_error, " 解析失败 ");
      }
      if (c.op == Op::Replace) {
        EXPECT_EQ(result->chunk_count, 3);
        EXPECT_EQ(chunks, replacement);
        EXPECT_EQ(result->extraction_strategy, SourceExtractionStrategy::PerFileSummary);
      }
      // Matters for the failed case: the "broken" set by source_in has to be cleared when parsing
      // starts again.
      if (c.op == Op::Begin) {
        EXPECT_FALSE(result->parse_error.has_value());
      }
    }
  }
}

TEST_F(SourceStoreTest, RefusalsBeforeAnyWrite) {
  SourceStore sources = store->sources();
  const SourceFile file = source_in(SourceParseStatus::Pending, "a");
  const SourceFile other = source_in(SourceParseStatus::Pending, "b");
  const std::string before = source_row(*store, file.id);
  const std::vector<SourceChunk> none;
  struct Case {
    std::string name;
    std::function<StorageResult<SourceFile>()> run;
    std::string error;
  };
  // The cases separate checks that could mask each other. Chunks of the other source are valid in
  // themselves, so ownership alone is wrong. Dropping the middle of three chunks leaves ordinals 0
  // and 2 with the right owner, so contiguity alone is wrong. The blank message mixes a space, a
  // tab and the ideographic space U+3000, so trimming only ASCII blanks would not reject it.
  const Case cases[] = {
      {"begin in another workspace", [&] { return sources.begin_source_parsing("ws-x", file.id); },
       "invalid local content: source file " + file.id + " is outside workspace ws-x"},
      {"begin a missing source", [&] { return sources.begin_source_parsing(file.workspace_id, "nope"); },
       "source file nope was not found"},
      {"replace with no chunks",
       [&] { return sources.replace_source_chunks(file.id, none, SourceExtractionStrategy::DirectContext); },
       "source chunk schema is invalid: a parsed source must contain at least one chunk"},
      {"replace with another source's chunks",
       [&] {
         return sources.replace_source_chunks(file.id, chunks_for(other.id, 2),
                                              SourceExtractionStrategy::DirectContext);
       },
       "invalid local content: all chunks must belong to the named source file"},
      {"replace with a gap",
       [&] {
         auto chunks = chunks_for(file.id, 3);
         chunks.erase(chunks.begin() + 1);
         return sources.replace_source_chunks(file.id, chunks, SourceExtractionStrategy::DirectContext);
       },
       "source chunk schema is invalid: chunks must belong to one source and use contiguous ordinals"},
      {"fail with blanks", [&] { return sources.mark_source_file_failed(file.id, " \t\u3000"); },
       "invalid local content: source parse error must not be empty"},
      {"fail a missing source", [&] { return sources.mark_source_file_failed("nope", "x"); },
       "source file nope was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(source_error_of(c.run()), c.error);
    EXPECT_EQ(source_row(*store, file.id), before);
  }
}

TEST_F(SourceStoreTest, ReadsChunksByOrdinalAndById) {
  SourceStore sources = store->sources();
  const SourceFile file = source_in(SourceParseStatus::Parsing, "a");
  auto chunks = chunks_for(file.id, 3);
  std::vector<SourceChunk> reversed(chunks.rbegin(), chunks.rend());
  // The set hash needs ordinal order, so reversed chunks are refused.
  ASSERT_ERROR(sources.replace_source_chunks(file.id, reversed, SourceExtractionStrategy::DirectContext));
  ASSERT_OK(sources.replace_source_chunks(file.id, chunks, SourceExtractionStrategy::DirectContext));
  EXPECT_EQ(VALUE_OR_FAIL(sources.list_source_chunks(file.id)), chunks);
  EXPECT_EQ(VALUE_OR_FAIL(sources.first_source_chunk(file.id)), chunks[0]);
  EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_chunk(file.id, chunks[2].id)), chunks[2]);
  // An unknown chunk of a known source is an empty optional; an unknown source is an error, as the
  // last checks show.
  EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_chunk(file.id, "absent")), std::nullopt);
  const SourceFile empty = source_in(SourceParseStatus::Pending, "b");
  EXPECT_EQ(VALUE_OR_FAIL(sources.first_source_chunk(empty.id)), std::nullopt);
  // The chunk id exists, but under the first source. The lookup is bound to the source as well, so
  // it finds nothing here.
  EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_chunk(empty.id, chunks[0].id)), std::nullopt);
  EXPECT_EQ(source_error_of(sources.get_source_chunk("nope", chunks[0].id)),
            "source file nope was not found");
  EXPECT_EQ(source_error_of(sources.first_source_chunk("nope")), "source file nope was not found");
  EXPECT_EQ(source_error_of(sources.list_source_chunks("nope")), "source file nope was not found");
}

TEST_F(SourceStoreTest, ChunkByteBoundsAreCheckedBeforeLoading) {
  SourceStore sources = store->sources();
  const SourceFile file = source_in(SourceParseStatus::Ready, "a");
  const auto chunks = VALUE_OR_FAIL(sources.list_source_chunks(file.id));
  // 4 MiB, that is 4 × 1,048,576 bytes: the largest text the reads below still accept, as one byte
  // more is refused.
  const std::string limit_text(4'194'304, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::string hash;
    std::string error;
  };
  // The first case needs a hash computed for the new text, or it would fail on the hash although
  // its size is allowed. The second keeps the old hash, which no longer matches, and still expects
  // the limit message: size is checked before the hash. The third is small enough, so the mismatch
  // is what gets reported.
  const Case cases[] = {
      {"4,194,304 bytes with its hash", limit_text,
       core::source::canonical_source_chunk_hash(0, chunks[0].heading, chunks[0].page_number, limit_text),
       ""},
      {"4,194,305 bytes", limit_text + "x", chunks[0].content_hash,
       "invalid local content: persisted source chunk exceeds local safety limits"},
      {"a hash that does not match", "other", chunks[0].content_hash,
       "source chunk schema is invalid: chunk content Hash does not match its canonical content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by SQL to put an oversized or mismatching text into a stored row. Each case
    // overwrites the same chunk 0, so no case sees the text of the one before.
    auto update = VALUE_OR_FAIL(store_database(*store).prepare(
        "UPDATE source_chunks SET text = ?2, content_hash = ?3 WHERE chunk_id = ?1"));
    ASSERT_OK(update.bind_all(chunks[0].id, c.text, c.hash));
    ASSERT_OK(update.run());
    const auto listed = sources.list_source_chunks(file.id);
    const auto first = sources.first_source_chunk(file.id);
    const auto by_id = sources.get_source_chunk(file.id, chunks[0].id);
    EXPECT_EQ(source_error_of(listed), c.error.empty() ? "<ok>" : c.error);
    EXPECT_EQ(source_error_of(first), c.error.empty() ? "<ok>" : c.error);
    EXPECT_EQ(source_error_of(by_id), c.error.empty() ? "<ok>" : c.error);
    if (c.error.empty()) {
      EXPECT_EQ((*listed)[0].text.size(), 4'194'304u);
    }
    // The other chunk of the source stays readable on its own.
    EXPECT_EQ(source_error_of(sources.get_source_chunk(file.id, chunks[1].id)), "<ok>");
  }
  // Oversized ids and headings are refused the same way.
  for (const char* sql :
       {"UPDATE source_chunks SET heading = printf('%.*c', 4097, 'h') WHERE chunk_id = ?1",
        "UPDATE source_chunks SET chunk_id = printf('%.*c', 129, 'i') WHERE chunk_id = ?1"}) {
    SCOPED_TRACE(sql);
    // SQLite's printf repeats the character as often as the precision says, here 4097 and 129
    // times. The heading goes first because the second statement changes the id by which the row
    // is found.
    auto update = VALUE_OR_FAIL(store_database(*store).prepare(sql));
    ASSERT_OK(update.bind_all(chunks[1].id));
    ASSERT_OK(update.run());
    // Chunk 0 still has the mismatching hash from the last case, yet the limit message is
    // expected: the list tests the bounds before it verifies that hash.
    EXPECT_EQ(source_error_of(sources.list_source_chunks(file.id)),
              "invalid local content: persisted source chunk exceeds local safety limits");
  }
}

TEST_F(SourceStoreTest, ListsNewestFirstWithTiesById) {
  SourceStore sources = store->sources();
  std::vector<SourceFile> files;
  for (const char* name : {"b", "a", "c"})
    files.push_back(
        MUST(sources.create_source_file(pending_source(*store, name, SourceLifecycle::Temporary))));
  SourceFile library = pending_source(*store, "lib", SourceLifecycle::WorkspaceKnowledge, *clock.now);
  ASSERT_OK(sources.create_source_file(library));
  clock.advance(5);
  // Marking the source failed moves its updated_at five seconds on while created_at stays, so its
  // place at the head shows that the list goes by the last update.
  const SourceFile newest = MUST(sources.mark_source_file_failed(files[2].id, "x"));
  const std::string ws = store->bootstrap_state().workspace_id;
  std::vector<std::string> equal_time = {files[0].id, files[1].id, library.id};
  std::sort(equal_time.begin(), equal_time.end());
  std::vector<std::string> expected = {newest.id};
  expected.insert(expected.end(), equal_time.begin(), equal_time.end());
  const auto ids = [](const std::vector<SourceFile>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(VALUE_OR_FAIL(sources.list_source_files(ws))), expected);
  EXPECT_EQ(ids(VALUE_OR_FAIL(sources.list_source_files(ws, SourceLifecycle::WorkspaceKnowledge))),
            std::vector<std::string>{library.id});
  EXPECT_EQ(ids(VALUE_OR_FAIL(sources.list_source_files(ws, SourceLifecycle::Temporary))).size(), 3u);
  EXPECT_EQ(source_error_of(sources.list_source_files("ws-x")), "workspace ws-x was not found");
}

TEST_F(SourceStoreTest, StoredFormsUseUnderscoresAndNineFractionDigits) {
  SourceStore sources = store->sources();
  const SourceFile file = source_in(SourceParseStatus::Pending, "a");
  // Created on a whole second, so the nine fraction digits must be written out even when they are
  // all zero.
  SourceFile library = pending_source(*store, "lib", SourceLifecycle::WorkspaceKnowledge,
                                      core::Timestamp::from_unix(1'767'225'600));
  ASSERT_OK(sources.create_source_file(library));
  ASSERT_OK(sources.replace_source_chunks(library.id, chunks_for(library.id, 1),
                                          SourceExtractionStrategy::ChunkedRetrieval));
  Database& db = store_database(*store);
  // ifnull is needed because joining a NULL strategy would make the whole text NULL, and
  // group_concat skips NULLs; the pending source would drop out of the result.
  EXPECT_EQ(first_value(db,
                        "SELECT group_concat(DISTINCT lifecycle || '/' || ifnull(extraction_strategy, '-')) "
                        "FROM (SELECT * FROM source_files ORDER BY lifecycle)"),
            "temporary/-,workspace_knowledge/chunked_retrieval");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$)");
  auto rows = MUST(db.prepare("SELECT modified_at, created_at, updated_at FROM source_files"));
  int seen = 0;
  while (MUST(rows.step())) {
    for (int column = 0; column < 3; ++column) {
      const std::string text = MUST(rows.column_text(column));
      EXPECT_TRUE(std::regex_match(text, stamp)) << text;
      ++seen;
    }
  }
  // Two rows with three columns each. The count also catches a loop that met no rows and so
  // checked nothing.
  EXPECT_EQ(seen, 6);
  // Any offset reads back, as UTC.
  auto update =
      MUST(db.prepare("UPDATE source_files SET modified_at = '2026-01-01T08:00:00.5+08:00' "
                      "WHERE source_file_id = ?1"));
  ASSERT_OK(update.bind_all(file.id));
  ASSERT_OK(update.run());
  // 08:00:00.5 at +08:00 is 00:00:00.5 UTC, so the same whole second as the epoch constant, with
  // the half second as 500,000,000 ns.
  EXPECT_EQ(VALUE_OR_FAIL(sources.get_source_file(file.id)).modified_at,
            core::Timestamp::from_unix(1'767'225'600, 500'000'000));
}

// Each decoder takes the exact stored spelling: the hyphenated forms and the capitalised "Ready"
// are refused, and the message repeats the text as found.
TEST(SourceColumns, DecodersNameTheKindAndTheText) {
  EXPECT_EQ(source_error_of(decode_source_format("rtf")),
            "invalid local content: unknown persisted source format rtf");
  EXPECT_EQ(source_error_of(decode_source_lifecycle("workspace-knowledge")),
            "invalid local content: unknown persisted source lifecycle workspace-knowledge");
  EXPECT_EQ(source_error_of(decode_parse_status("Ready")),
            "invalid local content: unknown persisted source parse status Ready");
  EXPECT_EQ(source_error_of(decode_extraction_strategy("direct-context")),
            "invalid local content: unknown persisted source extraction strategy direct-context");
  EXPECT_EQ(MUST(decode_source_lifecycle("workspace_knowledge")), SourceLifecycle::WorkspaceKnowledge);
  EXPECT_EQ(MUST(decode_extraction_strategy("per_file_summary")), SourceExtractionStrategy::PerFileSummary);
  EXPECT_EQ(
      source_error_of(parse_timestamp("yesterday")).rfind("invalid local content: invalid timestamp: ", 0),
      0u);
}

TEST(SourceRecovery, InterruptedParsesFailWhenTheStoreOpens) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  TestClock clock;
  std::vector<std::string> ids;
  {
    // The enclosing scope closes the store with sources still in parsing, which stands in for an
    // application that exits midway.
    ProfileStore store =
        MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes, {}, clock.clock()));
    SourceStore sources = store.sources();
    for (const char* name : {"one", "two", "frozen", "ready"}) {
      SourceFile file = MUST(sources.create_source_file(pending_source(store, name)));
      file = MUST(sources.begin_source_parsing(file.workspace_id, file.id));
      ids.push_back(file.id);
      clock.advance(1);
    }
    ASSERT_OK(sources.replace_source_chunks(ids[3], chunks_for(ids[3], 1),
                                            SourceExtractionStrategy::DirectContext));
    // Frozen while it is still parsing, so recovery meets a parsing row that it has to leave
    // alone.
    freeze_source(store, "task-1", ids[2]);
  }
  clock.advance(60, 7);
  std::vector<std::string> seen_by_next_step;
  InterruptedWorkRecovery recovery;
  // Records the parse states it finds at the moment it runs, so the test can tell whether the
  // source parses were settled before or after this step.
  recovery.add("tasks", [&](Database& db) -> StorageResult<void> {
    seen_by_next_step.push_back(first_value(db, "SELECT group_concat(parse_status) FROM source_files"));
    return {};
  });
  // Without recovery nothing changes.
  {
    ProfileStore store =
        MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::No, recovery, clock.clock()));
    EXPECT_EQ(MUST(store.sources().get_source_file(ids[0])).parse_status, SourceParseStatus::Parsing);
  }
  ProfileStore store =
      MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes, recovery, clock.clock()));
  // A single entry shows that the open without recovery did not run the step, and its text shows
  // that the two free parses had already failed by the time it ran.
  EXPECT_EQ(seen_by_next_step, std::vector<std::string>{"failed,failed,parsing,ready"});
  SourceStore sources = store.sources();
  for (int i : {0, 1}) {
    const SourceFile file = MUST(sources.get_source_file(ids[static_cast<std::size_t>(i)]));
    EXPECT_EQ(file.parse_status, SourceParseStatus::Failed);
    EXPECT_EQ(file.parse_error, std::string(kInterruptedParseError));
    EXPECT_EQ(file.parse_error, "上次解析因应用退出而中断，请重试");
    EXPECT_EQ(file.updated_at, *clock.now);
  }
  EXPECT_EQ(MUST(sources.get_source_file(ids[2])).parse_status, SourceParseStatus::Parsing);
  EXPECT_EQ(MUST(sources.get_source_file(ids[3])).parse_status, SourceParseStatus::Ready);
  // Nothing is left to recover; a store with parses to settle answers their count.
  EXPECT_EQ(MUST(sources.recover_interrupted_source_parses()), 0);
  SourceFile again = MUST(sources.create_source_file(pending_source(store, "again")));
  ASSERT_OK(sources.begin_source_parsing(again.workspace_id, again.id));
  SourceFile more = MUST(sources.create_source_file(pending_source(store, "more")));
  ASSERT_OK(sources.begin_source_parsing(more.workspace_id, more.id));
  // Three sources are in parsing at this point, but the one frozen by task-1 is not counted.
  EXPECT_EQ(MUST(sources.recover_interrupted_source_parses()), 2);
}

TEST(SourceRecovery, AFailedRecoveryFailsTheOpen) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  std::string id;
  {
    ProfileStore store = MUST(ProfileStore::open_durable(path, RecoverInterruptedWork::Yes));
    SourceFile file = MUST(store.sources().create_source_file(pending_source(store)));
    // Left in parsing so that recovery has a row to update; a SQLite trigger fires only for rows a
    // statement touches. The trigger is stored in the database file and is still there at the next
    // open.
    id = MUST(store.sources().begin_source_parsing(file.workspace_id, file.id)).id;
    // A trigger that refuses the recovery's write.
    ASSERT_OK(store_database(store).execute(
        "CREATE TRIGGER refuse BEFORE UPDATE ON source_files BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const auto opened = ProfileStore::open_durable(path, RecoverInterruptedWork::Yes);
  ASSERT_ERROR(opened);
  EXPECT_EQ(opened.error().message(), "SQLite error: refused");
}

}  // namespace
}  // namespace orvo::storage
