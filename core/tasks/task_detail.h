#pragma once
// AgentTaskDetail: everything the front-end shows about one task, gathered
// fresh for every reply: the task, its messages, its proposals with their
// review state, the model route of its latest attempt, its source files and
// citations, the audit receipt of a workspace task, its latest scope request
// and a document-agent answer. The native side only writes these records.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"
#include "core/patch/patch_preview.h"
#include "core/source/source_records.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/document_answer.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::task {

// "pending", "accepted", "rejected", "superseded" (the store uses the same).
enum class TaskProposalStatus : std::uint8_t { Pending, Accepted, Rejected, Superseded };
// "platform", "byok" (the store uses the same).
enum class AgentModelRouteKind : std::uint8_t { Platform, Byok };
// JSON "personalDailyQuotaExhausted"; the store's "personal_daily_quota_exhausted".
enum class AgentModelFallbackReason : std::uint8_t { PersonalDailyQuotaExhausted };

[[nodiscard]] std::string_view task_proposal_status_text(TaskProposalStatus status);
[[nodiscard]] std::string_view agent_model_route_kind_text(AgentModelRouteKind kind);
[[nodiscard]] std::string_view agent_model_fallback_reason_text(AgentModelFallbackReason reason);
[[nodiscard]] std::string_view agent_model_fallback_reason_store_text(AgentModelFallbackReason reason);

struct TaskProposalRecord {
  patch::PatchProposal proposal;
  std::int64_t task_attempt = 1;
  TaskProposalStatus status = TaskProposalStatus::Pending;
  std::optional<Timestamp> resolved_at;          // absent exactly while pending
  std::optional<std::string> applied_change_id;  // an accepted proposal's change set, while it exists
  friend bool operator==(const TaskProposalRecord&, const TaskProposalRecord&) = default;
};

struct AgentModelRoute {
  std::int64_t attempt = 1;
  AgentModelRouteKind route = AgentModelRouteKind::Platform;
  std::optional<AgentModelFallbackReason> fallback_reason;
  std::optional<std::string> endpoint_host;
  std::optional<std::string> model;
  Timestamp updated_at;
  // For the model-routing code only: never written to any JSON.
  std::optional<std::string> configuration_fingerprint;
  friend bool operator==(const AgentModelRoute&, const AgentModelRoute&) = default;
};

struct WorkspaceTaskReceipt {
  std::vector<std::string> searched_collection_ids;
  std::vector<std::string> searched_queries;
  std::vector<std::string> candidate_document_ids;
  std::vector<std::string> read_document_ids;
  std::vector<std::string> cited_document_ids;
  std::vector<std::string> cited_source_file_ids;
  std::vector<std::string> created_document_ids;
  friend bool operator==(const WorkspaceTaskReceipt&, const WorkspaceTaskReceipt&) = default;
};

struct AgentTaskDetail {
  AgentTask task;
  std::vector<TaskMessage> messages;          // sequence order
  std::vector<TaskProposalRecord> proposals;  // by attempt, then proposal id
  std::optional<AgentModelRoute> latest_model_route;
  std::vector<source::TaskSourceFile> source_files;  // snapshot ordinal order
  std::vector<source::SourceCitation> citations;     // oldest first, then id
  std::optional<WorkspaceTaskReceipt> receipt;       // exactly for a workspace-level scope
  std::optional<AgentScopeRequest> scope_request;    // the latest one, whatever its status
  std::optional<DocumentAgentAnswerResult> document_answer;

  // The compact JSON text sent as one detail's reply. Fails only when a
  // scope holds a text that is not UTF-8 (the encoder's message).
  [[nodiscard]] json::JsonResult<std::string> body() const;

  friend bool operator==(const AgentTaskDetail&, const AgentTaskDetail&) = default;
};

// Writers: compact objects, keys in field order, absent optionals left out
// (never null); "messages" and "proposals" always, "sourceFiles" and
// "citations" only when not empty.
[[nodiscard]] json::JsonResult<void> write_task_proposal_record(json::JsonWriter& out,
                                                                const TaskProposalRecord& record);
void write_agent_model_route(json::JsonWriter& out, const AgentModelRoute& route);
void write_workspace_task_receipt(json::JsonWriter& out, const WorkspaceTaskReceipt& receipt);
[[nodiscard]] json::JsonResult<void> write_agent_task_detail(json::JsonWriter& out,
                                                             const AgentTaskDetail& detail);
[[nodiscard]] std::string agent_model_route_json(const AgentModelRoute& route);
[[nodiscard]] std::string workspace_task_receipt_json(const WorkspaceTaskReceipt& receipt);

// The reply body of a list: the details' texts joined by "," inside "[" "]";
// "[]" for none.
[[nodiscard]] json::JsonResult<std::string> agent_task_details_body(std::span<const AgentTaskDetail> details);

// The payload of "agent-model-route-changed": {"taskId":…,"modelRoute":…}.
[[nodiscard]] std::string agent_model_route_changed_payload(std::string_view task_id,
                                                            const AgentModelRoute& route);

}  // namespace orvo::core::task
