#include "storage/search/workspace_search.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "core/text/utf8.h"
#include "storage/repository/row_readers.h"
#include "storage/search/search_query_text.h"
#include "storage/search/search_store.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

// Every match of the two branches with what ranks it (bm25 weighs the title
// four times the body) and nothing else: no snippet, no title or location.
constexpr std::string_view kFullTextTitleBranch =
    "SELECT rowid, 1, result_kind, entity_id, container_id, updated_at, bm25(workspace_search, 0.0, 0.0, "
    "0.0, 0.0, 4.0, 1.0, 0.0, 0.0) FROM workspace_search WHERE workspace_search MATCH ?1 AND workspace_id = "
    "?3 AND result_kind IN ";
constexpr std::string_view kFullTextBodyBranch =
    " UNION ALL SELECT rowid, 0, result_kind, entity_id, container_id, updated_at, bm25(workspace_search, "
    "0.0, 0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0) FROM workspace_search WHERE workspace_search MATCH ?2 AND "
    "workspace_id = ?3 AND result_kind IN ";
// The rows returned, read whole once ranked: a title hit's excerpt is its
// title; the body hits are read in one pass over the body expression's
// matches between the first and the last of them, the snippet computed only
// for the rows listed (the unary + keeps the list a filter, not a lookup that
// would evaluate the expression again for each row).
constexpr std::string_view kTitleHitRow =
    "SELECT result_kind, entity_id, container_id, title, location, title, updated_at FROM workspace_search "
    "WHERE rowid = ?1";
constexpr std::string_view kBodyHitRows =
    "SELECT result_kind, entity_id, container_id, title, location, snippet(workspace_search, 5, '', '', ' … "
    "', 28), updated_at, rowid FROM workspace_search WHERE workspace_search MATCH ?1 AND rowid BETWEEN ?2 "
    "AND "
    "?3 AND +rowid IN (";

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

// One match, as far as ranking needs it. Owners are a document (its title
// row and block rows) or a source file (its row and chunk rows).
struct Match {
  std::int64_t rowid = 0;
  bool title_hit = false;
  double score = 0;
  std::string updated_at;
  bool source = false;
  std::string owner_id;
};

// Within one owner: a block or chunk hit before a title hit, then the best
// (lowest) bm25 score, then the latest update, then the earliest index row.
bool better_within_owner(const Match& a, const Match& b) {
  if (a.title_hit != b.title_hit) return !a.title_hit;
  if (a.score != b.score) return a.score < b.score;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  return a.rowid < b.rowid;
}

// Between owners: the best score, then the latest update, then documents
// before sources, then the owner id; owners are distinct, so no two tie.
bool earlier_in_answer(const Match& a, const Match& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (a.source != b.source) return !a.source;
  return a.owner_id < b.owner_id;
}

// Cannot happen inside the one read transaction; kept as a clear refusal.
StorageError row_changed() {
  return StorageError::invalid_data("workspace search row changed while it was read");
}

struct OwnerHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The best match of every owner. The key is the owner's id behind a kind
// letter, built once per match in a reused buffer.
StorageResult<std::vector<Match>> best_match_per_owner(Statement& query) {
  std::unordered_map<std::string, std::size_t, OwnerHash, std::equal_to<>> owners;
  std::vector<Match> best;
  std::string key;
  while (TRY(query.step())) {
    Match match;
    match.rowid = TRY(query.column_int64(0));
    match.title_hit = TRY(query.column_int64(1)) != 0;
    const std::string kind = TRY(query.column_text(2));
    match.source = kind == "source" || kind == "source_chunk";
    const bool whole_entity = kind == "document" || kind == "source";
    match.owner_id = TRY(query.column_text(whole_entity ? 3 : 4));
    match.updated_at = TRY(query.column_text(5));
    match.score = TRY(query.column_double(6));
    key.assign(match.source ? "s" : "d");
    key += match.owner_id;
    const auto found = owners.find(std::string_view(key));
    if (found == owners.end()) {
      owners.emplace(key, best.size());
      best.push_back(std::move(match));
    } else if (better_within_owner(match, best[found->second])) {
      best[found->second] = std::move(match);
    }
  }
  return best;
}

