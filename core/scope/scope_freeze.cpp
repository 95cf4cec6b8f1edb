// The builders that freeze a task scope from the current documents.

#include <fmt/format.h>

#include <unordered_set>

#include "core/model/document.h"
#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::scope {
namespace {

using model::Block;
using model::Document;

// Refusals worded in these builders carry InvalidTaskScope, and so does a missing insert anchor; a
// requested Block id that the document lacks is reported as BlockNotFound instead.
std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::move(message)));
}

bool is_active(const Document& document) { return document.status == model::DocumentStatus::Active; }

FrozenBlock frozen_block(const Block& block) {
  return FrozenBlock{block.id, block.version, block.content_hash};
}

// Every Block valid, with a non-blank id, a version of 1 or more, a stored hash
// equal to the recomputed one and an id not seen before, in document order.
DomainResult<void> check_blocks_for_freeze(const Document& document) {
  // The set holds views into the ids of `document`, which the caller keeps alive and unchanged for
  // the whole call, so no id is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(document.blocks.size());
  for (const Block& block : document.blocks) {
    const model::BlockContent content = block.as_content();
    TRY(content.validate());
    // The insert stands last, so an id is recorded only once the other tests pass. With ids a, b,
    // a the third insert reports that nothing was added and the document is refused. A document
    // with no Blocks passes, so callers that need one must check for it themselves.
    if (text::is_blank(block.id) || block.version < 1 || content.content_hash() != block.content_hash ||
        !seen.insert(block.id).second) {
      return invalid("document insert tasks require unique, valid, Hash-consistent Blocks");
    }
  }
  return {};
}

// Reads the document and every Block of it in full; the caller sets the rest.
TaskScope whole_document_scope(std::string task_id, std::string instruction, const Document& document,
                               Timestamp frozen_at) {
  // Only the read side and the level are filled; the write scope keeps its defaults until the
  // caller sets it.
  TaskScope scope;
  scope.task_id = std::move(task_id);
  scope.instruction = std::move(instruction);
  scope.level = ScopeLevel::Document;
  scope.read_scope.note_ids = {document.id};
  scope.read_scope.frozen_documents = {FrozenDocument{document.id, document.revision}};
  // Both lists grow in the same step, so entry i of `block_ids` and entry i of `frozen_blocks`
  // describe the same Block, in document order.
  for (const Block& block : document.blocks) {
    scope.read_scope.block_ids.push_back(block.id);
    scope.read_scope.frozen_blocks.push_back(frozen_block(block));
  }
  scope.read_scope.mode = ReadMode::FullCoverage;
  scope.read_scope.frozen_at = frozen_at;
  return scope;
}

// The insert builder after its status check: anchor, Block check, one
// reading of the clock, the scope, one validation.
DomainResult<TaskScope> insert_scope(std::string task_id, std::string instruction, const Document& document,
                                     std::string_view anchor_block_id, const UtcClock& clock) {
  // An empty document has no Block to find, so it is refused here, before the more costly hashing
  // of every Block.
  if (document.block(anchor_block_id) == nullptr) {
    return invalid("a document insert task requires a current anchor Block");
  }
  TRY(check_blocks_for_freeze(document));
  // The same instant is stored as `frozen_at` and handed to the validation below, so the two
  // cannot drift apart even if the clock moves between the steps.
  const Timestamp now = clock();
  TaskScope scope = whole_document_scope(std::move(task_id), std::move(instruction), document, now);
  scope.write_scope.note_ids = {document.id};
  // The whole document is readable, but the write side names the anchor alone, both as its one
  // Block and as the place to insert after. The two must stay the same id.
  scope.write_scope.block_ids = {std::string(anchor_block_id)};
  scope.write_scope.insert_after_block_id = std::string(anchor_block_id);
  scope.write_scope.allow_insert_adjacent = true;
  TRY(scope.validate_task_snapshot(now));
  return scope;
}

}  // namespace

DomainResult<TaskScope> TaskScope::for_document_insert(std::string task_id, std::string instruction,
                                                       const Document& document,
                                                       std::string_view anchor_block_id,
                                                       const UtcClock& clock) {
  if (!is_active(document)) return invalid("a document insert task requires an active document");
  return insert_scope(std::move(task_id), std::move(instruction), document, anchor_block_id, clock);
}

