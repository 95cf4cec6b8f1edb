#include "core/patch/patch_operation.h"

#include <fmt/format.h>

#include <array>
#include <variant>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::patch {
namespace {

using json::FieldSpec;
using json::JsonError;
using json::JsonResult;
using json::Node;
using json::NodeType;

constexpr std::array<std::string_view, 8> kTags = {
    "replace_block",   "insert_block",          "delete_block",        "move_block",
    "rename_document", "set_document_favorite", "set_document_status", "move_document",
};
static_assert(kTags.size() == std::variant_size_v<PatchOperation>, "one tag per operation, in variant order");

constexpr std::array<std::string_view, 8> kVariantNames = {
    "ReplaceBlock",   "InsertBlock",         "DeleteBlock",       "MoveBlock",
    "RenameDocument", "SetDocumentFavorite", "SetDocumentStatus", "MoveDocument",
};

// Field readers. Optional texts take a string or null (absent).
auto text_field(std::string& target) { return json::store_into(target, json::read_string); }
auto optional_text_field(std::optional<std::string>& target) {
  return json::store_into_optional(target, json::read_string);
}
auto bool_field(bool& target) { return json::store_into(target, json::read_bool); }
auto status_field(model::DocumentStatus& target) {
  return json::store_into(target, model::read_document_status);
}

// The variant's fields in writing order, bound to `op`'s members.
std::vector<FieldSpec> fields_of(PatchOperation& op) {
  if (auto* o = std::get_if<ReplaceBlock>(&op)) {
    return {{"block_id", true, text_field(o->block_id)},
            {"expected_hash", true, text_field(o->expected_hash)},
            {"replacement", true, json::store_into(o->replacement, model::read_block_content)}};
  }
  if (auto* o = std::get_if<InsertBlock>(&op)) {
    return {{"after_block_id", false, optional_text_field(o->after_block_id)},
            {"expected_after_hash", false, optional_text_field(o->expected_after_hash)},
            {"block", true, json::store_into(o->block, model::read_block)}};
  }
  if (auto* o = std::get_if<DeleteBlock>(&op)) {
    return {{"block_id", true, text_field(o->block_id)},
            {"expected_hash", true, text_field(o->expected_hash)}};
  }
  if (auto* o = std::get_if<MoveBlock>(&op)) {
    return {{"block_id", true, text_field(o->block_id)},
            {"expected_hash", true, text_field(o->expected_hash)},
            {"after_block_id", false, optional_text_field(o->after_block_id)},
            {"expected_after_hash", false, optional_text_field(o->expected_after_hash)}};
  }
  if (auto* o = std::get_if<RenameDocument>(&op)) {
    return {{"expected_title", true, text_field(o->expected_title)}, {"title", true, text_field(o->title)}};
  }
  if (auto* o = std::get_if<SetDocumentFavorite>(&op)) {
    return {{"expected_favorite", true, bool_field(o->expected_favorite)},
            {"favorite", true, bool_field(o->favorite)}};
  }
  if (auto* o = std::get_if<SetDocumentStatus>(&op)) {
    return {{"expected_status", true, status_field(o->expected_status)},
            {"status", true, status_field(o->status)}};
  }
  auto* o = std::get_if<MoveDocument>(&op);
  return {{"expected_parent_document_id", false, optional_text_field(o->expected_parent_document_id)},
          {"parent_document_id", false, optional_text_field(o->parent_document_id)}};
}

PatchOperation empty_operation(std::size_t index) {
  switch (index) {
    case 0: return ReplaceBlock{};
    case 1: return InsertBlock{};
    case 2: return DeleteBlock{};
    case 3: return MoveBlock{};
    case 4: return RenameDocument{};
    case 5: return SetDocumentFavorite{};
    case 6: return SetDocumentStatus{};
    default: return MoveDocument{};
  }
}

JsonResult<std::size_t> read_tag(const Node& tag) {
  if (tag.type != NodeType::String) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (tag.text == kTags[i]) return i;
  }
  return std::unexpected(json::unknown_variant(tag.text, kTags));
}

JsonResult<PatchOperation> read_object_form(const Node& value) {
  const Node* tag = nullptr;
  for (const json::Member& member : value.members) {
    if (member.key != "operation") continue;
    if (tag != nullptr) return std::unexpected(JsonError{"duplicate field `operation`"});
    tag = &member.value;
  }
  if (tag == nullptr) return std::unexpected(JsonError{"missing field `operation`"});
  const std::size_t index = TRY(read_tag(*tag));
  PatchOperation op = empty_operation(index);
  const std::vector<FieldSpec> fields = fields_of(op);
  TRY(json::read_fields(value, fields));
  return op;
}

