#pragma once
// DocumentAgentToolRegistry: the tool set one document-agent run offers,
// chosen once from the shape of the task's frozen scope (and, over a
// resource workspace, the frozen selection and the delivery mode), frozen
// into the run contract and derived again from the stored scope and list at
// every later step. Its order is the order of the contract's tool list and
// of every model request's tools.
//
// Every refusal of the three constructors is the one value
// ToolRegistryInvalid, whatever the cause; the scope and selection errors are
// seen and dropped. Pure apart from the clock the snapshot checks read.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/agent_tools/tool_catalogue.h"
#include "core/agent_tools/tool_input_error.h"
#include "core/agent_tools/tool_invocation.h"
#include "core/time/utc_clock.h"

namespace orvo::core::scope {
struct TaskScope;
}

namespace orvo::core::resource_workspace {
struct ResourceSelection;
}

namespace orvo::core::agent_tools {

struct DocumentAgentToolRegistry {
  std::vector<DocumentAgentTool> tools;

  // The document-edit set: 8 tools, or 10 when the scope reads source files.
  [[nodiscard]] static ToolResult<DocumentAgentToolRegistry> for_scope(
      const scope::TaskScope& scope, const UtcClock& clock = system_utc_clock());
  // The resource proposal set (proposal), or by the selection's retrieval
  // policy the full-coverage or resource question set (answer).
  [[nodiscard]] static ToolResult<DocumentAgentToolRegistry> for_resource_workspace(
      const scope::TaskScope& scope, const resource_workspace::ResourceSelection& selection,
      agent_run::DocumentAgentDeliveryMode delivery, const UtcClock& clock = system_utc_clock());
  // The set of a persisted run: the stored list decides which test applies,
  // and the result must equal it name for name.
  [[nodiscard]] static ToolResult<DocumentAgentToolRegistry> for_persisted_scope(
      const scope::TaskScope& scope, std::span<const std::string> available_tools,
      const UtcClock& clock = system_utc_clock());

  // Exact byte comparison.
  [[nodiscard]] bool contains(std::string_view name) const;
  // The call as a typed invocation or its code (parse_invocation in
  // tool_invocation.h).
  [[nodiscard]] ToolResult<DocumentAgentToolInvocation> parse_invocation(
      const DocumentAgentModelToolCall& call) const {
    return agent_tools::parse_invocation(*this, call);
  }
  // The names in order, as the contract's `availableTools`.
  [[nodiscard]] std::vector<std::string> names() const;

  friend bool operator==(const DocumentAgentToolRegistry&, const DocumentAgentToolRegistry&) = default;
};

// submit_answer, submit_proposal and finish_without_changes, by name alone.
[[nodiscard]] bool is_terminal(std::string_view name);

}  // namespace orvo::core::agent_tools