DomainResult<TaskScope> TaskScope::for_document_agent_insert(std::string task_id, std::string instruction,
                                                             const Document& document,
                                                             std::string_view anchor_block_id,
                                                             const UtcClock& clock) {
  // The status, anchor and Block checks all come from for_document_insert; this builder only adds
  // the write mode.
  TaskScope scope =
      TRY(for_document_insert(std::move(task_id), std::move(instruction), document, anchor_block_id, clock));
  scope.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
  // Setting the mode changes a scope that was already validated, so it is validated again, against
  // a fresh clock reading. `frozen_at` keeps the first one: with readings of 10:00:00 and
  // 10:00:01, the scope is frozen at the former and checked at the latter.
  TRY(scope.validate_task_snapshot(clock()));
  return scope;
}

DomainResult<TaskScope> TaskScope::for_document_read(std::string task_id, std::string instruction,
                                                     const Document& document, const UtcClock& clock) {
  // The emptiness test also guards the call to `back()` below, which is undefined on an empty
  // vector.
  if (!is_active(document) || document.blocks.empty()) {
    return invalid("a document conversation requires a non-empty active document");
  }
  // insert_scope insists on an anchor, so the last Block is passed to get its checks and the
  // full-coverage read scope. The write scope built around that anchor is thrown away next.
  TaskScope scope = TRY(
      insert_scope(std::move(task_id), std::move(instruction), document, document.blocks.back().id, clock));
  // Replacing the whole record drops the anchor, the writable ids and the insert permission
  // together. Without this a reading task would keep the right to insert after the last Block.
  scope.write_scope = WriteScope{};
  TRY(scope.validate_task_snapshot(clock()));
  return scope;
}

DomainResult<TaskScope> TaskScope::for_document_blocks(std::string task_id, std::string instruction,
                                                       const Document& document,
                                                       std::vector<std::string> block_ids,
                                                       const UtcClock& clock) {
  TaskScope scope;
  scope.task_id = std::move(task_id);
  scope.instruction = std::move(instruction);
  scope.level = ScopeLevel::Blocks;
  scope.read_scope.note_ids = {document.id};
  // The read side takes a copy first because the write side moves the vector away three lines
  // below; swapping the two would leave the read scope without its ids.
  scope.read_scope.block_ids = block_ids;
  scope.read_scope.mode = ReadMode::Relevant;
  scope.write_scope.note_ids = {document.id};
  scope.write_scope.block_ids = std::move(block_ids);
  scope.read_scope.frozen_at = clock();
  scope.read_scope.frozen_documents = {FrozenDocument{document.id, document.revision}};
  // Walks the stored copy, since the parameter has been moved from. Frozen Blocks follow the
  // requested order, not the document's, and an id given twice is frozen twice. The first unknown
  // id ends the build, with that id as the error's message.
  for (const std::string& id : scope.read_scope.block_ids) {
    const Block* block = document.block(id);
    if (block == nullptr) return std::unexpected(DomainError::make(DomainErrc::BlockNotFound, id));
    scope.read_scope.frozen_blocks.push_back(frozen_block(*block));
  }
  return scope;
}

