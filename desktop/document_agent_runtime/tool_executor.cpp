// The executor: one branch per tool over the run's tool state. A branch
// either fails with one DocumentAgentToolStateError or yields its result
// object and, for a terminal tool, the action; it never calls another branch.
// Only apply_draft_patch (the draft), update_plan (the plan) and
// read_source_chunks (the citation candidates) change the state, and they
// change execute's working copy, which a failure or an oversized result
// throws away.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <variant>

#include "core/agent_tools/tool_registry.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/model/block_kind.h"
#include "core/overloaded.h"
#include "core/result.h"
#include "core/text/unicode_case.h"
#include "core/text/utf8.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "desktop/document_agent_runtime/tool_state_internal.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

using Json = nlohmann::json;
using E = DocumentAgentToolStateError;
namespace inv = core::agent_tools::invocation;
namespace ta = terminal_action;
using internal::draft_outcome;
using internal::lists_id;

// What one tool call yields before any encoding. The result stays a JSON value so that execute can
// measure the finished envelope before it keeps the state. Only submit_proposal, submit_answer and
// finish_without_changes fill in the action.
struct BranchSuccess {
  Json result;
  std::optional<DocumentAgentTerminalAction> terminal_action;
};
using Branch = ToolStateResult<BranchSuccess>;

BranchSuccess plain(Json result) { return {.result = std::move(result), .terminal_action = std::nullopt}; }

// What the document tools show and search of a Block.
const std::string& markdown_of(const core::model::Block& block) {
  // An absent markdown source falls back to the content, while a present but empty one is shown as
  // it stands. The reference points into the block and must not outlive it.
  return block.markdown_source ? *block.markdown_source : block.content;
}

// One row shape for read_blocks, which reads the frozen base, and read_draft, which reads the
// edited copy, so the model can compare the two field by field.
Json block_read_row(const core::model::Block& block) {
  return Json{{"blockId", block.id},
              {"kind", std::string(core::model::block_kind_name(block.kind))},
              {"markdown", markdown_of(block)},
              {"version", block.version},
              {"contentHash", block.content_hash}};
}

// Pages over base_blocks by position, so the cursor is a block's index in document order. It shows
// the frozen base: edits made with apply_draft_patch do not appear here, read_draft has those.
Branch inspect_document(const DocumentAgentToolState& state, const inv::InspectDocument& args) {
  const std::uint64_t n = state.base_blocks.size();
  // A cursor equal to n is still valid and gives an empty page with a null nextCursor; only a
  // cursor beyond it is refused.
  if (args.cursor > n) return std::unexpected(E::ObjectNotInScope);
  // The sum saturates to n, because a huge limit would otherwise wrap around and end the page
  // before it starts. With n = 10, cursor 8 and limit 5 the sum is 13 and the end is cut to 10.
  const std::uint64_t sum =
      args.limit > std::numeric_limits<std::uint64_t>::max() - args.cursor ? n : args.cursor + args.limit;
  const std::uint64_t end = std::min(n, sum);
  Json rows = Json::array();
  for (std::uint64_t i = args.cursor; i < end; ++i) {
    const core::model::Block& block = state.base_blocks[i];
    rows.push_back(Json{{"blockId", block.id},
                        {"kind", std::string(core::model::block_kind_name(block.kind))},
                        {"summary", compact_text(block.content, kBlockSummaryChars)},
                        {"relativeIndex", i}});
  }
  // The next cursor is the first index not shown, or null once the last block is out. With n = 10,
  // cursor 4 and limit 3, rows 4 to 6 are returned and nextCursor is 7.
  return plain(Json{{"documentId", state.document_id},
                    {"baseRevision", state.base_revision},
                    {"authorizedBlockCount", n},
                    {"blocks", std::move(rows)},
                    {"nextCursor", end < n ? Json(end) : Json(nullptr)}});
}

