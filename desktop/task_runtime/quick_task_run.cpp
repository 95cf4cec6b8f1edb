/*
 * Runs one attempt of a quick edit, from the stored task to a saved proposal or a recorded
 * failure. begin_and_run announces the attempt, registers it for stopping and obtains the model;
 * begin_and_run_inner then goes through prepare, source collection, call_model and propose.
 * prepare and propose run inside with_repository while the model call runs outside it, so the
 * document can change meanwhile and propose loads it again. Many refusals are stored on the task
 * and returned as its detail, so a CommandResult with a value can still hold a failed task.
 */
#include "desktop/task_runtime/quick_task_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <variant>
#include <vector>

#include "core/id/new_id.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/agent_model/account_gateway_access.h"
#include "desktop/agent_model/gateway_agent_client.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/agent_error_mapping.h"
#include "desktop/task_runtime/generated_operations.h"
#include "desktop/task_runtime/rewrite_targets.h"
#include "desktop/task_runtime/scope_documents.h"
#include "desktop/task_runtime/source_contexts.h"
#include "desktop/task_runtime/task_citations.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::Document;
using core::quick_task::AgentClientError;
using core::quick_task::AgentClientErrorKind;
using core::quick_task::AgentDocumentContext;
using core::quick_task::AgentResult;
using core::quick_task::AgentSelectionTarget;
using core::quick_task::AgentSourceContext;
using core::scope::ScopeLevel;
using core::source::SourceFile;
using core::source::SourceParseStatus;
using core::task::AgentTaskDetail;
using workspace_commands::with_repository;

// Selection runs ask for this fixed allowance; runs over several whole blocks compute theirs with
// whole_block_output_budget.
constexpr std::uint64_t kSelectionOutputTokens = 4096;
// Caps the limit the gateway reports, so a reported 2,000,000 counts as 1,000,000.
constexpr std::uint64_t kMaxCapabilityOutputTokens = 1'000'000;

// What the preparation hands to the model step; held only during one run.
struct PreparedTaskRun {
  // A copy of the document as it was before the model call. propose uses only its id and reads the
  // current state again.
  Document output;
  // Copies of the writable blocks in write-scope order. The working blocks and propose's current
  // blocks follow the same order, which the pairing by position depends on.
  std::vector<Block> base_blocks;
  QuickTaskRunMode mode = QuickTaskRunMode::SingleBlock;
  // Filled for workspace runs with the documents other than the output; empty in the other modes.
  std::vector<AgentDocumentContext> document_contexts;
  // Set only for document-level runs, where call_model dereferences it.
  std::optional<AgentDocumentContext> document_context;
  std::vector<SourceFile> readable_sources;
  bool full_read = false;
  AgentTaskDetail task;
};

// A step either goes on with its value or ends the run with this answer.
template <class T>
using Step = std::variant<T, CommandResult<AgentTaskDetail>>;

CommandError from_store(const storage::StorageError& error) { return CommandError::from(error); }

// The result points into the caller's documents and is valid only as long as they are.
const Document* find_document(std::span<const Document> documents, std::string_view id) {
  const auto it = std::find_if(documents.begin(), documents.end(),
                               [&](const Document& document) { return document.id == id; });
  return it == documents.end() ? nullptr : &*it;
}

