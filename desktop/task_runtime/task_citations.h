#pragma once
// The citations of a model reply, built from the chunk ids it names and the
// chunks handed to the model in this attempt. Pure computation on the
// caller's thread, stamped with `created_at` (the caller's clock); every refusal is "INVALID_AGENT_CITATION"
// without a diagnostic, and the first refused id decides which.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/quick_task/request_values.h"
#include "core/source/source_records.h"
#include "core/time/timestamp.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

// The citations of a proposal: each names the proposal and `target_block_id`.
[[nodiscard]] CommandResult<std::vector<core::source::SourceCitation>> build_citations(
    std::string_view task_id, std::string_view proposal_id, std::string_view target_block_id,
    std::span<const core::quick_task::AgentSourceContext> contexts,
    std::span<const std::string> cited_chunk_ids, core::Timestamp created_at);

// The citations of a conversation answer: no proposal, no target block.
[[nodiscard]] CommandResult<std::vector<core::source::SourceCitation>> build_answer_citations(
    std::string_view task_id, std::span<const core::quick_task::AgentSourceContext> contexts,
    std::span<const std::string> cited_chunk_ids, core::Timestamp created_at);

}  // namespace orvo::desktop::task_runtime
