#include "storage/search/workspace_search.h"
#include "storage/search/search_query_text.h"
#include "storage/store_handle/store_handle_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "storage/profile_store/profile_store.h"
#include "tests/storage/stored_documents.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

using testing::add_documents;
using testing::DocumentSpec;

std::string terms_of(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " t" : "t") + std::to_string(i) + "xx";
  return out;
}

TEST(SearchPlan, ValidatesSplitsAndRoutesTheQuery) {
  struct Case {
    std::string query;
    std::optional<std::uint64_t> limit;
    std::string error;  // empty: accepted
    bool nothing = false;
    std::uint64_t settled_limit = 30;
    SearchStatement statement = SearchStatement::FullText;
    std::size_t terms = 0;
  };
  const std::string exactly_512 = std::string(512, 'a');
  const Case cases[] = {
      {" \t\u3000 ", std::nullopt, "", true},
      {"", 5, "", true},
      {exactly_512, std::nullopt, "", false, 30, SearchStatement::FullText, 1},
      {" \u3000" + exactly_512 + "\t\n", std::nullopt, "", false, 30, SearchStatement::FullText, 1},
      {exactly_512 + "b", std::nullopt,
       "invalid local content: workspace search query is invalid or too long"},
      {std::string("ab\0c", 4), std::nullopt,
       "invalid local content: workspace search query is invalid or too long"},
      {terms_of(16), std::nullopt, "", false, 30, SearchStatement::FullText, 16},
      {terms_of(17), 5, "invalid local content: workspace search query has too many terms"},
      {"abc", 0, "", false, 1, SearchStatement::FullText, 1},
      {"abc", 250, "", false, 100, SearchStatement::FullText, 1},
      {"abc", 100, "", false, 100, SearchStatement::FullText, 1},
      {"abc def", 7, "", false, 7, SearchStatement::FullText, 2},
      {"ab cdef", std::nullopt, "", false, 30, SearchStatement::ShortTerms, 2},
      {"ab", std::nullopt, "", false, 30, SearchStatement::ShortTerms, 1},
      {"中文", std::nullopt, "", false, 30, SearchStatement::ShortTerms, 1},
      {"中文字", std::nullopt, "", false, 30, SearchStatement::FullText, 1},
      {"alpha\u3000beta", std::nullopt, "", false, 30, SearchStatement::FullText, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto plan = plan_workspace_search(c.query, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_OK(plan);
    if (c.nothing) {
      EXPECT_FALSE(plan->has_value());
      continue;
    }
    ASSERT_TRUE(plan->has_value());
    EXPECT_EQ((*plan)->limit, c.settled_limit);
    EXPECT_EQ((*plan)->statement, c.statement);
    EXPECT_EQ((*plan)->terms.size(), c.terms);
  }
}

TEST(SearchPlan, ShortTermStatementNumbersItsParameters) {
  const std::string sql = short_terms_search_sql(3, SearchScope::DocumentsAndSources);
  EXPECT_NE(sql.find("lower(?5)"), std::string::npos);
  EXPECT_NE(sql.find("body LIKE ?4 ESCAPE '\\'))"), std::string::npos);
  EXPECT_TRUE(sql.ends_with("ORDER BY updated_at DESC LIMIT ?6"));
  EXPECT_NE(sql.find("workspace_id = ?1 AND  ((result_kind"), std::string::npos);
  EXPECT_NE(
      short_terms_search_sql(1, SearchScope::DocumentsOnly)
          .find("workspace_id = ?1 AND result_kind IN ('document', 'document_block') AND ((result_kind"),
      std::string::npos);
}

class WorkspaceSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ProfileStore::in_memory();
    ASSERT_OK(opened);
    m_store.emplace(*std::move(opened));
  }
  ProfileStore& store() { return *m_store; }
  Database& db() { return store_database(*m_store); }
  std::string ws() { return m_store->bootstrap_state().workspace_id; }

  // A library source file with its chunks (heading, text), indexed by the schema's triggers.
  void add_source(std::string_view id, std::string_view name, std::string_view lifecycle,
                  const std::vector<std::pair<std::string, std::string>>& chunks,
                  std::string_view updated_at) {
    const std::string sql =
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
        "content_hash, modified_at, lifecycle, parse_status, extraction_strategy, local_path, chunk_count, "
        "chunk_set_hash, created_at, updated_at) VALUES ('" +
        std::string(id) + "', '" + ws() + "', '" + std::string(name) +
        "', 'text/plain', 'text', 1, printf('%064d', 0), 't', '" + std::string(lifecycle) +
        "', 'ready', 'direct_context', '/p', " + std::to_string(chunks.size()) +
        ", printf('%064d', 0), 't', '" + std::string(updated_at) + "')";
    ASSERT_OK(db().execute(sql));
    int ordinal = 0;
    for (const auto& [heading, text] : chunks) {
      ASSERT_OK(
          db().execute("INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, text, "
                       "content_hash) VALUES ('" +
                       std::string(id) + "-c" + std::to_string(ordinal) + "', '" + std::string(id) + "', " +
                       std::to_string(ordinal) + ", " + (heading.empty() ? "NULL" : "'" + heading + "'") +
                       ", '" + text + "', printf('%064d', 0))"));
      ++ordinal;
    }
  }

  std::vector<WorkspaceSearchResult> search(std::string_view query, std::optional<std::uint64_t> limit = {},
                                            SearchScope scope = SearchScope::DocumentsAndSources) {
    auto results = search_workspace_scoped(db(), ws(), query, limit, scope);
    EXPECT_TRUE(results.has_value()) << results.error().message();
    return results ? *results : std::vector<WorkspaceSearchResult>{};
  }

  // Many full-text matches per query; defined beside the test that uses it.
  void add_search_corpus();

  // Compares every query, limit and scope with the reference statement;
  // answers how many reference answers were not empty.
  std::size_t expect_answers_of_reference(std::span<const char* const> queries,
                                          std::span<const std::optional<std::uint64_t>> limits);

  std::optional<ProfileStore> m_store;
};

