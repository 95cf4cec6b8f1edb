// The tool state's construction, its invariants and the checks the terminal
// tools and proposal finalisation share. The invariants, checked by
// DocumentAgentToolState::validate in this order:
//   1. taskId is the scope's task id.
//   2. documentId and baseRevision are the draft's.
//   3. targetReadableBlockIds and baseBlocks have equal lengths.
//   4. A non-empty plan passes the update_plan step rules.
//   5. The draft validates against the scope and the draft byte limit.
//   6. Every base Block is readable, unique and matches its frozen snapshot.
//   7. The base Block ids and targetReadableBlockIds are the same set, inside
//      the readable Blocks.
//   8. Every citation candidate keeps the candidate rules, ids and chunks
//      unique.
// Only tool execution changes a state after construction (tool_executor.cpp).

#include "desktop/document_agent_runtime/tool_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/text/utf8.h"
#include "desktop/document_agent_runtime/strict_records_internal.h"
#include "desktop/document_agent_runtime/tool_state_internal.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

using core::json::FieldSpec;
using core::json::JsonResult;
using core::json::Node;
using E = DocumentAgentToolStateError;
namespace inv = core::agent_tools::invocation;
namespace ta = terminal_action;

using internal::draft_outcome;
using internal::lists_id;

// The document's readable Blocks in document order, each matching its
// frozen snapshot; FrozenContentChanged for one that does not.
ToolStateResult<std::vector<const core::model::Block*>> frozen_readable_blocks(
    const core::scope::TaskScope& scope, const core::model::Document& document, const core::UtcClock& clock) {
  // Walks the document, not the scope's list, which gives document order and silently passes over
  // listed ids the document lacks. The returned pointers lead into document.blocks, so the
  // document must outlive them.
  const std::span<const std::string> readable = scope.read_scope.block_ids;
  std::vector<const core::model::Block*> kept;
  for (const core::model::Block& block : document.blocks) {
    if (!lists_id(readable, block.id)) continue;
    if (!scope.require_frozen_block(block, clock)) return std::unexpected(E::FrozenContentChanged);
    kept.push_back(&block);
  }
  return kept;
}

// The text rule of candidate ids: not blank, trimmed, no NUL, at most 160
// bytes; the same rule as a tool call's id.
bool valid_candidate_id(std::string_view text) { return core::agent_draft::valid_tool_call_id(text); }

// Upper-case digits are refused, so a hash has only one accepted spelling and can be compared as
// plain text.
bool valid_chunk_hash(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The excerpt rules match what source_citation_excerpt produces: trimmed at both ends and at most
// 240 characters. The source file must also be readable in the scope, so a candidate cannot quote
// a file outside it.
bool valid_candidate(const DocumentAgentCitationCandidate& c, std::span<const std::string> readable_sources) {
  const auto no_nul = [](std::string_view text) { return text.find('\0') == std::string_view::npos; };
  return valid_candidate_id(c.citation_id) && valid_candidate_id(c.source_file_id) &&
         valid_candidate_id(c.chunk_id) && lists_id(readable_sources, c.source_file_id) &&
         !core::text::is_blank(c.file_name) && no_nul(c.file_name) && !c.excerpt.empty() &&
         core::text::trim_unicode_whitespace(c.excerpt) == c.excerpt && no_nul(c.excerpt) &&
         core::text::count_code_points(c.excerpt) <= kSourceExcerptChars && valid_chunk_hash(c.chunk_hash);
}

bool valid_candidates(std::span<const DocumentAgentCitationCandidate> candidates,
                      std::span<const std::string> readable_sources) {
  std::unordered_set<std::string_view> citation_ids;
  std::unordered_set<std::string_view> chunk_ids;
  for (const DocumentAgentCitationCandidate& c : candidates) {
    if (!valid_candidate(c, readable_sources)) return false;
    // Either repetition is enough to refuse the list. Citation ids must be unique for a lookup to
    // be unambiguous, and chunk ids because read_source_chunks reuses the entry of a chunk it has
    // seen.
    if (!citation_ids.insert(c.citation_id).second || !chunk_ids.insert(c.chunk_id).second) return false;
  }
  return true;
}

// The proposal's stored operations against the draft's present ones.
ToolStateResult<void> check_submitted_proposal(const DocumentAgentToolState& state,
                                               const inv::SubmitProposal& call,
                                               const DocumentAgentTerminalAction& action,
                                               const core::UtcClock& clock) {
  // The action must be of the kind the call asks for; any other alternative is refused before its
  // fields are looked at.
  const auto* stored = std::get_if<ta::SubmitProposal>(&action);
  if (stored == nullptr) return std::unexpected(E::ToolStateInvalid);
  // Comes before the comparison below, so an unknown citation is reported as ObjectNotInScope and
  // not as a general ToolStateInvalid.
  TRY(DocumentAgentToolState::authorize_citation_ids(state.citation_candidates, stored->citation_ids));
  const core::patch::PatchOperations operations =
      TRY(draft_outcome(state.draft.proposal_operations(state.scope, clock)));
  // Summary and citations must equal the call's, and the operations those the draft yields now, so
  // a draft edited after the submission no longer matches. The proposal id was made during
  // execution and has no counterpart in the call, so only its form is tested.
  if (!valid_candidate_id(stored->proposal_id) || stored->summary != call.summary ||
      stored->citation_ids != call.citation_ids || stored->operations.empty() ||
      stored->operations != operations) {
    return std::unexpected(E::ToolStateInvalid);
  }
  return {};
}

}  // namespace