// Every id is checked against the scope before a row is built, so one foreign id refuses the whole
// call. Rows follow the order of the request, and an id asked for twice gives two rows.
Branch read_blocks(const DocumentAgentToolState& state, const inv::ReadBlocks& args) {
  for (const std::string& id : args.block_ids) {
    if (!lists_id(state.target_readable_block_ids, id)) return std::unexpected(E::ObjectNotInScope);
  }
  std::map<std::string_view, const core::model::Block*> by_id;
  // The keys are views of the ids inside base_blocks and the values point at its elements, so the
  // map holds only while that vector stays unchanged, as it does behind the const state.
  for (const core::model::Block& block : state.base_blocks) by_id.emplace(block.id, &block);
  Json rows = Json::array();
  for (const std::string& id : args.block_ids) {
    const auto found = by_id.find(id);
    // DocumentAgentToolState::validate keeps the target ids and the base block ids the same set,
    // so for a valid state this lookup finds the block; the test keeps a missing one from being
    // dereferenced.
    if (found == by_id.end()) return std::unexpected(E::ObjectNotInScope);
    rows.push_back(block_read_row(*found->second));
  }
  return plain(Json{{"blocks", std::move(rows)}});
}

// The query is lowered once and then matched against each block's markdown. A hit is ranked by the
// offset of its match, and its excerpt is the compacted beginning of the block, not the
// surroundings of the match.
Branch search_document(const DocumentAgentToolState& state, const inv::SearchDocument& args) {
  const std::string query = core::text::to_lower_full(args.query);
  std::vector<std::pair<std::size_t, Json>> found;
  for (const core::model::Block& block : state.base_blocks) {
    const std::string& text = markdown_of(block);
    const auto at = lowered_match_offset(text, query);
    if (!at) continue;
    found.emplace_back(*at, Json{{"blockId", block.id},
                                 {"kind", std::string(core::model::block_kind_name(block.kind))},
                                 {"excerpt", compact_text(text, kSourceExcerptChars)},
                                 {"contentHash", block.content_hash}});
  }
  // Stability keeps document order among equal offsets. Blocks A, B and C matching at 5, 0 and 5
  // come out as B, A, C.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json matches = Json::array();
  // The limit cuts after the sort; stopping the scan at the limit would keep the first blocks of
  // the document instead of the earliest matches.
  for (std::size_t i = 0; i < found.size() && i < args.limit; ++i)
    matches.push_back(std::move(found[i].second));
  return plain(Json{{"query", args.query}, {"matches", std::move(matches)}});
}

Branch search_sources(const DocumentAgentToolState& state, const inv::SearchSources& args,
                      DocumentAgentSourceReader& sources) {
  // The files are checked before the reader is asked, so a call that names one file outside the
  // scope does no search at all.
  for (const std::string& id : args.source_file_ids) {
    if (!lists_id(state.scope.read_scope.source_file_ids, id)) return std::unexpected(E::ObjectNotInScope);
  }
  const auto hits = TRY(sources.search(state.task_id, args.source_file_ids, args.query, args.limit));
  Json matches = Json::array();
  for (const DocumentAgentSourceSearchHit& hit : hits) matches.push_back(source_search_hit_json(hit));
  return plain(Json{{"query", args.query}, {"matches", std::move(matches)}});
}