std::vector<std::string> ids_of(const std::vector<WorkspaceSearchResult>& results) {
  std::vector<std::string> ids;
  for (const auto& r : results) ids.push_back(r.document_id ? *r.document_id : "source:" + *r.source_file_id);
  return ids;
}

TEST_F(WorkspaceSearchTest, LimitsCapTheResults) {
  std::vector<DocumentSpec> specs;
  for (int i = 0; i < 120; ++i)
    specs.push_back({.id = "doc" + std::to_string(1000 + i),
                     .title = "Common heading",
                     .paragraphs = {"x"},
                     .updated_second = i});
  add_documents(store(), specs);
  EXPECT_EQ(search("common").size(), 30u);
  EXPECT_EQ(search("common", 0).size(), 1u);
  EXPECT_EQ(search("common", 250).size(), 100u);
  EXPECT_EQ(search("co", 250).size(), 100u);
  // Short terms have no relevance score: the latest update comes first.
  EXPECT_EQ(ids_of(search("co", 2)), (std::vector<std::string>{"doc1119", "doc1118"}));
}

TEST_F(WorkspaceSearchTest, ShortTermsMatchLiterallyThroughLike) {
  add_documents(store(),
                {{.id = "pct", .title = "Sale", .paragraphs = {"now 5% off"}, .updated_second = 1},
                 {.id = "five", .title = "Five", .paragraphs = {"5 apples"}, .updated_second = 2},
                 {.id = "under", .title = "Snake", .paragraphs = {"snake_case"}, .updated_second = 3},
                 {.id = "plain", .title = "Plain", .paragraphs = {"no marks"}, .updated_second = 4},
                 {.id = "cjk", .title = "笔记", .paragraphs = {"这是中文内容"}, .updated_second = 5}});
  EXPECT_EQ(ids_of(search("5%")), (std::vector<std::string>{"pct"}));
  EXPECT_EQ(ids_of(search("_")), (std::vector<std::string>{"under"}));
  // Two-character words cannot be found through trigrams: the LIKE statement finds them.
  const auto chinese = search("中文");
  ASSERT_EQ(chinese.size(), 1u);
  EXPECT_EQ(chinese[0].block_id, "cjk-b0");
  EXPECT_EQ(chinese[0].excerpt, "这是中文内容");
  EXPECT_EQ(chinese[0].location, "文档正文");
  const auto title_hit = search("笔记");
  ASSERT_EQ(title_hit.size(), 1u);
  EXPECT_FALSE(title_hit[0].block_id.has_value());
  EXPECT_EQ(title_hit[0].excerpt, "笔记");
  EXPECT_EQ(title_hit[0].location, "文档标题");
}

