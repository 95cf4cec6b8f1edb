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
  const auto text = [](std::string& target) {
    return [&target](const json::Node& n) -> json::JsonResult<void> {
      target = TRY(json::read_string(n));
      return {};
    };
  };
  const auto optional_text = [](std::optional<std::string>& target) {
    return [&target](const json::Node& n) -> json::JsonResult<void> {
      if (n.is_null()) {
        target.reset();
      } else {
        target = TRY(json::read_string(n));
      }
      return {};
    };
  };
  const json::FieldSpec fields[] = {
      {"id", true, text(c.id)},
      {"workspaceId", true, text(c.workspace_id)},
      {"documentId", true, text(c.document_id)},
      {"deviceId", true, text(c.device_id)},
      {"baseRevision", true,
       [&c](const json::Node& n) -> json::JsonResult<void> {
         c.base_revision = TRY(json::read_i64(n));
         return {};
       }},
      {"actor", true,
       [&c](const json::Node& n) -> json::JsonResult<void> {
         c.actor = TRY(read_change_actor(n));
         return {};
       }},
      {"taskId", false, optional_text(c.task_id)},
      {"undoesChangeId", false, optional_text(c.undoes_change_id)},
      {"operations", true,
       [&c](const json::Node& n) -> json::JsonResult<void> {
         c.operations = TRY(read_patch_operations(n));
         return {};
       }},
      {"createdAt", true,
       [&c](const json::Node& n) -> json::JsonResult<void> {
         c.created_at = TRY(json::read_timestamp(n));
         return {};
       }},
  };
  TRY(json::read_fields(value, fields));
  return c;
}

json::JsonResult<ChangeSet> parse_change_set(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_change_set(node);
}

}  // namespace orvo::core::patch
