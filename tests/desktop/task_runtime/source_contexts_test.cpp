/*
 * Checks how text chunks of a task's attached files are chosen and handed to the agent, and the
 * limits on files, bytes, chunks and characters. The fixture tests store files, attach them to a
 * task and then collect contexts through the shared state, so files have to be added before the
 * task that names them. Relevant mode scores chunks against the instruction and fills a character
 * budget; full mode returns every chunk. The remaining tests call the limit checks directly,
 * without a store.
 */
#include "desktop/task_runtime/source_contexts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/tasks/task_store.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/task_runtime/task_runtime_fixture.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::quick_task::AgentSourceContext;
using core::source::SourceFile;

// Forty chunks per file are more than the eight expected from a relevant read, so one file is
// already enough to force a choice. Results are reduced to "file:ordinal" strings, which makes
// both selection and order comparable in one step.
class SourceContextsTest : public testing::TaskRuntimeFixture {
 protected:
  // Forty chunks "{name} filler {i}", with `special` texts at given ordinals.
  SourceFile forty(const std::string& name, const std::map<int, std::string>& special = {}) {
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
      auto it = special.find(i);
      // Filler contains neither "budget" nor "p7", the words the tests search for, so only the
      // special texts score on their content.
      texts.push_back(it != special.end() ? it->second : fmt::format("{} filler {}", name, i));
    }
    return add_source(name, texts);
  }

  // "file:ordinal" of each context, in order.
  std::vector<std::string> picked(const std::string& task_id, std::string_view instruction,
                                  const std::vector<SourceFile>& files,
                                  SourceReadMode mode = SourceReadMode::Relevant) {
    auto contexts = collect_source_contexts(*state, task_id, mode, instruction, {}, files);
    // EXPECT is used because ASSERT can only return from a void function. After a failure the
    // helper hands back an empty list instead of dereferencing the missing value.
    EXPECT_TRUE(contexts.has_value()) << (contexts ? "" : contexts.error().message());
    std::vector<std::string> out;
    if (!contexts) return out;
    for (const AgentSourceContext& context : *contexts) {
      out.push_back(context.source.file_name + ":" + std::to_string(context.chunk.ordinal));
    }
    return out;
  }
};

TEST_F(SourceContextsTest, WithoutMatchesTheFirstEightChunksComeInFileOrder) {
  const std::vector<SourceFile> files = {forty("a.txt"), forty("b.txt"), forty("c.txt")};
  const std::string task = add_source_task("t-order", files);
  EXPECT_EQ(picked(task, "nothing matches", files),
            (std::vector<std::string>{"a.txt:0", "a.txt:1", "a.txt:2", "a.txt:3", "a.txt:4", "a.txt:5",
                                      "a.txt:6", "a.txt:7"}));
}

TEST_F(SourceContextsTest, TiesGoToTheEarlierFileThenTheLowerOrdinal) {
  // "budget budget" has two hits and leads although its file comes last. The two chunks with one
  // hit tie, and a.txt:30 precedes b.txt:5 because file order is compared before the ordinal.
  // Chunks without a hit then fill the remaining places, starting at a.txt:0. The capital in the
  // instruction does not prevent a match.
  const std::vector<SourceFile> files = {forty("a.txt", {{30, "budget a"}}),
                                         forty("b.txt", {{5, "budget b"}}),
                                         forty("c.txt", {{2, "budget budget"}})};
  const std::string task = add_source_task("t-ties", files);
  const auto chosen = picked(task, "Budget", files);
  // The size is asserted first because the slice below reads four elements.
  ASSERT_EQ(chosen.size(), 8U);
  EXPECT_EQ(std::vector<std::string>(chosen.begin(), chosen.begin() + 4),
            (std::vector<std::string>{"c.txt:2", "a.txt:30", "b.txt:5", "a.txt:0"}));
}

