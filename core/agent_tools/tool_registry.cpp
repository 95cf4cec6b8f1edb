/*
 * Picks the ordered tool list of a run from the shape of its scope, and later rebuilds that list
 * from stored names. The paths for new runs check the snapshot, then the shape, and return a
 * constant set or one assembled from the scope. The persisted path matches the stored names
 * against the constant sets first and otherwise falls back to for_scope, so a stored list passes
 * only if it equals a set built here.
 */
#include "core/agent_tools/tool_registry.h"

#include <algorithm>

#include "core/resource_workspace/resource_selection.h"
#include "core/result.h"
#include "core/scope/task_scope.h"

namespace orvo::core::agent_tools {
namespace {

using T = DocumentAgentTool;
using scope::TaskScope;

// Order counts: stored lists are compared position by position, so moving, adding or removing a
// tool here makes runs stored with the former list be refused.
constexpr T kResourceProposalSet[] = {
    T::InspectResources, T::InspectResource, T::SearchResources, T::ReadResourceFragments, T::ReadDraft,
    T::ApplyDraftPatch,  T::UpdatePlan,      T::SubmitProposal,  T::FinishWithoutChanges};
constexpr T kResourceQuestionSet[] = {T::InspectResources,      T::InspectResource, T::SearchResources,
                                      T::ReadResourceFragments, T::UpdatePlan,      T::SubmitAnswer};
constexpr T kFullCoverageSet[] = {T::SubmitFragmentMaps, T::FinalizeCoverageUnits, T::SubmitAnswer};

std::unexpected<DocumentAgentToolInputError> registry_invalid() {
  return std::unexpected(DocumentAgentToolInputError::ToolRegistryInvalid);
}

DocumentAgentToolRegistry registry_of(std::span<const T> tools) { return {{tools.begin(), tools.end()}}; }

// Exactly one writable note and at least one readable block; an absent write mode equals neither
// value and fails.
bool proposal_shaped(const TaskScope& s) {
  return (s.document_write_mode == scope::DocumentWriteMode::EditBlocks ||
          s.document_write_mode == scope::DocumentWriteMode::InsertAfterAnchor) &&
         s.write_scope.note_ids.size() == 1 && !s.read_scope.block_ids.empty();
}

// The shorter test a persisted run's scope is held to.
bool persisted_answer_shaped(const TaskScope& s) {
  return !s.document_write_mode && s.write_scope.note_ids.empty() && s.write_scope.block_ids.empty() &&
         !s.read_scope.block_ids.empty();
}

// Adds the three write permissions that the persisted test leaves unread.
bool answer_shaped(const TaskScope& s) {
  const scope::WriteScope& w = s.write_scope;
  return persisted_answer_shaped(s) && !w.allow_create_draft && !w.allow_insert_adjacent &&
         !w.insert_after_block_id;
}

// Lengths must agree too, so the first five names of a six-tool set do not match it.
bool same_names(std::span<const T> tools, std::span<const std::string> names) {
  return std::ranges::equal(tools, names,
                            [](T tool, const std::string& name) { return tool_name(tool) == name; });
}

}  // namespace

ToolResult<DocumentAgentToolRegistry> DocumentAgentToolRegistry::for_scope(const TaskScope& scope,
                                                                           const UtcClock& clock) {
  if (!scope.validate_task_snapshot(clock()) || !proposal_shaped(scope)) return registry_invalid();
  DocumentAgentToolRegistry registry{{T::InspectDocument, T::ReadBlocks, T::SearchDocument}};
  // The source tools go between the search and draft tools: 3 + 2 + 5 gives ten, 3 + 5 gives
  // eight.
  if (!scope.read_scope.source_file_ids.empty()) {
    registry.tools.insert(registry.tools.end(), {T::SearchSources, T::ReadSourceChunks});
  }
  registry.tools.insert(registry.tools.end(), {T::ReadDraft, T::ApplyDraftPatch, T::UpdatePlan,
                                               T::SubmitProposal, T::FinishWithoutChanges});
  return registry;
}

ToolResult<DocumentAgentToolRegistry> DocumentAgentToolRegistry::for_resource_workspace(
    const TaskScope& scope, const resource_workspace::ResourceSelection& selection,
    agent_run::DocumentAgentDeliveryMode delivery, const UtcClock& clock) {
  if (!scope.validate_task_snapshot(clock()) || !selection.validate(scope, clock)) return registry_invalid();
  if (delivery == agent_run::DocumentAgentDeliveryMode::Proposal) {
    if (!proposal_shaped(scope)) return registry_invalid();
    return registry_of(kResourceProposalSet);
  }
  // Every delivery mode other than Proposal is held to the answer shape.
  if (!answer_shaped(scope)) return registry_invalid();
  return selection.retrieval_policy == resource_workspace::ResourceRetrievalPolicy::CoverageFirst
             ? registry_of(kFullCoverageSet)
             : registry_of(kResourceQuestionSet);
}

ToolResult<DocumentAgentToolRegistry> DocumentAgentToolRegistry::for_persisted_scope(
    const TaskScope& scope, std::span<const std::string> available_tools, const UtcClock& clock) {
  // Deferred so that the fallback below does not check the snapshot twice; for_scope makes its own
  // check.
  const auto snapshot_valid = [&] { return scope.validate_task_snapshot(clock()).has_value(); };
  // The constant sets hold 9, 6 and 3 tools, so at most one can match and the order of these tests
  // does not affect the result.
  if (same_names(kResourceProposalSet, available_tools)) {
    if (!snapshot_valid() || !proposal_shaped(scope)) return registry_invalid();
    return registry_of(kResourceProposalSet);
  }
  // No selection is at hand here, so the stored names, not a retrieval policy, tell the question
  // set from the coverage set.
  for (const std::span<const T> set :
       {std::span<const T>(kResourceQuestionSet), std::span<const T>(kFullCoverageSet)}) {
    if (!same_names(set, available_tools)) continue;
    // Once the names match, a failed scope check is final and for_scope is not tried.
    if (!snapshot_valid() || !persisted_answer_shaped(scope)) return registry_invalid();
    return registry_of(set);
  }
  DocumentAgentToolRegistry derived = TRY(for_scope(scope, clock));
  // Catches a scope that disagrees with the list: eight stored names with source files in the
  // scope derive ten tools and are refused.
  if (!same_names(derived.tools, available_tools)) return registry_invalid();
  return derived;
}

// False also for a catalogue tool that this run does not offer.
bool DocumentAgentToolRegistry::contains(std::string_view name) const {
  return std::ranges::any_of(tools, [&](T tool) { return tool_name(tool) == name; });
}

std::vector<std::string> DocumentAgentToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const T tool : tools) out.emplace_back(tool_name(tool));
  return out;
}

bool is_terminal(std::string_view name) {
  return name == "submit_answer" || name == "submit_proposal" || name == "finish_without_changes";
}

}  // namespace orvo::core::agent_tools
