#pragma once
// Drafted Markdown turned into block content: the new content of an edited
// block whose kind stays the same, and one drafted block of an insertion.

#include <optional>
#include <string>

#include "core/model/block_content.h"
#include "core/model/block_kind.h"
#include "core/model/block_properties.h"
#include "core/quick_task/agent_client_error.h"

namespace orvo::core::quick_task {

// codeBlock: the text as code (language from the "language" property when it
// is text); table: the parsed table when the text is exactly one table, else
// a paragraph; any other kind: inline Markdown with the given properties.
// Failures are Domain with the failing rule.
[[nodiscard]] AgentResult<model::BlockContent> structured_replacement(
    model::BlockKind kind, std::string markdown, const model::BlockProperties& properties);

// One parsed block of the requested kind (or any kind when none is
// requested), else structured_replacement of the requested kind (paragraph
// when none). Thematic breaks, images and file references are refused with
// reason 4; unusable Markdown with reason 9.
[[nodiscard]] AgentResult<model::BlockContent> structured_document_replacement(
    std::optional<model::BlockKind> kind, std::string markdown);

}  // namespace orvo::core::quick_task
