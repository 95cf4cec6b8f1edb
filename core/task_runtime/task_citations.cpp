/*
 * Turns the chunk ids a reply cites into citation records, in the order given, by looking each id
 * up among the contexts handed in. The first id that fails ends the work, and the records built so
 * far are dropped with it. The excerpt helper cuts the chunk's text before it goes into its
 * record.
 */
#include "core/task_runtime/task_citations.h"

#include <set>

#include "core/text/utf8.h"

namespace orvo::core::task_runtime {

std::string citation_excerpt(std::string_view text) {
  return std::string(text::code_point_prefix(text, kCitationExcerptCharacters));
}

std::expected<std::vector<source::SourceCitation>, CitationRefusal> cite_chunks(
    std::string_view task_id, const std::optional<std::string>& proposal_id,
    const std::optional<std::string>& target_block_id,
    std::span<const quick_task::AgentSourceContext> contexts, std::span<const std::string> cited_chunk_ids,
    Timestamp now) {
  std::vector<source::SourceCitation> citations;
  // The set holds views into the strings of `cited_chunk_ids`, which stay in place for the whole
  // call, so no id is copied.
  std::set<std::string_view> seen;
  for (std::size_t position = 0; position < cited_chunk_ids.size(); ++position) {
    const std::string& id = cited_chunk_ids[position];
    // Tested before the lookup: for the ids a, b, a the third is refused here, after two citations
    // were already built.
    if (!seen.insert(id).second) return std::unexpected(CitationRefusal::Repeated);
    const quick_task::AgentSourceContext* found = nullptr;
    for (const quick_task::AgentSourceContext& context : contexts) {
      if (context.chunk.id == id) {
        found = &context;
        break;
      }
    }
    if (found == nullptr) return std::unexpected(CitationRefusal::NotProvided);
    auto citation = source::SourceCitation::create(
        std::string(task_id), proposal_id, found->source, found->chunk, target_block_id,
        static_cast<std::int64_t>(position), citation_excerpt(found->chunk.text), now);
    if (!citation) return std::unexpected(CitationRefusal::Invalid);
    citations.push_back(*std::move(citation));
  }
  return citations;
}

}  // namespace orvo::core::task_runtime
