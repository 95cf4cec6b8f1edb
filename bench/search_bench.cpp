// Workspace search over 100,001 blocks (100 documents of 1,000 paragraphs and
// the fixture's own one-block document) on a durable store file: the store's
// full-text search through SearchStore, and beside it, on a second connection
// to the same file in the same run, the bare FTS5 query that any search pays
// at least: MATCH, ORDER BY rank, LIMIT 30, snippet() of the 30 rows. One
// query per argument, chosen so that the number of matching rows spans three
// orders of magnitude. Results: docs/benchmarks.md.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bench/bench_store.h"
#include "core/result.h"
#include "storage/documents/document_store.h"
#include "storage/search/search_query_text.h"
#include "storage/search/search_store.h"
#include "storage/search/workspace_search.h"

namespace {

using namespace orvo;

constexpr std::array<std::string_view, 4> kQueries = {"orchid", "budget", "meeting", "会议记录"};

constexpr std::array<std::string_view, 8> kFiller = {
    "the team went through the open items of the week and agreed on the next steps ",
    "travel plans for the spring were moved to the shared calendar ",
    "项目进度整体正常，下周继续跟进客户反馈。",
    "a short note about the office move and the new desks ",
    "hiring for the second half of the year is still open ",
    "资料已经整理好，放在共享文件夹里。",
    "the design review found three small issues in the drafts ",
    "someone should water the plants on the balcony ",
};

// Deterministic text for block `i`: two filler pieces, and the query words at
// fixed strides (meeting in about one block of ten, budget one of a hundred,
// 会议记录 one of 101, orchid one of 1,163).
std::string block_text(std::size_t i) {
  std::string text(kFiller[i % kFiller.size()]);
  text += kFiller[(i / 7 + 3) % kFiller.size()];
  if (i % 10 == 3) text += "notes from the meeting with the suppliers ";
  if (i % 100 == 7) text += "the budget for next quarter is tight ";
  if (i % 101 == 5) text += "附上周三的会议记录，请大家确认。";
  if (i % 1163 == 11) text += "an orchid was delivered to reception ";
  return text;
}

class SearchCorpus {
 public:
  static SearchCorpus& get() {
    static SearchCorpus corpus;
    return corpus;
  }
  bench::BenchStore& bench() { return m_bench; }

 private:
  SearchCorpus() : m_bench(1) {
    const std::string workspace = m_bench.store().bootstrap_state().workspace_id;
    std::size_t serial = 0;
    for (int d = 0; d < 100; ++d) {
      core::model::Blocks list;
      for (int b = 0; b < 1000; ++b) {
        core::model::BlockContent content;
        content.content = block_text(serial++);
        list.push_back(*core::model::Block::create(std::move(content)));
      }
      const std::string title =
          d % 10 == 0 ? "Weekly meeting " + std::to_string(d) : "Notes " + std::to_string(d);
      const core::model::Document document = core::model::Document::create(workspace, title, std::move(list));
      if (!m_bench.store().documents().write_document(document)) std::abort();
    }
  }
  bench::BenchStore m_bench;
};

void BM_WorkspaceSearch(benchmark::State& state) {
  SearchCorpus& corpus = SearchCorpus::get();
  const std::string_view query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(query));
  storage::ProfileStore& store = corpus.bench().store();
  const std::string workspace = store.bootstrap_state().workspace_id;
  std::size_t results = 0;
  for (auto _ : state) {
    auto found = store.search().search_workspace_scoped(workspace, query, std::nullopt,
                                                        storage::SearchScope::DocumentsAndSources);
    if (!found) {
      state.SkipWithError(found.error().message().c_str());
      break;
    }
    results = found->size();
  }
  state.counters["results"] = static_cast<double>(results);
}