TEST_F(SourceContextsTest, AChunkOfTheWholeBudgetCanBeChosenOneCharacterMoreNever) {
  // "budget " is 7 characters, so the text is exactly 24,000 long.
  const std::string exactly = "budget " + std::string(24'000 - 7, 'x');
  // 14 + 23,987 = 24,001 characters. With two hits and the first place in the file list it would
  // rank ahead of the exact chunk, so only its length can keep it out.
  const std::string over = "budget budget " + std::string(24'001 - 14, 'y');
  const std::vector<SourceFile> files = {add_source("over.txt", {over}), add_source("exact.txt", {exactly}),
                                         forty("a.txt")};
  const std::string task = add_source_task("t-budget", files);
  // The exact chunk fills the budget: nothing else fits after it.
  EXPECT_EQ(picked(task, "budget", files), (std::vector<std::string>{"exact.txt:0"}));
}

TEST_F(SourceContextsTest, AChunkOverTheRemainingBudgetIsSkippedAndALaterOneStillFits) {
  // Eight times " budget" adds 56 characters, for 20,056 in all. That leaves 3,944 of the 24,000.
  std::string first = std::string(20'000, 'x');
  for (int i = 0; i < 8; ++i) first += " budget";
  // The middle chunk ranks second with two hits, but its 5,014 characters do not fit. Selection
  // must go on past it, since the last chunk needs only 10.
  const std::vector<SourceFile> files = {
      add_source("mixed.txt", {first, "budget budget " + std::string(5'000, 'z'), "budget one"})};
  const std::string task = add_source_task("t-skip", files);
  EXPECT_EQ(picked(task, "budget", files), (std::vector<std::string>{"mixed.txt:0", "mixed.txt:2"}));
}

TEST_F(SourceContextsTest, WithOneTermANamedPageOutranksAnyNumberOfTextHits) {
  std::string hits;
  for (int i = 0; i < 30; ++i) hits += "p7 ";
  // Chunk ordinal 6 lies on page 7.
  const std::vector<SourceFile> files = {forty("a.txt", {{20, hits}}), forty("b.txt")};
  const std::string task = add_source_task("t-page", files);
  const auto chosen = picked(task, "p7", files);
  ASSERT_GE(chosen.size(), 3U);
  // The two page chunks tie and fall back to file order. That b.txt:6 also precedes a.txt:20 shows
  // that the page match outweighs thirty text hits, not just that a.txt comes first.
  EXPECT_EQ(std::vector<std::string>(chosen.begin(), chosen.begin() + 3),
            (std::vector<std::string>{"a.txt:6", "b.txt:6", "a.txt:20"}));
}

TEST_F(SourceContextsTest, AFileNameCountsThirtyTwoAtMostTwice) {
  // The file with the matching name is listed second and its chunks do not contain the word, so
  // its lead can only come from the name. The name score applies to each of its chunks, which is
  // why both come before a.txt:0.
  const std::vector<SourceFile> files = {
      forty("a.txt", {{0,
                       "budget budget budget budget budget budget budget budget"
                       " budget budget budget budget budget budget"}}),
      add_source("budget-budget-budget.txt", {"plain", "plain again"})};
  const std::string task = add_source_task("t-name", files);
  // 64 from the name (three hits, two counted) beats 8 capped text hits.
  const auto chosen = picked(task, "budget", files);
  ASSERT_GE(chosen.size(), 3U);
  EXPECT_EQ(
      std::vector<std::string>(chosen.begin(), chosen.begin() + 3),
      (std::vector<std::string>{"budget-budget-budget.txt:0", "budget-budget-budget.txt:1", "a.txt:0"}));
}

TEST_F(SourceContextsTest, AFullReadHandsOverEveryChunkInOrder) {
  // The instruction is passed here too, but a full read neither ranks nor drops anything: 3 × 40 =
  // 120 chunks, with b.txt starting at index 40.
  const std::vector<SourceFile> files = {forty("a.txt"), forty("b.txt"), forty("c.txt")};
  const std::string task = add_source_task("t-full", files);
  const auto chosen = picked(task, "budget", files, SourceReadMode::Full);
  ASSERT_EQ(chosen.size(), 120U);
  EXPECT_EQ(chosen[0], "a.txt:0");
  EXPECT_EQ(chosen[39], "a.txt:39");
  EXPECT_EQ(chosen[40], "b.txt:0");
  EXPECT_EQ(chosen[119], "c.txt:39");
  // The check before a full read is fed the store's own counts, which the
  // sqlite3 program confirms.
  const auto stats =
      with_store([&](storage::ProfileStore& store) { return store.tasks().task_source_chunk_stats(task); });
  ASSERT_TRUE(stats.has_value());
  // The query goes around the store's own code and counts the chunks of the files attached to this
  // task. SQLite's length() counts characters of a text value, not bytes, which is the unit the
  // character limit uses.
  EXPECT_EQ(cli("SELECT count(*) || ' ' || sum(length(text)) FROM source_chunks WHERE source_file_id IN "
                "(SELECT source_file_id FROM task_source_files WHERE task_id = 't-full')"),
            fmt::format("{} {}\n", stats->chunks, stats->characters));
  EXPECT_TRUE(validate_full_source_stats(stats->chunks, stats->characters).has_value());
}

TEST_F(SourceContextsTest, NoSourcesAnswerEmptyWithoutTakingTheStoreMutex) {
  testing::RecordingDiagnostics diagnostics;
  // From here on, taking the store mutex gives an error, so an empty success proves that the call
  // returned before reaching it.
  poison_store();
  const auto contexts = collect_source_contexts(*state, "any", SourceReadMode::Relevant, "budget", {}, {});
  ASSERT_TRUE(contexts.has_value());
  EXPECT_TRUE(contexts->empty());
  EXPECT_TRUE(diagnostics.records().empty());
  // With a source, the poisoned mutex answers its error.
  SourceFile file;
  // The file need not exist in the store, because the mutex error is expected before any lookup.
  file.id = "f";
  const std::vector<SourceFile> files = {file};
  EXPECT_EQ(collect_source_contexts(*state, "any", SourceReadMode::Full, "", {}, files).error().code(),
            "LOCAL_STATE_UNAVAILABLE");
}

TEST_F(SourceContextsTest, StoreRefusalsEndTheRead) {
  const SourceFile attached = forty("a.txt");
  const SourceFile other = add_source("other.txt", {"budget"});
  const std::string task = add_source_task("t-refused", {attached});
  // The second file is stored but not attached to the task. One such file ends the whole read with
  // an error; it is not left out, and the attached file's chunks are not returned either.
  const std::vector<SourceFile> files = {attached, other};
  EXPECT_EQ(
      collect_source_contexts(*state, task, SourceReadMode::Relevant, "budget", {}, files).error().code(),
      "INVALID_CHANGE");
  // Here the file exists and the task id does not, which has its own code.
  const std::vector<SourceFile> just_attached = {attached};
  EXPECT_EQ(
      collect_source_contexts(*state, "missing", SourceReadMode::Full, "", {}, just_attached).error().code(),
      "NOT_FOUND");
}

// Only the size is set, so copies share the same default id. Sixteen of them are accepted, which
// means this check does not look for duplicates.
SourceFile sized_source(std::int64_t bytes) {
  SourceFile file;
  file.byte_size = bytes;
  return file;
}

TEST(TaskSourceLimits, FilesAndBytesAreBounded) {
  struct Row {
    std::vector<SourceFile> files;
    std::optional<std::string> message;
  };
  // 200 MiB is 209,715,200 bytes, and a total of exactly that is still accepted. Seventeen files
  // of zero bytes can fail only on their count. INT64_MAX + 1 does not fit the signed total, so
  // that row expects a separate message for a sum that cannot be formed.
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {std::vector<SourceFile>(16, sized_source(1)), std::nullopt},
      {std::vector<SourceFile>(17, sized_source(0)), "单个任务最多可使用 16 份资料"},
      {{sized_source(209'715'199), sized_source(1)}, std::nullopt},
      {{sized_source(209'715'200), sized_source(1)}, "任务资料总大小超过 200 MiB，请移除部分资料后重试"},
      {{sized_source(INT64_MAX), sized_source(1)}, "任务资料总大小超过本地执行器限制"},
  };
  for (const Row& row : rows) {
    const auto checked = validate_task_source_limits(row.files);
    ASSERT_EQ(checked.has_value(), !row.message.has_value()) << row.files.size();
    if (!row.message) continue;
    EXPECT_EQ(checked.error().code(), "SOURCE_CONTEXT_TOO_LARGE");
    EXPECT_EQ(checked.error().message(), *row.message);
    EXPECT_EQ(checked.error().diagnostic_id(), std::nullopt);
  }
}

TEST(TaskSourceLimits, AFullReadIsBoundedInChunksAndCharacters) {
  struct Row {
    std::int64_t chunks;
    std::int64_t characters;
    bool accepted;
  };
  // Both limits are inclusive and apply independently: going one over in either value is enough,
  // and zero of both passes.
  const std::vector<Row> rows = {
      {128, 384'000, true}, {129, 384'000, false}, {128, 384'001, false}, {0, 0, true}};
  for (const Row& row : rows) {
    const auto checked = validate_full_source_stats(row.chunks, row.characters);
    ASSERT_EQ(checked.has_value(), row.accepted) << row.chunks << " " << row.characters;
    if (row.accepted) continue;
    // Comparing the whole JSON also fixes that no diagnostic number is added to the answer.
    EXPECT_EQ(
        checked.error().to_json(),
        R"({"code":"SOURCE_CONTEXT_TOO_LARGE","message":"全文读取资料超过当前本地执行器上限，请拆分文件或改用相关片段模式"})");
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
