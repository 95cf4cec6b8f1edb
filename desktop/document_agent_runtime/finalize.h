#pragma once
// Finalizing a run that ended with a terminal tool: an answer's citations
// resolved to exact byte ranges of re-read fragments, a proposal previewed
// again with its source citations re-read; each stored in one transaction
// with the run's last state change.

#include <span>
#include <vector>

#include "core/agent_tools/tool_arguments.h"
#include "core/tasks/document_answer.h"
#include "desktop/document_agent_runtime/runner_types.h"
#include "desktop/document_agent_runtime/runtime_checkpoint.h"

namespace orvo::desktop::document_agent_runtime {

// The answer tool's citations as exact citations, in order: copied as they
// are without a coverage runtime; with one, each digest citation expanded
// into one citation per evidence range of its stored digest.
// InvalidToolState for a citation of the other form or an unknown digest.
[[nodiscard]] RunnerResult<std::vector<core::task::DocumentAgentAnswerCitation>> resolve_answer_citations(
    const DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::agent_tools::DocumentAgentAnswerCitation> citations);

}  // namespace orvo::desktop::document_agent_runtime
