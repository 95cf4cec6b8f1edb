#include "desktop/task_runtime/answer_insertion.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/markdown/markdown_import.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/quick_task_run.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::Document;
using core::task::AgentTaskDetail;
using core::task::TaskMessageRole;
using workspace_commands::with_repository;

CommandError seed_error(std::string_view message) {
  return CommandError::make(texts::kInvalidConversationSeedCode, message);
}
CommandError stale(std::string_view message) {
  return CommandError::make(texts::kDocumentTaskStaleCode, message);
}

// One insert_block per parsed block, each after the one before it, the first
// after the anchor: the answer lands as one run in its own order.
core::patch::PatchOperations chained_inserts(const Block& anchor, const core::model::Blocks& blocks) {
  core::patch::PatchOperations operations;
  operations.reserve(blocks.size());
  const Block* previous = &anchor;
  for (const Block& block : blocks) {
    operations.emplace_back(core::patch::InsertBlock{previous->id, previous->content_hash, block});
    previous = &block;
  }
  return operations;
}

// Steps after the task is begun: the preview and the pending proposal.
CommandResult<AgentTaskDetail> propose_insertion(storage::ProfileStore& store, const Document& document,
                                                 const core::scope::TaskScope& scope,
                                                 core::patch::PatchOperations operations) {
  auto preview = core::patch::preview_patch(document, scope, operations);
  if (!preview) return std::unexpected(invalid_task_scope());
  const core::patch::PatchProposal proposal{
      .id = core::new_id(),
      .document_id = document.id,
      .task_scope = scope,
      .base_revision = document.revision,
      .operations = std::move(operations),
      .diff = std::move(preview->diff),
      .cited_document_ids = {},
      .created_at = store.clock()(),
  };
  return store.tasks().save_task_proposal(proposal, texts::kAnswerInsertNote);
}

CommandResult<AgentTaskDetail> insert_answer(storage::ProfileStore& store, const AnswerInsertInput& input) {
  const AgentTaskDetail conversation = TRY(store.tasks().get_task(input.conversation_task_id));
  if (!conversation.task.origin.is_gateway())
    return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
  if (conversation.task.task_purpose != core::task::TaskPurpose::Conversation)
    return std::unexpected(seed_error(texts::kInsertNotConversation));
  const auto message =
      std::find_if(conversation.messages.begin(), conversation.messages.end(), [&](const auto& candidate) {
        return candidate.id == input.message_id && candidate.role == TaskMessageRole::Assistant;
      });
  if (message == conversation.messages.end()) return std::unexpected(seed_error(texts::kInsertAnswerMissing));

  const Document document = TRY(store.get_document(input.document_id));
  if (document.workspace_id != conversation.task.workspace_id)
    return std::unexpected(seed_error(texts::kInsertOtherWorkspace));
  if (document.revision != input.expected_revision)
    return std::unexpected(stale(texts::kInsertRevisionChanged));
  const Block* anchor = document.block(input.anchor_block_id);
  if (anchor == nullptr) return std::unexpected(stale(texts::kInsertAnchorMissing));
  if (anchor->content_hash != input.expected_anchor_hash)
    return std::unexpected(stale(texts::kInsertAnchorChanged));

  auto blocks = core::markdown::parse_markdown(message->content);
  if (!blocks) return std::unexpected(seed_error(texts::kInsertAnswerUnparsable));
  if (blocks->empty() || blocks->size() > kMaxAnswerInsertBlockCount) {
    return std::unexpected(CommandError::make(
        texts::kAnswerInsertTooLargeCode,
        fmt::format(fmt::runtime(texts::kAnswerInsertTooLarge), kMaxAnswerInsertBlockCount)));
  }

  const std::string task_id = core::new_id();
  auto scope = core::scope::TaskScope::for_document_insert(
      task_id, std::string(texts::kAnswerInsertInstruction), document, input.anchor_block_id);
  if (!scope) return std::unexpected(invalid_task_scope());
  scope->conversation_seed = core::scope::ConversationSeed{
      .task_id = input.conversation_task_id,
      .message_id = input.message_id,
      .content_hash = core::hash::sha256_hex(message->content),
  };
  auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, *scope, core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit);
  if (!task) return std::unexpected(invalid_task());
  auto first = core::task::TaskMessage::create(task->id, 0, TaskMessageRole::User,
                                               std::string(texts::kAnswerInsertInstruction));
  if (!first) return std::unexpected(invalid_task());

  TRY(store.tasks().create_task(*task, *first));
  TRY(store.tasks().begin_task_attempt(task->id));
  auto proposed = propose_insertion(store, document, task->scope, chained_inserts(*anchor, *blocks));
  if (proposed) return proposed;
  // Begun but without a proposal: the task must not stay running.
  return std::unexpected(fail_task_and_propagate(store, task->id, proposed.error()));
}

}  // namespace

CommandResult<AgentTaskDetail> create_answer_insert_task(state::AppState& state,
                                                         const AnswerInsertInput& input) {
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<AgentTaskDetail> {
        return with_repository(state,
                               [&](storage::ProfileStore& store) { return insert_answer(store, input); });
      });
}

}  // namespace orvo::desktop::task_runtime
