#pragma once
// Full-text search over one workspace: its active documents (titles and block
// contents) and, unless the search is for documents only, its library source
// files (names and chunk texts). A query is split into literal terms; when
// every term has at least three characters it runs as an FTS5 trigram match
// ranked by bm25, otherwise as a LIKE substring match ordered by update time.
// Either way each document or source file yields at most one result, a hit
// inside a block or chunk preferred over a hit on the title. Reads only; runs
// on the caller's connection without a transaction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/search/workspace_search_result.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

inline constexpr std::size_t kMaxSearchQueryBytes = 512;
inline constexpr std::size_t kMaxSearchTerms = 16;
inline constexpr std::uint64_t kDefaultSearchLimit = 30;
inline constexpr std::uint64_t kMaxSearchLimit = 100;
// Shorter terms cannot be found through trigrams.
inline constexpr std::size_t kMinFullTextTermChars = 3;

enum class SearchScope : std::uint8_t { DocumentsAndSources, DocumentsOnly };
enum class SearchStatement : std::uint8_t { FullText, ShortTerms };

// What a query asks for once validated: its terms in query order, the
// settled limit (1 to 100) and the statement that will run.
struct SearchPlan {
  std::vector<std::string> terms;
  std::uint64_t limit = kDefaultSearchLimit;
  SearchStatement statement = SearchStatement::FullText;
  friend bool operator==(const SearchPlan&, const SearchPlan&) = default;
};

// Validates and splits the query. nullopt: nothing to search (blank query).
// A missing limit is 30; 0 becomes 1 and anything above 100 becomes 100.
// Errors (InvalidData): "workspace search query is invalid or too long" (more
// than 512 bytes after trimming, or a NUL character); "workspace search query
// has too many terms" (more than 16). Pure.
[[nodiscard]] StorageResult<std::optional<SearchPlan>> plan_workspace_search(
    std::string_view query, std::optional<std::uint64_t> limit);

// The short-term statement's text: binds ?1 the workspace, ?2.. one
// "%term%" LIKE pattern per term, then the first term as typed, then the
// limit.
[[nodiscard]] std::string short_terms_search_sql(std::size_t term_count, SearchScope scope);

// Results in result order. Errors: NotFound {"workspace", id} (checked before
// the query is looked at); the errors of plan_workspace_search; Sqlite (the
// statement, or a row that does not map); InvalidData "invalid timestamp: {}"
// for a workspace row that does not read.
[[nodiscard]] StorageResult<std::vector<WorkspaceSearchResult>> search_workspace_scoped(
    Database& db, std::string_view workspace_id, std::string_view query, std::optional<std::uint64_t> limit,
    SearchScope scope);
[[nodiscard]] StorageResult<std::vector<WorkspaceSearchResult>> search_workspace(
    Database& db, std::string_view workspace_id, std::string_view query, std::optional<std::uint64_t> limit);
[[nodiscard]] StorageResult<std::vector<WorkspaceSearchResult>> search_documents(
    Database& db, std::string_view workspace_id, std::string_view query, std::optional<std::uint64_t> limit);

}  // namespace orvo::storage
