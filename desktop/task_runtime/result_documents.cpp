/*
 * Turns a stored task result into a title and a list of blocks and imports them as a new document.
 * create_task_result_document loads the task and its source document, parts_of chooses the answer
 * or the proposal path, and both paths end in one ResultDocumentParts that is handed to the
 * notebook store. The reads, the checks and the import share a single with_repository call, so
 * what was checked is what the import relies on. Each refusal returns before the import, which
 * leaves nothing to undo.
 */
#include "desktop/task_runtime/result_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/markdown/markdown_import.h"
#include "core/patch/patch_preview.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockKind;
using core::model::Blocks;
using core::model::Document;
using core::task::AgentTaskDetail;
using workspace_commands::with_repository;

CommandError invalid_result(std::string_view message) {
  return CommandError::make(texts::kInvalidTaskResultCode, message);
}
CommandError stale_result() {
  return CommandError::make(texts::kStaleTaskResultCode, texts::kResultProposalStale);
}

bool is_heading(BlockKind kind) { return kind >= BlockKind::Heading1 && kind <= BlockKind::Heading6; }
bool has_text(const Block& block) { return !core::text::is_blank(block.content); }

// Every part of the scope the proposal was made under, against the task's.
bool proposal_fits(const Document& source, const AgentTaskDetail& detail,
                   const core::patch::PatchProposal& proposal) {
  // The operations are applied to `source` as it is now, so its revision must equal the one they
  // were made against; the scope's own check of the frozen document comes on top.
  return proposal.document_id == source.id && proposal.task_scope == detail.task.scope &&
         proposal.base_revision == source.revision &&
         detail.task.scope.require_frozen_document(source).has_value();
}

CommandResult<ResultDocumentParts> parts_of(const AgentTaskDetail& detail, const Document& source,
                                            const TaskResultDocumentInput& result) {
  if (const auto* proposal = std::get_if<ProposalResult>(&result)) {
    // Only this task's own proposals are searched, so the id of another task's proposal is
    // answered as missing.
    const auto record =
        std::find_if(detail.proposals.begin(), detail.proposals.end(),
                     [&](const auto& candidate) { return candidate.proposal.id == proposal->proposal_id; });
    if (record == detail.proposals.end())
      return std::unexpected(invalid_result(texts::kResultProposalMissing));
    return rewrite_result_document_parts(source, detail, *record);
  }
  const auto& answer = std::get<AnswerResult>(result);
  // Checked before the message is looked up, so a task of another purpose gets this error even
  // when the message id exists.
  if (detail.task.task_purpose != core::task::TaskPurpose::Conversation)
    return std::unexpected(invalid_result(texts::kResultNotConversation));
  const auto message =
      std::find_if(detail.messages.begin(), detail.messages.end(), [&](const auto& candidate) {
        // The role must match as well: the id of a message that is not the assistant's counts as a
        // missing answer.
        return candidate.id == answer.message_id && candidate.role == core::task::TaskMessageRole::Assistant;
      });
  if (message == detail.messages.end()) return std::unexpected(invalid_result(texts::kResultAnswerMissing));
  return answer_result_document_parts(message->content);
}

}  // namespace

std::string result_document_title(const Blocks& blocks, std::string_view fallback) {
  // A heading anywhere wins over earlier text: a paragraph "Intro" followed by a Heading2 "Plan"
  // gives "Plan". Heading levels are not ranked, the first in block order is taken.
  auto candidate = std::find_if(blocks.begin(), blocks.end(),
                                [](const Block& block) { return is_heading(block.kind) && has_text(block); });
  if (candidate == blocks.end()) candidate = std::find_if(blocks.begin(), blocks.end(), has_text);
  if (candidate == blocks.end()) return std::string(fallback);
  // Collapsed before counting, so runs of blanks do not use up the length limit.
  std::string title = core::text::collapse_unicode_whitespace(candidate->content);
  if (title.empty()) return std::string(fallback);
  // Length is counted in code points, and the cut falls between them, so no UTF-8 sequence is
  // split. A title of 80 stays whole; one of 81 keeps its first 80 and gets the ellipsis on top of
  // the limit.
  if (core::text::count_code_points(title) <= texts::kMaxResultTitleCharacters) return title;
  std::string cut(core::text::code_point_prefix(title, texts::kMaxResultTitleCharacters));
  cut += texts::kTitleEllipsis;
  return cut;
}

