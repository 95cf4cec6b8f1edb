// The checks of live documents, Blocks and source files against a frozen
// scope, and adding source files to a scope.

#include <fmt/format.h>

#include <algorithm>

#include "core/model/document.h"
#include "core/result.h"
#include "core/scope/scope_rules.h"
#include "core/scope/task_scope.h"
#include "core/source/source_records.h"
#include "core/text/utf8.h"

namespace orvo::core::scope {
namespace {

std::unexpected<DomainError> invalid(std::string message) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::move(message)));
}

DomainResult<void> require_member(const TaskScope& scope, const std::vector<std::string>& ids,
                                  std::string_view id, DomainErrc out_of_scope, const UtcClock& clock) {
  TRY(scope.validate_frozen(clock()));
  if (std::ranges::find(ids, id) == ids.end()) {
    return std::unexpected(DomainError::make(out_of_scope, std::string(id)));
  }
  return {};
}

// The selected Block's live state against its frozen selection entry.
bool selection_block_is_current(const FrozenSelectionBlock& frozen, const model::Block& block) {
  const std::string_view source = block_markdown_source(block);
  return block.id == frozen.block_id && block.content_hash == frozen.content_hash &&
         source.size() == frozen.source_length && markdown_source_hash(source) == frozen.source_hash &&
         frozen.start <= frozen.end && frozen.end <= source.size() &&
         text::is_char_boundary(source, frozen.start) && text::is_char_boundary(source, frozen.end);
}

}  // namespace

FrozenSourceFile FrozenSourceFile::from_source(const source::SourceFile& source) {
  return FrozenSourceFile{source.id, source.content_hash, source.chunk_count, source.chunk_set_hash,
                          source.parse_status};
}

DomainResult<void> TaskScope::require_read_document(std::string_view document_id,
                                                    const UtcClock& clock) const {
  return require_member(*this, read_scope.note_ids, document_id, DomainErrc::DocumentReadOutOfScope, clock);
}

DomainResult<void> TaskScope::require_read_block(std::string_view block_id, const UtcClock& clock) const {
  return require_member(*this, read_scope.block_ids, block_id, DomainErrc::BlockReadOutOfScope, clock);
}

DomainResult<void> TaskScope::require_read_source_file(std::string_view source_file_id,
                                                       const UtcClock& clock) const {
  return require_member(*this, read_scope.source_file_ids, source_file_id,
                        DomainErrc::SourceFileReadOutOfScope, clock);
}

DomainResult<void> TaskScope::require_frozen_document(const model::Document& document,
                                                      const UtcClock& clock) const {
  TRY(require_read_document(document.id, clock));
  const auto& frozen = read_scope.frozen_documents;
  const auto it = std::ranges::find(frozen, document.id, &FrozenDocument::document_id);
  if (it == frozen.end()) return invalid(fmt::format("document {} has no frozen snapshot", document.id));
  if (it->revision != document.revision) {
    return std::unexpected(DomainError::stale_read_document(document.id, it->revision, document.revision));
  }
  return {};
}

DomainResult<void> TaskScope::require_frozen_block(const model::Block& block, const UtcClock& clock) const {
  TRY(require_read_block(block.id, clock));
  const auto& frozen = read_scope.frozen_blocks;
  const auto it = std::ranges::find(frozen, block.id, &FrozenBlock::block_id);
  if (it == frozen.end()) return invalid(fmt::format("Block {} has no frozen snapshot", block.id));
  if (it->version != block.version || it->content_hash != block.content_hash) {
    return std::unexpected(DomainError::stale_read_block(block.id, it->version, block.version));
  }
  return {};
}

DomainResult<void> TaskScope::require_frozen_source_file(const source::SourceFile& source,
                                                         const UtcClock& clock) const {
  TRY(require_read_source_file(source.id, clock));
  const auto& frozen = read_scope.frozen_source_files;
  const auto it = std::ranges::find(frozen, source.id, &FrozenSourceFile::source_file_id);
  if (it == frozen.end()) return invalid(fmt::format("source file {} has no frozen snapshot", source.id));
  if (it->content_hash != source.content_hash || it->chunk_count != source.chunk_count ||
      it->chunk_set_hash != source.chunk_set_hash || it->parse_status != source.parse_status) {
    return std::unexpected(DomainError::make(DomainErrc::StaleReadSourceFile, source.id));
  }
  return {};
}

DomainResult<void> TaskScope::require_frozen_selection(const model::Document& document,
                                                       const UtcClock& clock) const {
  if (!selection_snapshot) return {};
  const TaskSelectionSnapshot& selection = *selection_snapshot;
  if (selection.blocks.empty()) return invalid("a frozen text selection must contain at least one Block");
  TRY(require_frozen_document(document, clock));
  if (selection.document_id != document.id || selection.document_revision != document.revision) {
    return std::unexpected(
        DomainError::stale_read_document(document.id, selection.document_revision, document.revision));
  }
  const std::string& first_id = selection.blocks.front().block_id;
  const auto first = std::ranges::find(document.blocks, first_id, &model::Block::id);
  if (first == document.blocks.end())
    return std::unexpected(DomainError::make(DomainErrc::BlockNotFound, first_id));
  const std::size_t position = static_cast<std::size_t>(first - document.blocks.begin());
  const std::size_t count = selection.blocks.size();
  if (count > document.blocks.size() - position) return invalid("selected Blocks are no longer contiguous");
  for (std::size_t i = 0; i < count; ++i) {
    const model::Block& block = document.blocks[position + i];
    const FrozenSelectionBlock& frozen = selection.blocks[i];
    TRY(require_frozen_block(block, clock));
    if (!selection_block_is_current(frozen, block)) {
      return invalid(fmt::format("the frozen text selection for Block {} is stale", frozen.block_id));
    }
  }
  return {};
}

DomainResult<TaskScope> TaskScope::with_source_files(std::span<const source::SourceFile> sources,
                                                     const UtcClock& clock) && {
  for (const source::SourceFile& source : sources) TRY(source.validate());
  read_scope.source_file_ids.clear();
  read_scope.frozen_source_files.clear();
  for (const source::SourceFile& source : sources) {
    read_scope.source_file_ids.push_back(source.id);
    read_scope.frozen_source_files.push_back(FrozenSourceFile::from_source(source));
  }
  read_scope.frozen_at = clock();
  TRY(validate_task_snapshot(clock()));
  return std::move(*this);
}

}  // namespace orvo::core::scope
