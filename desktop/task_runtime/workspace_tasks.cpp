/*
 * Finds candidate documents by local search and starts tasks that read chosen documents into a new
 * draft. The search command and the start share one search helper, so the start can repeat the
 * recorded searches and compare the documents to be read with what they return. The start
 * normalizes its input first; then one repository callback replays the discovery, loads the
 * sources, builds draft, scope, task and message, and stores them. Only then does begin_and_run
 * work on the stored task, and its detail is returned together with the draft.
 */
#include "desktop/task_runtime/workspace_tasks.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "core/text/utf8.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/task_runtime/task_start_inputs.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/search/search_store.h"
#include "storage/search/workspace_search.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Document;
using workspace_commands::with_repository;

CommandError discovery_refusal(std::string message) {
  return CommandError::make(texts::kInvalidWorkspaceDiscoveryCode, message);
}
CommandError workspace_task_refusal(std::string message) {
  return CommandError::make(texts::kInvalidWorkspaceTaskCode, message);
}
CommandError expansion_required() {
  return CommandError::make(texts::kExpansionRequiredCode, texts::kExpansionRequired);
}

// Used by both the search command and the replay. The hit limit and the documents-only scope must
// stay the same for both, or the replay could miss a document the person was shown and refuse the
// start.
CommandResult<std::vector<storage::WorkspaceSearchResult>> search_documents(storage::ProfileStore& store,
                                                                            std::string_view workspace_id,
                                                                            std::string_view query) {
  return store.search().search_workspace_scoped(workspace_id, query, kDiscoveryHitsPerSearch,
                                                storage::SearchScope::DocumentsOnly);
}

bool contains(std::span<const std::string> ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

CommandResult<std::string> workspace_task_start_result_json(const WorkspaceTaskStartResult& result) {
  auto task = result.task.body();
  if (!task)
    return std::unexpected(
        CommandError::make(texts::kAgentRuntimeErrorCode, texts::kAgentRuntimeErrorMessage));
  // Both parts are inserted without escaping, so each must already be complete JSON.
  return "{\"document\":" + core::model::document_json(result.document) + ",\"task\":" + *task + "}";
}

CommandResult<std::string> normalize_workspace_discovery_query(std::string_view query) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(query);
  // The limit here is in bytes, unlike the code point limits on instruction and title: 300
  // two-byte characters make 600 bytes and are refused.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      trimmed.size() > kMaxDiscoveryQueryBytes) {
    return std::unexpected(
        discovery_refusal(fmt::format(fmt::runtime(texts::kDiscoveryQueryInvalid), kMaxDiscoveryQueryBytes)));
  }
  return std::string(trimmed);
}

// An empty list is valid and stays empty, unlike in deduplicate_workspace_source_ids. For example,
// a, b, a becomes a, b, while an id with a leading space counts as a different one.
CommandResult<std::vector<std::string>> deduplicate_optional_workspace_ids(std::span<const std::string> ids,
                                                                           std::string_view label) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (blank_or_with_nul(id)) {
      return std::unexpected(discovery_refusal(fmt::format(fmt::runtime(texts::kOptionalIdsInvalid), label)));
    }
    if (seen.insert(id).second) kept.push_back(id);
  }
  return kept;
}