CommandResult<ResultDocumentParts> answer_result_document_parts(std::string_view content) {
  auto blocks = core::markdown::parse_markdown(content);
  if (!blocks) return std::unexpected(invalid_result(texts::kResultAnswerUnparsable));
  // Without this check an empty answer would become a document with the fallback title and no
  // blocks.
  if (blocks->empty()) return std::unexpected(invalid_result(texts::kResultAnswerEmpty));
  // The title has to be derived first, because the return statement moves the blocks away.
  std::string title = result_document_title(*blocks, texts::kAnswerResultTitle);
  return ResultDocumentParts{std::move(title), *std::move(blocks)};
}

CommandResult<ResultDocumentParts> rewrite_result_document_parts(
    const Document& source, const AgentTaskDetail& detail, const core::task::TaskProposalRecord& record) {
  // Looked at before the fit, so a proposal already decided is reported as such even when the
  // document has changed since.
  if (record.status != core::task::TaskProposalStatus::Pending)
    return std::unexpected(invalid_result(texts::kResultProposalNotPending));
  const core::patch::PatchProposal& proposal = record.proposal;
  if (!proposal_fits(source, detail, proposal)) return std::unexpected(stale_result());
  // The operations take effect only in the preview's result; nothing is stored here. Operations
  // that cannot be applied are answered as stale, like a proposal that does not fit.
  auto preview = core::patch::preview_patch(source, proposal.task_scope, proposal.operations);
  if (!preview) return std::unexpected(stale_result());
  // all_of holds for an empty list too, so this test alone does not refuse a proposal without
  // operations.
  const bool rewrites_only =
      std::all_of(proposal.operations.begin(), proposal.operations.end(),
                  [](const auto& op) { return std::holds_alternative<core::patch::ReplaceBlock>(op); });
  if (!rewrites_only) return std::unexpected(invalid_result(texts::kResultProposalNotRewrite));

  // The pattern is only checked at run time: a placeholder that does not match the one argument
  // makes fmt throw.
  const std::string fallback = fmt::format(fmt::runtime(texts::kRewriteResultTitle), source.title);
  // Refers into `preview`, which must stay alive until the loop below is done.
  const Blocks& rewritten = preview->applied.document.blocks;
  std::string title = result_document_title(rewritten, fallback);
  Blocks blocks;
  blocks.reserve(rewritten.size());
  for (const Block& block : rewritten) {
    // Only the content is carried over. Keeping the blocks as they are would give the new document
    // the same block ids as the source, which continues to exist beside it.
    auto fresh = Block::create(block.as_content());
    if (!fresh) return std::unexpected(invalid_task());
    blocks.push_back(*std::move(fresh));
  }
  return ResultDocumentParts{std::move(title), std::move(blocks)};
}

CommandResult<Document> create_task_result_document(state::AppState& state, std::string_view task_id,
                                                    const TaskResultDocumentInput& result) {
  // The account access is the outer layer and the store is taken inside it, the same nesting the
  // scheduled attempts use; keep that order.
  return with_agent_task_access(state, [&](account_runtime::GatewayContext&) -> CommandResult<Document> {
    return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<Document> {
      const AgentTaskDetail detail = TRY(store.tasks().get_task(task_id));
      // Tasks that did not originate from the gateway are refused before any of their content is
      // used.
      if (!detail.task.origin.is_gateway())
        return std::unexpected(CommandError::make(texts::kPermissionDeniedCode, texts::kExternalTaskRefused));
      // Must precede the dereference below; a task without a primary document also offers no place
      // for the new one.
      if (!detail.task.primary_document_id)
        return std::unexpected(invalid_result(texts::kResultWithoutSource));
      const Document source = TRY(store.get_document(*detail.task.primary_document_id));
      // The source decides the target workspace and notebook, so it must be active and still
      // belong to the task's workspace.
      if (source.status != core::model::DocumentStatus::Active ||
          source.workspace_id != detail.task.workspace_id)
        return std::unexpected(invalid_result(texts::kResultSourceUnusable));
      ResultDocumentParts parts = TRY(parts_of(detail, source, result));
      return store.notebooks().import_blocks_in_notebook(source.workspace_id, std::move(parts.title),
                                                         std::move(parts.blocks), source.notebook_id);
    });
  });
}

}  // namespace orvo::desktop::task_runtime