// The body hits among the rows returned, by index row.
StorageResult<std::unordered_map<std::int64_t, WorkspaceSearchResult>> read_body_hits(
    Database& db, const std::vector<std::int64_t>& rowids, std::string_view body_expression) {
  std::unordered_map<std::int64_t, WorkspaceSearchResult> found;
  if (rowids.empty()) return found;
  std::string sql(kBodyHitRows);
  for (std::size_t i = 0; i < rowids.size(); ++i) sql += (i == 0 ? "?" : ", ?") + std::to_string(i + 4);
  sql += ")";
  Statement rows = TRY(db.prepare(sql));
  TRY(rows.bind_text(1, body_expression));
  TRY(rows.bind_int64(2, *std::min_element(rowids.begin(), rowids.end())));
  TRY(rows.bind_int64(3, *std::max_element(rowids.begin(), rowids.end())));
  for (std::size_t i = 0; i < rowids.size(); ++i) TRY(rows.bind_int64(static_cast<int>(i + 4), rowids[i]));
  while (TRY(rows.step())) {
    WorkspaceSearchResult result = TRY(map_search_row(rows));
    found.emplace(TRY(rows.column_int64(7)), std::move(result));
  }
  return found;
}

// Ranks every match first (bm25 and the columns that order and group it),
// keeps each owner's best, cuts the list at the limit, and only then reads
// the few rows returned whole, with their snippets: the work that grows with
// the number of matches is the ranking alone. The answer is the one the
// single statement below gave, tie for tie:
//   matches (title branch UNION ALL body branch, with title or snippet as
//   excerpt and bm25 as rank) -> ROW_NUMBER() OVER (PARTITION BY owner kind,
//   owner id ORDER BY block hit first, rank, updated_at DESC) = 1 -> ORDER BY
//   rank, updated_at DESC LIMIT n,
// where SQLite keeps equal keys in the order the rows arrive (index row order
// within a branch; the window's output in owner order). Both reads run in one
// read transaction, so the rows returned are the rows ranked.
StorageResult<std::vector<WorkspaceSearchResult>> run_full_text(Database& db, std::string_view workspace_id,
                                                                const SearchPlan& plan, SearchScope scope) {
  const std::vector<std::string_view> terms(plan.terms.begin(), plan.terms.end());
  const std::string joined = join(quote_search_terms(terms), " AND ");
  const std::string body_expression = "body : (" + joined + ")";
  std::optional<Transaction> snapshot;
  if (!db.in_transaction()) snapshot.emplace(TRY(db.begin_deferred()));

  Statement query = TRY(db.prepare(full_text_search_sql(scope)));
  TRY(query.bind_all("title : (" + joined + ")", body_expression, workspace_id));
  std::vector<Match> best = TRY(best_match_per_owner(query));
  const std::size_t count = std::min<std::size_t>(best.size(), plan.limit);
  std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(count), best.end(),
                    earlier_in_answer);

  std::vector<std::int64_t> body_rowids;
  for (std::size_t i = 0; i < count; ++i)
    if (!best[i].title_hit) body_rowids.push_back(best[i].rowid);
  std::unordered_map<std::int64_t, WorkspaceSearchResult> body_hits =
      TRY(read_body_hits(db, body_rowids, body_expression));
  Statement title_row = TRY(db.prepare(kTitleHitRow));
  std::vector<WorkspaceSearchResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!best[i].title_hit) {
      const auto hit = body_hits.find(best[i].rowid);
      if (hit == body_hits.end()) return std::unexpected(row_changed());
      results.push_back(std::move(hit->second));
      continue;
    }
    title_row.reset();
    TRY(title_row.bind_int64(1, best[i].rowid));
    if (!TRY(title_row.step())) return std::unexpected(row_changed());
    results.push_back(TRY(map_search_row(title_row)));
  }
  if (snapshot) TRY(snapshot->commit());
  return results;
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
