#include "storage/search/workspace_search.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/text/utf8.h"
#include "storage/repository/row_readers.h"
#include "storage/search/search_query_text.h"
#include "storage/search/search_store.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

// The matches of both branches (the title of documents and source files,
// the text of blocks and chunks) in one pass over the index, in rank order:
// ?1 is the terms joined by AND without a column, and the rank
// `fts5_column_bm25` gives a row that holds every term in its body the bm25
// of the body branch ("body : (terms)"), and a row with an empty body (a
// document or source file row) that holds every term in its title that of
// the title branch ("title : (terms)"), each weighing the title four times
// the body: the scores each branch's own query gives. Every row of a block or
// chunk also carries its document's or file's title; those matched only
// through it rank last and are never read. FTS5 ranks from its index alone;
// a row's stored columns and its snippet (the body's instances are the same
// as under the body branch's query) are read only for the rows stepped
// through, and the search stops stepping once its answer is settled. The
// excerpt of a title hit is its title.
constexpr std::string_view kRankedMatches =
    "SELECT result_kind, entity_id, container_id, title, location, CASE WHEN "
    "fts5_column_tokens(workspace_search, 5) = 0 THEN title ELSE snippet(workspace_search, 5, '', '', ' … ', "
    "28) END, updated_at, rowid, rank, fts5_column_tokens(workspace_search, 5), workspace_id FROM "
    "workspace_search WHERE workspace_search MATCH ?1 AND rank MATCH 'fts5_column_bm25(5, 1.0, 4, 4.0)' "
    "ORDER BY rank";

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
  WorkspaceSearchResult row;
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

struct OwnerHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// What ranks and groups the ranked statement's current row, with the row as
// returned; nullopt for a row of another workspace or of a kind its branch
// does not search (a block or chunk matched through its title).
StorageResult<std::optional<Match>> read_match(const Statement& ranked, std::string_view workspace_id,
                                               SearchScope scope) {
  if (TRY(ranked.column_text(10)) != workspace_id) return std::optional<Match>();
  const bool title_hit = TRY(ranked.column_int64(9)) == 0;
  const std::string kind = TRY(ranked.column_text(0));
  const bool whole_entity = kind == "document" || kind == "source";
  const bool source = kind == "source" || kind == "source_chunk";
  if (whole_entity != title_hit || (source && scope == SearchScope::DocumentsOnly) ||
      (!source && kind != "document" && kind != "document_block"))
    return std::optional<Match>();
  Match match;
  match.rowid = TRY(ranked.column_int64(7));
  match.title_hit = title_hit;
  match.score = TRY(ranked.column_double(8));
  match.source = source;
  match.owner_id = TRY(ranked.column_text(whole_entity ? 1 : 2));
  match.updated_at = TRY(ranked.column_text(6));
  match.row = TRY(map_search_row(ranked));
  return std::optional<Match>(std::move(match));
}

// The owners met so far, each with its best match. The key is the owner's id
// behind a kind letter, built once per match in a reused buffer.
class OwnerTable {
 public:
  // True when an owner met through its title gets its first block or chunk
  // hit, which moves it behind every owner ranked so far.
  bool add(Match match) {
    m_key.assign(match.source ? "s" : "d");
    m_key += match.owner_id;
    const auto found = m_index.find(std::string_view(m_key));
    if (found == m_index.end()) {
      m_index.emplace(m_key, m_best.size());
      if (!match.title_hit) ++m_with_body_hit;
      m_best.push_back(std::move(match));
      return false;
    }
    Match& best = m_best[found->second];
    const bool first_body_hit = best.title_hit && !match.title_hit;
    if (better_within_owner(match, best)) best = std::move(match);
    if (first_body_hit) ++m_with_body_hit;
    return first_body_hit;
  }
  std::size_t with_body_hit() const { return m_with_body_hit; }
  const std::vector<Match>& owners() const { return m_best; }
  // The first `count` owners in answer order, the rest after them unordered.
  std::vector<Match>& first_in_answer(std::size_t count) {
    count = std::min(count, m_best.size());
    std::partial_sort(m_best.begin(), m_best.begin() + static_cast<std::ptrdiff_t>(count), m_best.end(),
                      earlier_in_answer);
    m_index.clear();  // positions changed; only read after this
    return m_best;
  }

