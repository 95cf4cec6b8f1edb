#pragma once
// Checks of the documents a task reads that the task starts share with the
// quick run: whether a document is still the untitled, empty new document a
// document task may name, and the bounds on a workspace task's source
// documents. Pure computation; refusals carry no diagnostic.

#include <cstddef>
#include <span>
#include <string_view>

#include "core/model/document.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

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
