#pragma once
// Checks the store runs on what it is about to write: identifiers, document
// titles and block lists. Identifiers are never trimmed, only tested for being
// blank, and are compared byte for byte. Pure functions.

#include <string>
#include <string_view>

#include "core/model/block.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// InvalidData "{label} ID cannot be empty" when `id` is empty or only
// Unicode whitespace; otherwise success, `id` unchanged.
[[nodiscard]] StorageResult<void> validate_id(std::string_view label, std::string_view id);

// The title without leading and trailing Unicode whitespace.
// Errors: InvalidData "document title cannot be empty".
[[nodiscard]] StorageResult<std::string> normalize_title(std::string title);
// normalize_title for a title a person or an agent gives (create, rename,
// import); first the bound of core/model/document_title.h (Domain errors
// InvalidDocumentTitle for a NUL, DocumentTitleTooLong). Titles from sync go
// through normalize_title alone.
[[nodiscard]] StorageResult<std::string> normalize_new_title(std::string title);

// Block by block, stopping at the first failure: a blank id (validate_id with
// "block"), an id seen earlier in the list ("block ID {} appears more than
// once"), a version below 1 ("block {} has a non-positive version"), content
// the model refuses (Domain), a content hash that does not match the content
// ("block {} content hash does not match its content").
[[nodiscard]] StorageResult<void> validate_blocks(const core::model::Blocks& blocks);
// The checks of validate_blocks on one block, all but the repeated id.
[[nodiscard]] StorageResult<void> validate_block(const core::model::Block& block);

}  // namespace orvo::storage
