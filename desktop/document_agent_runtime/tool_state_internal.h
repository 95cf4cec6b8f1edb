#pragma once
// What the tool state's checks and the executor's branches share.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/agent_draft/agent_draft.h"
#include "desktop/document_agent_runtime/tool_results.h"

namespace orvo::desktop::document_agent_runtime::internal {

// A draft operation's result with its failure mapped one to one.
template <class T>
ToolStateResult<T> draft_outcome(core::agent_draft::DraftResult<T> result) {
  if (!result) return std::unexpected(tool_state_error_from_draft(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *std::move(result);
  }
}

// Exact membership of an id in a list.
inline bool lists_id(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace orvo::desktop::document_agent_runtime::internal
