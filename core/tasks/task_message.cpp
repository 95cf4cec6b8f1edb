/*
 * Creates, checks and writes the messages of a task and an agent's requests to change a document.
 * Both create functions fill in a new id and the clock's time, then call validate and return the
 * value only if it passes. Validation stops at the first broken rule, so the order of the checks
 * decides which error is reported. The JSON writers do no checking of their own and write whatever
 * fields they are given.
 */
#include "core/tasks/task_message.h"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/tasks/task_text_rules.h"

namespace orvo::core::task {
namespace {

// Each table is indexed by its enum's numeric value, so entries must stay in the order of the
// enumerators. The kind table is also used for reading, where a wrong order would change the
// meaning of what the model asked for.
constexpr std::array<std::string_view, 4> kRoleTexts = {"user", "assistant", "system", "tool"};
constexpr std::array<std::string_view, 4> kKindTexts = {"editSelection", "editBlocks", "editDocument",
                                                        "insertAfterAnchor"};
constexpr std::array<std::string_view, 4> kStatusTexts = {"pending", "approved", "answerOnly", "cancelled"};

std::unexpected<DomainError> invalid_message(std::string text) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskMessage, std::move(text)));
}

// Scope-request failures carry InvalidTaskScope, message failures InvalidTaskMessage, so callers
// can tell the two apart by code and not by text.
std::unexpected<DomainError> invalid_request(std::string_view text) {
  return std::unexpected(DomainError::make(DomainErrc::InvalidTaskScope, std::string(text)));
}

constexpr std::string_view kRequestInvalid = "Agent write-scope request is invalid";

bool blank(std::string_view text) { return text::is_blank(text); }

// Checks which target fields are present, not what they hold; validate has already refused blank
// ids. An EditSelection with blocks {"b1"} and no anchor fits, the same with an anchor does not,
// and InsertAfterAnchor needs the anchor and no blocks.
bool target_fits(const AgentScopeRequest& r) {
  switch (r.kind) {
    case AgentScopeRequestKind::EditSelection:
    case AgentScopeRequestKind::EditBlocks: return !r.block_ids.empty() && !r.anchor_block_id;
    case AgentScopeRequestKind::EditDocument: return r.block_ids.empty() && !r.anchor_block_id;
    case AgentScopeRequestKind::InsertAfterAnchor:
      return r.block_ids.empty() && r.anchor_block_id.has_value();
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum, which is
  // refused.
  return false;
}

// Ties the outcome fields to the status: a pending request has neither, an approved one needs both
// a child task and a time, and the other two need the time but must not name a child task.
// Changing the status alone therefore makes a pending request invalid.
bool resolution_fits(const AgentScopeRequest& r) {
  switch (r.status) {
    case AgentScopeRequestStatus::Pending: return !r.child_task_id && !r.resolved_at;
    case AgentScopeRequestStatus::Approved:
      return r.child_task_id && !blank(*r.child_task_id) && r.resolved_at;
    case AgentScopeRequestStatus::AnswerOnly:
    case AgentScopeRequestStatus::Cancelled: return !r.child_task_id && r.resolved_at;
  }
  return false;
}

}  // namespace

std::string_view task_message_role_text(TaskMessageRole role) {
  return kRoleTexts[static_cast<std::size_t>(role)];
}
std::string_view agent_scope_request_kind_text(AgentScopeRequestKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}
std::string_view agent_scope_request_status_text(AgentScopeRequestStatus status) {
  return kStatusTexts[static_cast<std::size_t>(status)];
}
json::JsonResult<AgentScopeRequestKind> read_agent_scope_request_kind(const json::Node& node) {
  return json::read_enum<AgentScopeRequestKind>(node, kKindTexts);
}

DomainResult<TaskMessage> TaskMessage::create(std::string task_id, std::int64_t sequence,
                                              TaskMessageRole role, std::string content,
                                              const UtcClock& clock) {
  // Positional initialisation: the values follow the field order of TaskMessage, so moving a field
  // in the struct means moving it here too.
  TaskMessage message{new_id(), std::move(task_id), sequence, role, std::move(content), clock()};
  TRY(message.validate());
  return message;
}

DomainResult<void> TaskMessage::validate() const {
  if (blank(id) || blank(task_id)) return invalid_message("message and task IDs are required");
  if (blank(content)) return std::unexpected(DomainError::make(DomainErrc::EmptyTaskMessage));
  if (has_nul(content)) return invalid_message("message content must not contain NUL");
  // Limits count code points, which malformed text does not have.
  if (!text::is_valid_utf8(content)) return invalid_message("message content must be valid UTF-8");
  // The limit depends on the role: 4,001 code points are too many from a user but fit in an
  // assistant, system or tool message.
  const std::size_t limit =
      role == TaskMessageRole::User ? kMaxUserMessageCodePoints : kMaxOtherMessageCodePoints;
  // Both bounds are inclusive. At four bytes per code point, 16,000 code points come to exactly
  // 64,000 bytes, which still passes.
  if (text::count_code_points(content) > limit || content.size() > kMaxMessageBytes) {
    return invalid_message(fmt::format("message content must not exceed {} characters or {} UTF-8 bytes",
                                       limit, kMaxMessageBytes));
  }
  // Zero is the lowest sequence accepted. Uniqueness within the task is not checked here, since a
  // message knows nothing of its neighbours.
  if (sequence < 0) return std::unexpected(DomainError::invalid_task_message_sequence(sequence));
  return {};
}

