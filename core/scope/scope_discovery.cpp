// The workspace discovery of a scope: setting it, validating it against its
// fixed bounds and the read lists, and telling whether a scope carries one.

#include <fmt/format.h>

#include <algorithm>

#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::scope {
namespace {

constexpr std::size_t kMaxQueries = 4;
constexpr std::size_t kMaxQueryBytes = 512;
constexpr std::size_t kMaxCandidates = 64;
constexpr std::size_t kMaxInitialCandidates = kWorkspaceDiscoveryMaxResults;

std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::move(message)));
}

bool query_is_normalized(std::string_view query) {
  return !text::is_blank(query) && text::trim_unicode_whitespace(query) == query &&
         query.find('\0') == std::string_view::npos && query.size() <= kMaxQueryBytes;
}

}  // namespace

DomainResult<TaskScope> TaskScope::with_workspace_discovery(DiscoveryScope discovery) && {
  discovery_scope = std::move(discovery);
  TRY(validate_workspace_discovery());
  return std::move(*this);
}

DomainResult<void> TaskScope::validate_workspace_discovery() const {
  const DiscoveryScope& d = discovery_scope;
  if (level != ScopeLevel::Workspace)
    return invalid("workspace discovery is valid only for a workspace task");

  std::vector<std::string_view> queries;
  if (d.query) queries.emplace_back(*d.query);
  queries.insert(queries.end(), d.additional_queries.begin(), d.additional_queries.end());
  if (d.collection_ids.size() != 1 || text::is_blank(d.collection_ids.front()) || !d.max_results ||
      *d.max_results != kWorkspaceDiscoveryMaxResults || queries.size() > kMaxQueries) {
    return invalid("workspace discovery must use one bounded local collection");
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto earlier = queries.begin() + static_cast<std::ptrdiff_t>(i);
    if (!query_is_normalized(queries[i]) || std::find(queries.begin(), earlier, queries[i]) != earlier) {
      return invalid("workspace discovery queries must be unique, normalized, and bounded");
    }
  }

  const auto candidates = TRY(unique_non_empty(d.candidate_note_ids, "candidate document"));
  const auto initial = TRY(unique_non_empty(d.initial_candidate_note_ids, "initial candidate document"));
  const auto pinned = TRY(unique_non_empty(d.pinned_note_ids, "pinned document"));
  const auto approved = TRY(unique_non_empty(d.approved_expansion_note_ids, "approved expansion document"));
  if (candidates.empty() || candidates.size() > kMaxCandidates) {
    return invalid(fmt::format("workspace discovery must retain 1 to {} candidates", kMaxCandidates));
  }

  const auto all_in = [](const auto& ids, const auto& set) {
    return std::ranges::all_of(ids, [&](std::string_view id) { return set.contains(id); });
  };
  const auto none_in = [](const auto& ids, const auto& set) {
    return std::ranges::none_of(ids, [&](std::string_view id) { return set.contains(id); });
  };
  if (!all_in(initial, candidates) || !all_in(pinned, candidates) || !all_in(approved, candidates) ||
      !none_in(approved, initial) || !none_in(approved, pinned) || initial.size() > kMaxInitialCandidates) {
    return invalid("workspace discovery approvals must refer to discovered candidates");
  }

  std::unordered_set<std::string_view> read_sources;
  for (const std::string& id : read_scope.note_ids) {
    if (std::ranges::find(write_scope.note_ids, id) == write_scope.note_ids.end()) read_sources.insert(id);
  }
  const bool justified = std::ranges::all_of(read_sources, [&](std::string_view id) {
    return initial.contains(id) || pinned.contains(id) || approved.contains(id);
  });
  if (read_sources.empty() || !all_in(pinned, read_sources) || !all_in(approved, read_sources) ||
      !justified) {
    return invalid(
        "workspace read sources must come from the initial candidates, pinned documents, or one-time "
        "approvals");
  }
  return {};
}

bool TaskScope::has_workspace_discovery_audit() const { return discovery_scope != DiscoveryScope{}; }

}  // namespace orvo::core::scope
