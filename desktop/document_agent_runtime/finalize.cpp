// Finalizing answers and proposals.

#include "desktop/document_agent_runtime/finalize.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <tuple>

#include "core/patch/patch_preview.h"
#include "core/source/source_records.h"
#include "desktop/document_agent_runtime/coverage_submissions.h"
#include "desktop/document_agent_runtime/runner.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "desktop/document_agent_runtime/tool_results.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunState;
using core::task::DocumentAgentAnswerCitation;
using FragmentKey = std::tuple<std::string, std::string, std::string>;

// True just for a NotFound store error whose payload names the entity "source file". NotFound for
// another entity, or with another payload type, stays an ordinary store error, so callers turn a
// deleted source file into a run fault without hiding other store failures.
bool is_missing_source_file(const DocumentAgentRunnerError& error) {
  const auto* stored = std::get_if<runner_error::Storage>(&error);
  if (stored == nullptr || stored->error.code() != storage::StorageErrc::NotFound) return false;
  const auto* entity = std::get_if<storage::EntityFields>(&stored->error.payload());
  return entity != nullptr && entity->entity == "source file";
}

// What open_finalizing hands on once its checks pass. The deliver functions and fail_if_finalizing
// both work from this one loaded pair, so a refusal is recorded against the same detail and
// checkpoint that were checked.
struct Opened {
  AgentRunDetail detail;
  DocumentAgentRuntimeCheckpoint checkpoint;
};

// Load, decode and validate, re-check the frozen inputs, then the state and
// the terminal action the operation needs.
template <class Terminal>
RunnerResult<Opened> open_finalizing(storage::ProfileStore& store, std::string_view run_id,
                                     AgentRunState replay_state,
                                     const DocumentAgentRunnerEnvironment& environment) {
  auto detail = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
  auto checkpoint = TRY(decode_checkpoint(detail));
  TRY(validate_checkpoint(checkpoint, detail, environment.clock));
  const AgentRunState state = detail.run.state;
  // The result is kept instead of unwrapped with TRY because two kinds of error must first end a
  // finalizing run before they are returned.
  auto inputs = validate_runtime_inputs(store, detail, checkpoint, environment);
  // The state test matters on a replay: a run already in its final state gets the error back but
  // is not moved to failed.
  if (!inputs && state == AgentRunState::Finalizing && is_missing_source_file(inputs.error())) {
    // A source file deleted since the run read it is the run's input fault,
    // as a missing chunk is; as a store error the run would stay finalizing.
    TRY(fail_detail_with_reason(store, detail, checkpoint, std::nullopt, environment));
    // The caller gets the invalid-tool-state error in place of the store's NotFound, the same
    // answer deliver_answer and deliver_proposal give when the file turns out to be missing later
    // on.
    return invalid_tool_state();
  }
  if (!inputs) {
    // Stale inputs end a finalizing run: its result can never be delivered.
    if (state == AgentRunState::Finalizing &&
        std::holds_alternative<runner_error::StaleRuntimeInputs>(inputs.error())) {
      TRY(fail_detail_with_reason(store, detail, checkpoint, DocumentAgentFailureKind::ResourceStale,
                                  environment));
    }
    // Other errors, and stale inputs of a run that is not finalizing, come back unchanged with the
    // run left in its state.
    return std::unexpected(std::move(inputs).error());
  }
  // Accepting replay_state lets a caller repeat a finalize call whose first attempt already went
  // through: finalize_answer, for example, takes a run in Finalizing or CompletedNoChange and
  // refuses other states. The test follows the input check, so a run in a wrong state with stale
  // inputs reports the stale inputs.
  if (state != AgentRunState::Finalizing && state != replay_state) return invalid_state();
  const auto& exchange = checkpoint.pending_exchange;
  // This check is what lets the deliver functions dereference the pending exchange and its
  // terminal action and call std::get on it without testing again. A proposal run passed to
  // finalize_answer stops here.
  if (!exchange || !exchange->terminal || !std::holds_alternative<Terminal>(*exchange->terminal)) {
    return invalid_checkpoint();
  }
  return Opened{std::move(detail), std::move(checkpoint)};
}