// The one reading tool that writes to the state: every chunk shown gets a citation id, and
// submit_proposal later accepts only ids recorded here. The call names chunks and no files, so the
// reader is given all the source files of the scope to look in.
Branch read_source_chunks(DocumentAgentToolState& state, const inv::ReadSourceChunks& args,
                          DocumentAgentSourceReader& sources) {
  const auto chunks =
      TRY(sources.read_chunks(state.task_id, state.scope.read_scope.source_file_ids, args.chunk_ids));
  // A count that differs from the request refuses the whole call, so the model does not take a
  // partial list for a complete one.
  if (chunks.size() != args.chunk_ids.size()) return std::unexpected(E::ObjectNotInScope);
  std::size_t total = 0;
  Json items = Json::array();
  for (const DocumentAgentSourceChunk& read : chunks) {
    const core::source::SourceChunk& chunk = read.chunk;
    // The running byte count saturates at the largest size_t, so it cannot wrap to a small number
    // and slip under the bound tested next.
    total = chunk.text.size() > std::numeric_limits<std::size_t>::max() - total
                ? std::numeric_limits<std::size_t>::max()
                : total + chunk.text.size();
    // The bound covers all chunks of the call together, in bytes. A total of exactly the bound
    // passes, one byte more fails the call, including the chunks already gathered.
    if (total > kMaxSourceReadBytes) return std::unexpected(E::SourceReadUnavailable);
    // A chunk read before keeps its citation id. Ids the model already holds stay valid, and the
    // candidate list keeps its rule of one entry per chunk, which valid_candidates enforces.
    auto candidate =
        std::find_if(state.citation_candidates.begin(), state.citation_candidates.end(),
                     [&](const DocumentAgentCitationCandidate& c) { return c.chunk_id == chunk.id; });
    std::string citation_id;
    if (candidate != state.citation_candidates.end()) {
      citation_id = candidate->citation_id;
    } else {
      citation_id = core::new_id();
      // The candidate keeps a short excerpt and the chunk's hash, while the model receives the
      // full text below. Appending may move the vector's storage, so the iterator found above must
      // not be used after this.
      state.citation_candidates.push_back({.citation_id = citation_id,
                                           .source_file_id = chunk.source_file_id,
                                           .chunk_id = chunk.id,
                                           .file_name = read.file_name,
                                           .heading = chunk.heading,
                                           .page_number = chunk.page_number,
                                           .excerpt = source_citation_excerpt(chunk.text),
                                           .chunk_hash = chunk.content_hash});
    }
    items.push_back(Json{{"sourceFileId", chunk.source_file_id},
                         {"chunkId", chunk.id},
                         {"fileName", read.file_name},
                         {"heading", chunk.heading ? Json(*chunk.heading) : Json(nullptr)},
                         {"pageNumber", chunk.page_number ? Json(*chunk.page_number) : Json(nullptr)},
                         {"text", chunk.text},
                         {"chunkHash", chunk.content_hash},
                         {"citationId", std::move(citation_id)}});
  }
  return plain(Json{{"chunks", std::move(items)}});
}

// Bridges the provider's error type to the executor's, so that TRY can pass a provider failure on
// as the tool's own error. A value is moved out, not copied.
template <class T>
ToolStateResult<T> provided(ResourceResult<T> result) {
  if (!result) return std::unexpected(resource_error_tool_state(result.error()));
  return *std::move(result);
}

// A null provider is answered with SourceReadUnavailable before anything else, a rule shared by
// the other resource tools and submit_answer. Paging is left to the provider, unlike in
// inspect_document.
Branch inspect_resources(const inv::InspectResources& args, DocumentAgentResourceProvider* resources) {
  if (resources == nullptr) return std::unexpected(E::SourceReadUnavailable);
  const ResourcePage page = TRY(provided(resources->describe(args.cursor, args.limit)));
  return plain(resource_page_json(page));
}

Branch inspect_resource(const inv::InspectResource& args, DocumentAgentResourceProvider* resources) {
  if (resources == nullptr) return std::unexpected(E::SourceReadUnavailable);
  const ResourceUnitPage page = TRY(provided(resources->inspect(args.resource_id, args.cursor, args.limit)));
  return plain(resource_unit_page_json(page));
}

// Resource ids are not compared with the state here, as search_sources does with file ids; a
// refusal comes from the provider and reaches the model through provided.
Branch search_resources(const inv::SearchResources& args, DocumentAgentResourceProvider* resources) {
  if (resources == nullptr) return std::unexpected(E::SourceReadUnavailable);
  const auto hits = TRY(provided(resources->search(args.resource_ids, args.query, args.limit)));
  Json matches = Json::array();
  for (const ResourceSearchHit& hit : hits) matches.push_back(resource_search_hit_json(hit));
  return plain(Json{{"query", args.query}, {"matches", std::move(matches)}});
}

