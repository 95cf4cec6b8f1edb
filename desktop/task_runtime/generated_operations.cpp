/*
 * Turns a model draft into patch operations, and reads a still open proposal back into blocks for
 * the next round. Both readers start from open_last_proposal and trust an insert only through
 * chained_after, which compares id and hash. In the other direction std::visit picks the
 * OperationBuilder overload for the draft's type, and that overload checks the run mode before it
 * moves anything out of the draft. The document overload links its inserts in the same form that
 * latest_proposed_document_blocks follows.
 */
#include "desktop/task_runtime/generated_operations.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::patch::InsertBlock;
using core::patch::PatchOperation;
using core::patch::RenameDocument;
using core::patch::ReplaceBlock;
using core::task::TaskProposalRecord;
using core::task::TaskProposalStatus;

// The last proposal while it is still open, else nothing.
const TaskProposalRecord* open_last_proposal(std::span<const TaskProposalRecord> proposals) {
  // back() on an empty span is undefined, so this test has to come first.
  if (proposals.empty()) return nullptr;
  const TaskProposalRecord& last = proposals.back();
  if (last.status == TaskProposalStatus::Accepted || last.status == TaskProposalStatus::Rejected)
    return nullptr;
  return &last;
}

// The id alone does not make a link: an insert written against another text of the previous block
// carries a different hash and counts as a break.
bool chained_after(const InsertBlock& insert, const Block& previous) {
  return insert.after_block_id == previous.id && insert.expected_after_hash == previous.content_hash;
}

}  // namespace

Block latest_proposed_block(const core::task::AgentTaskDetail& detail, const Block& block) {
  const TaskProposalRecord* open = open_last_proposal(detail.proposals);
  if (open == nullptr) return block;
  // The loop ends at the first operation that concerns the block, be it a replace or an insert
  // chained after it.
  for (const PatchOperation& operation : open->proposal.operations) {
    if (const auto* replace = std::get_if<ReplaceBlock>(&operation);
        replace && replace->block_id == block.id) {
      // Starting from a copy keeps the fields that are not assigned below, the id among them.
      Block proposed = block;
      const auto& content = replace->replacement;
      proposed.kind = content.kind;
      proposed.content = content.content;
      proposed.properties = content.properties;
      proposed.original_markdown = content.original_markdown;
      proposed.markdown_source = content.markdown_source;
      proposed.body = content.body;
      // The copied hash still belongs to the old content, so it is renewed once all fields are
      // set.
      proposed.recompute_hash();
      return proposed;
    }
    if (const auto* insert = std::get_if<InsertBlock>(&operation); insert && chained_after(*insert, block)) {
      return insert->block;
    }
  }
  return block;
}

// An empty result does not tell the caller why: no open proposal, no inserts and a broken chain
// look the same.
std::vector<Block> latest_proposed_document_blocks(std::span<const TaskProposalRecord> proposals,
                                                   const Block& anchor) {
  const TaskProposalRecord* open = open_last_proposal(proposals);
  if (open == nullptr) return {};
  std::span<const PatchOperation> operations = open->proposal.operations;
  // A rename is skipped only in first place; further on it is no InsertBlock and empties the
  // result.
  if (!operations.empty() && std::holds_alternative<RenameDocument>(operations.front())) {
    operations = operations.subspan(1);
  }
  std::vector<Block> blocks;
  const Block* previous = &anchor;
  for (const PatchOperation& operation : operations) {
    const auto* insert = std::get_if<InsertBlock>(&operation);
    // A partial chain is not returned: with three inserts of which the third is unlinked, the
    // result is empty, not two blocks.
    if (insert == nullptr || !chained_after(*insert, *previous)) return {};
    blocks.push_back(insert->block);
    // push_back may move the vector's storage, so the pointer is taken anew after each insertion
    // and the old one is not read again.
    previous = &blocks.back();
  }
  return blocks;
}

namespace {

// Holds references and a span, so it must not outlive the call that supplied them. The ids and
// hashes of replaced blocks come from `current`, not from the draft.
struct OperationBuilder {
  QuickTaskRunMode mode;
  const core::model::Document& document;
  std::span<const Block> current;
  const core::scope::ActionScope& actions;

