#include "storage/search/workspace_search.h"

#include <algorithm>

#include "core/text/utf8.h"
#include "storage/profile_store/profile_store_internal.h"
#include "storage/repository/row_readers.h"
#include "storage/search/search_query_text.h"

namespace orvo::storage {
namespace {

// Partitions by document or source file and keeps one row of each: a block or
// chunk hit before a title hit, then the best rank, then the latest update.
constexpr std::string_view kFullTextTitleBranch =
    "WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, title AS excerpt, "
    "updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) AS rank FROM "
    "workspace_search WHERE workspace_search MATCH ?1 AND workspace_id = ?3 AND result_kind IN ";
constexpr std::string_view kFullTextBodyBranch =
    " UNION ALL SELECT result_kind, entity_id, container_id, title, location, snippet(workspace_search, 5, "
    "'', '', ' … ', 28) AS excerpt, updated_at, bm25(workspace_search, 0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, "
    "0.0) AS rank FROM workspace_search WHERE workspace_search MATCH ?2 AND workspace_id = ?3 AND "
    "result_kind IN ";
constexpr std::string_view kFullTextTail =
    " ), ranked AS ( SELECT *, ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', "
    "'document_block') THEN 'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', 'source') "
    "THEN entity_id ELSE container_id END ORDER BY CASE WHEN result_kind IN ('document_block', "
    "'source_chunk') THEN 0 ELSE 1 END, rank, updated_at DESC ) AS entity_rank FROM matches ) SELECT "
    "result_kind, entity_id, container_id, title, location, excerpt, updated_at FROM ranked WHERE "
    "entity_rank = 1 ORDER BY rank, updated_at DESC LIMIT ?4";

constexpr std::string_view kShortTermsHead =
    "WITH matches AS ( SELECT result_kind, entity_id, container_id, title, location, CASE WHEN body = '' "
    "THEN title ELSE substr( body, max(instr(lower(body), lower(?";
constexpr std::string_view kShortTermsMatches =
    ")) - 50, 1), 180 ) END AS excerpt, updated_at FROM workspace_search WHERE workspace_id = ?1 AND ";
constexpr std::string_view kShortTermsTail =
    " ), ranked AS ( SELECT *, ROW_NUMBER() OVER ( PARTITION BY CASE WHEN result_kind IN ('document', "
    "'document_block') THEN 'document' ELSE 'source' END, CASE WHEN result_kind IN ('document', 'source') "
    "THEN entity_id ELSE container_id END ORDER BY CASE WHEN result_kind IN ('document_block', "
    "'source_chunk') THEN 0 ELSE 1 END, updated_at DESC ) AS entity_rank FROM matches ) SELECT "
    "result_kind, entity_id, container_id, title, location, excerpt, updated_at FROM ranked WHERE "
    "entity_rank = 1 ORDER BY updated_at DESC LIMIT ?";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

StorageResult<std::vector<WorkspaceSearchResult>> run_full_text(Database& db, std::string_view workspace_id,
                                                                const SearchPlan& plan, SearchScope scope) {
  const std::vector<std::string_view> terms(plan.terms.begin(), plan.terms.end());
  const std::string joined = join(quote_search_terms(terms), " AND ");
  Statement query = TRY(db.prepare(full_text_search_sql(scope)));
  TRY(query.bind_all("title : (" + joined + ")", "body : (" + joined + ")", workspace_id,
                     static_cast<std::int64_t>(plan.limit)));
  return collect_search_rows(query);
}

StorageResult<std::vector<WorkspaceSearchResult>> run_short_terms(Database& db, std::string_view workspace_id,
                                                                  const SearchPlan& plan, SearchScope scope) {
  Statement query = TRY(db.prepare(short_terms_search_sql(plan.terms.size(), scope)));
  int index = 1;
  TRY(query.bind_text(index++, workspace_id));
  for (const std::string& term : plan.terms) TRY(query.bind_text(index++, "%" + escape_like(term) + "%"));
  TRY(query.bind_text(index++, plan.terms.front()));
  TRY(query.bind_int64(index, static_cast<std::int64_t>(plan.limit)));
  return collect_search_rows(query);
}

}  // namespace

StorageResult<std::optional<SearchPlan>> plan_workspace_search(std::string_view query,
                                                               std::optional<std::uint64_t> limit) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(query);
  if (trimmed.empty()) return std::optional<SearchPlan>();
  if (trimmed.size() > kMaxSearchQueryBytes || trimmed.find('\0') != std::string_view::npos)
    return std::unexpected(StorageError::invalid_data("workspace search query is invalid or too long"));
  const std::vector<std::string_view> terms = split_search_terms(trimmed);

