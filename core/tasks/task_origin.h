#pragma once
// TaskOrigin: who created an agent task. Every task starts with the gateway
// origin (the application's own agent); a task created through the local
// agent bridge carries the external agent's integration id and label. Part of
// a task's fixed identity, kept by the store as a small JSON document.

#include <string>
#include <string_view>
#include <variant>

#include "core/domain_error.h"
#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::task {

// The longest label of an external origin, in code points.
inline constexpr std::size_t kMaxExternalOriginLabelCodePoints = 80;

struct GatewayOrigin {
  friend bool operator==(const GatewayOrigin&, const GatewayOrigin&) = default;
};

struct ExternalAgentOrigin {
  std::string integration_id;
  std::string label;
  friend bool operator==(const ExternalAgentOrigin&, const ExternalAgentOrigin&) = default;
};

struct TaskOrigin {
  std::variant<GatewayOrigin, ExternalAgentOrigin> value;

  [[nodiscard]] static TaskOrigin gateway() { return TaskOrigin{}; }
  // Both texts not blank (Unicode White_Space), valid UTF-8 and free of NUL;
  // the label at most 80 code points. Every violation is InvalidTaskScope
  // "external Agent task origin is invalid".
  [[nodiscard]] static DomainResult<TaskOrigin> external_agent(std::string integration_id, std::string label);

  [[nodiscard]] bool is_gateway() const { return std::holds_alternative<GatewayOrigin>(value); }
  // The external agent's fields; nullptr for the gateway.
  [[nodiscard]] const ExternalAgentOrigin* external() const {
    return std::get_if<ExternalAgentOrigin>(&value);
  }

  friend bool operator==(const TaskOrigin&, const TaskOrigin&) = default;
};

// {"kind":"gateway"} or {"kind":"externalAgent","integrationId":…,"label":…}.
void write_task_origin(json::JsonWriter& out, const TaskOrigin& origin);
[[nodiscard]] std::string task_origin_json(const TaskOrigin& origin);

// Reads a stored origin: one object whose "kind" (anywhere among its
// members) selects the variant; "externalAgent" needs the string members
// "integrationId" and "label"; other members are ignored; a repeated member
// the variant reads is refused; only whitespace may follow. The external
// origin's rules are not applied here: the task's identity check applies
// them.
[[nodiscard]] json::JsonResult<TaskOrigin> parse_task_origin(std::string_view text);

}  // namespace orvo::core::task