 private:
  std::unordered_map<std::string, std::size_t, OwnerHash, std::equal_to<>> m_index;
  std::vector<Match> m_best;
  std::size_t m_with_body_hit = 0;
  std::string m_key;
};

// Whether the first `limit` owners in answer order are settled once every
// match scored at or below the last score read has been read (the scores of
// both branches are on one scale, lower first). An owner with a block or
// chunk hit read is ranked by its best one, which was read first, so its key
// is final; anything not read yet scores higher. An owner seen only through
// its title may still have a worse-scored body hit, which would rank it
// later: the answer is settled only when none of those is among the first.
bool answer_settled(const std::vector<Match>& owners, std::size_t limit) {
  if (owners.size() < limit) return false;
  std::vector<const Match*> order;
  order.reserve(owners.size());
  for (const Match& owner : owners) order.push_back(&owner);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                    [](const Match* a, const Match* b) { return earlier_in_answer(*a, *b); });
  return std::none_of(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit),
                      [](const Match* owner) { return owner->title_hit; });
}

// Reads the two branches' matches together in rank order, keeps each
// owner's best, and stops stepping as soon as the first `limit` owners are
// settled (see answer_settled). The answer is the one the single statement
// below gave, tie for tie:
//   matches (title branch UNION ALL body branch, with title or snippet as
//   excerpt and bm25 as rank) -> ROW_NUMBER() OVER (PARTITION BY owner kind,
//   owner id ORDER BY block hit first, rank, updated_at DESC) = 1 -> ORDER BY
//   rank, updated_at DESC LIMIT n,
// where SQLite keeps equal keys in the order the rows arrive (index row order
// within a branch; the window's output in owner order). Matches of equal
// score are read together before the answer is looked at, so ties never
// depend on the order FTS5 returns them in. One statement reads everything,
// so the rows returned are the rows ranked.
StorageResult<std::vector<WorkspaceSearchResult>> run_full_text(Database& db, std::string_view workspace_id,
                                                                const SearchPlan& plan, SearchScope scope) {
  const std::vector<std::string_view> terms(plan.terms.begin(), plan.terms.end());
  const std::string joined = join(quote_search_terms(terms), " AND ");

  TRY(db.define_fts5_ranking_functions());
  Statement ranked = TRY(db.prepare(kRankedMatches));
  TRY(ranked.bind_all(joined));

  const std::size_t limit = plan.limit;
  OwnerTable owners;
  bool look = true;  // whether the first owners may have changed since the last look
  bool more = TRY(ranked.step());
  while (more) {
    const double score = TRY(ranked.column_double(8));
    if (std::isinf(score)) break;  // only rows matched through a block's title follow
    // Every match of this score is read before the answer is looked at.
    while (more && TRY(ranked.column_double(8)) == score) {
      std::optional<Match> match = TRY(read_match(ranked, workspace_id, scope));
      // Once the first owners were looked at, only a title-only owner
      // gaining its body hit can change them: later owners score higher.
      if (match && owners.add(*std::move(match))) look = true;
      more = TRY(ranked.step());
    }
    if (look && owners.with_body_hit() >= limit) {
      if (answer_settled(owners.owners(), limit)) break;
      look = false;
    }
  }
  ranked.reset();

  std::vector<Match>& best = owners.first_in_answer(limit);
  const std::size_t count = std::min<std::size_t>(best.size(), limit);
  std::vector<WorkspaceSearchResult> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) results.push_back(std::move(best[i].row));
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