TEST_F(WorkspaceSearchTest, OneResultPerDocumentPreferringBlockHits) {
  add_documents(
      store(),
      {{.id = "all",
        .title = "Garden plans",
        .paragraphs = {"garden one", "garden two", "garden three"},
        .updated_second = 1},
       {.id = "title", .title = "Garden only", .paragraphs = {"nothing here"}, .updated_second = 2},
       {.id = "split", .title = "Orchard", .paragraphs = {"apples"}, .updated_second = 3},
       {.id = "quoted", .title = "Q", .paragraphs = {"she said \"hello\" twice"}, .updated_second = 4},
       {.id = "archived",
        .title = "Garden archive",
        .paragraphs = {"garden"},
        .updated_second = 5,
        .status = core::model::DocumentStatus::Archived}});
  const auto results = search("garden");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.document_id.has_value());
    if (*r.document_id == "all") {
      ASSERT_TRUE(r.block_id.has_value());
      EXPECT_TRUE(r.block_id->starts_with("all-b"));
      EXPECT_EQ(r.location, "文档正文");
    } else {
      EXPECT_EQ(*r.document_id, "title");
      EXPECT_FALSE(r.block_id.has_value());
      EXPECT_EQ(r.excerpt, "Garden only");
    }
  }
  // Every term must be in the one row: title and block do not combine.
  EXPECT_TRUE(search("orchard apples").empty());
  EXPECT_EQ(ids_of(search("apples")), (std::vector<std::string>{"split"}));
  // A double quote inside a term is matched as text.
  EXPECT_EQ(ids_of(search("\"hello\"")), (std::vector<std::string>{"quoted"}));
  EXPECT_TRUE(search("\"hello\" xyz").empty());
}

TEST_F(WorkspaceSearchTest, SourcesAreFoundOnlyByTheWorkspaceSearch) {
  add_documents(store(),
                {{.id = "doc", .title = "Quarterly notes", .paragraphs = {"budget"}, .updated_second = 1}});
  add_source("lib", "Quarterly report.txt", "workspace_knowledge",
             {{"Intro", "budget figures"}, {"", "more text"}}, "2025-03-02T00:00:00.000000000Z");
  add_source("tmp", "Quarterly temp.txt", "temporary", {{"", "budget"}}, "2025-03-03T00:00:00.000000000Z");

  const auto everything = search("budget");
  ASSERT_EQ(everything.size(), 2u);
  const auto source = std::find_if(everything.begin(), everything.end(),
                                   [](const auto& r) { return r.kind == WorkspaceSearchResultKind::Source; });
  ASSERT_NE(source, everything.end());
  EXPECT_EQ(source->source_file_id, "lib");
  EXPECT_EQ(source->source_chunk_id, "lib-c0");
  EXPECT_FALSE(source->document_id.has_value());
  EXPECT_EQ(source->location, "Intro");
  EXPECT_EQ(source->title, "Quarterly report.txt");

  for (const char* query : {"budget", "Quarterly", "qu"}) {
    SCOPED_TRACE(query);
    for (const auto& r : search(query, {}, SearchScope::DocumentsOnly))
      EXPECT_EQ(r.kind, WorkspaceSearchResultKind::Document);
  }
  EXPECT_EQ(ids_of(search("Quarterly")).size(), 2u);
  auto documents_only = search_documents(db(), ws(), "report", std::nullopt);
  ASSERT_OK(documents_only);
  EXPECT_TRUE(documents_only->empty());
}

// The full-text statement as it first ran: bm25 and a snippet for every
// match, one row per document or source file by ROW_NUMBER, then the limit.
// The store answers more cheaply; its answers must stay exactly these.
std::string reference_full_text_sql(SearchScope scope) {
  const bool documents_only = scope == SearchScope::DocumentsOnly;
  return std::string(
             "WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, title AS "
             "excerpt, updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS rank "
             "FROM workspace_search WHERE workspace_search MATCH ?1 AND workspace_id = ?3 AND result_kind "
             "IN ") +
         (documents_only ? "('document')" : "('document', 'source')") +
         " UNION ALL SELECT result_kind, entity_id, container_id, title, location, snippet(workspace_search, "
         "5, '', '', ' … ', 28) AS excerpt, updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, "
         "0.0, 0.0) AS rank FROM workspace_search WHERE workspace_search MATCH ?2 AND workspace_id = ?3 AND "
         "result_kind IN " +
         (documents_only ? "('document_block')" : "('document_block', 'source_chunk')") +
         " ), ranked AS ( SELECT *, ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', "
         "'document_block') THEN 'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', "
         "'source') THEN entity_id ELSE container_id END ORDER BY CASE WHEN result_kind IN "
         "('document_block', 'source_chunk') THEN 0 ELSE 1 END, rank, updated_at DESC ) AS entity_rank FROM "
         "matches ) SELECT result_kind, entity_id, container_id, title, location, excerpt, updated_at FROM "
         "ranked WHERE entity_rank = 1 ORDER BY rank, updated_at DESC LIMIT ?4";
}