// A finalizing run whose result is refused by its own inputs ends failed;
// the refusal (or the failing step's own error) is returned.
template <class T>
RunnerResult<T> fail_if_finalizing(storage::ProfileStore& store, const Opened& opened,
                                   DocumentAgentRunnerError error,
                                   const DocumentAgentRunnerEnvironment& environment) {
  const bool stale = std::holds_alternative<runner_error::StaleRuntimeInputs>(error);
  // Two conditions must both hold before the run is failed: it is still finalizing, and the error
  // is stale inputs or invalid tool state. A store error, for instance, is passed through and
  // leaves the run finalizing, so the call can be made again.
  if (opened.detail.run.state != AgentRunState::Finalizing ||
      (!stale && !std::holds_alternative<runner_error::InvalidToolState>(error))) {
    return std::unexpected(std::move(error));
  }
  // Stale inputs carry an explicit failure kind; invalid tool state passes none, as the missing
  // source file case in open_finalizing does.
  const std::optional<DocumentAgentFailureKind> kind =
      stale ? std::optional(DocumentAgentFailureKind::ResourceStale) : std::nullopt;
  TRY(fail_detail_with_reason(store, opened.detail, opened.checkpoint, kind, environment));
  return std::unexpected(std::move(error));
}

// Works in three passes: resolve the citations to exact byte ranges, re-read every distinct
// fragment once, then test each range against the text just read. The citations come back
// unchanged and in order, so a bad one refuses the whole answer and is not dropped.
RunnerResult<std::vector<DocumentAgentAnswerCitation>> checked_answer_citations(
    const Opened& opened, const terminal_action::SubmitAnswer& answer,
    DocumentAgentResourceProvider& provider) {
  auto resolved = TRY(resolve_answer_citations(opened.checkpoint, answer.citations));
  std::vector<ResourceFragmentRequest> requests;
  std::map<FragmentKey, std::size_t> requested;
  for (const auto& citation : resolved) {
    FragmentKey key{citation.resource_id, citation.unit_id, citation.fragment_id};
    // Three citations of which two share a fragment make two requests. The request carries the
    // expected hash of the first citation for that fragment; a later one with a different hash is
    // caught by the comparison in the last loop.
    if (requested.contains(key)) continue;
    requested.emplace(key, requests.size());
    requests.push_back(
        {citation.resource_id, citation.unit_id, citation.fragment_id, citation.expected_fragment_hash});
  }
  std::map<FragmentKey, ResourceFragmentView> views;
  // An answer without citations reads nothing and yields an empty list.
  if (!requests.empty()) {
    auto read = read_fragment_batches(provider, requests);
    // The provider's own error is replaced here, so a failed read counts as a refusal and
    // fail_if_finalizing ends a finalizing run.
    if (!read) return invalid_tool_state();
    for (auto& view : *read) {
      FragmentKey key{view.resource_id, view.unit_id, view.fragment_id};
      // The same fragment returned twice is refused, since it would be unclear which text the
      // ranges belong to. The key is built beforehand from copies, because the view is moved into
      // the map.
      if (!views.emplace(std::move(key), std::move(view)).second) return invalid_tool_state();
    }
  }
  for (const auto& citation : resolved) {
    const auto found = views.find(FragmentKey{citation.resource_id, citation.unit_id, citation.fragment_id});
    if (found == views.end()) return invalid_tool_state();
    const std::string& text = found->second.text;
    const std::uint64_t start = citation.byte_start;
    const std::uint64_t end = citation.byte_end;
    // Ranges are half-open and must not be empty; an end equal to the text size is allowed. The
    // order of the tests keeps both offsets within the text before the boundary checks. In a text
    // of one three-byte character, 0 to 3 passes while 0 to 1 would cut the character and is
    // refused.
    if (start >= end || end > text.size() || !utf8_boundary(text, start) || !utf8_boundary(text, end) ||
        citation.expected_fragment_hash != found->second.fragment_hash) {
      return invalid_tool_state();
    }
  }
  return resolved;
}