// Builds the state from a document that still matches the scope's frozen snapshot. The checks run
// from the whole document down to its blocks, and nothing is assembled until all of them and the
// draft's construction have succeeded.
ToolStateResult<DocumentAgentToolState> DocumentAgentToolState::from_frozen_document(
    std::string task_id, const core::scope::TaskScope& scope, const core::model::Document& document,
    std::uint64_t max_draft_bytes, const core::UtcClock& clock) {
  if (task_id != scope.task_id) return std::unexpected(E::ToolStateInvalid);
  if (!scope.require_frozen_document(document, clock)) return std::unexpected(E::FrozenContentChanged);
  const std::vector<const core::model::Block*> kept = TRY(frozen_readable_blocks(scope, document, clock));
  // A scope that reaches no block of the document leaves the tools nothing to work on.
  if (kept.empty()) return std::unexpected(E::ObjectNotInScope);
  // Full coverage promises that the whole document is read, so one unreadable block breaks it: 12
  // blocks with 11 readable are refused.
  if (scope.read_scope.mode == core::scope::ReadMode::FullCoverage && kept.size() != document.blocks.size()) {
    return std::unexpected(E::ToolStateInvalid);
  }
  core::agent_draft::DocumentAgentDraft draft = TRY(draft_outcome(
      core::agent_draft::DocumentAgentDraft::from_frozen_document(scope, document, max_draft_bytes, clock)));

  DocumentAgentToolState state;
  state.task_id = std::move(task_id);
  state.scope = scope;
  state.document_id = document.id;
  state.base_revision = document.revision;
  // Ids and blocks are appended together, in document order; inspect_document uses the position in
  // base_blocks as its cursor. The blocks are copied, so the state does not depend on the document
  // afterwards.
  for (const core::model::Block* block : kept) {
    state.target_readable_block_ids.push_back(block->id);
    state.base_blocks.push_back(*block);
  }
  state.draft = std::move(draft);
  // The new state must pass the same rules as any other, which also covers what the steps above
  // did not test themselves.
  TRY(state.validate(max_draft_bytes, clock));
  return state;
}

