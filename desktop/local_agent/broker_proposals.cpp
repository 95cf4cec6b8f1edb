// "propose_document_patch" and "get_change_request": an external agent's
// block-level proposal becomes a review task, and its change request reports
// that task's state.

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/local_agent/local_agent_arguments.h"
#include "core/markdown/markdown_import.h"
#include "core/patch/patch_preview.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "core/tasks/task_origin.h"
#include "desktop/local_agent/broker_internal.h"
#include "desktop/local_agent/local_agent_texts.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::local_agent {
namespace {

using core::task::TaskStatus;
using detail::agent_error;
namespace args = core::local_agent;

// Block ids read as context, per document; both in byte order.
using ContextSets = std::map<std::string, std::set<std::string>>;

// True when every document frozen in the task's read scope still loads, is
// active and stands at its frozen revision.
bool frozen_documents_current(storage::ProfileStore& store, const core::task::AgentTask& task) {
  for (const core::scope::FrozenDocument& frozen : task.scope.read_scope.frozen_documents) {
    auto document = store.get_document(frozen.document_id);
    // A failed load counts the same as a changed document: the answer is a plain false and the
    // store's error is dropped. The comparison is exact, so a document frozen at revision 7 and
    // now at 8 is out of date whichever of its blocks changed.
    if (!document || document->status != core::model::DocumentStatus::Active ||
        document->revision != frozen.revision) {
      return false;
    }
  }
  return true;
}

// The proposal a change request speaks for: the task's current one, else the last in the list,
// which also covers a current id that matches no record. Null without proposals. The pointer leads
// into detail and must not outlive it.
const core::task::TaskProposalRecord* chosen_proposal(const core::task::AgentTaskDetail& detail) {
  if (detail.task.current_proposal_id) {
    for (const core::task::TaskProposalRecord& record : detail.proposals) {
      if (record.proposal.id == *detail.task.current_proposal_id) return &record;
    }
  }
  return detail.proposals.empty() ? nullptr : &detail.proposals.back();
}

// Folds the task's states into the four words an agent sees. AwaitingReview alone needs the store:
// the proposal is pending until a document it was built on moves, then reads as stale without the
// task itself being changed.
std::string_view change_request_status(storage::ProfileStore& store, const core::task::AgentTask& task) {
  switch (task.status) {
    case TaskStatus::Queued:
    case TaskStatus::Running: return "pending";
    case TaskStatus::AwaitingReview: return frozen_documents_current(store, task) ? "pending" : "stale";
    case TaskStatus::Paused:
    case TaskStatus::Cancelled: return "rejected";
    case TaskStatus::Completed: return "accepted";
    case TaskStatus::Failed: return "stale";
  }
  return "stale";
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A target or anchor block: read as context of the target, present, and at
// the hash the operation names.
LocalAgentResult<void> require_read_target(const std::set<std::string>& target_context,
                                           const core::model::Document& target, const std::string& block_id,
                                           std::string_view expected_hash) {
  if (!target_context.contains(block_id))
    return std::unexpected(agent_error(texts::kScopeReadRequired, texts::kOperationTargetUnread));
  const core::model::Block* block = target.block(block_id);
  if (block == nullptr)
    return std::unexpected(agent_error(texts::kBlockNotFound, texts::kOperationTargetMissing));
  if (block->content_hash != expected_hash)
    return std::unexpected(agent_error(texts::kBlockHashMismatch, texts::kOperationTargetChanged));
  return {};
}

// A proposal's context: every context block read in this session and
// unchanged since, at most 16 documents, the target among them.
LocalAgentResult<ContextSets> checked_context(storage::ProfileStore& store, const SessionLedger& ledger,
                                              const args::ProposePatchArgs& request) {
  // The ledger shows what the agent saw, the store what stands now. The first mismatch ends the
  // call, and an input named twice lands in the set once.
  ContextSets context;
  for (const args::ContextBlockInput& input : request.context_blocks) {
    const core::scope::FrozenBlock* frozen = ledger.block(input.document_id, input.block_id);
    if (frozen == nullptr)
      return std::unexpected(agent_error(texts::kScopeReadRequired, texts::kProposalContextUnread));
    if (frozen->content_hash != input.expected_hash)
      return std::unexpected(agent_error(texts::kBlockHashMismatch, texts::kProposalContextHash));
    auto document = store.get_document(input.document_id);
    if (!document) return std::unexpected(storage_error(document.error()));
    const core::local_agent::ReadDocumentLedger* read = ledger.document(input.document_id);
    const core::model::Block* block = document->block(input.block_id);
    // Both levels must match: the document's revision and the block's version and hash. A block
    // that is itself untouched is still refused when its document stands at another revision than
    // the one read.
    if (read == nullptr || read->revision != document->revision || block == nullptr ||
        block->version != frozen->version || block->content_hash != frozen->content_hash) {
      return std::unexpected(agent_error(texts::kBlockHashMismatch, texts::kProposalContextChanged));
    }
    context[input.document_id].insert(input.block_id);
  }
  // Counts documents, not blocks: five blocks spread over two documents count as 2 here. The
  // number of blocks is bounded earlier, in propose_document_patch.
  if (context.size() > kMaxContextDocuments)
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kProposalTooManyDocuments));
  // The caller relies on this: propose_document_patch looks up the target in the returned map with
  // at(), which throws for a missing key.
  if (!context.contains(request.document_id))
    return std::unexpected(agent_error(texts::kScopeReadRequired, texts::kProposalTargetUnread));
  return context;
}

