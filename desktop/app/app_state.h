#pragma once
// AppState: the one object of shared application state that commands and
// background threads reach through the shell's managed state. Built once by
// the set-up step and never replaced; a profile switch replaces the contents
// of its fields under its locks. Its locks nest in this order: "workspace sync
// round" → "document share operations" → "workspace profile transition" →
// "document repository" → "source root" → "active workspace profile".
//
// Still to come: the active store ("document repository"), the source root, the
// active profile record and the runtimes join as their subsystems land; the
// locks without data below are complete already.

#include <atomic>
#include <variant>

#include "desktop/app/state_lock.h"

namespace orvo::desktop::app {

inline constexpr std::string_view kDocumentShareOperationsLockName = "document share operations";
inline constexpr std::string_view kWorkspaceSyncRoundLockName = "workspace sync round";

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Read by account-bound work, written by every profile switch.
  SharedStateLock& profile_transition() { return m_profile_transition; }
  // Serialises share publishing and revoking with the sync pass's share recovery.
  StateMutex<std::monostate>& document_share_operations() { return m_document_share_operations; }
  // Admits one account sync pass at a time.
  StateMutex<std::monostate>& workspace_sync_round() { return m_workspace_sync_round; }

  // False until the account-session resolution has settled the active profile.
  bool workspace_ready() const { return m_workspace_ready.load(std::memory_order_acquire); }
  void set_workspace_ready() { m_workspace_ready.store(true, std::memory_order_release); }

 private:
  SharedStateLock m_profile_transition;
  StateMutex<std::monostate> m_document_share_operations;
  StateMutex<std::monostate> m_workspace_sync_round;
  std::atomic<bool> m_workspace_ready{false};
};

}  // namespace orvo::desktop::app