// A broken rule gives ToolStateInvalid, except that a failing draft passes on its own error. The
// state is only read, so the check can be repeated at any time.
ToolStateResult<void> DocumentAgentToolState::validate(std::uint64_t max_draft_bytes,
                                                       const core::UtcClock& clock) const {
  if (task_id != scope.task_id) return std::unexpected(E::ToolStateInvalid);
  if (document_id != draft.document_id || base_revision != draft.base_revision) {
    return std::unexpected(E::ToolStateInvalid);
  }
  // The comparison of the id sets below cannot see repetitions, so the lengths are compared as
  // well. Targets a, a, b against blocks a, b would be equal as sets, but 3 is not 2.
  if (target_readable_block_ids.size() != base_blocks.size()) return std::unexpected(E::ToolStateInvalid);
  // An empty plan is the state before the first update_plan, so it is accepted without asking the
  // step rules.
  if (!plan.empty() && !core::agent_tools::validate_plan_steps(plan))
    return std::unexpected(E::ToolStateInvalid);
  TRY(draft_outcome(draft.validate(scope, max_draft_bytes, clock)));

  const std::span<const std::string> readable = scope.read_scope.block_ids;
  std::set<std::string_view> base_ids;
  for (const core::model::Block& block : base_blocks) {
    // The insertion doubles as the uniqueness test: it fails when an earlier block had the same
    // id.
    if (!lists_id(readable, block.id) || !base_ids.insert(block.id).second ||
        !scope.require_frozen_block(block, clock)) {
      return std::unexpected(E::ToolStateInvalid);
    }
  }
  const std::set<std::string_view> target_ids(target_readable_block_ids.begin(),
                                              target_readable_block_ids.end());
  // With equal lengths and unique base ids, equal sets also prove that no target id repeats. The
  // order of the two lists is not compared.
  if (target_ids != base_ids) return std::unexpected(E::ToolStateInvalid);
  if (!valid_candidates(citation_candidates, scope.read_scope.source_file_ids)) {
    return std::unexpected(E::ToolStateInvalid);
  }
  return {};
}

// Tells whether a document loaded later is still the one this state was built from. Each
// difference is reported as FrozenContentChanged, from a new revision down to a single block.
ToolStateResult<void> DocumentAgentToolState::revalidate_frozen_document(
    const core::model::Document& document, const core::UtcClock& clock) const {
  if (document.id != document_id || document.revision != base_revision) {
    return std::unexpected(E::FrozenContentChanged);
  }
  if (!scope.require_frozen_document(document, clock)) return std::unexpected(E::FrozenContentChanged);
  const std::vector<const core::model::Block*> current = TRY(frozen_readable_blocks(scope, document, clock));
  // Must come before the loop, which uses one index for both lists.
  if (current.size() != base_blocks.size()) return std::unexpected(E::FrozenContentChanged);
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Blocks are compared position by position and in full, so two readable blocks that changed
    // places count as a change even though neither was edited.
    if (*current[i] != base_blocks[i]) return std::unexpected(E::FrozenContentChanged);
  }
  return {};
}

// Checks that a terminal action is the one its call would have led to. The call is parsed again
// and the action is measured against the arguments and, where it depends on the draft, against the
// present draft. The state is not changed.
ToolStateResult<void> DocumentAgentToolState::validate_terminal_action(
    const core::agent_tools::DocumentAgentToolRegistry& registry,
    const core::agent_tools::DocumentAgentModelToolCall& call, const DocumentAgentTerminalAction& action,
    const core::UtcClock& clock) const {
  const auto parsed = registry.parse_invocation(call);
  // The action came from a call that once parsed, so a call that no longer does means that the two
  // do not belong together.
  if (!parsed) return std::unexpected(E::ToolStateInvalid);
  if (const auto* proposal = std::get_if<inv::SubmitProposal>(&*parsed)) {
    return check_submitted_proposal(*this, *proposal, action, clock);
  }
  if (const auto* answer = std::get_if<inv::SubmitAnswer>(&*parsed)) {
    const auto* stored = std::get_if<ta::SubmitAnswer>(&action);
    // Answer and citations are only compared with the call. The cited fragments are not read
    // again, which is why this check needs no resource provider.
    if (stored == nullptr || stored->answer != answer->answer || stored->citations != answer->citations) {
      return std::unexpected(E::ToolStateInvalid);
    }
    return {};
  }
  if (const auto* finish = std::get_if<inv::FinishWithoutChanges>(&*parsed)) {
    // Follows the branch that made the action: a pause is compared by its reason alone, and the
    // draft may hold edits.
    if (finish->status == core::agent_tools::DocumentAgentFinishStatus::InsufficientContext) {
      const auto* stored = std::get_if<ta::PauseInsufficientContext>(&action);
      if (stored == nullptr || stored->reason != finish->reason) return std::unexpected(E::ToolStateInvalid);
      return {};
    }
    const auto* stored = std::get_if<ta::CompleteNoChanges>(&action);
    if (stored == nullptr || stored->reason != finish->reason) return std::unexpected(E::ToolStateInvalid);
    const core::patch::PatchOperations operations =
        TRY(draft_outcome(draft.proposal_operations(scope, clock)));
    // Completion without changes stands only while the draft yields no operations, the same
    // condition the tool applied when it ran.
    if (!operations.empty()) return std::unexpected(E::ToolStateInvalid);
    return {};
  }
  // Calls of all other tools end here, since they produce no action that could be checked.
  return std::unexpected(E::ToolStateInvalid);
}