// The statement the search ran before it ranked first and cut snippets to
// the rows returned: bm25 and snippet() for every match, ROW_NUMBER() per
// document, then the limit. Same answers (the storage tests compare them).
void BM_PreviousStatement(benchmark::State& state) {
  SearchCorpus& corpus = SearchCorpus::get();
  const std::string_view query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(query));
  storage::Database& db = corpus.bench().own_connection();
  const std::string joined = storage::quote_search_terms({query}).front();
  const std::string workspace = corpus.bench().store().bootstrap_state().workspace_id;
  for (auto _ : state) {
    auto ran = [&]() -> storage::StorageResult<std::size_t> {
      storage::Statement statement = TRY(db.prepare(
          "WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, title AS excerpt, "
          "updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS rank FROM "
          "workspace_search WHERE workspace_search MATCH ?1 AND workspace_id = ?3 AND result_kind IN "
          "('document', 'source') UNION ALL SELECT result_kind, entity_id, container_id, title, location, "
          "snippet(workspace_search, 5, '', '', ' … ', 28) AS excerpt, updated_at, bm25(workspace_search, "
          "0.0, "
          "0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS rank FROM workspace_search WHERE workspace_search MATCH ?2 "
          "AND "
          "workspace_id = ?3 AND result_kind IN ('document_block', 'source_chunk') ), ranked AS ( SELECT *, "
          "ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', 'document_block') THEN "
          "'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', 'source') THEN entity_id ELSE "
          "container_id END ORDER BY CASE WHEN result_kind IN ('document_block', 'source_chunk') THEN 0 ELSE "
          "1 "
          "END, rank, updated_at DESC ) AS entity_rank FROM matches ) SELECT result_kind, entity_id, "
          "container_id, title, location, excerpt, updated_at FROM ranked WHERE entity_rank = 1 ORDER BY "
          "rank, "
          "updated_at DESC LIMIT ?4"));
      TRY(statement.bind_all("title : (" + joined + ")", "body : (" + joined + ")", workspace,
                             std::int64_t{30}));
      std::size_t count = 0;
      while (TRY(statement.step())) {
        benchmark::DoNotOptimize(TRY(statement.column_text(5)));
        ++count;
      }
      return count;
    }();
    if (!ran) {
      state.SkipWithError(ran.error().message().c_str());
      break;
    }
  }
}

// The floor: FTS5's own ranked query with snippets of the rows returned.
void BM_RawFts5RankedSnippets(benchmark::State& state) {
  SearchCorpus& corpus = SearchCorpus::get();
  const std::string_view query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(query));
  storage::Database& db = corpus.bench().own_connection();
  const std::string expression = storage::quote_search_terms({query}).front();
  std::size_t rows = 0;
  for (auto _ : state) {
    auto ran = [&]() -> storage::StorageResult<std::size_t> {
      storage::Statement statement = TRY(
          db.prepare("SELECT rowid, snippet(workspace_search, 5, '', '', ' … ', 28) FROM workspace_search "
                     "WHERE workspace_search MATCH ?1 ORDER BY rank LIMIT 30"));
      TRY(statement.bind_all(expression));
      std::size_t count = 0;
      while (TRY(statement.step())) {
        benchmark::DoNotOptimize(TRY(statement.column_text(1)));
        ++count;
      }
      return count;
    }();
    if (!ran) {
      state.SkipWithError(ran.error().message().c_str());
      break;
    }
    rows = *ran;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// How many index rows each query matches (not timed; printed as a counter).
void BM_MatchingRows(benchmark::State& state) {
  SearchCorpus& corpus = SearchCorpus::get();
  const std::string_view query = kQueries[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(std::string(query));
  storage::Database& db = corpus.bench().own_connection();
  std::int64_t matches = 0;
  for (auto _ : state) {
    auto counted = [&]() -> storage::StorageResult<std::int64_t> {
      storage::Statement statement =
          TRY(db.prepare("SELECT count(*) FROM workspace_search WHERE workspace_search MATCH ?1"));
      TRY(statement.bind_all(storage::quote_search_terms({query}).front()));
      TRY(statement.step());
      return statement.column_int64(0);
    }();
    if (!counted) {
      state.SkipWithError(counted.error().message().c_str());
      break;
    }
    matches = *counted;
  }
  state.counters["matches"] = static_cast<double>(matches);
}

// Alternating per query, so both sides of a pair see the same machine load.
void register_all() {
  for (int q = 0; q < static_cast<int>(kQueries.size()); ++q) {
    benchmark::RegisterBenchmark("BM_MatchingRows", BM_MatchingRows)->Arg(q)->Iterations(1);
    benchmark::RegisterBenchmark("BM_WorkspaceSearch", BM_WorkspaceSearch)
        ->Arg(q)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_PreviousStatement", BM_PreviousStatement)
        ->Arg(q)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("BM_RawFts5RankedSnippets", BM_RawFts5RankedSnippets)
        ->Arg(q)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true);
  }
}

const bool registered = (register_all(), true);

}  // namespace
