/*
 * Tests identifiers, titles and blocks before they are stored and reports the first problem as an
 * error. validate_blocks runs validate_block on each entry, and normalize_new_title checks its
 * bound before handing over to normalize_title. Only the title functions give back a value, the
 * trimmed text; the others leave their input as it is.
 */
#include "storage/repository/document_checks.h"

#include <fmt/format.h>

#include <set>

#include "core/model/document_title.h"
#include "core/text/utf8.h"

namespace orvo::storage {

StorageResult<void> validate_id(std::string_view label, std::string_view id) {
  if (core::text::is_blank(id))
    return std::unexpected(StorageError::invalid_data(fmt::format("{} ID cannot be empty", label)));
  return {};
}

StorageResult<std::string> normalize_title(std::string title) {
  // `trimmed` is a view into `title`, so the return below copies it out before the parameter is
  // destroyed.
  const std::string_view trimmed = core::text::trim_unicode_whitespace(title);
  if (trimmed.empty()) return std::unexpected(StorageError::invalid_data("document title cannot be empty"));
  return std::string(trimmed);
}

StorageResult<std::string> normalize_new_title(std::string title) {
  if (auto checked = core::model::check_new_document_title(title); !checked)
    return std::unexpected(StorageError(std::move(checked).error()));
  return normalize_title(std::move(title));
}

StorageResult<void> validate_block(const core::model::Block& block) {
  TRY(validate_id("block", block.id));
  if (block.version < 1) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("block {} has a non-positive version", block.id)));
  }
  // The hash is computed again from the content, so a block whose content was changed without
  // renewing content_hash is refused.
  const core::model::BlockContent content = block.as_content();
  TRY(content.validate());
  if (content.content_hash() != block.content_hash) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("block {} content hash does not match its content", block.id)));
  }
  return {};
}

StorageResult<void> validate_blocks(const core::model::Blocks& blocks) {
  // The set holds views of the ids inside `blocks`, which outlives it.
  std::set<std::string_view> seen;
  for (const core::model::Block& block : blocks) {
    // Tested before the set, so two blank ids are reported as blank, not as a repeat.
    TRY(validate_id("block", block.id));
    if (!seen.insert(block.id).second) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("block ID {} appears more than once", block.id)));
    }
    TRY(validate_block(block));
  }
  return {};
}

}  // namespace orvo::storage