// What translated_operations hands on: the operations for the patch, and in touched and inserts
// the makings of the write scope that must cover them. touched holds the ids the agent named, not
// those of blocks the insertions create.
struct TranslatedOperations {
  core::patch::PatchOperations operations;
  std::set<std::string> touched;
  bool inserts = false;
};

// The agent's operations as patch operations, each on a block of the target
// it read, each insertion chained after the block inserted before it.
LocalAgentResult<TranslatedOperations> translated_operations(const args::ProposePatchArgs& request,
                                                             const core::model::Document& target,
                                                             const std::set<std::string>& target_context) {
  TranslatedOperations out;
  std::size_t produced = 0;
  for (const args::ExternalPatchOperation& operation : request.operations) {
    // Checked against the target as stored, not as earlier operations would leave it, so an
    // operation cannot name a block that another operation in the same request creates.
    TRY(require_read_target(target_context, target, operation.block_id, operation.expected_hash));
    const bool insert = operation.kind == args::ExternalPatchKind::InsertAfter;
    auto blocks = core::markdown::parse_markdown(operation.markdown);
    if (!blocks) {
      return std::unexpected(agent_error(
          texts::kInvalidMarkdown, insert ? texts::kInsertMarkdownInvalid : texts::kReplaceMarkdownInvalid));
    }
    if (insert) {
      // One insertion of several blocks becomes one InsertBlock per block. For blocks X, Y and Z
      // after A the anchors are A, X and Y, each with its own hash, so the text keeps its order;
      // anchoring all three on A would leave that order to how the patch is applied.
      std::string anchor = operation.block_id;
      std::string anchor_hash = operation.expected_hash;
      for (core::model::Block& block : *blocks) {
        // Id and hash are copied out before the block is moved away below, as the next round needs
        // them for its anchor.
        std::string next_anchor = block.id;
        std::string next_hash = block.content_hash;
        out.operations.emplace_back(core::patch::InsertBlock{anchor, anchor_hash, std::move(block)});
        anchor = std::move(next_anchor);
        anchor_hash = std::move(next_hash);
      }
      produced += blocks->size();
      out.inserts = true;
    } else {
      // A replacement stands for one block: Markdown that parses to two paragraphs is refused
      // rather than cut down. The call to front() below depends on this.
      if (blocks->size() != 1)
        return std::unexpected(agent_error(texts::kInvalidMarkdown, texts::kReplaceNotOneBlock));
      out.operations.emplace_back(core::patch::ReplaceBlock{operation.block_id, operation.expected_hash,
                                                            blocks->front().as_content()});
      produced += 1;
    }
    out.touched.insert(operation.block_id);
  }
  // Both counts rise together, by one per replacement and by one per inserted block: a replacement
  // and an insertion of three blocks give 4 and 4. The lower of the two limits therefore decides,
  // and it is applied after the loop, to the sum over all operations.
  if (produced > kMaxProducedBlocks || out.operations.size() > core::patch::kMaxPatchOperations)
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kProposalTooManyBlocks));
  return out;
}