// Copies the chosen candidates in the order of the given ids, not in the order they were read; an
// id given twice is returned twice.
ToolStateResult<std::vector<DocumentAgentCitationCandidate>>
DocumentAgentToolState::selected_citation_candidates(std::span<const std::string> citation_ids) const {
  TRY(authorize_citation_ids(citation_candidates, citation_ids));
  std::vector<DocumentAgentCitationCandidate> selected;
  selected.reserve(citation_ids.size());
  for (const std::string& id : citation_ids) {
    const auto found =
        std::find_if(citation_candidates.begin(), citation_candidates.end(),
                     [&](const DocumentAgentCitationCandidate& c) { return c.citation_id == id; });
    // The authorisation above has already found every id, so this only keeps the end iterator from
    // being dereferenced.
    if (found == citation_candidates.end()) return std::unexpected(E::ObjectNotInScope);
    selected.push_back(*found);
  }
  return selected;
}

// Takes the candidates as an argument, so it needs no state object. An empty id list passes,
// because a proposal may cite nothing.
ToolStateResult<void> DocumentAgentToolState::authorize_citation_ids(
    std::span<const DocumentAgentCitationCandidate> candidates, std::span<const std::string> citation_ids) {
  for (const std::string& id : citation_ids) {
    const bool known =
        std::any_of(candidates.begin(), candidates.end(),
                    [&](const DocumentAgentCitationCandidate& c) { return c.citation_id == id; });
    if (!known) return std::unexpected(E::ObjectNotInScope);
  }
  return {};
}

// A block may be addressed in the draft for one of two reasons: the scope lists it as readable, or
// the draft inserted it. Inserted blocks get their ids during the run, so the frozen scope cannot
// list them.
ToolStateResult<void> DocumentAgentToolState::authorize_draft_block_ids(
    std::span<const std::string> block_ids) const {
  const std::span<const std::string> readable = scope.read_scope.block_ids;
  for (const std::string& id : block_ids) {
    if (lists_id(readable, id)) continue;
    const bool inserted = std::any_of(draft.blocks.begin(), draft.blocks.end(),
                                      [&](const auto& b) { return b.is_inserted() && b.block.id == id; });
    if (!inserted) return std::unexpected(E::ObjectNotInScope);
  }
  return {};
}

// --- JSON ---

nlohmann::json citation_candidate_value(const DocumentAgentCitationCandidate& candidate) {
  nlohmann::json out = nlohmann::json::object();
  out["citationId"] = candidate.citation_id;
  out["sourceFileId"] = candidate.source_file_id;
  out["chunkId"] = candidate.chunk_id;
  out["fileName"] = candidate.file_name;
  // An absent heading or page number is written as null, so the record has the same keys for every
  // candidate.
  out["heading"] = candidate.heading ? nlohmann::json(*candidate.heading) : nlohmann::json(nullptr);
  out["pageNumber"] =
      candidate.page_number ? nlohmann::json(*candidate.page_number) : nlohmann::json(nullptr);
  out["excerpt"] = candidate.excerpt;
  out["chunkHash"] = candidate.chunk_hash;
  return out;
}

// Reads the shape only. Whether ids, excerpt and hash keep the candidate rules is decided by
// DocumentAgentToolState::validate.
JsonResult<DocumentAgentCitationCandidate> read_citation_candidate(const Node& node) {
  TRY(internal::refuse_repeated_keys(node));
  DocumentAgentCitationCandidate c;
  using core::json::read_string;
  using core::json::store_into;
  // Each entry is bound to a member of c, which must therefore be declared first and stay in place
  // until the record has been read. The second value says whether the key is required.
  const std::array fields = {
      FieldSpec{"citationId", true, store_into(c.citation_id, read_string)},
      FieldSpec{"sourceFileId", true, store_into(c.source_file_id, read_string)},
      FieldSpec{"chunkId", true, store_into(c.chunk_id, read_string)},
      FieldSpec{"fileName", true, store_into(c.file_name, read_string)},
      FieldSpec{"heading", false, core::json::store_into_optional(c.heading, read_string)},
      FieldSpec{"pageNumber", false, core::json::store_into_optional(c.page_number, core::json::read_i64)},
      FieldSpec{"excerpt", true, store_into(c.excerpt, read_string)},
      FieldSpec{"chunkHash", true, store_into(c.chunk_hash, read_string)},
  };
  TRY(internal::read_closed_record(node, "struct DocumentAgentCitationCandidate", fields, fields.size()));
  return c;
}

