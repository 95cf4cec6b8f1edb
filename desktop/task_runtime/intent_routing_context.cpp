/*
 * Finds what a routing call may show by building trial requests and measuring them against the
 * budget. Both bounded_routing_context overloads end in one loop that tries the full document,
 * then adds excerpts by descending score, then shortens the history and starts over. Each trial
 * goes through routing_fits, so the instruction, history, block index and output allowance are
 * measured together. Scores and excerpts are computed once, since they do not depend on the
 * history.
 */
#include "desktop/task_runtime/intent_routing_context.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "core/quick_task/requests.h"
#include "core/result.h"
#include "core/task_runtime/query_terms.h"
#include "core/text/unicode_case.h"
#include "core/text/utf8.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace qt = core::quick_task;
using qt::AgentDocumentBlockContext;
using qt::AgentDocumentContext;

struct RoutingCandidate {
  // Position is the block's index in the shown document; it settles equal scores and puts chosen
  // excerpts back in document order.
  std::uint64_t score = 0;
  std::size_t position = 0;
  AgentDocumentBlockContext excerpt;
};

using Selection = std::vector<std::pair<std::size_t, AgentDocumentBlockContext>>;

AgentDocumentContext context_of(const AgentDocumentContext& document, const Selection& selection) {
  AgentDocumentContext context{document.id, document.title, {}};
  for (const auto& [position, excerpt] : selection) context.blocks.push_back(excerpt);
  return context;
}

// Whether the routing request over `context` and `history` fits.
qt::AgentResult<bool> routing_fits(std::string_view instruction,
                                   std::span<const core::task::TaskMessage> history,
                                   std::span<const AgentDocumentBlockContext> index_blocks,
                                   const AgentDocumentContext& context, bool has_exact_selection,
                                   const ConversationGatewayBudget& budget) {
  // TRY hands a failure to build or measure the request to the caller; it is not treated as "does
  // not fit".
  const nlohmann::json request =
      TRY(qt::intent_request(instruction, history, index_blocks, context, has_exact_selection,
                             routing_output_tokens(budget.capability_output_limit)));
  const qt::RequestSize size = TRY(qt::request_size(request));
  return fits_budget(size, budget);
}

}  // namespace

std::uint64_t routing_output_tokens(std::uint64_t capability_output_limit) {
  // A limit of 900 gives 512, 300 stays 300, and 0 becomes 1.
  return std::max<std::uint64_t>(std::min(capability_output_limit, kMaxRoutingOutputTokens), 1);
}

// Only the content is lower-cased here, so terms have to arrive in lower case to match.
std::uint64_t routing_block_score(std::string_view content, std::span<const std::string> terms) {
  const std::string lowered = core::text::to_lower_full(content);
  std::uint64_t score = 0;
  for (const std::string& term : terms) {
    // An empty term would be found again at the same place until the cap and add 8 to each block.
    if (term.empty()) continue;
    std::uint64_t count = 0;
    // The search resumes behind the match, so "aa" counts once in "aaa". A term found 20 times
    // adds 8; with another found 3 times the score is 11.
    for (std::size_t at = lowered.find(term); at != std::string::npos && count < kMaxTermScore;
         at = lowered.find(term, at + term.size())) {
      ++count;
    }
    score += count;
  }
  return score;
}

qt::AgentResult<RoutingContext> bounded_routing_context(std::string_view instruction,
                                                        std::span<const core::task::TaskMessage> history,
                                                        const AgentDocumentContext& document,
                                                        bool has_exact_selection,
                                                        const ConversationGatewayBudget& budget) {
  return bounded_routing_context(instruction, history, document.blocks, document, has_exact_selection,
                                 budget);
}

qt::AgentResult<RoutingContext> bounded_routing_context(
    std::string_view instruction, std::span<const core::task::TaskMessage> history,
    std::span<const AgentDocumentBlockContext> index_blocks, const AgentDocumentContext& document,
    bool has_exact_selection, const ConversationGatewayBudget& budget) {
  const std::vector<std::string> terms = core::task_runtime::query_terms(instruction);
  std::vector<RoutingCandidate> candidates;
  candidates.reserve(document.blocks.size());
  for (std::size_t position = 0; position < document.blocks.size(); ++position) {
    const AgentDocumentBlockContext& block = document.blocks[position];
    // The score covers the whole text but the excerpt only its beginning, so a matching word may
    // lie beyond what is shown. Cutting by code points keeps multi-byte characters whole.
    candidates.push_back(RoutingCandidate{
        routing_block_score(block.content, terms), position,
        AgentDocumentBlockContext{
            block.block_id,
            std::string(core::text::code_point_prefix(block.content, kRoutingExcerptCodePoints)),
            block.kind}});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RoutingCandidate& a, const RoutingCandidate& b) {
                     // Scores 5, 2, 5 at positions 0, 1, 2 give the order 0, 2, 1. Blocks with
                     // score 0 remain candidates and come last.
                     return a.score != b.score ? a.score > b.score : a.position < b.position;
                   });

  std::vector<core::task::TaskMessage> kept(history.begin(), history.end());
  for (;;) {
    // Tried anew in each round, because the full document may fit once a turn has been dropped.
    if (TRY(routing_fits(instruction, kept, index_blocks, document, has_exact_selection, budget)))
      return RoutingContext{document, kept};
    Selection selection;
    // A candidate that does not fit is passed over and the loop goes on, since a shorter one
    // further down may still fit.
    for (const RoutingCandidate& candidate : candidates) {
      Selection trial = selection;
      // Inserting before the first higher position keeps document order: adding 2 to 0 and 4 gives
      // 0, 2, 4.
      const auto at = std::find_if(trial.begin(), trial.end(),
                                   [&](const auto& entry) { return entry.first > candidate.position; });
      trial.insert(at, {candidate.position, candidate.excerpt});
      if (TRY(routing_fits(instruction, kept, index_blocks, context_of(document, trial), has_exact_selection,
                           budget))) {
        selection = std::move(trial);
      }
    }
    AgentDocumentContext chosen = context_of(document, selection);
    // If no candidate was accepted, this measures the request with no shown blocks at all, which
    // no trial has done.
    if (TRY(routing_fits(instruction, kept, index_blocks, chosen, has_exact_selection, budget)))
      return RoutingContext{std::move(chosen), kept};
    // With no history left there is nothing more to give up. Otherwise the loop relies on
    // drop_oldest_turn shortening `kept` to come to an end.
    if (kept.empty())
      return std::unexpected(qt::AgentClientError::of(qt::AgentClientErrorKind::ContextTooLarge));
    drop_oldest_turn(kept);
  }
}

}  // namespace orvo::desktop::task_runtime