// The read part of the proposal's scope: each context document loaded again
// and its blocks frozen as they are now, within 1 MiB of Markdown.
LocalAgentResult<core::scope::ReadScope> frozen_read_scope(storage::ProfileStore& store,
                                                           const ContextSets& context, core::Timestamp now) {
  core::scope::ReadScope read;
  read.mode = core::scope::ReadMode::Relevant;
  read.frozen_at = now;
  std::size_t total = 0;
  for (const auto& [document_id, block_ids] : context) {
    auto document = store.get_document(document_id);
    if (!document) return std::unexpected(storage_error(document.error()));
    read.note_ids.push_back(document_id);
    read.frozen_documents.push_back(core::scope::FrozenDocument{document_id, document->revision});
    for (const std::string& block_id : block_ids) {
      const core::model::Block* block = document->block(block_id);
      if (block == nullptr)
        return std::unexpected(agent_error(texts::kBlockNotFound, texts::kProposalContextBlockMissing));
      // The sum runs over all documents and is tested after each block, so loading stops as soon
      // as the limit is passed; a total that equals the limit is still accepted.
      total += detail::block_markdown_bytes(*block);
      if (total > kMaxContextMarkdownBytes)
        return std::unexpected(agent_error(texts::kContentTooLarge, texts::kProposalContextTooLarge));
      read.block_ids.push_back(block_id);
      read.frozen_blocks.push_back(core::scope::FrozenBlock{block_id, block->version, block->content_hash});
    }
  }
  return read;
}

}  // namespace

// Builds the one answer shape shared by a new proposal, a replayed one and a later query. The
// status is worked out at the time of the call, so two calls for the same task can differ when a
// document changed in between.
nlohmann::json change_request_value(storage::ProfileStore& store, const core::task::AgentTaskDetail& detail) {
  const core::task::TaskProposalRecord* proposal = chosen_proposal(detail);
  nlohmann::json value = nlohmann::json::object();
  value["changeId"] =
      proposal != nullptr ? optional_text(proposal->applied_change_id) : nlohmann::json(nullptr);
  value["documentId"] = optional_text(detail.task.primary_document_id);
  value["proposalId"] = proposal != nullptr ? nlohmann::json(proposal->proposal.id) : nlohmann::json(nullptr);
  value["status"] = std::string(change_request_status(store, detail.task));
  value["taskId"] = detail.task.id;
  return value;
}

