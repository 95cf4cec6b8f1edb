#pragma once
// The person's side of the local-agent bridge: creating, listing and revoking
// integrations (named grants of the active profile, the secret kept in the
// system keyring and only its hash in the store), and reading, accepting and
// rejecting what external agents proposed. Every body takes the
// profile-transition read lock first and holds it to its end, then the store
// mutex around its store steps; none needs a signed-in account, so the guest
// profile works alike. Synchronous; safe from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/local_agent/local_agent_integration_view.h"
#include "core/tasks/local_agent.h"
#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"

namespace orvo::desktop::platform {
class CredentialStore;
}

namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::local_agent {

// The running executable's path as /proc/self/exe names it; nullopt when it
// cannot be read.
[[nodiscard]] std::optional<std::string> running_executable_path();

// What the bodies need from the system: the keyring holding the secrets (none:
// every creation fails as an unreachable keyring) and where the running
// executable is (a seam for tests).
struct LocalAgentPlatform {
  std::shared_ptr<platform::CredentialStore> keyring;
  std::function<std::optional<std::string>()> executable_path = running_executable_path;
};

// One integration as the person sees it: its record and its command lines.
struct LocalAgentIntegrationView {
  core::task::LocalAgentIntegration integration;
  core::local_agent::LocalAgentCommandLines lines;
};

[[nodiscard]] std::string local_agent_integration_view_json(const LocalAgentIntegrationView& view);
[[nodiscard]] std::string local_agent_integration_views_json(
    const std::vector<LocalAgentIntegrationView>& views);

// The view of a stored integration; "LOCAL_AGENT_COMMAND_UNAVAILABLE" when
// the executable's path is unknown.
[[nodiscard]] CommandResult<LocalAgentIntegrationView> integration_view(
    const core::task::LocalAgentIntegration& integration, const LocalAgentPlatform& platform);

// Removes the integration's secret from the keyring; every failure ignored.
// Also for the claim of the guest workspace, once per claimed integration.
void delete_secret(platform::CredentialStore* keyring, std::string_view integration_id);

// The active integrations of the active profile, newest first.
[[nodiscard]] CommandResult<std::vector<LocalAgentIntegrationView>> list_local_agent_integrations(
    state::AppState& state, const LocalAgentPlatform& platform);
// A new integration: its command lines first (nothing is issued when the
// executable is unknown), then a fresh secret into the keyring, then the
// record with the secret's hash; a record the store refuses takes the
// keyring item with it. Nothing is left behind by a failure.
[[nodiscard]] CommandResult<LocalAgentIntegrationView> create_local_agent_integration(
    state::AppState& state, const LocalAgentPlatform& platform, std::string_view label,
    core::task::LocalAgentPermission permission);
// Revokes an active integration of the active profile (the store's not-found
// error otherwise), then removes its secret from the keyring.
[[nodiscard]] CommandResult<void> revoke_local_agent_integration(state::AppState& state,
                                                                 const LocalAgentPlatform& platform,
                                                                 std::string_view integration_id);

// The external agents' tasks of the store's workspace (of one document).
[[nodiscard]] CommandResult<std::vector<core::task::AgentTaskDetail>> list_external_agent_tasks(
    state::AppState& state, const std::optional<std::string>& document_id);
// The task's detail; "PERMISSION_DENIED" for a task no external agent made.
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> get_external_agent_task(state::AppState& state,
                                                                                 std::string_view task_id);
// Accepts or rejects the pending proposal of an external agent's task; the
// origin check and the change happen under one hold of the store mutex.
[[nodiscard]] CommandResult<TaskMutationResult> accept_external_agent_proposal(state::AppState& state,
                                                                               std::string_view task_id,
                                                                               std::string_view proposal_id);
[[nodiscard]] CommandResult<core::task::AgentTaskDetail> reject_external_agent_proposal(
    state::AppState& state, std::string_view task_id, std::string_view proposal_id);

}  // namespace orvo::desktop::local_agent
