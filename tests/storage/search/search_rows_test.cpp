#include <gtest/gtest.h>

#include "storage/search/search_query_text.h"
#include "storage/search/workspace_search_result.h"
#include "storage/sqlite/database.h"
#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

StorageResult<std::vector<WorkspaceSearchResult>> rows_of(Database& db, std::string_view select) {
  Statement query = TRY(db.prepare(select));
  return collect_search_rows(query);
}

TEST(SearchRows, EachRowKindMapsToItsIdentifiers) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  const auto results =
      VALUE_OR_FAIL(rows_of(db,
                            "SELECT 'document', 'd1', 'd1', 'T', '文档标题', '', 'u1' UNION ALL "
                            "SELECT 'document_block', 'b1', 'd1', 'T', '页面正文', 'ex', 'u2' UNION ALL "
                            "SELECT 'source', 's1', 's1', 'f.pdf', '工作区资料', '', 'u3' UNION ALL "
                            "SELECT 'source_chunk', 'c1', 's1', 'f.pdf', '页面标题', 'chunk', 'u4'"));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(workspace_search_results_json(results),
            "[{\"kind\":\"document\",\"documentId\":\"d1\",\"title\":\"T\",\"location\":\"文档标题\","
            "\"excerpt\":\"\","
            "\"updatedAt\":\"u1\"},"
            "{\"kind\":\"document\",\"documentId\":\"d1\",\"blockId\":\"b1\",\"title\":\"T\",\"location\":"
            "\"文档正文\","
            "\"excerpt\":\"ex\",\"updatedAt\":\"u2\"},"
            "{\"kind\":\"source\",\"sourceFileId\":\"s1\",\"title\":\"f.pdf\",\"location\":\"工作区资料\","
            "\"excerpt\":\"\",\"updatedAt\":\"u3\"},"
            "{\"kind\":\"source\",\"sourceFileId\":\"s1\",\"sourceChunkId\":\"c1\",\"title\":\"f.pdf\","
            "\"location\":\"文档标题\",\"excerpt\":\"chunk\",\"updatedAt\":\"u4\"}]");
}

TEST(SearchRows, UnknownKindsAndNonTextColumnsFailTheWholeSearch) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  struct Case {
    std::string_view select;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"SELECT 'document', 'd', 'd', 'T', 'l', 'e', 'u' UNION ALL SELECT 'page', 'p', 'p', 'T', 'l', 'e', "
       "'u'",
       "unknown workspace search result kind page"},
      {"SELECT 'document', 'd', 'd', NULL, 'l', 'e', 'u'", "column 3"},
      {"SELECT 'document', 'd', 'd', 'T', 'l', 'e', 5", "column 6"},
  };
  for (const Case& c : cases) {
    auto results = rows_of(db, c.select);
    ASSERT_ERROR(results);
    EXPECT_EQ(results.error().code(), StorageErrc::Sqlite);
    EXPECT_NE(results.error().message().find(c.message_part), std::string::npos) << results.error().message();
  }
}

TEST(SearchQueryText, SplitsAtRunsOfUnicodeWhitespace) {
  struct Case {
    std::string_view query;
    std::vector<std::string_view> terms;
  };
  const Case cases[] = {
      {"alpha\u3000beta", {"alpha", "beta"}},
      {"  One\t\ntwo \u00a0\u2003 Three ", {"One", "two", "Three"}},
      {" \u3000\t\u2028 ", {}},
      {"", {}},
      {"中文检索", {"中文检索"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_search_terms(c.query), c.terms) << c.query;
}

TEST(SearchQueryText, QuotesTermsForFullTextMatching) {
  EXPECT_EQ(quote_search_terms({"plain", "say \"hi\"", "\""}),
            (std::vector<std::string>{"\"plain\"", "\"say \"\"hi\"\"\"", "\"\"\"\""}));
}

TEST(SearchQueryText, EscapesLikeWildcardsWithoutDoublingAddedBackslashes) {
  struct Case {
    std::string_view term;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"50%_off", "50\\%\\_off"},
      {"\\", "\\\\"},
      {"a\\%b", "a\\\\\\%b"},
      {"plain", "plain"},
      {"%%", "\\%\\%"},
      {"__", "\\_\\_"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_like(c.term), c.escaped) << c.term;
}

TEST(SearchQueryText, EscapedTermsMatchLiterallyInSqlite) {
  Database db = VALUE_OR_FAIL(Database::open_in_memory());
  ASSERT_OK(
      db.execute("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('50%_off sale'), ('500 off'), ('50a_off')"));
  Statement query =
      VALUE_OR_FAIL(db.prepare("SELECT group_concat(v, '|') FROM t WHERE v LIKE ?1 ESCAPE '\\'"));
  ASSERT_OK(query.bind_all("%" + escape_like("50%_off") + "%"));
  const bool has_row = VALUE_OR_FAIL(query.step());
  ASSERT_TRUE(has_row);
  EXPECT_EQ(VALUE_OR_FAIL(query.column_text(0)), "50%_off sale");
}

}  // namespace
}  // namespace orvo::storage