// A small library of documents and sources where many rows match one query:
// long blocks (snippets cut on both sides), several hits per document, equal
// ranks inside one document and across documents updated at the same time,
// title-only hits, Chinese text, and sources beside the documents.
void WorkspaceSearchTest::add_search_corpus() {
  const std::string filler =
      "the quarterly review went on for a long while and covered hiring, travel, the office move and "
      "many other things that nobody remembers afterwards ";
  std::vector<DocumentSpec> specs;
  for (int d = 0; d < 12; ++d) {
    DocumentSpec spec{
        .id = "d" + std::to_string(10 + d),
        .title = d % 3 == 0 ? "Meeting notes " + std::to_string(d) : "Notes " + std::to_string(d),
        .updated_second = d % 4};  // several documents share an update time
    for (int b = 0; b < 6; ++b) {
      std::string text;
      for (int r = 0; r < (b + d) % 4; ++r) text += "meeting ";
      text += filler.substr(0, static_cast<std::size_t>(20 * ((b * 7 + d) % 9)));
      if ((b + d) % 5 == 0) text += " budget meeting on the orchid greenhouse " + filler + "meeting";
      if ((b + d) % 3 == 1) text += " 周一的会议记录：预算、会议记录与兰花。" + filler;
      spec.paragraphs.push_back(text.empty() ? "empty" : text);
    }
    specs.push_back(std::move(spec));
  }
  // Twins: equal text and update time, so equal rank across two documents,
  // and two equal blocks inside each.
  for (const char* id : {"twin-b", "twin-a"})
    specs.push_back({.id = id,
                     .title = "Twin",
                     .paragraphs = {"meeting budget orchid 会议记录", "meeting budget orchid 会议记录"},
                     .updated_second = 2});
  specs.push_back({.id = "only-title",
                   .title = "Budget meeting 会议记录 orchid",
                   .paragraphs = {"nothing to see"},
                   .updated_second = 9});
  add_documents(store(), specs);
  add_source("lib", "Meeting budget.txt", "workspace_knowledge",
             {{"Minutes", "meeting budget orchid " + filler + " meeting"},
              {"", "meeting budget orchid " + filler + " meeting"},
              {"会议", "会议记录 " + filler}},
             "2025-03-01T00:00:02.000000000Z");
  add_source("lib2", "Orchid meeting.txt", "workspace_knowledge", {{"", "unrelated text"}},
             "2025-03-01T00:00:02.000000000Z");
}

std::size_t WorkspaceSearchTest::expect_answers_of_reference(
    std::span<const char* const> queries, std::span<const std::optional<std::uint64_t>> limits) {
  std::size_t nonempty = 0;
  for (const SearchScope scope : {SearchScope::DocumentsAndSources, SearchScope::DocumentsOnly}) {
    for (const char* query : queries) {
      for (const std::optional<std::uint64_t> limit : limits) {
        SCOPED_TRACE(std::string(query) + " limit " + (limit ? std::to_string(*limit) : "none") +
                     (scope == SearchScope::DocumentsOnly ? " documents" : " all"));
        [&] {
          const SearchPlan plan = **plan_workspace_search(query, limit);
          ASSERT_EQ(plan.statement, SearchStatement::FullText);
          std::vector<std::string_view> terms(plan.terms.begin(), plan.terms.end());
          std::string joined;
          for (const std::string& quoted : quote_search_terms(terms))
            joined += (joined.empty() ? "" : " AND ") + quoted;
          auto reference = db().prepare(reference_full_text_sql(scope));
          ASSERT_OK(reference);
          ASSERT_OK(reference->bind_all("title : (" + joined + ")", "body : (" + joined + ")", ws(),
                                        static_cast<std::int64_t>(plan.limit)));
          auto expected = collect_search_rows(*reference);
          ASSERT_OK(expected);
          const auto actual = search(query, limit, scope);
          EXPECT_EQ(workspace_search_results_json(actual), workspace_search_results_json(*expected));
          nonempty += expected->empty() ? 0 : 1;
        }();
      }
    }
  }
  return nonempty;
}