// The source chunks an answer cites, once each in the order first cited:
// the citations the answer shows. Citations of the document's own blocks
// name no source and have none.
RunnerResult<std::vector<core::source::SourceCitation>> answer_source_citations(
    storage::ProfileStore& store, const Opened& opened,
    const RepositoryDocumentAgentResourceProvider& provider,
    std::span<const DocumentAgentAnswerCitation> citations,
    const DocumentAgentRunnerEnvironment& environment) {
  std::vector<core::source::SourceCitation> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& citation : citations) {
    const auto* unit = provider.workspace().unit(citation.resource_id, citation.unit_id);
    if (unit == nullptr) return invalid_tool_state();
    const auto* locator = std::get_if<core::resource_workspace::SourceChunkLocator>(&unit->locator);
    // The null test comes first, so units that are not source chunks never enter the seen set. The
    // insert into the set doubles as the duplicate test: a second citation of the same file and
    // chunk is skipped.
    if (locator == nullptr || !seen.emplace(locator->source_file_id, locator->chunk_id).second) continue;
    auto file = store.sources().get_source_file(locator->source_file_id);
    if (!file && is_missing_source_file(DocumentAgentRunnerError(file.error()))) return invalid_tool_state();
    if (!file) return std::unexpected(std::move(file).error());
    auto chunk = TRY(store.sources().get_source_chunk(locator->source_file_id, locator->chunk_id));
    if (!chunk) return invalid_tool_state();
    // The position is the count of citations kept so far, so skipped ones leave no gaps: block,
    // chunk A, chunk A, chunk B gives positions 0 and 1. The two empty arguments are where
    // proposal_citations passes the proposal id and target block, which an answer lacks.
    auto made = core::source::SourceCitation::create(
        opened.detail.run.contract.task_id, std::nullopt, *file, *chunk, std::nullopt,
        static_cast<std::int64_t>(out.size()), source_citation_excerpt(chunk->text), environment.now());
    if (!made) return invalid_tool_state();
    out.push_back(*std::move(made));
  }
  return out;
}

// Gathers and checks everything the stored answer needs, and hands it to the run store as the last
// step, so a failed check returns before anything is finalized.
RunnerResult<storage::FinalizedDocumentAgentRun> deliver_answer(
    storage::ProfileStore& store, const Opened& opened, const DocumentAgentRunnerEnvironment& environment) {
  const auto& answer = std::get<terminal_action::SubmitAnswer>(*opened.checkpoint.pending_exchange->terminal);
  auto provider = TRY(resource_provider_for_checkpoint(store, opened.detail, opened.checkpoint, environment));
  if (!provider) return invalid_checkpoint();
  auto citations = TRY(checked_answer_citations(opened, answer, *provider));
  storage::AgentRunStore runs(store);
  const auto& run = opened.detail.run;
  auto selection = TRY(runs.get_resource_selection(run.contract.task_id));
  if (!selection) return invalid_checkpoint();
  // Has to run before the citations are moved into the result below.
  auto sources = TRY(answer_source_citations(store, opened, *provider, citations, environment));
  core::task::DocumentAgentAnswerResult result;
  result.citations = std::move(citations);
  if (selection->retrieval_policy == core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst) {
    // resolve_answer_citations makes this check when the checkpoint has a coverage runtime; here
    // it is tied to the selection's policy, so a coverage-first selection gets it either way.
    TRY(validate_coverage_answer_citations(opened.checkpoint, answer.citations));
    auto ledger = TRY(runs.get_coverage_ledger(run.contract.run_id, *selection, provider->workspace()));
    if (!ledger) return invalid_checkpoint();
    auto validates = ledger->validates_question(opened.checkpoint.tool_state.scope.instruction);
    if (!validates) return invalid_checkpoint();
    // The ledger must belong to this very question and have no work left. A ledger that cannot be
    // judged is reported as a checkpoint error above; one that was judged and found unfit is a
    // setup error.
    if (!*validates || !ledger->is_complete()) return invalid_setup();
    const auto counts = ledger->counts();
    result.coverage = core::task::DocumentAgentCoverageSummary{
        .manifest_hash = provider->workspace().manifest.manifest_hash,
        .selection_hash = selection->selection_hash,
        .covered_units = counts.covered_units,
        .total_units = counts.total_units,
        .covered_fragments = counts.covered_fragments,
        .total_fragments = counts.total_fragments,
        .failed_entries = counts.failed_entries,
        .skipped_entries = counts.skipped_entries};
  }
  // Without a coverage runtime there is no separate plan, so both numbers are the run's own turns.
  result.actual_model_calls = run.model_turns;
  result.planned_model_calls = run.model_turns;
  if (const auto& runtime = opened.checkpoint.coverage_runtime) {
    // Added in 64 bits and then capped, so a large sum cannot wrap to a small number: 4294967290
    // turns plus 10 prior calls is stored as 4294967295.
    const std::uint64_t actual = std::uint64_t{run.model_turns} + runtime->prior_model_calls;
    result.actual_model_calls = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(actual, std::numeric_limits<std::uint32_t>::max()));
    result.planned_model_calls = runtime->planned_model_calls;
  }
  auto value = TRY(checkpoint_value(opened.checkpoint));
  return runs.finalize_document_agent_answer(run.contract.run_id, answer.answer, result, sources, value);
}