DomainResult<TaskScope> TaskScope::for_document_selection(std::string task_id, std::string instruction,
                                                          const Document& document,
                                                          std::vector<BlockSelectionRange> ranges,
                                                          const UtcClock& clock) {
  if (!is_active(document) || ranges.empty()) {
    return invalid("a text selection requires an active document and at least one Block");
  }
  // This refers into `ranges`, whose ids are moved out near the end, so it must not be used after
  // that loop.
  const std::string& first_id = ranges.front().block_id;
  const auto first = std::ranges::find(document.blocks, first_id, &Block::id);
  if (first == document.blocks.end())
    return std::unexpected(DomainError::make(DomainErrc::BlockNotFound, first_id));
  const auto position = static_cast<std::size_t>(first - document.blocks.begin());
  // `first` was found, so `position` is below the size and the subtraction cannot wrap. With five
  // Blocks and a start at position 3, two remain, so three ranges are refused. This bound also
  // keeps `position + k` inside the vector in the loop.
  if (ranges.size() > document.blocks.size() - position) {
    return invalid("selected Blocks must be contiguous and ordered");
  }
  TaskSelectionSnapshot selection{document.id, document.revision, {}};
  selection.blocks.reserve(ranges.size());
  bool has_content = false;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const BlockSelectionRange& range = ranges[k];
    const Block& block = document.blocks[position + k];
    // Range k must name the Block k places after the first. In a document a, b, c, d the ranges b,
    // c match positions 1 and 2, while b, d fail because position 2 holds c.
    if (block.id != range.block_id) return invalid("selected Blocks must be contiguous and ordered");
    const std::string_view source = block_markdown_source(block);
    // Offsets count bytes of the Markdown source, with `end` exclusive. The order and size tests
    // come first, so the boundary tests see only offsets within the source. For a source of one
    // two-byte character, 0 to 2 is accepted and 0 to 1 is refused for cutting it in half.
    if (range.start > range.end || range.end > source.size() ||
        !text::is_char_boundary(source, range.start) || !text::is_char_boundary(source, range.end)) {
      return invalid(fmt::format("selection range for Block {} is not a valid UTF-8 source range", block.id));
    }
    selection.blocks.push_back(FrozenSelectionBlock{
        block.id, block.content_hash, markdown_source_hash(source), source.size(), range.start, range.end});
    // Single empty ranges are allowed as long as one range covers something: 4 to 4 followed by 0
    // to 3 passes, 4 to 4 alone does not.
    has_content = has_content || range.start < range.end;
  }
  if (!has_content) return invalid("a text selection must contain source content");
  std::vector<std::string> block_ids;
  block_ids.reserve(ranges.size());
  // The ids may be moved only now, after the loop above has made its last comparison with them.
  for (BlockSelectionRange& range : ranges) block_ids.push_back(std::move(range.block_id));
  TaskScope scope = TRY(
      for_document_blocks(std::move(task_id), std::move(instruction), document, std::move(block_ids), clock));
  scope.selection_snapshot = std::move(selection);
  // Validation waits until the snapshot is attached, so that it sees the finished scope.
  TRY(scope.validate_task_snapshot(clock()));
  return scope;
}

DomainResult<TaskScope> TaskScope::for_workspace_draft(std::string task_id, std::string instruction,
                                                       std::span<const Document> source_documents,
                                                       const Document& output_document,
                                                       const UtcClock& clock) {
  if (source_documents.empty())
    return invalid("a workspace draft task requires at least one source document");
  if (output_document.blocks.size() != 1)
    return invalid("a workspace draft task requires exactly one output Block");
  std::vector<const Document*> walk;
  walk.reserve(source_documents.size() + 1);
  for (const Document& document : source_documents) walk.push_back(&document);
  // The output document goes last, so its id, revision and Blocks close every list of the read
  // scope. The walk borrows the documents by pointer and copies none.
  walk.push_back(&output_document);
  std::unordered_set<std::string_view> documents_seen;
  std::unordered_set<std::string_view> blocks_seen;
  for (const Document* document : walk) {
    // Since the output comes last, a source that is also the output is caught when its id is
    // inserted a second time.
    if (document->workspace_id != output_document.workspace_id ||
        !documents_seen.insert(document->id).second) {
      return invalid("workspace source and output documents must be unique and belong to one workspace");
    }
    for (const Block& block : document->blocks) {
      // The set spans all documents, because the read scope keeps Block ids in one flat list that
      // does not say which document each belongs to.
      if (!blocks_seen.insert(block.id).second)
        return invalid("workspace source and output Block IDs must be unique");
    }
  }
  const Timestamp now = clock();
  TaskScope scope;
  scope.task_id = std::move(task_id);
  scope.instruction = std::move(instruction);
  scope.level = ScopeLevel::Workspace;
  for (const Document* document : walk) {
    scope.read_scope.note_ids.push_back(document->id);
    scope.read_scope.frozen_documents.push_back(FrozenDocument{document->id, document->revision});
    for (const Block& block : document->blocks) {
      scope.read_scope.block_ids.push_back(block.id);
      scope.read_scope.frozen_blocks.push_back(frozen_block(block));
    }
  }
  scope.read_scope.mode = ReadMode::FullCoverage;
  scope.read_scope.frozen_at = now;
  // Everything walked is readable, but only the output document and its one Block are writable.
  // `front()` relies on the check for exactly one Block above.
  scope.write_scope.note_ids = {output_document.id};
  scope.write_scope.block_ids = {output_document.blocks.front().id};
  TRY(scope.validate_task_snapshot(now));
  return scope;
}

}  // namespace orvo::core::scope
