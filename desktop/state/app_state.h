#pragma once
// AppState: the one object of shared application state that commands and
// background threads reach through the shell's managed state. Built once by
// the set-up step and never replaced; a profile switch replaces the contents
// of its fields under its locks. Its locks nest in this order: "workspace sync
// round" → "document share operations" → "workspace profile transition" →
// "document repository" → "source root" → "active workspace profile" →
// "local agent sessions"; each carries its rank (lock_order.h), so a nesting
// the other way round is caught.
//
// The runtimes join as their subsystems land. The installed profile (store,
// source root, profile record) is set once by the set-up step; a state made
// without one (tests of the locks) holds none.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "desktop/state/agent_task_run_limiter.h"
#include "desktop/state/kept_at_exit.h"
#include "desktop/state/share_follow.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_profiles/guest_startup.h"

namespace orvo::desktop::account_runtime {
class AccountRuntime;
}

namespace orvo::desktop::byok {
class ByokRuntime;
}

namespace orvo::desktop::local_agent {
struct LocalAgentPlatform;
}

namespace orvo::desktop::cloud_integration {
class CloudIntegrationRuntime;
}

namespace orvo::desktop::state {

class LocalAgentRuntime;
// Built with every state; defined in local_agent_runtime.h.
[[nodiscard]] std::shared_ptr<LocalAgentRuntime> make_local_agent_runtime();

class AppState {
 public:
  AppState() = default;
  // The state start-up builds: the guest profile installed, its store open.
  explicit AppState(workspace_profiles::GuestStartup guest)
      : m_repository(LockRank::DocumentRepository, std::move(guest.store)),
        m_source_root(LockRank::SourceRoot, guest.profile.source_directory),
        m_active_workspace_profile(LockRank::ActiveWorkspaceProfile, std::move(guest.profile)),
        m_workspace_profiles(std::move(guest.profiles)) {}
  // A state over one profile and its open store, without a profile manager:
  // for tools that run commands against a store file, and tests.
  AppState(workspace_profiles::WorkspaceProfile profile, storage::ProfileStore store)
      : m_repository(LockRank::DocumentRepository, std::move(store)),
        m_source_root(LockRank::SourceRoot, profile.source_directory),
        m_active_workspace_profile(LockRank::ActiveWorkspaceProfile, std::move(profile)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Read by account-bound work, written by every profile switch.
  SharedStateLock& profile_transition() { return m_profile_transition; }
  // Serialises share publishing and revoking with the sync pass's share recovery.
  StateMutex<std::monostate>& document_share_operations() { return m_document_share_operations; }
  // Admits one account sync pass at a time.
  StateMutex<std::monostate>& workspace_sync_round() { return m_workspace_sync_round; }
  // What steers the reads that follow public shares; built with the state.
  ShareFollow& share_follow() { return m_share_follow; }

  // The installed profile's store, source directory and record.
  StateMutex<std::optional<storage::ProfileStore>>& repository() { return m_repository; }
  StateMutex<std::filesystem::path>& source_root() { return m_source_root; }
  StateMutex<std::optional<workspace_profiles::WorkspaceProfile>>& active_workspace_profile() {
    return m_active_workspace_profile;
  }
  // The profile manager; it serialises its own work with the profile lock.
  const std::optional<workspace_profiles::WorkspaceProfiles>& workspace_profiles() const {
    return m_workspace_profiles;
  }

  // The account runtime the set-up step built before this state; none in
  // states made without one (tests of the locks and stores).
  const std::shared_ptr<const account_runtime::AccountRuntime>& account_runtime() const {
    return m_account_runtime;
  }
  void set_account_runtime(std::shared_ptr<const account_runtime::AccountRuntime> runtime) {
    m_account_runtime = std::move(runtime);
  }

  // The own-key model provider's runtime, installed once by the set-up step
  // before the state is shared; none in states made for tools and tests.
  void install_byok_runtime(std::shared_ptr<byok::ByokRuntime> runtime) {
    m_byok_runtime = std::move(runtime);
  }
  const std::shared_ptr<byok::ByokRuntime>& byok_runtime() const { return m_byok_runtime; }

  // The keyring and executable path of the local-agent integrations,
  // installed once by the set-up step before the state is shared; none in
  // states made for tools and tests, where creating an integration finds no
  // keyring.
  void install_local_agent_platform(std::shared_ptr<const local_agent::LocalAgentPlatform> platform) {
    m_local_agent_platform = std::move(platform);
  }
  const std::shared_ptr<const local_agent::LocalAgentPlatform>& local_agent_platform() const {
    return m_local_agent_platform;
  }

  // The session ledgers of the external agents' MCP sessions; built with the
  // state, shared with the broker's connection threads.
  const std::shared_ptr<LocalAgentRuntime>& local_agent_runtime() const { return m_local_agent_runtime; }
  // The cloud library's client, installed once by the set-up step before the
  // state is shared; none in states made for tools and tests, where a cloud
  // call finds the cloud unavailable.
  void install_cloud_integration_runtime(
      std::shared_ptr<const cloud_integration::CloudIntegrationRuntime> runtime) {
    m_cloud_integration_runtime = std::move(runtime);
  }
  const std::shared_ptr<const cloud_integration::CloudIntegrationRuntime>& cloud_integration_runtime() const {
    return m_cloud_integration_runtime;
  }

  // Admits at most three agent task runs at once; built with the state.
  AgentTaskRunLimiter& agent_task_run_limiter() { return m_agent_task_run_limiter; }

  // The texts the windows hand over as the application ends; built with the state.
  TextsKeptAtExit& kept_at_exit() { return m_kept_at_exit; }
  // Once the application ends, a command's write that waits for another
  // process's write lock waits no longer (workspace_commands::with_repository):
  // it is refused as busy, and what it carried stays with the texts kept at
  // exit. Any thread.
  void end_lock_waits() { m_lock_waits_ended.store(true, std::memory_order_release); }
  bool lock_waits_ended() const { return m_lock_waits_ended.load(std::memory_order_acquire); }

  // False until the account-session resolution has settled the active profile.
  bool workspace_ready() const { return m_workspace_ready.load(std::memory_order_acquire); }
  void set_workspace_ready() { m_workspace_ready.store(true, std::memory_order_release); }

 private:
  SharedStateLock m_profile_transition{LockRank::WorkspaceProfileTransition};
  StateMutex<std::monostate> m_document_share_operations{LockRank::DocumentShareOperations};
  StateMutex<std::monostate> m_workspace_sync_round{LockRank::WorkspaceSyncRound};
  ShareFollow m_share_follow;
  StateMutex<std::optional<storage::ProfileStore>> m_repository{LockRank::DocumentRepository};
  StateMutex<std::filesystem::path> m_source_root{LockRank::SourceRoot};
  StateMutex<std::optional<workspace_profiles::WorkspaceProfile>> m_active_workspace_profile{
      LockRank::ActiveWorkspaceProfile};
  std::optional<workspace_profiles::WorkspaceProfiles> m_workspace_profiles;
  std::shared_ptr<const account_runtime::AccountRuntime> m_account_runtime;
  std::shared_ptr<byok::ByokRuntime> m_byok_runtime;
  std::shared_ptr<const local_agent::LocalAgentPlatform> m_local_agent_platform;
  std::shared_ptr<const cloud_integration::CloudIntegrationRuntime> m_cloud_integration_runtime;
  std::atomic<bool> m_workspace_ready{false};
  std::atomic<bool> m_lock_waits_ended{false};
  TextsKeptAtExit m_kept_at_exit;
  std::shared_ptr<LocalAgentRuntime> m_local_agent_runtime = make_local_agent_runtime();
  AgentTaskRunLimiter m_agent_task_run_limiter{kAgentTaskRunMax};
};

}  // namespace orvo::desktop::state