// The order of the operations decides, not their kind: moving block b2 and then deleting b1 gives
// b2. An insertion gives the id of the new block itself. An empty list gives nothing, which
// deliver_proposal refuses.
std::optional<std::string> first_named_block(const core::patch::PatchOperations& operations) {
  for (const auto& operation : operations) {
    if (const auto* op = std::get_if<core::patch::ReplaceBlock>(&operation)) return op->block_id;
    if (const auto* op = std::get_if<core::patch::InsertBlock>(&operation)) return op->block.id;
    if (const auto* op = std::get_if<core::patch::DeleteBlock>(&operation)) return op->block_id;
    if (const auto* op = std::get_if<core::patch::MoveBlock>(&operation)) return op->block_id;
  }
  return std::nullopt;
}

// Reads the file and chunk behind each chosen candidate again and requires them to match what the
// checkpoint recorded, so a proposal cannot be stored with citations whose source has since
// changed.
RunnerResult<std::vector<core::source::SourceCitation>> proposal_citations(
    storage::ProfileStore& store, const Opened& opened, const terminal_action::SubmitProposal& proposal,
    const std::string& target_block, const DocumentAgentRunnerEnvironment& environment) {
  auto candidates = opened.checkpoint.tool_state.selected_citation_candidates(proposal.citation_ids);
  if (!candidates) return invalid_tool_state();
  std::vector<core::source::SourceCitation> citations;
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const DocumentAgentCitationCandidate& candidate = (*candidates)[i];
    auto file = store.sources().get_source_file(candidate.source_file_id);
    // A source file deleted since the call is the proposal's own fault, as a
    // missing chunk is: left to the store error it would stay finalizing for good.
    if (!file && is_missing_source_file(DocumentAgentRunnerError(file.error()))) return invalid_tool_state();
    if (!file) return std::unexpected(std::move(file).error());
    auto chunk = TRY(store.sources().get_source_chunk(candidate.source_file_id, candidate.chunk_id));
    if (!chunk) return invalid_tool_state();
    const core::source::SourceChunk& stored = *chunk;
    // Compares the displayed fields as well as the content hash, so a renamed file or a changed
    // heading or page number also refuses the proposal. The excerpt is cut afresh from the stored
    // text for the comparison.
    if (file->id != candidate.source_file_id || file->file_name != candidate.file_name ||
        stored.source_file_id != candidate.source_file_id || stored.content_hash != candidate.chunk_hash ||
        stored.heading != candidate.heading || stored.page_number != candidate.page_number ||
        source_citation_excerpt(stored.text) != candidate.excerpt) {
      return invalid_tool_state();
    }
    // Each citation points at the same target block, the first one the operations name, even when
    // the proposal touches several. Nothing is skipped in this loop, so the index serves as the
    // position.
    auto citation = core::source::SourceCitation::create(
        opened.detail.run.contract.task_id, proposal.proposal_id, *file, stored, target_block,
        static_cast<std::int64_t>(i), candidate.excerpt, environment.now());
    if (!citation) return invalid_tool_state();
    citations.push_back(*std::move(citation));
  }
  return citations;
}

RunnerResult<storage::FinalizedDocumentAgentRun> deliver_proposal(
    storage::ProfileStore& store, const Opened& opened, const DocumentAgentRunnerEnvironment& environment) {
  const auto& proposal =
      std::get<terminal_action::SubmitProposal>(*opened.checkpoint.pending_exchange->terminal);
  const auto& state = opened.checkpoint.tool_state;
  auto document = TRY(store.get_document(state.document_id));
  // The document has just been read from the store, so an edit made since the run froze it must be
  // detected here, before the operations are applied to it.
  if (!state.revalidate_frozen_document(document, environment.clock)) return invalid_tool_state();
  auto preview = core::patch::preview_patch(document, state.scope, proposal.operations, environment.clock);
  if (!preview) return invalid_tool_state();
  core::patch::PatchProposal patch;
  // Id and creation time come from the checkpoint and are not generated here, so repeating the
  // call builds a patch with the same identity. The diff, by contrast, comes from the preview just
  // computed.
  patch.id = proposal.proposal_id;
  patch.document_id = document.id;
  patch.task_scope = state.scope;
  patch.base_revision = opened.detail.run.contract.target.base_revision;
  patch.operations = proposal.operations;
  patch.diff = preview->diff;
  patch.created_at = proposal.proposal_created_at;
  const auto target_block = first_named_block(proposal.operations);
  if (!target_block) return invalid_checkpoint();
  auto citations = TRY(proposal_citations(store, opened, proposal, *target_block, environment));
  auto value = TRY(checkpoint_value(opened.checkpoint));
  return storage::AgentRunStore(store).finalize_document_agent_proposal(
      opened.detail.run.contract.run_id, patch, proposal.summary, citations, value);
}

}  // namespace

