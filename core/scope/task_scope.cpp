/*
 * Turns the scope enumerations into their JSON strings by table lookup and gathers caller-supplied
 * queries and id lists into a workspace discovery record, validating neither.
 */
#include "core/scope/task_scope.h"

#include "core/scope/scope_names.h"

namespace orvo::core::scope {

// The enumerator's number is the array index, so the enum and its text table must keep the same
// order and length. Collection, for example, is 2 and gives "collection". A value outside the enum
// would read past the table.
std::string_view scope_level_text(ScopeLevel level) {
  return kScopeLevelTexts[static_cast<std::size_t>(level)];
}

std::string_view read_mode_text(ReadMode mode) { return kReadModeTexts[static_cast<std::size_t>(mode)]; }

std::string_view document_write_mode_text(DocumentWriteMode mode) {
  return kDocumentWriteModeTexts[static_cast<std::size_t>(mode)];
}

DiscoveryScope DiscoveryScope::for_workspace(std::string_view collection_id, std::string query,
                                             std::vector<std::string> additional_queries,
                                             std::vector<std::string> candidate_note_ids,
                                             std::vector<std::string> initial_candidate_note_ids,
                                             std::vector<std::string> pinned_note_ids,
                                             std::vector<std::string> approved_expansion_note_ids) {
  DiscoveryScope d;
  // The record starts empty, so this leaves exactly one collection id.
  d.collection_ids.emplace_back(collection_id);
  d.query = std::move(query);
  d.max_results = kWorkspaceDiscoveryMaxResults;
  d.additional_queries = std::move(additional_queries);
  d.candidate_note_ids = std::move(candidate_note_ids);
  d.initial_candidate_note_ids = std::move(initial_candidate_note_ids);
  d.pinned_note_ids = std::move(pinned_note_ids);
  d.approved_expansion_note_ids = std::move(approved_expansion_note_ids);
  return d;
}

}  // namespace orvo::core::scope