namespace detail {

// Runs in the order permission, arguments, replay, limits, target, context, operations, scope,
// preview, store. Creating the task in the store is the last step that can fail, so a refusal
// before it leaves no new task behind.
LocalAgentResult<nlohmann::json> propose_document_patch(storage::ProfileStore& store,
                                                        const SessionLedger& ledger,
                                                        const core::task::LocalAgentIntegration& integration,
                                                        const core::json::Node& arguments) {
  TRY(require_write_permission(integration));
  auto read = args::read_propose_patch_args(arguments);
  if (!read) return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidArguments));
  const args::ProposePatchArgs& request = *read;
  TRY(check_request_id(request.request_id));
  const std::string hash = args::request_hash(request);
  // The replay must come before the revision check: a repeated request whose first run was stored
  // gets that task's state back, even when the target has since moved past expected_revision.
  // Further down it would fail as a conflict.
  auto replay = store.tasks().replay_external_task_proposal(integration.id, request.request_id, hash);
  if (!replay) return std::unexpected(idempotency_or_storage_error(replay.error()));
  if (*replay) return change_request_value(store, **replay);

  // Zero is refused as well as too many: a proposal needs at least one operation and one context
  // block. Counting here bounds the loops and document loads that follow.
  if (request.operations.empty() || request.operations.size() > kMaxProposalOperations ||
      request.context_blocks.empty() || request.context_blocks.size() > kMaxProposalContextBlocks) {
    return std::unexpected(agent_error(texts::kContentTooLarge, texts::kProposalCounts));
  }
  auto loaded = store.get_document(request.document_id);
  if (!loaded) return std::unexpected(storage_error(loaded.error()));
  const core::model::Document& target = *loaded;
  if (target.status != core::model::DocumentStatus::Active)
    return std::unexpected(agent_error(texts::kDocumentNotFound, texts::kProposalTargetInactive));
  if (target.revision != request.expected_revision)
    return std::unexpected(agent_error(texts::kRevisionConflict, texts::kProposalTargetChanged));

  const ContextSets context = TRY(checked_context(store, ledger, request));
  TranslatedOperations translated = TRY(translated_operations(request, target, context.at(target.id)));

  const core::UtcClock& clock = store.clock();
  core::scope::TaskScope scope;
  scope.task_id = core::new_id();
  scope.instruction = request.instruction;
  scope.level = core::scope::ScopeLevel::Blocks;
  scope.read_scope = TRY(frozen_read_scope(store, context, clock()));
  // The write scope is as narrow as the operations: the target alone, the named blocks, and room
  // for new neighbours just when something is inserted. Replacing B and inserting after A gives
  // the blocks A and B with insertion allowed; replacing B alone gives B without it.
  scope.write_scope.note_ids = {target.id};
  scope.write_scope.block_ids.assign(translated.touched.begin(), translated.touched.end());
  scope.write_scope.allow_insert_adjacent = translated.inserts;

  auto built = core::task::AgentTask::new_with_execution_mode_and_purpose(
      target.workspace_id, target.id, std::move(scope), core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit, clock);
  if (!built) return std::unexpected(agent_error(texts::kInvalidScope, texts::kProposalScopeInvalid));
  auto origin = core::task::TaskOrigin::external_agent(integration.id, integration.label);
  if (!origin) return std::unexpected(agent_error(texts::kInvalidScope, texts::kProposalScopeInvalid));
  auto task = core::task::AgentTask::with_origin(*std::move(built), *std::move(origin));
  if (!task) return std::unexpected(agent_error(texts::kInvalidScope, texts::kProposalScopeInvalid));

  auto message = core::task::TaskMessage::create(task->id, 0, core::task::TaskMessageRole::User,
                                                 request.instruction, clock);
  if (!message)
    return std::unexpected(agent_error(texts::kInvalidRequest, texts::kProposalInstructionInvalid));

  // A dry run on the loaded target: it must accept the operations under the task's scope, and it
  // yields the diff the proposal carries. It has to read translated.operations before they are
  // moved into the proposal.
  auto preview = core::patch::preview_patch(target, task->scope, translated.operations, clock);
  if (!preview) return std::unexpected(agent_error(texts::kInvalidScope, texts::kProposalOutsideScope));

  core::patch::PatchProposal proposal{.id = core::new_id(),
                                      .document_id = target.id,
                                      .task_scope = task->scope,
                                      .base_revision = target.revision,
                                      .operations = std::move(translated.operations),
                                      .diff = std::move(preview->diff),
                                      .cited_document_ids = {},
                                      .created_at = clock()};
  std::string note =
      std::string(texts::kReviewNotePrefix) + integration.label + std::string(texts::kReviewNoteSuffix);
  // The task is moved in here, after the proposal has copied its scope. Integration id, request id
  // and hash are the same three values the replay lookup used, handed over so that a repeat can
  // find this task.
  storage::ExternalTaskProposalInput input{.task = *std::move(task),
                                           .message = *std::move(message),
                                           .proposal = std::move(proposal),
                                           .note = std::move(note),
                                           .integration_id = integration.id,
                                           .request_id = request.request_id,
                                           .request_hash = hash};
  auto stored = store.tasks().create_external_task_proposal(input);
  if (!stored) return std::unexpected(idempotency_or_storage_error(stored.error()));
  return change_request_value(store, *stored);
}

LocalAgentResult<nlohmann::json> get_change_request(storage::ProfileStore& store,
                                                    const core::task::LocalAgentIntegration& integration,
                                                    const core::json::Node& arguments) {
  auto read = args::read_get_change_request_args(arguments);
  if (!read) return std::unexpected(agent_error(texts::kInvalidRequest, texts::kInvalidArguments));
  auto detail = store.tasks().get_task(read->task_id);
  if (!detail) return std::unexpected(storage_error(detail.error()));
  // A task without an external origin, or one from another integration, is answered as a missing
  // change request, so an integration reads the state of just its own proposals.
  const core::task::ExternalAgentOrigin* origin = detail->task.origin.external();
  if (origin == nullptr || origin->integration_id != integration.id)
    return std::unexpected(agent_error(texts::kChangeRequestNotFound, texts::kChangeRequestMissing));
  return change_request_value(store, *detail);
}

}  // namespace detail
}  // namespace orvo::desktop::local_agent