// Errors up to and including begin_task_attempt are returned as errors and do not go through
// fail_task. From then on an attempt is running, so each refusal is recorded on the task through
// `failed`.
Step<PreparedTaskRun> prepare(storage::ProfileStore& store, TaskEventSink& events, std::string_view task_id) {
  auto read = store.tasks().get_task(task_id);
  if (!read) return std::unexpected(from_store(read.error()));
  // Tested before the attempt begins, so a refused task does not get a new attempt.
  if (!read->task.origin.is_gateway()) {
    return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
  }
  auto begun = store.tasks().begin_task_attempt(task_id);
  if (!begun) return std::unexpected(from_store(begun.error()));
  PreparedTaskRun run;
  run.task = *std::move(begun);
  const core::task::AgentTask& task = run.task.task;
  emit_task_progress(events, task_id, task.entry_point, task.attempt, TaskProgressStage::Preparing);
  // Ends the run with the detail that fail_task returns, or with the store's error if even that
  // could not be written.
  const auto failed = [&](std::string_view message) -> Step<PreparedTaskRun> {
    return fail_task_with_text(store, task_id, message);
  };

  auto documents = load_and_revalidate_scope_documents(store, task);
  if (!documents) return failed(documents.error().message());
  if (!task.primary_document_id) return failed(texts::kTaskWithoutOutputDocument);
  const Document* output = find_document(*documents, *task.primary_document_id);
  if (output == nullptr) return failed(texts::kOutputDocumentOutsideScope);
  // Copied because the loaded documents are gone when prepare returns.
  run.output = *output;
  const core::scope::TaskScope& scope = task.scope;
  // Later code calls front() on the working blocks without a test; this check is what makes that
  // valid.
  if (scope.write_scope.block_ids.empty()) return failed(texts::kTaskWithoutWritableContent);
  for (const std::string& block_id : scope.write_scope.block_ids) {
    auto block = find_write_block(run.output, block_id);
    if (!block) return failed(block.error().message());
    run.base_blocks.push_back(*std::move(block));
  }
  switch (scope.level) {
    case ScopeLevel::Blocks:
      // A selection snapshot takes precedence over the block count: a selection inside one block
      // runs as Selection, not SingleBlock. Without a snapshot, one block gives SingleBlock and
      // three give SeveralBlocks.
      run.mode = scope.selection_snapshot      ? QuickTaskRunMode::Selection
                 : run.base_blocks.size() == 1 ? QuickTaskRunMode::SingleBlock
                                               : QuickTaskRunMode::SeveralBlocks;
      break;
    case ScopeLevel::Document:
      if (auto valid = validate_document_execution_scope(task, *documents); !valid)
        return failed(valid.error().message());
      run.document_context = AgentDocumentContext::from_document(run.output);
      run.mode = QuickTaskRunMode::DocumentInsertion;
      break;
    case ScopeLevel::Collection: return failed(texts::kUnsupportedTaskScope);
    case ScopeLevel::Workspace:
      if (auto valid = validate_workspace_execution_scope(task, *documents); !valid)
        return failed(valid.error().message());
      // The other documents serve as context only; the edit itself goes through the single-block
      // call.
      run.document_contexts = other_document_contexts(*documents, run.output.id);
      run.mode = QuickTaskRunMode::SingleBlock;
      break;
  }

  std::vector<SourceFile> sources;
  for (const core::source::TaskSourceFile& entry : run.task.source_files) sources.push_back(entry.source);
  // The limits are checked on all attached sources, including those whose parsing failed and which
  // are left out below.
  if (auto within = validate_task_source_limits(sources); !within) return failed(within.error().message());
  for (SourceFile& source : sources) {
    // A failed source is left out silently, while one that is unfinished or stale ends the run
    // with its file name. The model therefore never works without a source that might still become
    // readable.
    switch (source.parse_status) {
      case SourceParseStatus::Ready: run.readable_sources.push_back(std::move(source)); break;
      case SourceParseStatus::Failed: break;
      case SourceParseStatus::Pending:
      case SourceParseStatus::Parsing:
      case SourceParseStatus::Stale:
        return failed(fmt::format(fmt::runtime(texts::kSourceUnreadable), source.file_name));
    }
  }
  run.full_read = scope.read_scope.mode == core::scope::ReadMode::FullCoverage;
  // Only a full read has to satisfy these totals. They come from stored statistics, so an
  // oversized task ends before collect_source_contexts is called.
  if (run.full_read) {
    auto stats = store.tasks().task_source_chunk_stats(task_id);
    if (!stats) return failed(from_store(stats.error()).message());
    if (auto within = validate_full_source_stats(stats->chunks, stats->characters); !within)
      return failed(within.error().message());
  }
  return run;
}