  CommandResult<GeneratedTaskOperations> operator()(agent_model::AgentDraft& draft) const {
    if (mode != QuickTaskRunMode::SingleBlock)
      return std::unexpected(invalid_agent_output(texts::kDraftKindMismatch));
    if (current.empty()) {
      return std::unexpected(CommandError::make(texts::kInvalidTaskScopeCode, texts::kNoWritableBlock));
    }
    GeneratedTaskOperations generated;
    generated.operations.emplace_back(ReplaceBlock{.block_id = current.front().id,
                                                   .expected_hash = current.front().content_hash,
                                                   .replacement = std::move(draft.content)});
    generated.cited_chunk_ids = std::move(draft.cited_chunk_ids);
    generated.cited_document_ids = std::move(draft.cited_document_ids);
    return generated;
  }

  CommandResult<GeneratedTaskOperations> operator()(agent_model::AgentSelectionDraft& draft) const {
    if (mode != QuickTaskRunMode::SeveralBlocks && mode != QuickTaskRunMode::Selection) {
      return std::unexpected(invalid_agent_output(texts::kDraftKindMismatch));
    }
    // With equal sizes, one index is valid for both lists in the loop below.
    if (draft.replacements.size() != current.size()) {
      return std::unexpected(invalid_agent_output(texts::kSelectionDraftCountMismatch));
    }
    GeneratedTaskOperations generated;
    generated.operations.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      auto& replacement = draft.replacements[i];
      // Pairing is by position, not by lookup: for blocks a, b a draft with b, a is refused at the
      // first entry, and one with a, a at the second.
      if (replacement.block_id != current[i].id) {
        return std::unexpected(invalid_agent_output(texts::kSelectionDraftOutsideBlock));
      }
      generated.operations.emplace_back(ReplaceBlock{.block_id = current[i].id,
                                                     .expected_hash = current[i].content_hash,
                                                     .replacement = std::move(replacement.content)});
    }
    // Selection drafts leave cited_document_ids empty, as document drafts do; AgentDraft is the
    // one that fills it.
    generated.cited_chunk_ids = std::move(draft.cited_chunk_ids);
    return generated;
  }

  CommandResult<GeneratedTaskOperations> operator()(agent_model::AgentDocumentDraft& draft) const {
    if (mode != QuickTaskRunMode::DocumentInsertion)
      return std::unexpected(invalid_agent_output(texts::kDraftKindMismatch));
    if (current.empty()) {
      return std::unexpected(CommandError::make(texts::kInvalidTaskScopeCode, texts::kNoInsertAnchor));
    }
    if (draft.blocks.empty() || draft.blocks.size() > kMaxDocumentDraftBlocks) {
      return std::unexpected(invalid_agent_output(
          fmt::format(fmt::runtime(texts::kDocumentDraftBlockCount), kMaxDocumentDraftBlocks)));
    }
    GeneratedTaskOperations generated;
    // The rename has to go first, the one place where latest_proposed_document_blocks accepts it.
    // Without permission the draft's title is dropped and the blocks are still inserted.
    if (actions.allow_rename) {
      generated.operations.emplace_back(
          RenameDocument{.expected_title = document.title, .title = std::move(draft.title)});
    }
    std::string previous_id = current.front().id;
    std::string previous_hash = current.front().content_hash;
    for (auto& content : draft.blocks) {
      auto block = Block::create(std::move(content));
      // One invalid block refuses the entire draft, so no partly built chain gets out.
      if (!block) return std::unexpected(invalid_agent_output(texts::kDocumentDraftBlockInvalid));
      // Id and hash are copied before the block is moved away, because the next insert needs them.
      // For anchor A and drafts X, Y the result is X after A, then Y after X with X's hash.
      std::string id = block->id;
      std::string hash = block->content_hash;
      generated.operations.emplace_back(InsertBlock{.after_block_id = std::move(previous_id),
                                                    .expected_after_hash = std::move(previous_hash),
                                                    .block = std::move(*block)});
      previous_id = std::move(id);
      previous_hash = std::move(hash);
    }
    generated.cited_chunk_ids = std::move(draft.cited_chunk_ids);
    return generated;
  }
};

}  // namespace

// The draft is taken by value and visited as an lvalue, which lets the overloads move its content
// out.
CommandResult<GeneratedTaskOperations> build_generated_task_operations(
    GeneratedTaskDraft draft, QuickTaskRunMode mode, const core::model::Document& document,
    std::span<const Block> current, const core::scope::ActionScope& actions) {
  return std::visit(OperationBuilder{mode, document, current, actions}, draft);
}

}  // namespace orvo::desktop::task_runtime
