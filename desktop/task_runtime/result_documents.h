#pragma once
// A task's result saved as a document of its own, beside the document the
// task worked on: a conversation's answer, or a pending rewrite proposal as
// the whole rewritten document. The new document goes to the source
// document's workspace and notebook; the source document, the task and its
// proposal stay as they are.

#include <string>
#include <string_view>
#include <variant>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::task_runtime {

// The "result" argument: {"kind":"answer","messageId"} or
// {"kind":"proposal","proposalId"}.
struct AnswerResult {
  std::string message_id;
  friend bool operator==(const AnswerResult&, const AnswerResult&) = default;
};
struct ProposalResult {
  std::string proposal_id;
  friend bool operator==(const ProposalResult&, const ProposalResult&) = default;
};
using TaskResultDocumentInput = std::variant<AnswerResult, ProposalResult>;

// What a result document is made of: its title and new blocks (fresh ids,
// version 1, their content hashes).
struct ResultDocumentParts {
  std::string title;
  core::model::Blocks blocks;
};

// The title of a result document: the first heading with text, else the
// first block with text, else `fallback`; whitespace runs collapsed to one
// blank; over 80 characters cut to 80 followed by "…".
[[nodiscard]] std::string result_document_title(const core::model::Blocks& blocks, std::string_view fallback);

// The answer's Markdown parsed into blocks, titled after them ("Agent 结果"
// when no block has text).
[[nodiscard]] CommandResult<ResultDocumentParts> answer_result_document_parts(std::string_view content);

// The whole source document as the pending rewrite would leave it, every
// block made anew, titled after it ("{title}（改写版）" when no block has
// text). A proposal that no longer fits the document is stale, checked before
// it is refused for holding anything but block replacements.
[[nodiscard]] CommandResult<ResultDocumentParts> rewrite_result_document_parts(
    const core::model::Document& source, const core::task::AgentTaskDetail& detail,
    const core::task::TaskProposalRecord& record);

// Under the account's gateway wrapper and the store mutex for the whole run;
// the new document is the one write, in one transaction.
[[nodiscard]] CommandResult<core::model::Document> create_task_result_document(
    state::AppState& state, std::string_view task_id, const TaskResultDocumentInput& result);

}  // namespace orvo::desktop::task_runtime