// The last user message of the task, scanned from the end.
std::optional<std::string> last_instruction(const AgentTaskDetail& detail) {
  for (auto it = detail.messages.rbegin(); it != detail.messages.rend(); ++it) {
    if (it->role == core::task::TaskMessageRole::User) return it->content;
  }
  return std::nullopt;
}

using CallResult = std::expected<GeneratedTaskDraft, CommandError>;

CommandError mapped(AgentClientError error) {
  return agent_generation_error_with_context(std::move(error), std::nullopt);
}

// Brings the different draft types into the one variant that build_generated_task_operations
// visits, and turns client errors into command errors.
template <class Draft>
CallResult drafted(AgentResult<Draft> result) {
  if (!result) return std::unexpected(mapped(std::move(result).error()));
  return GeneratedTaskDraft(*std::move(result));
}

// `working` holds the text the model is to edit, which may come from an open proposal, while
// run.base_blocks holds the stored text. Both have equal length and order. Nothing is written to
// the store here; failures go back to the caller as errors.
CallResult call_model(agent_model::AgentModelContext& model, const PreparedTaskRun& run,
                      std::string_view instruction, std::span<const Block> working,
                      std::span<const AgentSourceContext> contexts,
                      const account::GatewayProgressCallback& notify) {
  agent_model::GatewayAgentClient client(model);
  switch (run.mode) {
    case QuickTaskRunMode::SingleBlock:
      return drafted(client.replace_block_in_context(instruction, working.front(), contexts,
                                                     run.document_contexts, notify));
    case QuickTaskRunMode::SeveralBlocks: {
      // TRY leaves call_model with the helper's error, so a mismatch ends the run before any model
      // request.
      const auto targets = TRY(full_block_targets_for_working_blocks(run.base_blocks, working));
      auto overview = model.overview();
      if (!overview) {
        return std::unexpected(mapped(AgentClientError::of(
            core::quick_task::agent_kind_of_account_code(account::code(overview.error())))));
      }
      // Without reported capabilities there is no limit to compare with, so the call is refused
      // rather than attempted.
      if (!overview->agent_capabilities) {
        return std::unexpected(mapped(AgentClientError::of(AgentClientErrorKind::CapabilityUnavailable)));
      }
      const std::uint64_t limit =
          std::min(overview->agent_capabilities->max_output_tokens, kMaxCapabilityOutputTokens);
      const std::uint64_t need = whole_block_output_budget(targets);
      // Refused before the request when the answer would not have room: a need of 6,100 against a
      // limit of 4,096 ends here, and the error carries both numbers. Otherwise the need, not the
      // full limit, is what gets requested.
      if (limit < need) {
        return std::unexpected(mapped(AgentClientError::output_limit_exceeded(need, limit)));
      }
      return drafted(client.replace_targets_in_context(instruction, targets, contexts, run.document_contexts,
                                                       texts::kReplaceDocumentBlocksOperation,
                                                       texts::kReplaceDocumentBlocksPrompt, need, notify));
    }
    case QuickTaskRunMode::Selection: {
      // The scope is passed along because the selected ranges have to be applied to working text
      // that may differ from the stored blocks.
      const auto targets =
          TRY(selection_targets_for_working_blocks(run.task.task.scope, run.base_blocks, working));
      return drafted(client.replace_targets_in_context(
          instruction, targets, contexts, run.document_contexts, texts::kReplaceSelectionOperation,
          texts::kReplaceSelectionPrompt, kSelectionOutputTokens, notify));
    }
    case QuickTaskRunMode::DocumentInsertion: {
      // An earlier open draft travels in previous_draft_blocks, since the anchor stays the stored
      // block in this mode; on a first draft the list is empty. begin_and_run_inner has checked
      // document_context before this dereference.
      agent_model::DocumentCompositionRequest request{
          .anchor = working.front(),
          .previous_draft_blocks = latest_proposed_document_blocks(run.task.proposals, working.front()),
          .current_document = *run.document_context,
      };
      return drafted(client.compose_document_in_context(instruction, request, contexts, notify));
    }
  }
  // Each case above returns, so this is reached only with a value outside the enum.
  return std::unexpected(mapped(AgentClientError::internal()));
}

