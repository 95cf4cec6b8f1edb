#pragma once
// The broker's memory of external agents' MCP sessions: one SessionLedger per
// session id (what that session has read), bound to the profile and
// integration that created it. Kept across connections; forgotten only all
// at once (a 129th session, or the claim of the guest workspace).

#include <map>
#include <string>

#include "core/local_agent/local_agent_reading.h"
#include "desktop/state/state_lock.h"

namespace orvo::desktop::state {

class LocalAgentRuntime {
 public:
  using Sessions = std::map<std::string, core::local_agent::SessionLedger, std::less<>>;

  StateMutex<Sessions>& sessions() { return m_sessions; }

  // Forgets every ledger; does nothing when the mutex is poisoned.
  void invalidate_sessions();

 private:
  StateMutex<Sessions> m_sessions{LockRank::LocalAgentSessions};
};

}  // namespace orvo::desktop::state
