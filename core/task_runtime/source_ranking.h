#pragma once
// The relevant read of a task's source chunks: each chunk is scored against
// the task's query terms and explicit pages, the best eight are kept after
// every page of the scan, and the survivors are cut to a character budget.
// The store access around it lives with the caller; everything here is pure
// and safe from any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/quick_task/request_values.h"
#include "core/source/source_records.h"

namespace orvo::core::task_runtime {

inline constexpr std::int64_t kSourceScanPageSize = 32;
inline constexpr std::size_t kRelevantTopK = 8;
// The longest chunk text a relevant read scores, and the characters all its
// chosen chunk texts may hold together.
inline constexpr std::size_t kRelevantCharacterBudget = 24'000;
inline constexpr std::uint64_t kTextMatchCap = 8;
inline constexpr std::uint64_t kHeadingMatchCap = 4;
inline constexpr std::uint64_t kFileNameMatchCap = 2;
inline constexpr std::uint64_t kTextMatchWeight = 1;
inline constexpr std::uint64_t kHeadingMatchWeight = 3;
inline constexpr std::uint64_t kFileNameMatchWeight = 32;
inline constexpr std::uint64_t kExplicitPageBonus = 64;

// What a relevant read looks for: the instruction's and the blocks' terms
// (distinct, sorted by bytes) and the pages the instruction names.
struct SourceQuery {
  std::vector<std::string> terms;
  std::set<std::int64_t> pages;
};

// The query of an instruction and the contents of the blocks a task works on.
[[nodiscard]] SourceQuery source_query(std::string_view instruction,
                                       std::span<const std::string> block_contents);

// One chunk while it is ranked.
struct RankedSourceContext {
  quick_task::AgentSourceContext context;
  std::uint64_t score = 0;
  std::uint64_t source_index = 0;  // the file's position in the task's list
};

// Higher score first, then the earlier source file, then the lower ordinal.
[[nodiscard]] std::weak_ordering compare_ranked_contexts(const RankedSourceContext& a,
                                                         const RankedSourceContext& b);

// Non-overlapping occurrences of `needle` in `haystack`, left to right; 0 for
// an empty needle.
[[nodiscard]] std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle);

// The score of a chunk whose text, heading and file name are already lower-cased.
[[nodiscard]] std::uint64_t relevance_score(const SourceQuery& query, std::string_view lower_text,
                                            std::string_view lower_heading, std::string_view lower_file_name,
                                            std::optional<std::int64_t> page_number);

// The per-page step: every chunk of `page` of `file` that is not longer than
// the budget is scored and added, then `ranked` is sorted stably and cut to
// the top kRelevantTopK. `lower_file_name` is the file name lower-cased.
void retain_relevant_top_k(std::vector<RankedSourceContext>& ranked, std::vector<source::SourceChunk> page,
                           const source::SourceFile& file, std::string_view lower_file_name,
                           std::uint64_t source_index, const SourceQuery& query);

// The ranked chunks in order, each kept while the texts kept so far and its
// own stay within kRelevantCharacterBudget characters (a chunk that does not
// fit is passed over and a later, shorter one may still fit).
[[nodiscard]] std::vector<quick_task::AgentSourceContext> select_within_budget(
    std::vector<RankedSourceContext> ranked);

}  // namespace orvo::core::task_runtime
