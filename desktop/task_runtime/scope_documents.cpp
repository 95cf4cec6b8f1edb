#include "desktop/task_runtime/scope_documents.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string>

#include "core/scope/scope_rules.h"
#include "core/text/utf8.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Document;

CommandError invalid_workspace_task(std::string_view message) {
  return CommandError::make(texts::kInvalidWorkspaceTaskCode, message);
}

// False when the sum would not fit.
bool add_to_total(std::size_t& total, std::size_t amount) {
  if (amount > std::numeric_limits<std::size_t>::max() - total) return false;
  total += amount;
  return true;
}

}  // namespace

bool should_agent_title_document(const Document& document) {
  return document.title == texts::kUntitledDocumentTitle && document.blocks.size() == 1 &&
         document.blocks.front().kind == core::model::BlockKind::Paragraph &&
         core::text::is_blank(core::scope::block_markdown_source(document.blocks.front()));
}

CommandError workspace_context_too_large() {
  return CommandError::make(texts::kWorkspaceContextTooLargeCode,
                            fmt::format(fmt::runtime(texts::kWorkspaceSourcesOverLimit),
                                        kWorkspaceMaxSourceBlocks, kWorkspaceMaxSourceCharacters));
}

CommandResult<void> validate_workspace_source_documents(std::string_view workspace_id,
                                                        std::span<const Document> documents) {
  if (documents.empty() || documents.size() > kWorkspaceMaxSourceDocuments) {
    return std::unexpected(CommandError::make(
        texts::kWorkspaceContextTooLargeCode,
        fmt::format(fmt::runtime(texts::kWorkspaceDocumentCount), kWorkspaceMaxSourceDocuments)));
  }
  std::size_t blocks = 0;
  std::size_t characters = 0;
  std::set<std::string_view> seen;
  for (const Document& document : documents) {
    if (document.workspace_id != workspace_id || document.status != core::model::DocumentStatus::Active ||
        !seen.insert(document.id).second) {
      return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceNotUsable));
    }
    if (!add_to_total(blocks, document.blocks.size()) ||
        !add_to_total(characters, core::text::count_code_points(document.title))) {
      return std::unexpected(workspace_context_too_large());
    }
    for (const core::model::Block& block : document.blocks) {
      const core::model::BlockContent content = block.as_content();
      if (!content.validate())
        return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceUnreadable));
      if (block.version <= 0 || content.content_hash() != block.content_hash) {
        return std::unexpected(invalid_workspace_task(texts::kWorkspaceSourceDamaged));
      }
      if (!add_to_total(characters, core::text::count_code_points(block.content))) {
        return std::unexpected(workspace_context_too_large());
      }
    }
  }
  if (blocks > kWorkspaceMaxSourceBlocks || characters > kWorkspaceMaxSourceCharacters) {
    return std::unexpected(workspace_context_too_large());
  }
  return {};
}

}  // namespace orvo::desktop::task_runtime