DomainResult<AgentScopeRequest> AgentScopeRequest::create(std::string task_id, AgentScopeRequestKind kind,
                                                          std::string document_id,
                                                          std::vector<std::string> block_ids,
                                                          std::optional<std::string> anchor_block_id,
                                                          std::string reason, const UtcClock& clock) {
  // Status, child task and resolution time keep their defaults, the combination resolution_fits
  // requires of a pending request.
  AgentScopeRequest request;
  request.id = new_id();
  request.task_id = std::move(task_id);
  request.kind = kind;
  request.document_id = std::move(document_id);
  request.block_ids = std::move(block_ids);
  request.anchor_block_id = std::move(anchor_block_id);
  request.reason = std::move(reason);
  request.created_at = clock();
  TRY(request.validate());
  return request;
}

DomainResult<void> AgentScopeRequest::validate() const {
  // Trimming can only shorten the reason, so a size difference reveals padding: " fix" has 4 bytes
  // and 3 after trimming, and is refused, not corrected.
  if (blank(id) || blank(task_id) || blank(document_id) || blank(reason) ||
      text::trim_unicode_whitespace(reason).size() != reason.size()) {
    return invalid_request(kRequestInvalid);
  }
  // Must come before the count below, because code points are only meaningful in well-formed
  // UTF-8.
  if (has_nul(reason) || !text::is_valid_utf8(reason)) return invalid_request(kRequestInvalid);
  if (text::count_code_points(reason) > kMaxScopeRequestReasonCodePoints)
    return invalid_request(kRequestInvalid);
  for (const std::string& block_id : block_ids) {
    if (blank(block_id)) return invalid_request(kRequestInvalid);
  }
  if (anchor_block_id && blank(*anchor_block_id)) return invalid_request(kRequestInvalid);
  // Holds views into block_ids, not copies; they stay valid because this const method leaves the
  // list unchanged.
  std::unordered_set<std::string_view> seen;
  for (const std::string& block_id : block_ids) {
    // insert reports false for an id already present, so {"a","b","a"} fails at the third. Ids are
    // compared byte for byte.
    if (!seen.insert(block_id).second)
      return invalid_request("Agent write-scope request Block IDs must be unique");
  }
  // The target is judged before the resolution, so a request wrong in both reports the target.
  if (!target_fits(*this)) return invalid_request("Agent write-scope request target is invalid");
  if (!resolution_fits(*this)) return invalid_request("Agent write-scope request resolution is invalid");
  return {};
}

void write_task_message(json::JsonWriter& out, const TaskMessage& m) {
  out.begin_object();
  out.key("id").string(m.id);
  out.key("taskId").string(m.task_id);
  out.key("sequence").integer(m.sequence);
  out.key("role").string(task_message_role_text(m.role));
  out.key("content").string(m.content);
  out.key("createdAt").string(m.created_at.to_rfc3339());
  out.end_object();
}

void write_agent_scope_request(json::JsonWriter& out, const AgentScopeRequest& r) {
  out.begin_object();
  out.key("id").string(r.id);
  out.key("taskId").string(r.task_id);
  out.key("kind").string(agent_scope_request_kind_text(r.kind));
  out.key("documentId").string(r.document_id);
  // Written even when empty, so an editDocument request carries "blockIds":[], while the absent
  // optional fields around it are omitted.
  out.key("blockIds").begin_array();
  for (const std::string& block_id : r.block_ids) out.string(block_id);
  out.end_array();
  if (r.anchor_block_id) out.key("anchorBlockId").string(*r.anchor_block_id);
  out.key("reason").string(r.reason);
  out.key("status").string(agent_scope_request_status_text(r.status));
  if (r.child_task_id) out.key("childTaskId").string(*r.child_task_id);
  out.key("createdAt").string(r.created_at.to_rfc3339());
  if (r.resolved_at) out.key("resolvedAt").string(r.resolved_at->to_rfc3339());
  out.end_object();
}

std::string task_message_json(const TaskMessage& message) {
  json::JsonWriter out;
  write_task_message(out, message);
  return out.take();
}

std::string agent_scope_request_json(const AgentScopeRequest& request) {
  json::JsonWriter out;
  write_agent_scope_request(out, request);
  return out.take();
}

}  // namespace orvo::core::task
