/*
 * Ranks source chunks against a task's instruction and blocks, and picks those that fit a
 * character budget. A query is built once, then chunks are scored in batches into one running list
 * that is sorted and cut after every batch. The final selection walks that list in the order
 * given, so it relies on the best entries standing first.
 */
#include "core/task_runtime/source_ranking.h"

#include <algorithm>

#include "core/task_runtime/query_terms.h"
#include "core/text/unicode_case.h"
#include "core/text/utf8.h"

namespace orvo::core::task_runtime {

SourceQuery source_query(std::string_view instruction, std::span<const std::string> block_contents) {
  SourceQuery query;
  query.terms = query_terms(instruction);
  for (const std::string& content : block_contents) {
    std::vector<std::string> more = query_terms(content);
    query.terms.insert(query.terms.end(), std::make_move_iterator(more.begin()),
                       std::make_move_iterator(more.end()));
  }
  // The term lists are distinct only within themselves. Without this merge a term in both the
  // instruction and a block would be scored twice.
  std::ranges::sort(query.terms);
  const auto repeated = std::ranges::unique(query.terms);
  query.terms.erase(repeated.begin(), repeated.end());
  // Block contents add terms but no pages, so a page reference inside a block earns no bonus.
  query.pages = explicit_pages(instruction);
  return query;
}

std::weak_ordering compare_ranked_contexts(const RankedSourceContext& a, const RankedSourceContext& b) {
  // The operands are swapped so that higher scores sort first; ties fall to the lower source
  // index, then the lower ordinal.
  if (a.score != b.score) return b.score <=> a.score;
  if (a.source_index != b.source_index) return a.source_index <=> b.source_index;
  return a.context.chunk.ordinal <=> b.context.chunk.ordinal;
}

std::uint64_t count_occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle is found without advancing, so the loop below would never end.
  if (needle.empty()) return 0;
  std::uint64_t count = 0;
  std::size_t at = haystack.find(needle);
  while (at != std::string_view::npos) {
    ++count;
    // Resumes behind the match, so matches do not overlap: "aa" occurs twice in "aaaa".
    at = haystack.find(needle, at + needle.size());
  }
  return count;
}

std::uint64_t relevance_score(const SourceQuery& query, std::string_view lower_text,
                              std::string_view lower_heading, std::string_view lower_file_name,
                              std::optional<std::int64_t> page_number) {
  std::uint64_t score = 0;
  for (const std::string& term : query.terms) {
    // Terms are lower case and compared bytewise, so callers must pass lower-cased texts. The caps
    // apply per term, which keeps one often repeated word from outweighing matches of several
    // terms.
    score += std::min(count_occurrences(lower_text, term), kTextMatchCap) * kTextMatchWeight;
    score += std::min(count_occurrences(lower_heading, term), kHeadingMatchCap) * kHeadingMatchWeight;
    score += std::min(count_occurrences(lower_file_name, term), kFileNameMatchCap) * kFileNameMatchWeight;
  }
  if (page_number && query.pages.contains(*page_number)) score += kExplicitPageBonus;
  return score;
}

void retain_relevant_top_k(std::vector<RankedSourceContext>& ranked, std::vector<source::SourceChunk> page,
                           const source::SourceFile& file, std::string_view lower_file_name,
                           std::uint64_t source_index, const SourceQuery& query) {
  for (source::SourceChunk& chunk : page) {
    // Counted before anything is copied or lower-cased.
    if (text::count_code_points(chunk.text) > kRelevantCharacterBudget) continue;
    const std::string lower_text = text::to_lower_full(chunk.text);
    const std::string lower_heading = chunk.heading ? text::to_lower_full(*chunk.heading) : std::string();
    // Must precede the push below, which moves the chunk away.
    const std::uint64_t score =
        relevance_score(query, lower_text, lower_heading, lower_file_name, chunk.page_number);
    ranked.push_back(
        RankedSourceContext{quick_task::AgentSourceContext{std::move(chunk), file}, score, source_index});
  }
  std::ranges::stable_sort(ranked, [](const RankedSourceContext& a, const RankedSourceContext& b) {
    return compare_ranked_contexts(a, b) < 0;
  });
  // An entry cut here already has kRelevantTopK better ones ahead, and later batches cannot
  // improve its rank, so cutting early loses nothing.
  if (ranked.size() > kRelevantTopK) ranked.erase(ranked.begin() + kRelevantTopK, ranked.end());
}

std::vector<quick_task::AgentSourceContext> select_within_budget(std::vector<RankedSourceContext> ranked) {
  std::vector<quick_task::AgentSourceContext> chosen;
  std::size_t total = 0;
  for (RankedSourceContext& entry : ranked) {
    const std::size_t with_entry = total + text::count_code_points(entry.context.chunk.text);
    // Skips rather than stops, so a smaller entry further down may still fit: with a budget of
    // 100, lengths 60, 50 and 40 would select 60 and 40.
    if (with_entry > kRelevantCharacterBudget) continue;
    total = with_entry;
    chosen.push_back(std::move(entry.context));
  }
  return chosen;
}

}  // namespace orvo::core::task_runtime
