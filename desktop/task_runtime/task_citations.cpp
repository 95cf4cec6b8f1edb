/*
 * Translates the outcome of core's citation check into command results. Both public builders go
 * through cite, which passes the chunk ids and contexts to cite_chunks and turns a refusal into a
 * command error. The builders differ in the ids they supply and in the CitationOwner, which
 * affects nothing but the wording of one refusal. No state is kept between calls.
 */
#include "desktop/task_runtime/task_citations.h"

#include "core/task_runtime/task_citations.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::task_runtime::CitationRefusal;

enum class CitationOwner : std::uint8_t { Proposal, Answer };

// Repeated and NotProvided return from inside the switch, while Invalid breaks out to the general
// message at the end. That last return also covers a value outside the enumerators, so the
// function has an answer for whatever it is given.
CommandError refusal_error(CitationRefusal refusal, CitationOwner owner) {
  switch (refusal) {
    case CitationRefusal::Repeated:
      return CommandError::make(texts::kInvalidCitationCode, texts::kRepeatedCitation);
    case CitationRefusal::NotProvided:
      return CommandError::make(texts::kInvalidCitationCode, owner == CitationOwner::Proposal
                                                                 ? texts::kCitationNotProvidedForTask
                                                                 : texts::kCitationNotProvidedForDiscussion);
    case CitationRefusal::Invalid: break;
  }
  return CommandError::make(texts::kInvalidCitationCode, texts::kInvalidCitation);
}

CommandResult<std::vector<core::source::SourceCitation>> cite(
    std::string_view task_id, const std::optional<std::string>& proposal_id,
    const std::optional<std::string>& target_block_id,
    std::span<const core::quick_task::AgentSourceContext> contexts,
    std::span<const std::string> cited_chunk_ids, core::Timestamp created_at, CitationOwner owner) {
  auto citations = core::task_runtime::cite_chunks(task_id, proposal_id, target_block_id, contexts,
                                                   cited_chunk_ids, created_at);
  // One refusal discards the whole list: the caller gets either citations for the reply or an
  // error, not a partial result.
  if (!citations) return std::unexpected(refusal_error(citations.error(), owner));
  return *std::move(citations);
}

}  // namespace

CommandResult<std::vector<core::source::SourceCitation>> build_citations(
    std::string_view task_id, std::string_view proposal_id, std::string_view target_block_id,
    std::span<const core::quick_task::AgentSourceContext> contexts,
    std::span<const std::string> cited_chunk_ids, core::Timestamp created_at) {
  return cite(task_id, std::string(proposal_id), std::string(target_block_id), contexts, cited_chunk_ids,
              created_at, CitationOwner::Proposal);
}

CommandResult<std::vector<core::source::SourceCitation>> build_answer_citations(
    std::string_view task_id, std::span<const core::quick_task::AgentSourceContext> contexts,
    std::span<const std::string> cited_chunk_ids, core::Timestamp created_at) {
  // Absent ids, rather than empty strings, mark citations that belong to neither a proposal nor a
  // block.
  return cite(task_id, std::nullopt, std::nullopt, contexts, cited_chunk_ids, created_at,
              CitationOwner::Answer);
}

}  // namespace orvo::desktop::task_runtime