// Gives the state as one JSON object. A section that cannot be converted ends the function with
// its error, so no partial object is returned.
JsonResult<nlohmann::json> tool_state_value(const DocumentAgentToolState& state) {
  nlohmann::json out = nlohmann::json::object();
  out["taskId"] = state.task_id;
  out["scope"] = TRY(core::scope::task_scope_value(state.scope));
  out["documentId"] = state.document_id;
  out["baseRevision"] = state.base_revision;
  out["targetReadableBlockIds"] = state.target_readable_block_ids;
  // The block writer returns text. Parsing it back embeds the blocks as an array; assigned
  // directly, the text would become one quoted string.
  out["baseBlocks"] = TRY(core::json::parse_value(core::model::blocks_json(state.base_blocks)));
  out["draft"] = core::agent_draft::draft_value(state.draft);
  // The plan steps have a streaming writer only, so they are written to text and parsed back in
  // the same way as the blocks.
  core::json::JsonWriter plan;
  plan.begin_array();
  for (const auto& step : state.plan) core::agent_tools::write_plan_step(plan, step);
  plan.end_array();
  out["plan"] = TRY(core::json::parse_value(plan.take()));
  nlohmann::json candidates = nlohmann::json::array();
  for (const auto& candidate : state.citation_candidates)
    candidates.push_back(citation_candidate_value(candidate));
  out["citationCandidates"] = std::move(candidates);
  return out;
}

JsonResult<std::string> tool_state_json(const DocumentAgentToolState& state) {
  const nlohmann::json value = TRY(tool_state_value(state));
  return core::json::to_json_text(value);
}

// Restores the fields but does not test how they fit together, so the caller must run validate
// before relying on the invariants. A record without plan or citationCandidates is accepted and
// leaves those lists empty.
JsonResult<DocumentAgentToolState> read_tool_state(const Node& node) {
  TRY(internal::refuse_repeated_keys(node));
  DocumentAgentToolState s;
  using core::json::read_string;
  using core::json::store_into;
  const auto read_ids = [](const Node& list) { return core::json::read_list(list, read_string); };
  // read_plan_step takes a JSON value and not a reader node, so each step is converted first.
  const auto read_steps = [](const Node& list) {
    return core::json::read_list(
        list, [](const Node& step) { return core::agent_tools::read_plan_step(core::json::to_value(step)); });
  };
  const auto read_candidates = [](const Node& list) {
    return core::json::read_list(list, read_citation_candidate);
  };
  const std::array fields = {
      FieldSpec{"taskId", true, store_into(s.task_id, read_string)},
      FieldSpec{"scope", true, store_into(s.scope, core::scope::read_task_scope)},
      FieldSpec{"documentId", true, store_into(s.document_id, read_string)},
      FieldSpec{"baseRevision", true, store_into(s.base_revision, core::json::read_i64)},
      FieldSpec{"targetReadableBlockIds", true, store_into(s.target_readable_block_ids, read_ids)},
      FieldSpec{"baseBlocks", true, store_into(s.base_blocks, core::model::read_blocks)},
      FieldSpec{"draft", true, store_into(s.draft, core::agent_draft::read_draft)},
      FieldSpec{"plan", false, store_into(s.plan, read_steps)},
      FieldSpec{"citationCandidates", false, store_into(s.citation_candidates, read_candidates)},
  };
  TRY(internal::read_closed_record(node, "struct DocumentAgentToolState", fields, 7));
  return s;
}

JsonResult<DocumentAgentToolState> parse_tool_state(std::string_view text) {
  const Node node = TRY(core::json::parse(text));
  return read_tool_state(node);
}

}  // namespace orvo::desktop::document_agent_runtime