// The presence of a coverage runtime alone decides which citation form is accepted; the two forms
// cannot be mixed in one answer.
RunnerResult<std::vector<DocumentAgentAnswerCitation>> resolve_answer_citations(
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::agent_tools::DocumentAgentAnswerCitation> citations) {
  std::vector<DocumentAgentAnswerCitation> out;
  if (!checkpoint.coverage_runtime) {
    for (const auto& citation : citations) {
      const auto* exact = std::get_if<DocumentAgentAnswerCitation>(&citation);
      if (exact == nullptr) return invalid_tool_state();
      out.push_back(*exact);
    }
    return out;
  }
  TRY(validate_coverage_answer_citations(checkpoint, citations));
  const auto& digests = checkpoint.coverage_runtime->fragment_digests;
  for (const auto& citation : citations) {
    const auto* cited = std::get_if<core::agent_tools::CoverageDigestCitation>(&citation);
    if (cited == nullptr) return invalid_tool_state();
    const auto found = std::ranges::find_if(digests, [&](const StoredFragmentDigest& digest) {
      return digest.digest_id == cited->fragment_digest_id;
    });
    if (found == digests.end()) return invalid_tool_state();
    // A digest with evidence at 0 to 12 and 30 to 45 becomes two citations that differ just in
    // their byte range; all of them carry the hash the digest was made against, which
    // checked_answer_citations later compares with the re-read fragment.
    for (const auto& range : found->map.evidence) {
      DocumentAgentAnswerCitation exact;
      exact.resource_id = found->map.resource_id;
      exact.unit_id = found->map.unit_id;
      exact.fragment_id = found->map.fragment_id;
      exact.expected_fragment_hash = found->map.expected_fragment_hash;
      exact.byte_start = range.byte_start;
      exact.byte_end = range.byte_end;
      out.push_back(std::move(exact));
    }
  }
  return out;
}

// Opens the run, delivers the answer, and sends any delivery error through fail_if_finalizing. On
// a replay of a run in CompletedNoChange the same steps run again, but a refusal leaves the
// finished run as it is.
RunnerResult<storage::FinalizedDocumentAgentRun> DocumentAgentRunner::finalize_answer(
    storage::ProfileStore& store, std::string_view run_id) const {
  auto opened = TRY(open_finalizing<terminal_action::SubmitAnswer>(
      store, run_id, AgentRunState::CompletedNoChange, m_environment));
  auto delivered = deliver_answer(store, opened, m_environment);
  // Not unwrapped with TRY: returning the error directly would leave a refused run finalizing.
  if (!delivered) {
    return fail_if_finalizing<storage::FinalizedDocumentAgentRun>(store, opened, std::move(delivered).error(),
                                                                  m_environment);
  }
  return delivered;
}

// Follows the same path as finalize_answer with a proposal as the required terminal action and
// AwaitingReview as the state accepted on a replay.
RunnerResult<storage::FinalizedDocumentAgentRun> DocumentAgentRunner::finalize_proposal(
    storage::ProfileStore& store, std::string_view run_id) const {
  auto opened = TRY(open_finalizing<terminal_action::SubmitProposal>(
      store, run_id, AgentRunState::AwaitingReview, m_environment));
  auto delivered = deliver_proposal(store, opened, m_environment);
  if (!delivered) {
    return fail_if_finalizing<storage::FinalizedDocumentAgentRun>(store, opened, std::move(delivered).error(),
                                                                  m_environment);
  }
  return delivered;
}

}  // namespace orvo::desktop::document_agent_runtime
