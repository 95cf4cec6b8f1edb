/*
 * Counts the permits that are out under one mutex: acquire sleeps on the condition variable while
 * the count is at the maximum, and a permit's destructor or move assignment gives its slot back
 * through release.
 */
#include "desktop/state/agent_task_run_limiter.h"

namespace orvo::desktop::state {

AgentTaskRunPermit& AgentTaskRunPermit::operator=(AgentTaskRunPermit&& other) noexcept {
  // Without this test, assigning a permit to itself would release a slot whose run is still going.
  if (this != &other) {
    if (m_limiter != nullptr) m_limiter->release();
    m_limiter = std::exchange(other.m_limiter, nullptr);
  }
  return *this;
}

AgentTaskRunPermit::~AgentTaskRunPermit() {
  if (m_limiter != nullptr) m_limiter->release();
}

CommandResult<AgentTaskRunPermit> AgentTaskRunLimiter::acquire() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (m_poisoned) {
      return std::unexpected(CommandError::make(kAgentRuntimeErrorCode, kAgentRuntimeErrorMessage));
    }
    if (m_active < m_max) {
      ++m_active;
      return AgentTaskRunPermit(*this);
    }
    // The wait drops the mutex while asleep; the loop then tests again, since another caller may
    // have taken the slot first.
    m_available.wait(lock);
  }
}

void AgentTaskRunLimiter::release() {
  std::lock_guard lock(m_mutex);
  if (m_poisoned) return;
  if (m_active > 0) --m_active;
  m_available.notify_one();
}

std::size_t AgentTaskRunLimiter::active() const {
  std::lock_guard lock(m_mutex);
  return m_active;
}

bool AgentTaskRunLimiter::poisoned() const {
  std::lock_guard lock(m_mutex);
  return m_poisoned;
}

void AgentTaskRunLimiter::poison_for_test() {
  std::lock_guard lock(m_mutex);
  m_poisoned = true;
  // Waiters answer the error instead of waiting for a permit that never comes.
  m_available.notify_all();
}

}  // namespace orvo::desktop::state