// Each document in the read set needs a ground: a hit of the initial query, a pin, or an approval.
// Say the initial query finds A and B, an additional one finds B and C, and D is pinned. The
// candidates are then A, B, C, D. Reading A, C and D passes only if C is approved, because an
// additional search alone does not admit a document.
CommandResult<WorkspaceDiscoveryReplay> replay_workspace_task_discovery(
    storage::ProfileStore& store, std::string_view workspace_id, WorkspaceTaskDiscoveryInput discovery,
    std::span<const std::string> read_set) {
  WorkspaceDiscoveryReplay replay;
  replay.query = TRY(normalize_workspace_discovery_query(discovery.query));
  for (const std::string& query : discovery.additional_queries) {
    replay.additional_queries.push_back(TRY(normalize_workspace_discovery_query(query)));
  }
  // Counted after normalization, so an invalid query is reported ahead of too many. The message
  // gives the limit plus one, 4, because it includes the initial query.
  if (replay.additional_queries.size() > kMaxAdditionalQueries) {
    return std::unexpected(
        CommandError::make(texts::kWorkspaceDiscoveryTooLargeCode,
                           fmt::format(fmt::runtime(texts::kTooManySearches), kMaxAdditionalQueries + 1)));
  }
  // Seeded with the initial query, so an additional one cannot repeat it either. The comparison
  // uses trimmed text, and a repeat is refused rather than dropped as repeated ids are.
  std::unordered_set<std::string> queries{replay.query};
  for (const std::string& query : replay.additional_queries) {
    if (!queries.insert(query).second)
      return std::unexpected(discovery_refusal(std::string(texts::kRepeatedQuery)));
  }
  replay.pinned_ids =
      TRY(deduplicate_optional_workspace_ids(discovery.pinned_document_ids, texts::kPinnedLabel));
  replay.approved_expansion_ids = TRY(
      deduplicate_optional_workspace_ids(discovery.approved_expansion_document_ids, texts::kExpansionLabel));
  // A pin or an approval for a document that will not be read is refused, so neither list can name
  // anything outside the read set.
  for (const auto* list : {&replay.pinned_ids, &replay.approved_expansion_ids}) {
    for (const std::string& id : *list) {
      if (!contains(read_set, id))
        return std::unexpected(discovery_refusal(std::string(texts::kPinnedOutsideReadSet)));
    }
  }
  for (const storage::WorkspaceSearchResult& hit : TRY(search_documents(store, workspace_id, replay.query))) {
    // One hit without a document id fails the whole replay, since the candidate lists can hold
    // nothing but ids.
    if (!hit.document_id) return std::unexpected(discovery_refusal(std::string(texts::kInitialHitInvalid)));
    replay.initial_candidate_ids.push_back(*hit.document_id);
  }
  // Candidates keep the order in which they surfaced: initial hits, then new hits of each
  // additional query, then pins no search found. The surfaced set follows the list so that later
  // additions do not repeat an id.
  replay.candidate_ids = replay.initial_candidate_ids;
  std::unordered_set<std::string> surfaced(replay.candidate_ids.begin(), replay.candidate_ids.end());
  for (const std::string& query : replay.additional_queries) {
    for (const storage::WorkspaceSearchResult& hit : TRY(search_documents(store, workspace_id, query))) {
      if (!hit.document_id)
        return std::unexpected(discovery_refusal(std::string(texts::kAdditionalHitInvalid)));
      if (surfaced.insert(*hit.document_id).second) replay.candidate_ids.push_back(*hit.document_id);
    }
  }
  for (const std::string& id : replay.pinned_ids) {
    if (surfaced.insert(id).second) replay.candidate_ids.push_back(id);
  }
  // Four searches of 16 hits can fill the 64 places exactly, so one more pin that no search found
  // makes 65 and is refused. Finding no candidate at all gives the same error.
  if (replay.candidate_ids.empty() || replay.candidate_ids.size() > kMaxDiscoveryCandidates) {
    return std::unexpected(
        CommandError::make(texts::kWorkspaceDiscoveryTooLargeCode,
                           fmt::format(fmt::runtime(texts::kCandidateCount), kMaxDiscoveryCandidates)));
  }
  const std::unordered_set<std::string> initial(replay.initial_candidate_ids.begin(),
                                                replay.initial_candidate_ids.end());
  const std::unordered_set<std::string> pinned(replay.pinned_ids.begin(), replay.pinned_ids.end());
  const std::unordered_set<std::string> approved(replay.approved_expansion_ids.begin(),
                                                 replay.approved_expansion_ids.end());
  // Pins are in the surfaced set too, so initial hits and pins are both ruled out here. What
  // remains is a document that only an additional query found, the one case an approval is for.
  for (const std::string& id : replay.approved_expansion_ids) {
    if (!surfaced.contains(id) || initial.contains(id) || pinned.contains(id))
      return std::unexpected(expansion_required());
  }
  // This loop accepts an empty read set; start_workspace_task has already refused one through
  // deduplicate_workspace_source_ids.
  for (const std::string& id : read_set) {
    if (!initial.contains(id) && !pinned.contains(id) && !approved.contains(id))
      return std::unexpected(expansion_required());
  }
  return replay;
}

// Blank text and unusable text get separate messages. The maximum is inclusive and counts code
// points after trimming, so a title of 200 characters passes and one of 201 does not.
CommandResult<std::string> normalize_workspace_input(std::string_view value, std::string_view label,
                                                     std::size_t maximum) {
  const std::string_view trimmed = core::text::trim_unicode_whitespace(value);
  if (trimmed.empty()) {
    return std::unexpected(
        workspace_task_refusal(fmt::format(fmt::runtime(texts::kWorkspaceInputEmpty), label)));
  }
  if (trimmed.find('\0') != std::string_view::npos || core::text::count_code_points(trimmed) > maximum) {
    return std::unexpected(
        workspace_task_refusal(fmt::format(fmt::runtime(texts::kWorkspaceInputInvalid), label, maximum)));
  }
  return std::string(trimmed);
}

CommandResult<std::vector<std::string>> deduplicate_workspace_source_ids(std::span<const std::string> ids) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& id : ids) {
    if (blank_or_with_nul(id))
      return std::unexpected(workspace_task_refusal(std::string(texts::kSourceDocumentIdInvalid)));
    if (seen.insert(id).second) kept.push_back(id);
  }
  // Both bounds apply after repeats are dropped, so 17 ids with one repeat leave 16 and pass.
  if (kept.empty()) return std::unexpected(workspace_task_refusal(std::string(texts::kNoSourceDocument)));
  if (kept.size() > kWorkspaceMaxSourceDocuments) {
    return std::unexpected(CommandError::make(
        texts::kWorkspaceContextTooLargeCode,
        fmt::format(fmt::runtime(texts::kTooManySourceDocuments), kWorkspaceMaxSourceDocuments)));
  }
  return kept;
}

