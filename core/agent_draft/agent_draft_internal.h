#pragma once
// Small helpers the draft's validation and its patching share.

#include <string>
#include <string_view>
#include <vector>

#include "core/agent_draft/agent_draft.h"
#include "core/result.h"

namespace orvo::core::agent_draft {

inline std::unexpected<DocumentAgentDraftError> draft_fail(DocumentAgentDraftError error) {
  return std::unexpected(error);
}

// The Block an operation names: the replaced one or the insertion's anchor.
inline const std::string& operation_target(const DocumentAgentDraftOperation& operation) {
  if (const auto* replace = std::get_if<DraftReplaceBlock>(&operation)) return replace->block_id;
  return std::get<DraftInsertBlock>(operation).after_block_id;
}

// The first Block of the draft with this id, or nullptr.
[[nodiscard]] DocumentAgentDraftBlock* find_draft_block(std::vector<DocumentAgentDraftBlock>& blocks,
                                                        std::string_view id);

// No write mode and neither documents nor Blocks to write.
[[nodiscard]] bool is_read_only_scope(const scope::TaskScope& scope);

}  // namespace orvo::core::agent_draft