// The proposal step, under the store mutex.
CommandResult<AgentTaskDetail> propose(storage::ProfileStore& store, const PreparedTaskRun& run,
                                       GeneratedTaskDraft draft,
                                       std::span<const AgentSourceContext> contexts) {
  const core::task::AgentTask& task = run.task.task;
  const std::string& task_id = task.id;
  // Loaded and validated again because the store was free during the model call and the scope may
  // no longer hold.
  auto documents = load_and_revalidate_scope_documents(store, task);
  if (!documents) return fail_task_with_text(store, task_id, documents.error().message());
  if (run.mode == QuickTaskRunMode::DocumentInsertion) {
    if (auto valid = validate_document_execution_scope(task, *documents); !valid)
      return fail_task_with_text(store, task_id, valid.error().message());
  }
  const Document* output = find_document(*documents, run.output.id);
  if (output == nullptr) return fail_task_with_text(store, task_id, texts::kOutputDocumentOutsideScope);
  std::vector<Block> current;
  // Walking base_blocks keeps the order in which the model received its targets. A block deleted
  // in the meantime fails the task instead of shifting the pairing.
  for (const Block& base : run.base_blocks) {
    const Block* block = output->block(base.id);
    if (block == nullptr) return fail_task_with_text(store, task_id, texts::kBlockNotFound);
    current.push_back(*block);
  }
  auto generated =
      build_generated_task_operations(std::move(draft), run.mode, *output, current, task.scope.action_scope);
  if (!generated) return fail_task_with_text(store, task_id, generated.error().message());
  // The operations are checked against the task's scope here, before anything is saved. The
  // preview also yields the diff stored with the proposal.
  auto preview = core::patch::preview_patch(*output, task.scope, generated->operations);
  if (!preview) {
    // The preview's own error is not passed on; the task receives a fixed text instead.
    const CommandError error = CommandError::diagnosed_with_context(
        texts::kInvalidAgentOutputCode, texts::kProposalPreviewFailed, texts::kTaskRuntimeCategory,
        texts::kProposalPreviewFailedEvent, DiagnosticFacts{});
    return fail_task_with_text(store, task_id, error.message());
  }
  // Revision, hashes and diff all come from the same freshly loaded document, so they describe one
  // state. Operations and document ids are moved out of `generated`; its chunk ids stay for the
  // citations below.
  core::patch::PatchProposal proposal{
      .id = core::new_id(),
      .document_id = output->id,
      .task_scope = task.scope,
      .base_revision = output->revision,
      .operations = std::move(generated->operations),
      .diff = std::move(preview->diff),
      .cited_document_ids = std::move(generated->cited_document_ids),
      .created_at = store.clock()(),
  };
  // Citations are attached to the first operation that has a block id. Operations without one are
  // passed over, and the id stays empty if none has it.
  std::string target_block_id;
  for (const core::patch::PatchOperation& operation : proposal.operations) {
    if (auto id = core::patch::operation_block_id(operation)) {
      target_block_id = std::string(*id);
      break;
    }
  }
  // Built before saving, so that proposal, note and citations go to the store in one call.
  auto citations = build_citations(task_id, proposal.id, target_block_id, contexts,
                                   generated->cited_chunk_ids, store.clock()());
  if (!citations) return fail_task_with_text(store, task_id, citations.error().message());
  const std::string note =
      citations->empty() ? std::string(texts::kProposalNote)
                         : fmt::format(fmt::runtime(texts::kProposalNoteWithCitations), citations->size());
  auto saved = store.tasks().save_task_proposal_with_citations(proposal, note, *citations);
  if (saved) return *std::move(saved);
  // A failed save is recorded on the task. If that write fails too, the caller gets the save
  // error, which is the original cause.
  const CommandError error = from_store(saved.error());
  auto failed = store.tasks().fail_task(task_id, error.message());
  if (!failed) return std::unexpected(error);
  return *std::move(failed);
}

}  // namespace