CommandResult<std::vector<Document>> load_workspace_source_documents(storage::ProfileStore& store,
                                                                     std::string_view workspace_id,
                                                                     std::span<const std::string> ids) {
  // There are two layers of result: TRY passes on a failure of the store call, while an empty
  // inner value means the documents exceed the store's bounds and becomes the context-too-large
  // error.
  auto loaded = TRY(store.tasks().load_bounded_workspace_documents(workspace_id, ids));
  if (!loaded) return std::unexpected(workspace_context_too_large());
  return *std::move(loaded);
}

CommandResult<std::vector<storage::WorkspaceSearchResult>> discover_workspace_task_candidates(
    state::AppState& state, std::string_view query) {
  const std::string normalized = TRY(normalize_workspace_discovery_query(query));
  return with_repository(state, [&](storage::ProfileStore& store) {
    // The workspace id comes from the bootstrap state, as in start_workspace_task, so the search
    // and its later replay cover the same workspace.
    return search_documents(store, store.bootstrap_state().workspace_id, normalized);
  });
}

CommandResult<WorkspaceTaskStartResult> start_workspace_task(state::AppState& state,
                                                             const account_runtime::GatewayContext& gateway,
                                                             const QuickRunEnvironment& env,
                                                             WorkspaceTaskStart input) {
  const std::string instruction = TRY(normalize_workspace_input(
      input.instruction, texts::kBlockTaskInstructionLabel, texts::kMaxInstructionCharacters));
  const std::string title =
      TRY(normalize_workspace_input(input.output_title, texts::kOutputTitleLabel, kMaxOutputTitleCharacters));
  // Repeats are removed before the replay, so the checks, the loading and the scope all work on
  // the same list.
  const std::vector<std::string> read_set = TRY(deduplicate_workspace_source_ids(input.source_document_ids));
  const std::string task_id = core::new_id();
  // The replay, the loading and the storing share one callback. It returns the draft because the
  // final result needs it next to the task detail.
  const Document draft =
      TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<Document> {
        const std::string workspace_id = store.bootstrap_state().workspace_id;
        // The replay comes before loading, so a read set without grounds is refused before its
        // documents are loaded.
        WorkspaceDiscoveryReplay replay =
            TRY(replay_workspace_task_discovery(store, workspace_id, std::move(input.discovery), read_set));
        const std::vector<Document> sources =
            TRY(load_workspace_source_documents(store, workspace_id, read_set));
        TRY(validate_workspace_source_documents(workspace_id, sources));
        // The draft starts with a single block of default content. It has to exist before the
        // scope and the task, since the scope is built from it and the task takes its id.
        auto block = core::model::Block::create(core::model::BlockContent{});
        if (!block) return std::unexpected(invalid_task());
        Document document = Document::create(workspace_id, title, core::model::Blocks{*std::move(block)});
        auto scope = core::scope::TaskScope::for_workspace_draft(task_id, instruction, sources, document);
        if (!scope) return std::unexpected(invalid_task_scope());
        // The arguments are positional, and five of them are string vectors, so the compiler would
        // not notice two swapped lists. Keep them in the order of WorkspaceDiscoveryReplay.
        auto discovered =
            std::move(*scope).with_workspace_discovery(core::scope::DiscoveryScope::for_workspace(
                workspace_id, std::move(replay.query), std::move(replay.additional_queries),
                std::move(replay.candidate_ids), std::move(replay.initial_candidate_ids),
                std::move(replay.pinned_ids), std::move(replay.approved_expansion_ids)));
        if (!discovered) return std::unexpected(invalid_task_scope());
        auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
            workspace_id, document.id, *std::move(discovered), core::task::TaskExecutionMode::FastEdit,
            core::task::TaskPurpose::Edit);
        if (!task) return std::unexpected(invalid_task());
        // The message, the scope and the later run must all use this one task id, or the run would
        // not find the stored task.
        auto message = core::task::TaskMessage::create(task_id, 0, core::task::TaskMessageRole::User,
                                                       instruction, core::system_utc_clock());
        if (!message) return std::unexpected(invalid_task());
        TRY(store.tasks().create_workspace_draft_task(document, *task, *message));
        return document;
      }));
  // The draft is already stored here, so an error from the run returns without it although it was
  // created. On success the caller gets the draft as it was stored, not a copy read again after
  // the run.
  core::task::AgentTaskDetail detail = TRY(begin_and_run(state, gateway, env, task_id));
  return WorkspaceTaskStartResult{draft, std::move(detail)};
}

}  // namespace orvo::desktop::task_runtime
