// The JSON form of a task.

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/scope/scope_json.h"
#include "core/tasks/agent_task.h"

namespace orvo::core::task {
namespace {

void optional_text(json::JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  // An absent value leaves the key out altogether; no null is written.
  if (value) out.key(key).string(*value);
}

}  // namespace

json::JsonResult<void> write_agent_task(json::JsonWriter& out, const AgentTask& t) {
  // The scope is the one part that can fail; write it aside first so a
  // failure leaves `out` as it was.
  const std::string scope_text = TRY(scope::task_scope_text(t.scope));
  out.begin_object();
  out.key("id").string(t.id);
  out.key("workspaceId").string(t.workspace_id);
  optional_text(out, "primaryDocumentId", t.primary_document_id);
  // Already finished JSON text, so it is inserted as it stands; writing it as a string would quote
  // it and turn the object into text.
  out.key("scope").raw(scope_text);
  out.key("scopeHash").string(t.scope_hash);
  out.key("entryPoint").string(task_entry_point_text(t.entry_point));
  // Uses the same table read_task_execution_mode reads with, so the written text can be read back.
  out.key("executionMode").string(task_execution_mode_text(t.execution_mode));
  out.key("taskPurpose").string(task_purpose_text(t.task_purpose));
  // Only the key is written here; write_task_origin must follow at once to supply its value.
  out.key("origin");
  write_task_origin(out, t.origin);
  out.key("status").string(task_status_text(t.status));
  out.key("attempt").integer(t.attempt);
  optional_text(out, "currentProposalId", t.current_proposal_id);
  optional_text(out, "pauseReason", t.pause_reason);
  optional_text(out, "lastError", t.last_error);
  out.key("createdAt").string(t.created_at.to_rfc3339());
  out.key("updatedAt").string(t.updated_at.to_rfc3339());
  if (t.completed_at) out.key("completedAt").string(t.completed_at->to_rfc3339());
  out.end_object();
  return {};
}

json::JsonResult<std::string> agent_task_json(const AgentTask& task) {
  json::JsonWriter out;
  // The writer is local, so on failure the caller receives the error and no partial text.
  TRY(write_agent_task(out, task));
  return out.take();
}

}  // namespace orvo::core::task
