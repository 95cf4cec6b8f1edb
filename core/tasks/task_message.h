#pragma once
// TaskMessage (one turn of a task's conversation) and AgentScopeRequest (an
// agent's request, during a conversation, for the right to change one
// document). Both are plain values validated where they are built and again
// by the store on every write and read; a failing constructor builds
// nothing and a failing validate changes nothing. Neither is read back from
// JSON (the store keeps their fields in columns); AgentScopeRequestKind alone
// is read, from the model's write-scope request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/time/timestamp.h"
#include "core/time/utc_clock.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::task {

// Content limits: code points by role, UTF-8 bytes for every role.
inline constexpr std::size_t kMaxUserMessageCodePoints = 4'000;
inline constexpr std::size_t kMaxOtherMessageCodePoints = 16'000;
inline constexpr std::size_t kMaxMessageBytes = 64'000;
// The longest scope-request reason, in code points.
inline constexpr std::size_t kMaxScopeRequestReasonCodePoints = 1'000;

// "user", "assistant", "system", "tool".
enum class TaskMessageRole : std::uint8_t { User, Assistant, System, Tool };
[[nodiscard]] std::string_view task_message_role_text(TaskMessageRole role);

struct TaskMessage {
  std::string id;
  std::string task_id;
  std::int64_t sequence = 0;
  TaskMessageRole role = TaskMessageRole::User;
  std::string content;
  Timestamp created_at;

  // A new id and the clock's time, then validate.
  [[nodiscard]] static DomainResult<TaskMessage> create(std::string task_id, std::int64_t sequence,
                                                        TaskMessageRole role, std::string content,
                                                        const UtcClock& clock = system_utc_clock());

  // In order: ids blank (InvalidTaskMessage "message and task IDs are
  // required"); content blank (EmptyTaskMessage); a NUL in it ("message
  // content must not contain NUL"); not UTF-8 ("message content must be
  // valid UTF-8"); over the role's code points, then over 64,000 bytes
  // ("message content must not exceed {limit} characters or 64000 UTF-8
  // bytes"); a negative sequence (InvalidTaskMessageSequence).
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const TaskMessage&, const TaskMessage&) = default;
};

// "editSelection", "editBlocks", "editDocument", "insertAfterAnchor".
enum class AgentScopeRequestKind : std::uint8_t {
  EditSelection,
  EditBlocks,
  EditDocument,
  InsertAfterAnchor
};
// "pending", "approved", "answerOnly", "cancelled".
enum class AgentScopeRequestStatus : std::uint8_t { Pending, Approved, AnswerOnly, Cancelled };
[[nodiscard]] std::string_view agent_scope_request_kind_text(AgentScopeRequestKind kind);
[[nodiscard]] std::string_view agent_scope_request_status_text(AgentScopeRequestStatus status);
[[nodiscard]] json::JsonResult<AgentScopeRequestKind> read_agent_scope_request_kind(const json::Node& node);

struct AgentScopeRequest {
  std::string id;
  std::string task_id;
  AgentScopeRequestKind kind = AgentScopeRequestKind::EditBlocks;
  std::string document_id;
  std::vector<std::string> block_ids;
  std::optional<std::string> anchor_block_id;
  std::string reason;
  AgentScopeRequestStatus status = AgentScopeRequestStatus::Pending;
  std::optional<std::string> child_task_id;
  Timestamp created_at;
  std::optional<Timestamp> resolved_at;

  // A new pending request with a new id, created at the clock's time, then
  // validate.
  [[nodiscard]] static DomainResult<AgentScopeRequest> create(std::string task_id, AgentScopeRequestKind kind,
                                                              std::string document_id,
                                                              std::vector<std::string> block_ids,
                                                              std::optional<std::string> anchor_block_id,
                                                              std::string reason,
                                                              const UtcClock& clock = system_utc_clock());

  // Every failure is InvalidTaskScope; in order: ids, reason (blank, padded,
  // NUL, not UTF-8, over 1,000 code points), block ids and anchor blank
  // ("Agent write-scope request is invalid"); a repeated block id ("… Block
  // IDs must be unique"); the target the kind needs ("… target is invalid");
  // the resolution the status needs ("… resolution is invalid").
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const AgentScopeRequest&, const AgentScopeRequest&) = default;
};

// Compact objects, keys in field order. Every message key is written; a
// request leaves out an absent anchorBlockId, childTaskId and resolvedAt and
// always writes blockIds.
void write_task_message(json::JsonWriter& out, const TaskMessage& message);
void write_agent_scope_request(json::JsonWriter& out, const AgentScopeRequest& request);
[[nodiscard]] std::string task_message_json(const TaskMessage& message);
[[nodiscard]] std::string agent_scope_request_json(const AgentScopeRequest& request);

}  // namespace orvo::core::task
