#pragma once
// The conversions on both sides of a quick edit's model call. Before it: the
// version of a block the model works on while an earlier proposal of the same
// task is still open. After it: the draft turned into patch operations
// against the blocks as they are in the document now, refusing any draft that
// does not fit the run. Pure computation; refusals carry no diagnostic.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/patch/patch_operation.h"
#include "core/scope/task_scope.h"
#include "core/tasks/task_detail.h"
#include "desktop/agent_model/gateway_agent_client.h"
#include "desktop/command_error.h"

namespace orvo::desktop::task_runtime {

// How one attempt of a quick edit calls the model, chosen from the frozen scope.
enum class QuickTaskRunMode : std::uint8_t { SingleBlock, SeveralBlocks, Selection, DocumentInsertion };

// The most blocks one document draft may insert.
inline constexpr std::size_t kMaxDocumentDraftBlocks = 16;

using GeneratedTaskDraft =
    std::variant<agent_model::AgentDraft, agent_model::AgentSelectionDraft, agent_model::AgentDocumentDraft>;

struct GeneratedTaskOperations {
  core::patch::PatchOperations operations;
  std::vector<std::string> cited_chunk_ids;
  std::vector<std::string> cited_document_ids;
};

// `block` as the task's last proposal would make it while that proposal is
// open (pending or superseded): the first replace_block of the block gives
// its content (same id and version, hash recomputed); else the first
// insert_block chained right after it gives the inserted block. Otherwise a
// copy of `block`.
[[nodiscard]] core::model::Block latest_proposed_block(const core::task::AgentTaskDetail& detail,
                                                       const core::model::Block& block);

// The blocks the task's open last proposal inserts as one chain right after
// `anchor` (a leading rename_document is skipped). Empty when there is no open
// proposal, no chain, or any other operation or a break in the chain.
[[nodiscard]] std::vector<core::model::Block> latest_proposed_document_blocks(
    std::span<const core::task::TaskProposalRecord> proposals, const core::model::Block& anchor);

// The draft as patch operations: `current` are the run's base blocks as
// found in `document` after the model call, in write-scope order. The
// operations are not checked against the scope here; the patch preview does.
[[nodiscard]] CommandResult<GeneratedTaskOperations> build_generated_task_operations(
    GeneratedTaskDraft draft, QuickTaskRunMode mode, const core::model::Document& document,
    std::span<const core::model::Block> current, const core::scope::ActionScope& actions);

}  // namespace orvo::desktop::task_runtime
