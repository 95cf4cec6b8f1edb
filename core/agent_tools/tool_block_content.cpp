/*
 * Turns one block kind, its Markdown and its properties into block content that has passed
 * validation, or into an error code. Cheap checks on the raw text run first, then the kind picks
 * how the body is built, and the caller's properties and the validation are applied last to
 * whichever body resulted.
 */
#include "core/agent_tools/tool_block_content.h"

#include <nlohmann/json.hpp>

#include "core/markdown/markdown_import.h"
#include "core/model/block.h"

namespace orvo::core::agent_tools {
namespace {

using E = DocumentAgentToolInputError;
using model::BlockKind;

// Counted in bytes, not characters: a text of exactly 1,048,576 passes and one byte more is
// refused.
inline constexpr std::size_t kMaxToolMarkdownBytes = 1'048'576;

// Parses the whole text as a document, so a table followed by a paragraph gives two blocks and is
// refused rather than cut down to the table.
ToolResult<model::BlockContent> table_content(const std::string& markdown) {
  auto blocks = markdown::parse_markdown(markdown);
  if (!blocks || blocks->size() != 1 || blocks->front().kind != BlockKind::Table) {
    return std::unexpected(E::ToolArgumentsInvalid);
  }
  model::BlockContent content = blocks->front().as_content();
  content.original_markdown.reset();
  return content;
}

}  // namespace

ToolResult<model::BlockContent> block_content(BlockKind kind, std::string markdown,
                                              nlohmann::json properties) {
  if (markdown.find('\0') != std::string::npos) return std::unexpected(E::ToolArgumentsInvalid);
  if (markdown.size() > kMaxToolMarkdownBytes) return std::unexpected(E::ToolArgumentLimitExceeded);
  model::BlockContent content;
  switch (kind) {
    case BlockKind::ThematicBreak:
    case BlockKind::Image:
    case BlockKind::FileReference: return std::unexpected(E::ToolBlockKindUnsupported);
    case BlockKind::CodeBlock: {
      const auto language = properties.find("language");
      content.kind = BlockKind::CodeBlock;
      // The text is copied here and on the next assignment because it is moved from only at the
      // last use. A missing or non-string language becomes an empty one, not an error.
      content.body = rich_text::CodeContent{markdown, language != properties.end() && language->is_string()
                                                          ? language->get<std::string>()
                                                          : ""};
      content.content = markdown;
      content.markdown_source = std::move(markdown);
      break;
    }
    case BlockKind::Table: {
      auto table = table_content(markdown);
      if (!table) return std::unexpected(table.error());
      content = *std::move(table);
      break;
    }
    default: {
      auto inline_content = model::BlockContent::from_inline_markdown(kind, std::move(markdown));
      if (!inline_content) return std::unexpected(E::ToolArgumentsInvalid);
      content = *std::move(inline_content);
      break;
    }
  }
  // Must follow the switch: the code case still reads the properties, and the move empties them.
  content.properties = model::BlockProperties(std::move(properties));
  if (!content.validate()) return std::unexpected(E::ToolArgumentsInvalid);
  return content;
}

}  // namespace orvo::core::agent_tools
