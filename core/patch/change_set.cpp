#include "core/patch/change_set.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::patch {
namespace {

constexpr std::array<std::string_view, 4> kActors = {"human", "agent", "undo", "import"};

}  // namespace

std::string_view change_actor_text(ChangeActor actor) { return kActors[static_cast<std::size_t>(actor)]; }

std::string change_actor_json(ChangeActor actor) {
  json::JsonWriter out;
  out.string(change_actor_text(actor));
  return out.take();
}

json::JsonResult<ChangeActor> read_change_actor(const json::Node& value) {
  if (value.type != json::NodeType::String)
    return std::unexpected(json::invalid_type(value, "enum ChangeActor"));
  for (std::size_t i = 0; i < kActors.size(); ++i) {
    if (value.text == kActors[i]) return static_cast<ChangeActor>(i);
  }
  return std::unexpected(json::unknown_variant(value.text, kActors));
}

void write_change_set(json::JsonWriter& out, const ChangeSet& c) {
  out.begin_object();
  out.key("id").string(c.id);
  out.key("workspaceId").string(c.workspace_id);
  out.key("documentId").string(c.document_id);
  out.key("deviceId").string(c.device_id);
  out.key("baseRevision").integer(c.base_revision);
  out.key("actor").string(change_actor_text(c.actor));
  if (c.task_id) out.key("taskId").string(*c.task_id);
  if (c.undoes_change_id) out.key("undoesChangeId").string(*c.undoes_change_id);
  out.key("operations");
  write_patch_operations(out, c.operations);
  out.key("createdAt").string(c.created_at.to_rfc3339());
  out.end_object();
}

std::string change_set_json(const ChangeSet& change) {
  json::JsonWriter out;
  write_change_set(out, change);
  return out.take();
}

json::JsonResult<ChangeSet> read_change_set(const json::Node& value) {
  if (value.type != json::NodeType::Object)
    return std::unexpected(json::invalid_type(value, "struct ChangeSet"));
  ChangeSet c;
  const json::FieldSpec fields[] = {
      {"id", true, json::store_into(c.id, json::read_string)},
      {"workspaceId", true, json::store_into(c.workspace_id, json::read_string)},
      {"documentId", true, json::store_into(c.document_id, json::read_string)},
      {"deviceId", true, json::store_into(c.device_id, json::read_string)},
      {"baseRevision", true, json::store_into(c.base_revision, json::read_i64)},
      {"actor", true, json::store_into(c.actor, read_change_actor)},
      {"taskId", false, json::store_into_optional(c.task_id, json::read_string)},
      {"undoesChangeId", false, json::store_into_optional(c.undoes_change_id, json::read_string)},
      {"operations", true, json::store_into(c.operations, read_patch_operations)},
      {"createdAt", true, json::store_into(c.created_at, json::read_timestamp)},
  };
  TRY(json::read_fields(value, fields));
  return c;
}

json::JsonResult<ChangeSet> parse_change_set(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_change_set(node);
}

}  // namespace orvo::core::patch
