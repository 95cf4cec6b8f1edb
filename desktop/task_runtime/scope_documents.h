#pragma once
// The documents a task reads, checked against its frozen scope: reloaded
// and compared with the snapshots before the model sees them and again
// before a proposal is stored, with the execution contracts of document and
// workspace tasks. Also the checks the task starts share with the quick run:
// whether a document is still the untitled, empty new document a document
// task may name, and the bounds on a workspace task's source documents. A
// stale document is never repaired: the task is refused. Refusals carry no
// diagnostic; only the reload touches the store, which the caller holds.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/quick_task/request_values.h"
#include "core/tasks/agent_task.h"
#include "desktop/command_error.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

// The task's read documents as stored now, in load order, each unchanged
// since the scope was frozen: "STALE_TASK_SCOPE" (or "STALE_TASK_SELECTION"
// for a selection task) otherwise; a document task over the local bounds is
// "DOCUMENT_CONTEXT_TOO_LARGE"; store failures through CommandError::from.
[[nodiscard]] CommandResult<std::vector<core::model::Document>> load_and_revalidate_scope_documents(
    storage::ProfileStore& store, const core::task::AgentTask& task);

// A document task reads the whole current document and may only insert
// after its confirmed anchor (and name a still untitled, empty document).
// "INVALID_TASK_SCOPE" otherwise.
[[nodiscard]] CommandResult<void> validate_document_execution_scope(
    const core::task::AgentTask& task, std::span<const core::model::Document> documents);

// A workspace task reads every block of its source documents and writes the
// one block of its output document, nothing else. "INVALID_TASK_SCOPE"
// otherwise, then the bounds of validate_workspace_source_documents.
[[nodiscard]] CommandResult<void> validate_workspace_execution_scope(
    const core::task::AgentTask& task, std::span<const core::model::Document> documents);

// A copy of the output document's block `block_id`; "BLOCK_NOT_FOUND".
[[nodiscard]] CommandResult<core::model::Block> find_write_block(const core::model::Document& output,
                                                                 std::string_view block_id);

// The documents other than the output document, as model contexts, in order.
[[nodiscard]] std::vector<core::quick_task::AgentDocumentContext> other_document_contexts(
    std::span<const core::model::Document> documents, std::string_view output_document_id);

// Most source documents, blocks and characters one workspace task may read.
inline constexpr std::size_t kWorkspaceMaxSourceDocuments = 16;
inline constexpr std::size_t kWorkspaceMaxSourceBlocks = 512;
inline constexpr std::size_t kWorkspaceMaxSourceCharacters = 256'000;

// True for a document titled exactly "未命名文档" holding one paragraph whose
// Markdown text is blank.
[[nodiscard]] bool should_agent_title_document(const core::model::Document& document);

// "WORKSPACE_CONTEXT_TOO_LARGE" with the block and character bounds.
[[nodiscard]] CommandError workspace_context_too_large();

// 1 to 16 unique active documents of the workspace whose blocks validate and
// carry a positive version and their own hash; then at most 512 blocks and
// 256,000 characters of titles and contents in all. A damaged block is
// reported before any size.
[[nodiscard]] CommandResult<void> validate_workspace_source_documents(
    std::string_view workspace_id, std::span<const core::model::Document> documents);

}  // namespace orvo::desktop::task_runtime
