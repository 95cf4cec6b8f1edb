/*
 * Puts an assistant's answer from a conversation into a document as a pending patch proposal, not
 * as a direct edit. insert_answer checks the request, freezes it in the scope of a new edit task,
 * begins an attempt and saves the proposal; propose_answer_insertion_again reads the frozen
 * request back and repeats the check and the proposal on the same task. Both rely on one order:
 * the checks before any write, the task stored before its attempt, and the attempt begun before
 * the proposal.
 */
#include "desktop/task_runtime/answer_insertion.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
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
#include "desktop/storage_error_texts.h"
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

// For requests that do not fit in themselves, such as a message that is not an answer; `stale` is
// for requests overtaken by a change to the document.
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
  // `previous` points at the anchor or into `blocks`, so neither may change during the loop. For
  // anchor X and blocks A, B the operations are A after X, then B after A, each with its
  // predecessor's hash. The second names a block that exists only once the first is applied, so
  // the order of the operations matters.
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
  // The preview needs the operations whole, so it runs before they are moved into the proposal.
  // Diff and base revision come from the same document value.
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

// An answer checked for insertion after an anchor: the document as it is,
// the anchor block and the answer's blocks.
struct CheckedInsertion {
  // The members are owned values, so nothing here points into the conversation that was read.
  // `content` is the raw answer text, kept for the hash in the conversation seed.
  Document document;
  Block anchor;
  core::model::Blocks blocks;
  std::string content;
};

// The checks of an insertion, in their order, against the store as it is;
// nothing is written.
CommandResult<CheckedInsertion> check_insertion(storage::ProfileStore& store,
                                                const AnswerInsertInput& input) {
  const AgentTaskDetail conversation = TRY(store.tasks().get_task(input.conversation_task_id));
  if (!conversation.task.origin.is_gateway())
    return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
  if (conversation.task.task_purpose != core::task::TaskPurpose::Conversation)
    return std::unexpected(seed_error(texts::kInsertNotConversation));
  // The role is matched as well as the id, so the id of a user's message counts as a missing
  // answer.
  const auto message =
      std::find_if(conversation.messages.begin(), conversation.messages.end(), [&](const auto& candidate) {
        return candidate.id == input.message_id && candidate.role == TaskMessageRole::Assistant;
      });
  if (message == conversation.messages.end()) return std::unexpected(seed_error(texts::kInsertAnswerMissing));

  Document document = TRY(store.get_document(input.document_id));
  if (document.workspace_id != conversation.task.workspace_id)
    return std::unexpected(seed_error(texts::kInsertOtherWorkspace));
  // Another revision is refused even if the anchor itself is unchanged: expected 7 and stored 8 is
  // stale. The anchor's presence and hash are tested on top of that.
  if (document.revision != input.expected_revision)
    return std::unexpected(stale(texts::kInsertRevisionChanged));
  const Block* anchor = document.block(input.anchor_block_id);
  if (anchor == nullptr) return std::unexpected(stale(texts::kInsertAnchorMissing));
  if (anchor->content_hash != input.expected_anchor_hash)
    return std::unexpected(stale(texts::kInsertAnchorChanged));

  auto blocks = core::markdown::parse_markdown(message->content);
  if (!blocks) return std::unexpected(seed_error(texts::kInsertAnswerUnparsable));
  // The limit is inclusive. An answer that parses to no blocks gets the same refusal, so
  // chained_inserts has at least one block to place.
  if (blocks->empty() || blocks->size() > kMaxAnswerInsertBlockCount) {
    return std::unexpected(CommandError::make(
        texts::kAnswerInsertTooLargeCode,
        fmt::format(fmt::runtime(texts::kAnswerInsertTooLarge), kMaxAnswerInsertBlockCount)));
  }
  // `anchor` points into `document`, which the next statement moves from, so the block is copied
  // first.
  Block anchor_copy = *anchor;
  return CheckedInsertion{std::move(document), std::move(anchor_copy), *std::move(blocks), message->content};
}

// The begun task's pending proposal of `checked`; a failed preview or save
// fails the task, so it is never left running without a proposal.
CommandResult<AgentTaskDetail> propose_checked(storage::ProfileStore& store, const std::string& task_id,
                                               const core::scope::TaskScope& scope,
                                               const CheckedInsertion& checked) {
  auto proposed =
      propose_insertion(store, checked.document, scope, chained_inserts(checked.anchor, checked.blocks));
  if (proposed) return proposed;
  return std::unexpected(fail_task_and_propagate(store, task_id, proposed.error()));
}