  SearchPlan plan;
  plan.limit = std::clamp<std::uint64_t>(limit.value_or(kDefaultSearchLimit), 1, kMaxSearchLimit);
  if (terms.empty()) return std::optional<SearchPlan>();
  if (terms.size() > kMaxSearchTerms)
    return std::unexpected(StorageError::invalid_data("workspace search query has too many terms"));
  plan.terms.assign(terms.begin(), terms.end());
  const bool any_short = std::any_of(terms.begin(), terms.end(), [](std::string_view term) {
    return core::text::count_code_points(term) < kMinFullTextTermChars;
  });
  plan.statement = any_short ? SearchStatement::ShortTerms : SearchStatement::FullText;
  return std::optional<SearchPlan>(std::move(plan));
}

std::string full_text_search_sql(SearchScope scope) {
  const bool documents_only = scope == SearchScope::DocumentsOnly;
  std::string sql(kFullTextTitleBranch);
  sql += documents_only ? "('document')" : "('document', 'source')";
  sql += kFullTextBodyBranch;
  sql += documents_only ? "('document_block')" : "('document_block', 'source_chunk')";
  sql += kFullTextTail;
  return sql;
}

std::string short_terms_search_sql(std::size_t term_count, SearchScope scope) {
  std::vector<std::string> conditions;
  conditions.reserve(term_count);
  for (std::size_t i = 1; i <= term_count; ++i) {
    const std::string n = std::to_string(i + 1);
    conditions.push_back(
        "((result_kind IN ('document', 'source') AND title LIKE ?" + n +
        " ESCAPE '\\') OR (result_kind IN ('document_block', 'source_chunk') AND body LIKE ?" + n +
        " ESCAPE '\\'))");
  }
  std::string sql(kShortTermsHead);
  sql += std::to_string(term_count + 2);
  sql += kShortTermsMatches;
  sql += scope == SearchScope::DocumentsOnly ? "result_kind IN ('document', 'document_block') AND" : "";
  sql += " ";
  sql += join(conditions, " AND ");
  sql += kShortTermsTail;
  sql += std::to_string(term_count + 3);
  return sql;
}

StorageResult<std::vector<WorkspaceSearchResult>> search_workspace_scoped(Database& db,
                                                                          std::string_view workspace_id,
                                                                          std::string_view query,
                                                                          std::optional<std::uint64_t> limit,
                                                                          SearchScope scope) {
  TRY(load_workspace(db, workspace_id));
  const std::optional<SearchPlan> plan = TRY(plan_workspace_search(query, limit));
  if (!plan) return std::vector<WorkspaceSearchResult>{};
  if (plan->statement == SearchStatement::ShortTerms) return run_short_terms(db, workspace_id, *plan, scope);
  return run_full_text(db, workspace_id, *plan, scope);
}

StorageResult<std::vector<WorkspaceSearchResult>> search_workspace(Database& db,
                                                                   std::string_view workspace_id,
                                                                   std::string_view query,
                                                                   std::optional<std::uint64_t> limit) {
  return search_workspace_scoped(db, workspace_id, query, limit, SearchScope::DocumentsAndSources);
}

StorageResult<std::vector<WorkspaceSearchResult>> search_documents(Database& db,
                                                                   std::string_view workspace_id,
                                                                   std::string_view query,
                                                                   std::optional<std::uint64_t> limit) {
  return search_workspace_scoped(db, workspace_id, query, limit, SearchScope::DocumentsOnly);
}

StorageResult<std::vector<WorkspaceSearchResult>> SearchStore::search_workspace_scoped(
    std::string_view workspace_id, std::string_view query, std::optional<std::uint64_t> limit,
    SearchScope scope) {
  return storage::search_workspace_scoped(store_database(*m_store), workspace_id, query, limit, scope);
}

}  // namespace orvo::storage
