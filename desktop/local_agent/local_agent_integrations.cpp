/*
 * Manages the grants through which external agents reach a profile, and the person's verdict on
 * their proposals. One integration lives in three places tied by its id: the command lines derived
 * from the executable's path, the secret in the keyring, and the store's record with the secret's
 * hash. Creation writes the record last; revocation goes the other way, record first and keyring
 * after. Listing, creating and revoking integrations are bound to the active profile's id, while
 * fetching, accepting and rejecting a task first pass one shared check of its origin.
 */
#include "desktop/local_agent/local_agent_integrations.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/local_agent/local_agent_texts.h"
#include "desktop/platform/credential_store/credential_store.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/change_log/change_log.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/local_agent_repository.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::local_agent {
namespace {

using core::task::AgentTaskDetail;
using workspace_commands::with_repository;
using workspace_commands::with_store;

using TransitionGuard = state::SharedStateLock::ReadGuard;

// The guard has to stay in a named local of the caller: as a discarded temporary it would give the
// lock back at once, before the work it covers.
CommandResult<TransitionGuard> transition_lock(state::AppState& state) {
  return state::read_lock(state.profile_transition(), state::kProfileTransitionLockName);
}

// The active profile's id; the profile mutex is released before this answers.
CommandResult<std::string> active_profile_id(state::AppState& state) {
  auto guard = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  if (!*guard)
    return std::unexpected(CommandError::make(texts::kLocalStateUnavailable, texts::kNoActiveProfile));
  return (*guard)->profile_id;
}

CommandError keyring_write_error(platform::CredentialStoreError error) {
  // Two kinds of failure: a keyring that cannot be reached or asked, and one that did not take the
  // secret. NotFound shares the second message.
  switch (error) {
    case platform::CredentialStoreError::Unavailable:
    case platform::CredentialStoreError::InteractionNotAllowed:
      return CommandError::make(texts::kKeychainError, texts::kKeyringUnreachable);
    case platform::CredentialStoreError::AccessDenied:
    case platform::CredentialStoreError::NotFound: break;
  }
  return CommandError::make(texts::kKeychainError, texts::kSecretNotSaved);
}

// The two command lines of an integration; "LOCAL_AGENT_COMMAND_UNAVAILABLE"
// when the running executable's path cannot be read.
CommandResult<core::local_agent::LocalAgentCommandLines> command_lines(const LocalAgentPlatform& platform,
                                                                       std::string_view integration_id) {
  // An empty executable_path function is treated like one that finds no path; calling it untested
  // would throw std::bad_function_call.
  std::optional<std::string> executable =
      platform.executable_path ? platform.executable_path() : std::nullopt;
  if (!executable)
    return std::unexpected(CommandError::make(texts::kCommandUnavailable, texts::kExecutableUnknown));
  return core::local_agent::local_agent_command_lines(*executable, integration_id);
}

CommandError not_external_task() {
  return CommandError::make(texts::kPermissionDenied, texts::kNotExternalTask);
}

// The gate for fetching, accepting and rejecting one task: a store error passes through, and a
// task without an external origin is refused with a permission error.
CommandResult<AgentTaskDetail> external_task(storage::ProfileStore& store, std::string_view task_id) {
  AgentTaskDetail detail = TRY(store.tasks().get_task(task_id));
  if (detail.task.origin.external() == nullptr) return std::unexpected(not_external_task());
  return detail;
}

}  // namespace

std::optional<std::string> running_executable_path() {
  std::string path(PATH_MAX, '\0');
  // readlink adds no terminating zero and cuts a long path without an error. A result as long as
  // the buffer may therefore be cut: with PATH_MAX at 4096 a length of 4095 is taken and 4096 is
  // refused.
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

std::string local_agent_integration_view_json(const LocalAgentIntegrationView& view) {
  return core::local_agent::local_agent_integration_view_json(view.integration, view.lines);
}

std::string local_agent_integration_views_json(const std::vector<LocalAgentIntegrationView>& views) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const LocalAgentIntegrationView& view : views)
    core::local_agent::write_local_agent_integration_view(out, view.integration, view.lines);
  out.end_array();
  return out.take();
}

CommandResult<LocalAgentIntegrationView> integration_view(
    const core::task::LocalAgentIntegration& integration, const LocalAgentPlatform& platform) {
  core::local_agent::LocalAgentCommandLines lines = TRY(command_lines(platform, integration.id));
  return LocalAgentIntegrationView{integration, std::move(lines)};
}

void delete_secret(platform::CredentialStore* keyring, std::string_view integration_id) {
  if (keyring == nullptr) return;
  (void)keyring->remove(core::local_agent::kLocalAgentSecretService, integration_id);
}

CommandResult<std::vector<LocalAgentIntegrationView>> list_local_agent_integrations(
    state::AppState& state, const LocalAgentPlatform& platform) {
  auto transition = TRY(transition_lock(state));
  const std::string profile_id = TRY(active_profile_id(state));
  auto integrations = TRY(with_store(state, [&](storage::ProfileStore& store) {
    return store.local_agents().list_local_agent_integrations(profile_id);
  }));
  // One failed view fails the whole list; with no integrations the executable's path is not asked
  // for, so an empty list succeeds without it.
  std::vector<LocalAgentIntegrationView> views;
  views.reserve(integrations.size());
  for (const core::task::LocalAgentIntegration& integration : integrations)
    views.push_back(TRY(integration_view(integration, platform)));
  return views;
}