// For callers that already hold the store. Success here means that the failure was recorded, so
// the returned detail is a value and not an error.
CommandResult<AgentTaskDetail> fail_task_with_text(storage::ProfileStore& store, std::string_view task_id,
                                                   std::string_view message) {
  return store.tasks().fail_task(task_id, message);
}

// For code running outside with_repository; it obtains the store itself for this one write.
CommandResult<AgentTaskDetail> fail_task_locked(state::AppState& state, std::string_view task_id,
                                                std::string_view message) {
  return with_repository(
      state, [&](storage::ProfileStore& store) { return fail_task_with_text(store, task_id, message); });
}

// Reads the task afresh, which is how a stopped run returns the state the stop has left.
CommandResult<AgentTaskDetail> stored_task(state::AppState& state, std::string_view task_id) {
  return workspace_commands::with_store(
      state, [&](storage::ProfileStore& store) { return store.tasks().get_task(task_id); });
}

// Adds 128 tokens per target to the byte length, then half of the sum, then 1,024, with 4,096 as
// the minimum. Three targets of 1,000 bytes give 3,384, then 5,076, then 6,100. One target of 100
// bytes reaches only 1,366 and is raised to 4,096.
std::uint64_t whole_block_output_budget(std::span<const AgentSelectionTarget> targets) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping: a wrapped sum would be small and would pass the limit check in
  // call_model.
  const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t bytes = 0;
  for (const AgentSelectionTarget& target : targets) {
    // A range whose end is not behind its start adds 0; the plain difference would turn into a
    // huge unsigned number.
    bytes = add(bytes, target.end > target.start ? target.end - target.start : 0);
  }
  // The size is compared before multiplying, so the product cannot overflow.
  const std::uint64_t per_target = targets.size() > kMax / 128 ? kMax : 128 * targets.size();
  std::uint64_t need = add(bytes, per_target);
  need = add(need, need / 2);
  need = add(need, 1024);
  return std::max<std::uint64_t>(need, 4096);
}

// Builds the model access used when the environment brings no factory. The setup is consumed: its
// parts are moved into the runtime, apart from the plain attempt number.
std::unique_ptr<agent_model::AgentModelContext> router_model(AttemptModelSetup setup) {
  agent_model::AgentModelRuntimeSetup runtime;
  runtime.gateway = std::make_shared<agent_model::AccountGatewayModelAccess>(std::move(setup.gateway));
  runtime.byok = std::move(setup.byok);
  runtime.account_key = std::move(setup.account_key);
  runtime.settings_directory = std::move(setup.settings_directory);
  runtime.attempt = setup.attempt;
  runtime.latest_route = std::move(setup.latest_route);
  runtime.on_route_change = std::move(setup.on_route_change);
  return std::make_unique<agent_model::AgentModelRuntime>(std::move(runtime));
}

ShellRunEnvironment::ShellRunEnvironment(platform::shell::Shell& shell)
    : m_events(shell), m_runtime(shell.state<TaskRuntimeState>()) {}

// Without a TaskRuntimeState the three pointers are null, and the run then goes without a stop
// registry and with router_model. The result refers to members of this object and must not outlive
// it.
QuickRunEnvironment ShellRunEnvironment::environment() {
  return QuickRunEnvironment{
      .events = m_events,
      .stops = m_runtime ? &m_runtime->stops() : nullptr,
      .models = m_runtime ? m_runtime->model_factory() : nullptr,
      .clock = m_runtime ? m_runtime->steady_clock() : nullptr,
  };
}