Json fragment_views_json(const std::vector<ResourceFragmentView>& views) {
  Json out = Json::array();
  for (const ResourceFragmentView& view : views) out.push_back(resource_fragment_view_json(view));
  return out;
}

Branch read_resource_fragments(const inv::ReadResourceFragments& args,
                               DocumentAgentResourceProvider* resources) {
  if (resources == nullptr) return std::unexpected(E::SourceReadUnavailable);
  std::vector<ResourceFragmentRequest> requests;
  requests.reserve(args.fragments.size());
  for (const auto& f : args.fragments) {
    // The initialiser is positional, so resource, unit, fragment and expected hash must stay in
    // the order in which ResourceFragmentRequest declares them.
    requests.push_back({f.resource_id, f.unit_id, f.fragment_id, f.expected_fragment_hash});
  }
  const auto views = TRY(provided(resources->read(requests)));
  return plain(Json{{"fragments", fragment_views_json(views)}});
}

// Reads the draft as edited so far. An empty id list is no error: it returns no blocks but still
// the revision and hash, a cheap way to ask where the draft stands.
Branch read_draft(const DocumentAgentToolState& state, const inv::ReadDraft& args,
                  const core::UtcClock& clock) {
  Json rows = Json::array();
  if (!args.block_ids.empty()) {
    // This admits the scope's readable blocks and the blocks the draft inserted itself. The lookup
    // below can still miss, since a readable id need not have a block in the draft.
    TRY(state.authorize_draft_block_ids(args.block_ids));
    std::map<std::string_view, const core::model::Block*> by_id;
    for (const auto& draft_block : state.draft.blocks)
      by_id.emplace(draft_block.block.id, &draft_block.block);
    for (const std::string& id : args.block_ids) {
      const auto found = by_id.find(id);
      if (found == by_id.end()) return std::unexpected(E::ObjectNotInScope);
      rows.push_back(block_read_row(*found->second));
    }
  }
  // The operations are derived even when no summary is wanted, so a draft that cannot yield them
  // fails this call either way.
  const core::patch::PatchOperations operations =
      TRY(draft_outcome(state.draft.proposal_operations(state.scope, clock)));
  Json summary(nullptr);
  if (args.include_diff_summary) {
    // Both counts go by the variant alternative an operation holds, while operationCount is the
    // length of the whole list.
    const auto replacements = std::count_if(operations.begin(), operations.end(), [](const auto& op) {
      return std::holds_alternative<core::patch::ReplaceBlock>(op);
    });
    const auto insertions = std::count_if(operations.begin(), operations.end(), [](const auto& op) {
      return std::holds_alternative<core::patch::InsertBlock>(op);
    });
    summary = Json{{"operationCount", operations.size()},
                   {"replacementCount", static_cast<std::uint64_t>(replacements)},
                   {"insertionCount", static_cast<std::uint64_t>(insertions)}};
  }
  return plain(Json{{"draftRevision", state.draft.revision},
                    {"draftHash", state.draft.content_hash()},
                    {"blocks", std::move(rows)},
                    {"diffSummary", std::move(summary)}});
}

// The call's id and argument hash travel with the patch, so the draft can tell a repeated call
// from a new one; its answer comes back as the replayed flag. The byte limit is enforced inside
// the draft, and its failures are translated by draft_outcome.
Branch apply_draft_patch(DocumentAgentToolState& state,
                         const core::agent_tools::DocumentAgentModelToolCall& call,
                         const inv::ApplyDraftPatch& args, std::uint64_t max_draft_bytes,
                         const core::UtcClock& clock) {
  const core::agent_draft::DocumentAgentDraftApplyOutcome outcome = TRY(draft_outcome(
      state.draft.apply_patch(state.scope, call.id, call.argument_hash, args.patch, max_draft_bytes, clock)));
  return plain(Json{{"draftRevision", outcome.revision},
                    {"draftHash", outcome.draft_hash},
                    {"createdBlockIds", outcome.created_block_ids},
                    {"replayed", outcome.replayed}});
}