JsonResult<PatchOperation> read_array_form(const Node& value) {
  if (value.elements.empty()) return std::unexpected(JsonError{"missing field `operation`"});
  const std::size_t index = TRY(read_tag(value.elements[0]));
  PatchOperation op = empty_operation(index);
  const std::vector<FieldSpec> fields = fields_of(op);
  const std::size_t given = value.elements.size() - 1;
  if (given > fields.size()) {
    return std::unexpected(
        JsonError{fmt::format("invalid length {}, expected {} elements in sequence", given, fields.size())});
  }
  // Every position must be there, null standing for an absent optional
  // field; a move_document may leave off both of its optional parents.
  if (given < fields.size() && !std::holds_alternative<MoveDocument>(op)) {
    return std::unexpected(JsonError{
        fmt::format("invalid length {}, expected struct variant PatchOperation::{} with {} elements", given,
                    kVariantNames[index], fields.size())});
  }
  for (std::size_t i = 0; i < given; ++i) TRY(fields[i].read(value.elements[i + 1]));
  return op;
}

void write_optional(json::JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.key(key).string(*value);
}

}  // namespace

std::string_view patch_operation_tag(const PatchOperation& operation) { return kTags[operation.index()]; }

std::optional<std::string_view> operation_block_id(const PatchOperation& op) {
  if (const auto* o = std::get_if<ReplaceBlock>(&op)) return o->block_id;
  if (const auto* o = std::get_if<InsertBlock>(&op)) return o->block.id;
  if (const auto* o = std::get_if<DeleteBlock>(&op)) return o->block_id;
  if (const auto* o = std::get_if<MoveBlock>(&op)) return o->block_id;
  return std::nullopt;
}

std::vector<std::string_view> existing_block_ids(const PatchOperation& op) {
  if (const auto* o = std::get_if<ReplaceBlock>(&op)) return {o->block_id};
  if (const auto* o = std::get_if<DeleteBlock>(&op)) return {o->block_id};
  if (const auto* o = std::get_if<InsertBlock>(&op)) {
    if (o->after_block_id) return {*o->after_block_id};
    return {};
  }
  if (const auto* o = std::get_if<MoveBlock>(&op)) {
    std::vector<std::string_view> ids{o->block_id};
    if (o->after_block_id && *o->after_block_id != o->block_id) ids.push_back(*o->after_block_id);
    return ids;
  }
  return {};
}

void write_patch_operation(json::JsonWriter& out, const PatchOperation& op) {
  out.begin_object().key("operation").string(patch_operation_tag(op));
  std::visit(
      [&out](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ReplaceBlock>) {
          out.key("block_id")
              .string(o.block_id)
              .key("expected_hash")
              .string(o.expected_hash)
              .key("replacement");
          model::write_block_content(out, o.replacement);
        } else if constexpr (std::is_same_v<T, InsertBlock>) {
          write_optional(out, "after_block_id", o.after_block_id);
          write_optional(out, "expected_after_hash", o.expected_after_hash);
          out.key("block");
          model::write_block(out, o.block);
        } else if constexpr (std::is_same_v<T, DeleteBlock>) {
          out.key("block_id").string(o.block_id).key("expected_hash").string(o.expected_hash);
        } else if constexpr (std::is_same_v<T, MoveBlock>) {
          out.key("block_id").string(o.block_id).key("expected_hash").string(o.expected_hash);
          write_optional(out, "after_block_id", o.after_block_id);
          write_optional(out, "expected_after_hash", o.expected_after_hash);
        } else if constexpr (std::is_same_v<T, RenameDocument>) {
          out.key("expected_title").string(o.expected_title).key("title").string(o.title);
        } else if constexpr (std::is_same_v<T, SetDocumentFavorite>) {
          out.key("expected_favorite").boolean(o.expected_favorite).key("favorite").boolean(o.favorite);
        } else if constexpr (std::is_same_v<T, SetDocumentStatus>) {
          out.key("expected_status").string(model::document_status_text(o.expected_status));
          out.key("status").string(model::document_status_text(o.status));
        } else {
          static_assert(std::is_same_v<T, MoveDocument>);
          write_optional(out, "expected_parent_document_id", o.expected_parent_document_id);
          write_optional(out, "parent_document_id", o.parent_document_id);
        }
      },
      op);
  out.end_object();
}

void write_patch_operations(json::JsonWriter& out, const PatchOperations& operations) {
  out.begin_array();
  for (const PatchOperation& op : operations) write_patch_operation(out, op);
  out.end_array();
}

std::string patch_operations_json(const PatchOperations& operations) {
  json::JsonWriter out;
  write_patch_operations(out, operations);
  return out.take();
}

JsonResult<PatchOperation> read_patch_operation(const Node& value) {
  if (value.type == NodeType::Object) return read_object_form(value);
  if (value.type == NodeType::Array) return read_array_form(value);
  return std::unexpected(json::invalid_type(value, "internally tagged enum PatchOperation"));
}

JsonResult<PatchOperations> read_patch_operations(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  PatchOperations operations;
  operations.reserve(value.elements.size());
  for (const Node& element : value.elements) operations.push_back(TRY(read_patch_operation(element)));
  return operations;
}

JsonResult<PatchOperations> parse_patch_operations(std::string_view text) {
  const Node node = TRY(json::parse(text));
  return read_patch_operations(node);
}

}  // namespace orvo::core::patch
