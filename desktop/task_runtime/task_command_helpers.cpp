#include "desktop/task_runtime/task_command_helpers.h"

#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {

CommandError invalid_task() {
  return CommandError::make(texts::kInvalidTaskCode, texts::kInvalidTaskMessage);
}

CommandError invalid_task_scope() {
  return CommandError::make(texts::kInvalidTaskScopeCode, texts::kInvalidTaskScopeMessage);
}

CommandError invalid_agent_output(std::string_view message) {
  return CommandError::make(texts::kInvalidAgentOutputCode, message);
}

CommandError diagnosed_agent_error(std::string_view code, std::string_view message,
                                   std::string_view event_code, const std::optional<AgentRequestIds>& ids) {
  DiagnosticFacts facts;
  if (ids) {
    facts.remote_service = std::string(texts::kControlPlaneService);
    facts.remote_request_id = ids->remote_request_id;
    facts.client_request_id = ids->client_request_id;
  }
  return CommandError::diagnosed_with_context(code, message, texts::kAgentCategory, event_code,
                                              std::move(facts));
}

}  // namespace orvo::desktop::task_runtime
