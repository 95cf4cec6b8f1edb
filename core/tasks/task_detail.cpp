/*
 * Builds the JSON for a task's detail from its parts, along with standalone texts for a model
 * route, a receipt and a route-changed payload. Writers append to a JsonWriter supplied by the
 * caller, and the functions returning strings wrap them with a writer of their own. Encoding a
 * proposal can fail, as can writing the task itself, so those errors travel up through the detail
 * to the single reply or the whole list. The fallible writers finish their risky work before they
 * touch the caller's writer.
 */
#include "core/tasks/task_detail.h"

#include <array>

#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::task {
namespace {

// Both tables are indexed by enum value, so each must keep its enum's order and length;
// Superseded, value 3, picks the fourth text.
constexpr std::array<std::string_view, 4> kProposalStatusTexts = {"pending", "accepted", "rejected",
                                                                  "superseded"};
constexpr std::array<std::string_view, 2> kRouteKindTexts = {"platform", "byok"};

// Writes the key even for an empty list, giving "key":[], so a receipt has the same seven keys
// whatever the task did.
void string_list(json::JsonWriter& out, std::string_view key, const std::vector<std::string>& values) {
  out.key(key).begin_array();
  for (const std::string& value : values) out.string(value);
  out.end_array();
}

}  // namespace

std::string_view task_proposal_status_text(TaskProposalStatus status) {
  return kProposalStatusTexts[static_cast<std::size_t>(status)];
}
std::string_view agent_model_route_kind_text(AgentModelRouteKind kind) {
  return kRouteKindTexts[static_cast<std::size_t>(kind)];
}
// The argument is ignored because the enum has a single value. Adding a second one means choosing
// by value both here and in the store's variant, whose spelling differs.
std::string_view agent_model_fallback_reason_text(AgentModelFallbackReason) {
  return "personalDailyQuotaExhausted";
}
std::string_view agent_model_fallback_reason_store_text(AgentModelFallbackReason) {
  return "personal_daily_quota_exhausted";
}

// The proposal is encoded before the object is opened. If that fails, TRY returns with nothing
// written, whereas a later failure would leave an unclosed object in the caller's writer.
json::JsonResult<void> write_task_proposal_record(json::JsonWriter& out, const TaskProposalRecord& record) {
  const std::string proposal = TRY(patch::patch_proposal_json(record.proposal));
  out.begin_object();
  // The proposal is already JSON text, so it goes in raw; string() would turn it into a quoted
  // string.
  out.key("proposal").raw(proposal);
  out.key("taskAttempt").integer(record.task_attempt);
  out.key("status").string(task_proposal_status_text(record.status));
  if (record.resolved_at) out.key("resolvedAt").string(record.resolved_at->to_rfc3339());
  if (record.applied_change_id) out.key("appliedChangeId").string(*record.applied_change_id);
  out.end_object();
  return {};
}

// configuration_fingerprint is deliberately not written here, and this writer serves the detail,
// the standalone route and the changed payload, so the rule holds for all three.
void write_agent_model_route(json::JsonWriter& out, const AgentModelRoute& route) {
  out.begin_object();
  out.key("attempt").integer(route.attempt);
  out.key("route").string(agent_model_route_kind_text(route.route));
  if (route.fallback_reason)
    out.key("fallbackReason").string(agent_model_fallback_reason_text(*route.fallback_reason));
  if (route.endpoint_host) out.key("endpointHost").string(*route.endpoint_host);
  if (route.model) out.key("model").string(*route.model);
  out.key("updatedAt").string(route.updated_at.to_rfc3339());
  out.end_object();
}

void write_workspace_task_receipt(json::JsonWriter& out, const WorkspaceTaskReceipt& r) {
  out.begin_object();
  string_list(out, "searchedCollectionIds", r.searched_collection_ids);
  string_list(out, "searchedQueries", r.searched_queries);
  string_list(out, "candidateDocumentIds", r.candidate_document_ids);
  string_list(out, "readDocumentIds", r.read_document_ids);
  string_list(out, "citedDocumentIds", r.cited_document_ids);
  string_list(out, "citedSourceFileIds", r.cited_source_file_ids);
  string_list(out, "createdDocumentIds", r.created_document_ids);
  out.end_object();
}

json::JsonResult<void> write_agent_task_detail(json::JsonWriter& out, const AgentTaskDetail& d) {
  // Written aside so that a failure leaves `out` untouched.
  json::JsonWriter w;
  w.begin_object();
  w.key("task");
  // The key is already in the writer when this call can fail, which is harmless only because the
  // writer is the local one and is dropped on return.
  TRY(write_agent_task(w, d.task));
  w.key("messages").begin_array();
  for (const TaskMessage& message : d.messages) write_task_message(w, message);
  w.end_array();
  w.key("proposals").begin_array();
  // The first proposal that cannot be encoded ends the whole detail; none is skipped to save the
  // rest.
  for (const TaskProposalRecord& proposal : d.proposals) TRY(write_task_proposal_record(w, proposal));
  w.end_array();
  if (d.latest_model_route) {
    w.key("latestModelRoute");
    write_agent_model_route(w, *d.latest_model_route);
  }
  // Source files and citations are left out when empty, unlike messages and proposals above, which
  // appear as [].
  if (!d.source_files.empty()) {
    w.key("sourceFiles").begin_array();
    for (const source::TaskSourceFile& file : d.source_files) source::write_task_source_file(w, file);
    w.end_array();
  }
  if (!d.citations.empty()) {
    w.key("citations").begin_array();
    for (const source::SourceCitation& citation : d.citations) source::write_source_citation(w, citation);
    w.end_array();
  }
  if (d.receipt) {
    w.key("receipt");
    write_workspace_task_receipt(w, *d.receipt);
  }
  if (d.scope_request) {
    w.key("scopeRequest");
    write_agent_scope_request(w, *d.scope_request);
  }
  if (d.document_answer) {
    w.key("documentAnswer");
    write_document_agent_answer_result(w, *d.document_answer);
  }
  w.end_object();
  // Reached only once the object is complete, so the caller receives it as one finished value or
  // not at all.
  out.raw(w.text());
  return {};
}

json::JsonResult<std::string> AgentTaskDetail::body() const {
  json::JsonWriter out;
  TRY(write_agent_task_detail(out, *this));
  return out.take();
}

std::string agent_model_route_json(const AgentModelRoute& route) {
  json::JsonWriter out;
  write_agent_model_route(out, route);
  return out.take();
}

std::string workspace_task_receipt_json(const WorkspaceTaskReceipt& receipt) {
  json::JsonWriter out;
  write_workspace_task_receipt(out, receipt);
  return out.take();
}

// All or nothing: if the second of three details fails, the first one's text is discarded with the
// local writer and only the error is returned. An empty span skips the loop and yields "[]".
json::JsonResult<std::string> agent_task_details_body(std::span<const AgentTaskDetail> details) {
  json::JsonWriter out;
  out.begin_array();
  for (const AgentTaskDetail& detail : details) TRY(write_agent_task_detail(out, detail));
  out.end_array();
  return out.take();
}

std::string agent_model_route_changed_payload(std::string_view task_id, const AgentModelRoute& route) {
  json::JsonWriter out;
  out.begin_object();
  out.key("taskId").string(task_id);
  out.key("modelRoute");
  write_agent_model_route(out, route);
  out.end_object();
  return out.take();
}

}  // namespace orvo::core::task