// Replaces the plan as a whole, so steps the call leaves out are gone. The echoed rows are read
// from state.plan because args.steps has been moved from by then.
Branch update_plan(DocumentAgentToolState& state, inv::UpdatePlan args) {
  state.plan = std::move(args.steps);
  Json steps = Json::array();
  for (const auto& step : state.plan) {
    steps.push_back(Json{{"step", step.step},
                         {"status", std::string(core::agent_tools::plan_step_status_name(step.status))}});
  }
  return plain(Json{{"steps", std::move(steps)}});
}

Branch submit_proposal(const DocumentAgentToolState& state, inv::SubmitProposal args,
                       const core::UtcClock& clock) {
  // The citations first: an unknown one is the answer even for an empty draft.
  TRY(DocumentAgentToolState::authorize_citation_ids(state.citation_candidates, args.citation_ids));
  core::patch::PatchOperations operations =
      TRY(draft_outcome(state.draft.proposal_operations(state.scope, clock)));
  // A proposal needs at least one operation. This mirrors finish_without_changes, whose no-changes
  // status demands none, so a given draft admits only one of the two endings.
  if (operations.empty()) return std::unexpected(E::ToolStateInvalid);
  // The counts must be taken before the moves below, after which both lists may read as empty.
  Json result{{"status", "proposal_ready"},
              {"operationCount", operations.size()},
              {"citationCount", args.citation_ids.size()}};
  // The action carries its own copy of the operations, so it stands apart from the draft.
  // check_submitted_proposal later derives them again and demands that both are equal.
  return BranchSuccess{.result = std::move(result),
                       .terminal_action = ta::SubmitProposal{.proposal_id = core::new_id(),
                                                             .proposal_created_at = clock(),
                                                             .summary = std::move(args.summary),
                                                             .citation_ids = std::move(args.citation_ids),
                                                             .operations = std::move(operations)}};
}

Branch finish_without_changes(const DocumentAgentToolState& state, inv::FinishWithoutChanges args,
                              const core::UtcClock& clock) {
  // Pausing for lack of context does not look at the draft, so it is allowed with edits pending.
  if (args.status == core::agent_tools::DocumentAgentFinishStatus::InsufficientContext) {
    return BranchSuccess{.result = Json{{"status", "insufficient_context"}},
                         .terminal_action = ta::PauseInsufficientContext{std::move(args.reason)}};
  }
  const core::patch::PatchOperations operations =
      TRY(draft_outcome(state.draft.proposal_operations(state.scope, clock)));
  // Claiming that nothing needs to change contradicts a draft that yields operations, so the model
  // gets an error and no action.
  if (!operations.empty()) return std::unexpected(E::ToolStateInvalid);
  return BranchSuccess{.result = Json{{"status", "no_changes_needed"}},
                       .terminal_action = ta::CompleteNoChanges{std::move(args.reason)}};
}

using FragmentKey = std::tuple<std::string_view, std::string_view, std::string_view>;

