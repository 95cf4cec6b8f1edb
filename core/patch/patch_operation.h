#pragma once
// PatchOperation: the one unit of change to a document. Each operation names
// the state it expects (a block's content hash, the title, the favourite
// flag, the status or the parent), so that an operation written against an
// older state is refused when applied instead of being merged. The JSON form
// uses snake_case members with the tag "operation" written first.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/model/block.h"
#include "core/model/document.h"

namespace orvo::core::patch {

struct ReplaceBlock {
  std::string block_id;
  std::string expected_hash;
  model::BlockContent replacement;
  friend bool operator==(const ReplaceBlock&, const ReplaceBlock&) = default;
};
struct InsertBlock {
  std::optional<std::string> after_block_id;
  std::optional<std::string> expected_after_hash;
  model::Block block;
  friend bool operator==(const InsertBlock&, const InsertBlock&) = default;
};
struct DeleteBlock {
  std::string block_id;
  std::string expected_hash;
  friend bool operator==(const DeleteBlock&, const DeleteBlock&) = default;
};
struct MoveBlock {
  std::string block_id;
  std::string expected_hash;
  std::optional<std::string> after_block_id;
  std::optional<std::string> expected_after_hash;
  friend bool operator==(const MoveBlock&, const MoveBlock&) = default;
};
struct RenameDocument {
  std::string expected_title;
  std::string title;
  friend bool operator==(const RenameDocument&, const RenameDocument&) = default;
};
struct SetDocumentFavorite {
  bool expected_favorite = false;
  bool favorite = false;
  friend bool operator==(const SetDocumentFavorite&, const SetDocumentFavorite&) = default;
};
struct SetDocumentStatus {
  model::DocumentStatus expected_status = model::DocumentStatus::Active;
  model::DocumentStatus status = model::DocumentStatus::Active;
  friend bool operator==(const SetDocumentStatus&, const SetDocumentStatus&) = default;
};
struct MoveDocument {
  std::optional<std::string> expected_parent_document_id;
  std::optional<std::string> parent_document_id;
  friend bool operator==(const MoveDocument&, const MoveDocument&) = default;
};

// Declaration order is part of the contract: the tag list in reader errors.
using PatchOperation = std::variant<ReplaceBlock, InsertBlock, DeleteBlock, MoveBlock, RenameDocument,
                                    SetDocumentFavorite, SetDocumentStatus, MoveDocument>;
using PatchOperations = std::vector<PatchOperation>;

// "replace_block", ..., "move_document".
[[nodiscard]] std::string_view patch_operation_tag(const PatchOperation& operation);

// The block the operation acts on (the inserted block's own id for an
// insertion); nullopt for document-level operations.
[[nodiscard]] std::optional<std::string_view> operation_block_id(const PatchOperation& operation);

// The already existing blocks the operation refers to, anchors included:
// replace/delete their block; insert its anchor; move its block, then its
// anchor when that differs. Views into the operation's own texts.
[[nodiscard]] std::vector<std::string_view> existing_block_ids(const PatchOperation& operation);

void write_patch_operation(json::JsonWriter& out, const PatchOperation& operation);
void write_patch_operations(json::JsonWriter& out, const PatchOperations& operations);
[[nodiscard]] std::string patch_operations_json(const PatchOperations& operations);

// Reads the object form (tag anywhere, unknown members dropped) or the array
// form ([tag, field...]).
[[nodiscard]] json::JsonResult<PatchOperation> read_patch_operation(const json::Node& value);
[[nodiscard]] json::JsonResult<PatchOperations> read_patch_operations(const json::Node& value);
[[nodiscard]] json::JsonResult<PatchOperations> parse_patch_operations(std::string_view text);

}  // namespace orvo::core::patch
