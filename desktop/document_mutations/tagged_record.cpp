/*
 * Finds the member that names a record's variant, so that a reader such as read_range_replacement
 * can choose which fields to read.
 */
#include "desktop/document_mutations/tagged_record.h"

#include "core/json/json_reader.h"

namespace orvo::desktop::document_mutations {

core::json::JsonResult<std::string> variant_tag(const core::json::Node& node, std::string_view key,
                                                std::string_view name) {
  using core::json::JsonError;
  if (node.type != core::json::NodeType::Object)
    return std::unexpected(core::json::invalid_type(node, "internally tagged enum " + std::string(name)));
  const core::json::Node* tag = nullptr;
  // The scan goes on after a match, since stopping there would let a second tag pass unnoticed.
  for (const core::json::Member& member : node.members) {
    if (member.key != key) continue;
    if (tag != nullptr) return std::unexpected(JsonError{"duplicate field `" + std::string(key) + "`"});
    // Points into `node`; the text is copied out on return.
    tag = &member.value;
  }
  if (tag == nullptr) return std::unexpected(JsonError{"missing field `" + std::string(key) + "`"});
  if (tag->type != core::json::NodeType::String)
    return std::unexpected(core::json::invalid_type(*tag, "variant identifier"));
  return tag->text;
}

}  // namespace orvo::desktop::document_mutations