TEST_F(WorkspaceSearchTest, FullTextAnswersAreThoseOfTheReferenceStatement) {
  add_search_corpus();
  const char* queries[] = {"meeting",         "budget",     "orchid",      "会议记录",      "MEETING budget",
                           "orchid 会议记录", "greenhouse", "\"meeting\"", "notes meeting", "absent-word"};
  const std::optional<std::uint64_t> limits[] = {std::nullopt, 0, 1, 2, 3, 5, 100};
  const std::size_t nonempty = expect_answers_of_reference(queries, limits);
  EXPECT_GT(nonempty, 100u);

  // Some of the same answers written out: ids, order and excerpts, a cut
  // snippet and equal ranks across two documents among them.
  const auto written = [&](std::string_view query, std::uint64_t limit) {
    std::vector<std::string> lines;
    for (const auto& r : search(query, limit))
      lines.push_back((r.document_id ? *r.document_id : "source:" + *r.source_file_id) + " " +
                      r.block_id.value_or(r.source_chunk_id.value_or("-")) + " " + r.excerpt);
    return lines;
  };
  EXPECT_EQ(written("meeting", 4),
            (std::vector<std::string>{"source:lib2 - Orchid meeting.txt",
                                      "only-title - Budget meeting 会议记录 orchid",
                                      "d12 d12-b1 meeting meeting meeting ", "d11 d11-b5 meeting meeting "}));
  EXPECT_EQ(written("会议记录", 3),
            (std::vector<std::string>{"only-title - Budget meeting 会议记录 orchid",
                                      "twin-a twin-a-b0 meeting budget orchid 会议记录",
                                      "twin-b twin-b-b0 meeting budget orchid 会议记录"}));
  EXPECT_EQ(written("greenhouse", 2),
            (std::vector<std::string>{"d10 d10-b0  … he orchid greenhouse the quart … ",
                                      "d20 d20-b5  … he orchid greenhouse the quart … "}));
}

// The search reads matches in rank order and stops once its answer is
// settled; these owners make it read on: a document found by its title
// whose only block hit ranks far down (and a block too short to hold a
// trigram, matched only through that title), a title-only document, many
// equal hits inside one document and across documents, and a source file.
TEST_F(WorkspaceSearchTest, AnswersStayThoseOfTheReferenceWhereTheRankedReadStopsEarly) {
  std::vector<DocumentSpec> specs;
  for (int d = 0; d < 40; ++d)
    specs.push_back(
        {.id = "near-" + std::to_string(d),
         .title = "Notes " + std::to_string(d),
         .paragraphs = {d % 4 == 0 ? "orchid" : "an orchid " + std::string(static_cast<std::size_t>(d), 'x')},
         .updated_second = d % 3});
  specs.push_back({.id = "late",
                   .title = "Orchid",
                   .paragraphs = {"ok",
                                  "a very long paragraph that mentions the greenhouse and, far at its end, "
                                  "after many words about other things entirely, one orchid"},
                   .updated_second = 5});
  specs.push_back({.id = "title-only", .title = "Orchid orchid", .paragraphs = {"no"}, .updated_second = 1});
  specs.push_back({.id = "many",
                   .title = "Misc",
                   .paragraphs = std::vector<std::string>(30, "orchid"),
                   .updated_second = 2});
  add_documents(store(), specs);
  add_source("src", "orchid.txt", "workspace_knowledge", {{"", "orchid"}, {"", "ok"}},
             "2025-03-01T00:00:02.000000000Z");

  const char* queries[] = {"orchid", "ORCHID", "chid", "orchid greenhouse", "greenhouse"};
  const std::optional<std::uint64_t> limits[] = {1, 2, 3, 10, 11, 12, 40, 41, 42, 43, 44, 45, 100};
  EXPECT_GT(expect_answers_of_reference(queries, limits), 100u);
  const auto found = search("orchid", 100);
  EXPECT_EQ(found.size(), 44u);  // 40 near, late, title-only, many, the source
  EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const auto& r) { return r.document_id == "late"; }),
            1);
}

TEST_F(WorkspaceSearchTest, AMissingWorkspaceFailsBeforeTheQueryIsRead) {
  for (const char* query : {"", "   ", "abc", "ab"}) {
    auto results = search_workspace(db(), "missing", query, std::nullopt);
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().message(), "workspace missing was not found");
  }
  auto blank = search_workspace(db(), ws(), " \u3000", std::nullopt);
  ASSERT_OK(blank);
  EXPECT_TRUE(blank->empty());
}

}  // namespace
}  // namespace orvo::storage