// Goes over the citations twice: first to gather the distinct fragments, then, after one read, to
// hold each citation against the text. The provider must be present even for an answer without
// citations.
Branch submit_answer(inv::SubmitAnswer args, DocumentAgentResourceProvider* resources) {
  if (resources == nullptr) return std::unexpected(E::SourceReadUnavailable);
  // One request per cited fragment, with the hash its first citation expects.
  std::vector<ResourceFragmentRequest> requests;
  // The keys are views into args.citations, so the citations may be moved into the action only
  // after both loops have finished.
  std::set<FragmentKey> requested;
  for (const auto& citation : args.citations) {
    const auto* exact = std::get_if<core::task::DocumentAgentAnswerCitation>(&citation);
    // Citations of another alternative name no fragment to read. Both loops pass over them, yet
    // they stay in the answer and in citationCount.
    if (exact == nullptr) continue;
    // Insertion fails for a fragment already requested, so three citations of two fragments make
    // two requests. A later citation that expects another hash is still caught in the second loop.
    if (!requested.emplace(exact->resource_id, exact->unit_id, exact->fragment_id).second) continue;
    requests.push_back(
        {exact->resource_id, exact->unit_id, exact->fragment_id, exact->expected_fragment_hash});
  }
  // One read, in batches of the provider's bound: an answer may cite more
  // distinct fragments than one provider read takes.
  std::vector<ResourceFragmentView> views;
  if (!requests.empty()) views = TRY(provided(read_fragment_batches(*resources, requests)));
  std::map<FragmentKey, const ResourceFragmentView*> by_key;
  for (const ResourceFragmentView& view : views) {
    by_key.emplace(FragmentKey{view.resource_id, view.unit_id, view.fragment_id}, &view);
  }
  for (const auto& citation : args.citations) {
    const auto* exact = std::get_if<core::task::DocumentAgentAnswerCitation>(&citation);
    if (exact == nullptr) continue;
    const auto found = by_key.find(FragmentKey{exact->resource_id, exact->unit_id, exact->fragment_id});
    // A cited fragment missing from what the provider returned counts as out of scope, not as
    // changed.
    if (found == by_key.end()) return std::unexpected(E::ObjectNotInScope);
    const ResourceFragmentView& view = *found->second;
    // Each citation's hash is compared because the request carried only the first one's. The
    // offsets are bytes and must fall between characters: in "né", which is three bytes long, a
    // citation ending at 2 would split the é and is refused, while one ending at 1 is fine.
    if (view.fragment_hash != exact->expected_fragment_hash || exact->byte_end > view.text.size() ||
        !core::text::is_char_boundary(view.text, exact->byte_start) ||
        !core::text::is_char_boundary(view.text, exact->byte_end)) {
      return std::unexpected(E::FrozenContentChanged);
    }
  }
  Json result{{"status", "answer_ready"}, {"citationCount", args.citations.size()}};
  return BranchSuccess{.result = std::move(result),
                       .terminal_action = ta::SubmitAnswer{.answer = std::move(args.answer),
                                                           .citations = std::move(args.citations)}};
}

// The answer of the two submissions that only confirm receipt: the model learns how many results
// arrived, the state stays as it was and no action is set.
Json acknowledged(std::string_view status, std::size_t count) {
  return Json{{"status", std::string(status)}, {"resultCount", count}};
}