CommandResult<LocalAgentIntegrationView> create_local_agent_integration(
    state::AppState& state, const LocalAgentPlatform& platform, std::string_view label,
    core::task::LocalAgentPermission permission) {
  auto transition = TRY(transition_lock(state));
  const std::string profile_id = TRY(active_profile_id(state));
  // The id is made here rather than by the store, because the command lines and the keyring entry
  // need it before there is a record.
  const std::string integration_id = core::new_id();
  // The command lines come first: an integration that could not be shown
  // would leave a live secret that the person can neither list nor revoke.
  core::local_agent::LocalAgentCommandLines lines = TRY(command_lines(platform, integration_id));

  std::optional<core::SecretText> secret = core::local_agent::issue_local_agent_secret();
  if (!secret) return std::unexpected(CommandError::make(texts::kKeychainError, texts::kNoRandomBytes));
  if (!platform.keyring)
    return std::unexpected(CommandError::make(texts::kKeychainError, texts::kKeyringUnreachable));
  // Saved under the integration's id, the key by which delete_secret later removes it. A failed
  // write returns before the store is asked for a record.
  if (auto written =
          platform.keyring->write(core::local_agent::kLocalAgentSecretService, integration_id, *secret);
      !written) {
    return std::unexpected(keyring_write_error(written.error()));
  }
  // The hash must be taken before the reset. From then on the plain secret is no longer held here;
  // the store gets the hash, and the returned view is built without the secret.
  const std::string hash = core::local_agent::local_agent_secret_hash(*secret);
  secret.reset();

  auto stored = with_store(state, [&](storage::ProfileStore& store) {
    return store.local_agents().create_local_agent_integration(integration_id, profile_id, label, permission,
                                                               hash);
  });
  // The last step that can fail, and the one with something to undo: without the removal the
  // keyring would keep a secret that no record answers to.
  if (!stored) {
    delete_secret(platform.keyring.get(), integration_id);
    return std::unexpected(std::move(stored).error());
  }
  return LocalAgentIntegrationView{*std::move(stored), std::move(lines)};
}

CommandResult<void> revoke_local_agent_integration(state::AppState& state, const LocalAgentPlatform& platform,
                                                   std::string_view integration_id) {
  auto transition = TRY(transition_lock(state));
  const std::string profile_id = TRY(active_profile_id(state));
  // TRY leaves the function when the store refuses, for instance an id of another profile, so the
  // keyring is touched after a successful revocation alone. With the order turned round, a refused
  // call could already have deleted a secret still in use.
  TRY(with_store(state, [&](storage::ProfileStore& store) {
    return store.local_agents().revoke_local_agent_integration(integration_id, profile_id);
  }));
  delete_secret(platform.keyring.get(), integration_id);
  return {};
}

CommandResult<std::vector<AgentTaskDetail>> list_external_agent_tasks(
    state::AppState& state, const std::optional<std::string>& document_id) {
  auto transition = TRY(transition_lock(state));
  return with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<std::vector<AgentTaskDetail>> {
        // Stays empty without a document_id, which asks the store for the tasks of the whole
        // workspace. When set, it is a view into the caller's string, which outlives the call.
        std::optional<std::string_view> document;
        if (document_id) {
          // An unknown document is the store's not-found error, not an empty list.
          (void)TRY(store.get_document(*document_id));
          document = *document_id;
        }
        return store.local_agents().list_external_agent_tasks(store.bootstrap_state().workspace_id, document);
      });
}

CommandResult<AgentTaskDetail> get_external_agent_task(state::AppState& state, std::string_view task_id) {
  auto transition = TRY(transition_lock(state));
  return with_repository(state, [&](storage::ProfileStore& store) { return external_task(store, task_id); });
}

CommandResult<TaskMutationResult> accept_external_agent_proposal(state::AppState& state,
                                                                 std::string_view task_id,
                                                                 std::string_view proposal_id) {
  auto transition = TRY(transition_lock(state));
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<TaskMutationResult> {
    (void)TRY(external_task(store, task_id));
    // The store judges the proposal id; the step above has checked the task's origin alone.
    storage::AcceptedProposal accepted = TRY(store.tasks().accept_task_proposal(task_id, proposal_id));
    return TaskMutationResult{std::move(accepted.outcome.document), std::move(accepted.outcome.change_set.id),
                              std::move(accepted.detail)};
  });
}

CommandResult<AgentTaskDetail> reject_external_agent_proposal(state::AppState& state,
                                                              std::string_view task_id,
                                                              std::string_view proposal_id) {
  auto transition = TRY(transition_lock(state));
  // The detail from the origin check is dropped; what is returned is the one the rejection yields.
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<AgentTaskDetail> {
    (void)TRY(external_task(store, task_id));
    return store.tasks().reject_task_proposal(task_id, proposal_id);
  });
}

}  // namespace orvo::desktop::local_agent
