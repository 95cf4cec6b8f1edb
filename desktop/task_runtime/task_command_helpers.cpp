/*
 * Supplies the account check that the task access wrappers run before their operation, and builds
 * the errors the task commands share. The check compares the installed profile and the store's own
 * identity with the given user while holding both locks; the error builders touch no shared state,
 * except that the diagnosed one records a diagnostic.
 */
#include "desktop/task_runtime/task_command_helpers.h"

#include "core/result.h"
#include "desktop/state/account_repository.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::task_runtime {

CommandResult<void> confirm_active_account_profile(state::AppState& state, std::string_view user_id) {
  // The store is locked before the active profile, and both guards live to the end of the
  // function, so the two are compared as one consistent pair. Code that needs both locks must take
  // them in this order or risk a deadlock.
  auto store = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
  auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  const auto changed = [] {
    return CommandError::make(state::kAccountSessionChangedCode, state::kAccountSessionChangedMessage);
  };
  // Either optional may be empty, and both are dereferenced below, so this test has to come first.
  if (!*store || !*active) return std::unexpected(changed());
  auto identity = TRY((*store)->guest_claims().profile_state());
  if (!state::account_identity_matches(**active, identity, user_id)) return std::unexpected(changed());
  return {};
}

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