CommandResult<AgentTaskDetail> insert_answer(storage::ProfileStore& store, const AnswerInsertInput& input) {
  const CheckedInsertion checked = TRY(check_insertion(store, input));
  const Document& document = checked.document;

  // The scope carries the task id and the task is built from the scope, so the id has to be made
  // first.
  const std::string task_id = core::new_id();
  auto scope = core::scope::TaskScope::for_document_insert(
      task_id, std::string(texts::kAnswerInsertInstruction), document, input.anchor_block_id);
  if (!scope) return std::unexpected(invalid_task_scope());
  // The seed marks the task for is_answer_insertion and lets creation_input find the answer again.
  // The hash covers the raw message text, not the parsed blocks.
  scope->conversation_seed = core::scope::ConversationSeed{
      .task_id = input.conversation_task_id,
      .message_id = input.message_id,
      .content_hash = core::hash::sha256_hex(checked.content),
  };
  auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, *scope, core::task::TaskExecutionMode::FastEdit,
      core::task::TaskPurpose::Edit);
  if (!task) return std::unexpected(invalid_task());
  auto first = core::task::TaskMessage::create(task->id, 0, TaskMessageRole::User,
                                               std::string(texts::kAnswerInsertInstruction));
  if (!first) return std::unexpected(invalid_task());

  // The first writes of the insertion: a request refused above leaves no task behind. Once the
  // attempt has begun, a failure goes through propose_checked, which fails the task.
  TRY(store.tasks().create_task(*task, *first));
  TRY(store.tasks().begin_task_attempt(task->id));
  return propose_checked(store, task->id, task->scope, checked);
}

// What the insertion task froze at its creation, as the arguments it was
// created with: the conversation's answer, the document at the revision it
// read, the anchor with the hash it had. Absent when the scope does not hold
// them all, which a stored insertion task always does.
std::optional<AnswerInsertInput> creation_input(const core::task::AgentTask& task) {
  const core::scope::TaskScope& scope = task.scope;
  // All three optionals are dereferenced below, so one that is unset ends the function here.
  if (!scope.conversation_seed || !task.primary_document_id || !scope.write_scope.insert_after_block_id)
    return std::nullopt;
  const std::string& document_id = *task.primary_document_id;
  const std::string& anchor_id = *scope.write_scope.insert_after_block_id;
  const auto& documents = scope.read_scope.frozen_documents;
  const auto frozen_document = std::find_if(documents.begin(), documents.end(), [&](const auto& frozen) {
    return frozen.document_id == document_id;
  });
  const auto& blocks = scope.read_scope.frozen_blocks;
  const auto frozen_anchor = std::find_if(blocks.begin(), blocks.end(),
                                          [&](const auto& frozen) { return frozen.block_id == anchor_id; });
  if (frozen_document == documents.end() || frozen_anchor == blocks.end()) return std::nullopt;
  // Revision and hash come from the frozen scope, not from the current document, so
  // check_insertion compares the current document with what the task first read.
  return AnswerInsertInput{
      .conversation_task_id = scope.conversation_seed->task_id,
      .message_id = scope.conversation_seed->message_id,
      .document_id = document_id,
      .expected_revision = frozen_document->revision,
      .anchor_block_id = anchor_id,
      .expected_anchor_hash = frozen_anchor->content_hash,
  };
}

}  // namespace

// Both conditions are needed: the purpose alone would also match an edit task that has no
// conversation seed.
bool is_answer_insertion(const core::task::AgentTask& task) {
  return task.task_purpose == core::task::TaskPurpose::Edit && task.scope.conversation_seed.has_value();
}

CommandResult<AgentTaskDetail> propose_answer_insertion_again(storage::ProfileStore& store,
                                                              const AgentTaskDetail& insertion) {
  const core::task::AgentTask& task = insertion.task;
  if (task.status != core::task::TaskStatus::Failed && task.status != core::task::TaskStatus::Paused) {
    return std::unexpected(
        CommandError::make(storage_texts::kInvalidTaskStateCode, storage_texts::kInvalidTaskStateMessage));
  }
  const std::optional<AnswerInsertInput> input = creation_input(task);
  if (!input) return std::unexpected(invalid_task_scope());
  // Checked before the new attempt, so a refusal leaves the task's status as it was. If the scope
  // froze revision 4 and the document is now at 5, this returns the stale error and no attempt
  // begins.
  const CheckedInsertion checked = TRY(check_insertion(store, *input));
  // The stored task and its scope are used again; a retry creates neither.
  TRY(store.tasks().begin_task_attempt(task.id));
  return propose_checked(store, task.id, task.scope, checked);
}

CommandResult<AgentTaskDetail> create_answer_insert_task(state::AppState& state,
                                                         const AnswerInsertInput& input) {
  // Access is settled first and the repository is used inside it. The gateway context stays
  // unused, because the answer already exists and is only read from the store.
  return with_agent_task_access(
      state, [&](account_runtime::GatewayContext&) -> CommandResult<AgentTaskDetail> {
        return with_repository(state,
                               [&](storage::ProfileStore& store) { return insert_answer(store, input); });
      });
}

}  // namespace orvo::desktop::task_runtime