// Unlike fail_task_with_text, this records the failure and still returns an error, so the caller
// keeps the error code. If the record cannot be written, the storage error takes its place.
CommandError fail_task_and_propagate(storage::ProfileStore& store, std::string_view task_id,
                                     const CommandError& error) {
  auto failed = store.tasks().fail_task(task_id, error.message());
  if (!failed) return CommandError::from(failed.error());
  return error;
}

CommandResult<std::unique_ptr<agent_model::AgentModelContext>> attempt_model_access(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id, std::int64_t attempt) {
  const workspace_profiles::WorkspaceProfile profile = TRY(state::active_profile(state));
  const AgentTaskDetail detail = TRY(stored_task(state, task_id));
  std::optional<core::task::AgentModelRoute> route;
  // A stored route is carried over only when it belongs to this same attempt. For attempt 3, a
  // route saved by attempt 2 is ignored and the choice starts without one.
  if (detail.latest_model_route && detail.latest_model_route->attempt == attempt)
    route = detail.latest_model_route;
  // The account key is the profile's subject hash, or the profile id when there is no hash.
  AttemptModelSetup setup{
      .gateway = gateway,
      .byok = state.byok_runtime(),
      .account_key = profile.subject_hash.value_or(profile.profile_id),
      .settings_directory = profile.directory,
      .attempt = attempt,
      .latest_route = std::move(route),
      .on_route_change = route_change_callback(state, std::string(task_id), env.events),
  };
  return env.models != nullptr ? (*env.models)(std::move(setup)) : router_model(std::move(setup));
}

CommandResult<AgentTaskDetail> with_attempt_model_runtime(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    std::string_view task_id, std::int64_t attempt,
    const std::function<CommandResult<AgentTaskDetail>(agent_model::AgentModelContext&)>& body) {
  // The model lives exactly as long as the body runs, so the body must not keep a reference to it.
  // If access fails, the body is not called, and in begin_and_run no attempt has then begun in the
  // store.
  std::unique_ptr<agent_model::AgentModelContext> model =
      TRY(attempt_model_access(state, gateway, env, task_id, attempt));
  return body(*model);
}