// Takes the invocation by value and hands each lambda a mutable reference, so the branches that
// keep text or lists can move them out instead of copying.
Branch run_branch(DocumentAgentToolState& state, const core::agent_tools::DocumentAgentModelToolCall& call,
                  core::agent_tools::DocumentAgentToolInvocation invocation, std::uint64_t max_draft_bytes,
                  DocumentAgentSourceReader& sources, DocumentAgentResourceProvider* resources,
                  const core::UtcClock& clock) {
  // The union is closed: every parsed call has exactly one branch, found by
  // its type, so a tool missing here does not compile.
  return std::visit(
      core::Overloaded{
          [&](inv::InspectDocument& args) { return inspect_document(state, args); },
          [&](inv::ReadBlocks& args) { return read_blocks(state, args); },
          [&](inv::SearchDocument& args) { return search_document(state, args); },
          [&](inv::SearchSources& args) { return search_sources(state, args, sources); },
          [&](inv::ReadSourceChunks& args) { return read_source_chunks(state, args, sources); },
          [&](inv::InspectResources& args) { return inspect_resources(args, resources); },
          [&](inv::InspectResource& args) { return inspect_resource(args, resources); },
          [&](inv::SearchResources& args) { return search_resources(args, resources); },
          [&](inv::ReadResourceFragments& args) { return read_resource_fragments(args, resources); },
          [&](inv::ReadDraft& args) { return read_draft(state, args, clock); },
          [&](inv::ApplyDraftPatch& args) {
            return apply_draft_patch(state, call, args, max_draft_bytes, clock);
          },
          [&](inv::UpdatePlan& args) { return update_plan(state, std::move(args)); },
          [&](inv::SubmitProposal& args) { return submit_proposal(state, std::move(args), clock); },
          [&](inv::SubmitAnswer& args) { return submit_answer(std::move(args), resources); },
          [](inv::SubmitFragmentMaps& args) {
            // std::visit needs one return type from all lambdas. plain gives a BranchSuccess, so
            // it is wrapped explicitly to match the Branch the others return.
            return Branch(plain(acknowledged("fragment_maps_received", args.results.size())));
          },
          [](inv::FinalizeCoverageUnits& args) {
            return Branch(plain(acknowledged("coverage_units_finalized", args.results.size())));
          },
          [&](inv::FinishWithoutChanges& args) {
            return finish_without_changes(state, std::move(args), clock);
          },
      },
      invocation);
}

}  // namespace

// Runs the branch directly on this object, without the working copy, envelope or size limit of
// execute. The text returned is the bare result, and a failure stays a typed error instead of
// becoming JSON.
ToolStateResult<DocumentAgentToolOutcome> DocumentAgentToolState::execute_invocation(
    const core::agent_tools::DocumentAgentModelToolCall& call,
    core::agent_tools::DocumentAgentToolInvocation invocation, std::uint64_t max_draft_bytes,
    DocumentAgentSourceReader& sources, DocumentAgentResourceProvider* resources,
    const core::UtcClock& clock) {
  BranchSuccess success =
      TRY(run_branch(*this, call, std::move(invocation), max_draft_bytes, sources, resources, clock));
  return DocumentAgentToolOutcome{.result_json = core::json::to_json_text(success.result),
                                  .terminal_action = std::move(success.terminal_action)};
}

// Works as a transaction: parse, run on a copy, encode, and only then replace this state. Every
// way out returns an envelope, so the caller sees a failure only in its text.
DocumentAgentToolExecution DocumentAgentToolState::execute(
    const core::agent_tools::DocumentAgentToolRegistry& registry,
    const core::agent_tools::DocumentAgentModelToolCall& call, std::uint64_t max_draft_bytes,
    std::size_t max_tool_result_bytes, DocumentAgentSourceReader& sources,
    DocumentAgentResourceProvider* resources, const core::UtcClock& clock) {
  // Parsing comes before the copy, so malformed input costs no copy of the state and changes
  // nothing.
  auto parsed = registry.parse_invocation(call);
  if (!parsed) {
    return error_execution(core::agent_tools::tool_input_error_code(parsed.error()), max_tool_result_bytes);
  }
  DocumentAgentToolState working = *this;
  auto success = run_branch(working, call, *std::move(parsed), max_draft_bytes, sources, resources, clock);
  if (!success) return error_execution(tool_state_error_code(success.error()), max_tool_result_bytes);
  // Encoding must precede the commit. If new citation ids or a new draft revision did not fit the
  // limit, the model would never learn of them, so the state must not contain them either.
  auto encoded = try_encode_success(success->result, max_tool_result_bytes);
  if (!encoded) return error_execution(kToolResultTooLargeCode, max_tool_result_bytes);
  // The encoder leaves the action empty, and it is attached only once the envelope fits. A call
  // answered with an error therefore never ends the run.
  encoded->terminal_action = std::move(success->terminal_action);
  *this = std::move(working);
  return *std::move(encoded);
}

}  // namespace orvo::desktop::document_agent_runtime
