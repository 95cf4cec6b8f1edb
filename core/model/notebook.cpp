#include "core/model/notebook.h"

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::model {

void write_notebook(json::JsonWriter& out, const Notebook& n) {
  out.begin_object();
  out.key("id").string(n.id);
  out.key("workspaceId").string(n.workspace_id);
  out.key("name").string(n.name);
  out.key("createdAt").string(n.created_at.to_rfc3339());
  out.key("updatedAt").string(n.updated_at.to_rfc3339());
  if (n.deleted_at) out.key("deletedAt").string(n.deleted_at->to_rfc3339());
  out.end_object();
}

std::string notebook_json(const Notebook& notebook) {
  json::JsonWriter out;
  write_notebook(out, notebook);
  return out.take();
}

json::JsonResult<Notebook> read_notebook(const json::Node& value) {
  json::ObjectReader r = TRY(json::ObjectReader::open(value, "struct Notebook", json::UnknownKeys::Refuse));
  Notebook n;
  n.id = TRY(r.required_string("id"));
  n.workspace_id = TRY(r.required_string("workspaceId"));
  n.name = TRY(r.required_string("name"));
  n.created_at = TRY(r.required_timestamp("createdAt"));
  n.updated_at = TRY(r.required_timestamp("updatedAt"));
  n.deleted_at = TRY(r.optional_timestamp("deletedAt"));
  TRY(r.finish());
  return n;
}

json::JsonResult<Notebook> parse_notebook(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_notebook(node);
}

void write_workspace(json::JsonWriter& out, const Workspace& w) {
  out.begin_object();
  out.key("id").string(w.id);
  out.key("name").string(w.name);
  out.key("createdAt").string(w.created_at.to_rfc3339());
  out.key("updatedAt").string(w.updated_at.to_rfc3339());
  out.end_object();
}

void write_device(json::JsonWriter& out, const Device& d) {
  out.begin_object();
  out.key("id").string(d.id);
  out.key("name").string(d.name);
  out.key("createdAt").string(d.created_at.to_rfc3339());
  out.key("lastSeenAt").string(d.last_seen_at.to_rfc3339());
  out.end_object();
}

}  // namespace orvo::core::model
