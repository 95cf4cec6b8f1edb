/*
 * Creates the shared session memory and empties it under its lock, which is held until clear() has
 * finished.
 */
#include "desktop/state/local_agent_runtime.h"

#include "desktop/state/app_state.h"

namespace orvo::desktop::state {

std::shared_ptr<LocalAgentRuntime> make_local_agent_runtime() {
  return std::make_shared<LocalAgentRuntime>();
}

void LocalAgentRuntime::invalidate_sessions() {
  if (auto guard = lock_unless_poisoned(m_sessions)) (*guard)->clear();
}

}  // namespace orvo::desktop::state