CommandResult<AgentTaskDetail> begin_and_run_inner(state::AppState& state,
                                                   agent_model::AgentModelContext& model,
                                                   TaskEventSink& events, std::stop_token stop,
                                                   std::string_view task_id) {
  // Two layers of outcome: TRY returns an error of with_repository itself, while the Step inside
  // says whether preparation produced a run or already ended it.
  Step<PreparedTaskRun> prepared =
      TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<Step<PreparedTaskRun>> {
        return prepare(store, events, task_id);
      }));
  if (auto* ended = std::get_if<CommandResult<AgentTaskDetail>>(&prepared)) return std::move(*ended);
  PreparedTaskRun& run = std::get<PreparedTaskRun>(prepared);
  const core::task::AgentTask& task = run.task.task;

  const std::optional<std::string> instruction = last_instruction(run.task);
  if (!instruction) return fail_task_locked(state, task_id, texts::kTaskWithoutInstruction);
  std::vector<Block> working;
  for (const Block& base : run.base_blocks) {
    // A follow-up edit builds on the open proposal rather than on the stored text. Document
    // insertion must keep the stored anchor, because latest_proposed_block would return the block
    // inserted after it and the chain would no longer start at the right place.
    working.push_back(
        run.mode == QuickTaskRunMode::DocumentInsertion ? base : latest_proposed_block(run.task, base));
  }
  auto contexts =
      collect_source_contexts(state, task_id, run.full_read ? SourceReadMode::Full : SourceReadMode::Relevant,
                              *instruction, working, run.readable_sources);
  if (!contexts) return fail_task_locked(state, task_id, contexts.error().message());
  // A stop that arrived while sources were collected ends the run before a model request is made.
  if (stop.stop_requested()) return stored_task(state, task_id);
  emit_task_progress(events, task_id, task.entry_point, task.attempt, TaskProgressStage::Generating);
  // The callback may run many times; exchange returns false only for the first, so Streaming is
  // emitted once. It captures locals by reference, so it must not be called after this function
  // has returned.
  std::atomic<bool> streaming{false};
  const account::GatewayProgressCallback notify = [&](account::GatewayStreamProgress) {
    if (!streaming.exchange(true))
      emit_task_progress(events, task_id, task.entry_point, task.attempt, TaskProgressStage::Streaming);
  };
  if (run.mode == QuickTaskRunMode::DocumentInsertion && !run.document_context)
    return fail_task_locked(state, task_id, texts::kDocumentTaskWithoutContext);
  CallResult draft = call_model(model, run, *instruction, working, *contexts, notify);
  // A stopped call ends without an answer; the task is as the stop left it.
  if (!draft && stop.stop_requested()) return stored_task(state, task_id);
  if (!draft) {
    // This code has to reach the caller as an error, so the task is failed and the error is still
    // returned. Other model errors keep only their message, stored on the task.
    if (draft.error().code() == texts::kOrganizationRequiredCode) {
      // The lambda returns an error on each path, so calling error() on the result is valid
      // without a test.
      return std::unexpected(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
                               return std::unexpected(fail_task_and_propagate(store, task_id, draft.error()));
                             }).error());
    }
    return fail_task_locked(state, task_id, draft.error().message());
  }
  emit_task_progress(events, task_id, task.entry_point, task.attempt, TaskProgressStage::Validating);
  // The last look at the stop token before writing: a draft that arrived after a stop is discarded
  // and no proposal is saved.
  if (stop.stop_requested()) return stored_task(state, task_id);
  // The draft is moved into propose and is not usable afterwards.
  return with_repository(
      state, [&](storage::ProfileStore& store) { return propose(store, run, *std::move(draft), *contexts); });
}

CommandResult<AgentTaskDetail> begin_and_run(state::AppState& state,
                                             const account_runtime::GatewayContext& gateway,
                                             const QuickRunEnvironment& env, std::string_view task_id) {
  const AgentTaskDetail stored = TRY(stored_task(state, task_id));
  const core::task::TaskEntryPoint entry_point = stored.task.entry_point;
  // The number is worked out ahead of begin_task_attempt because the Queued event and the route
  // lookup need it before the store has begun the attempt.
  const std::int64_t next = next_attempt(stored.task.attempt);
  emit_task_progress(env.events, task_id, entry_point, next, TaskProgressStage::Queued);
  // Kept in this scope so that the registration lasts until after the final event. Without a
  // registry the token stays empty and stop_requested() is false throughout.
  std::optional<TaskStopRegistry::Registration> registration;
  std::stop_token stop;
  if (env.stops != nullptr) {
    registration.emplace(env.stops->register_attempt(std::string(task_id)));
    stop = registration->token();
  }
  auto result = with_attempt_model_runtime(
      state, gateway, env, task_id, next, [&](agent_model::AgentModelContext& model) {
        // Bound before the run starts, so the model has the same token that the inner steps test.
        model.bind_stop(stop);
        return begin_and_run_inner(state, model, env.events, stop, task_id);
      });
  // A value alone does not mean success, so the status decides: anything but AwaitingReview,
  // including a stopped task, is announced as Failed. On an error there is no detail to read, so
  // the entry point and attempt number from the start are used.
  if (result) {
    const bool review = result->task.status == core::task::TaskStatus::AwaitingReview;
    emit_task_progress(env.events, task_id, result->task.entry_point, result->task.attempt,
                       review ? TaskProgressStage::AwaitingReview : TaskProgressStage::Failed);
  } else {
    emit_task_progress(env.events, task_id, entry_point, next, TaskProgressStage::Failed);
  }
  return result;
}

}  // namespace orvo::desktop::task_runtime
