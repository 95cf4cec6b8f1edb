/*
 * Builds the read/write lock from counters guarded by m_mutex, which is not kept for a guard's
 * lifetime. Reading and writing both check the rank, wait, test for poison, note the lock and
 * return a guard whose destructor unlocks. Poison is tested after the wait because a writer may
 * set it while others queue.
 */
#include "desktop/state/state_lock.h"

#include <string>

namespace orvo::desktop::state {

CommandError poisoned_lock_error(std::string_view name) {
  std::string message = std::string(name) + " is unavailable";
  return CommandError::diagnosed_with_context(kLocalStateUnavailable, message, "runtime",
                                              "state_lock_poisoned", DiagnosticFacts{});
}

std::optional<SharedStateLock::ReadGuard> SharedStateLock::read_unless_poisoned() {
  check_lock_order(m_rank);
  lock_shared();
  if (poisoned()) {
    unlock_shared();
    return std::nullopt;
  }
  note_lock_held(this, m_rank);
  return ReadGuard(*this);
}

CommandResult<SharedStateLock::ReadGuard> SharedStateLock::read(std::string_view name) {
  auto guard = read_unless_poisoned();
  if (!guard) return std::unexpected(poisoned_lock_error(name));
  return *std::move(guard);
}

CommandResult<SharedStateLock::WriteGuard> SharedStateLock::write(std::string_view name) {
  check_lock_order(m_rank);
  lock();
  if (poisoned()) {
    unlock();
    return std::unexpected(poisoned_lock_error(name));
  }
  note_lock_held(this, m_rank);
  return WriteGuard(*this);
}

void SharedStateLock::lock_shared() {
  std::unique_lock guard(m_mutex);
  // New readers queue behind a waiting writer.
  m_changed.wait(guard, [this] { return !m_writer && m_waiting_writers == 0; });
  ++m_readers;
}

void SharedStateLock::unlock_shared() {
  note_lock_released(this, m_rank);
  std::lock_guard guard(m_mutex);
  // Only the last reader out can let a writer in: going from 2 to 1 wakes nobody.
  if (--m_readers == 0) m_changed.notify_all();
}

void SharedStateLock::lock() {
  std::unique_lock guard(m_mutex);
  // Counted before waiting, so lock_shared holds back new readers while the present ones finish.
  ++m_waiting_writers;
  m_changed.wait(guard, [this] { return !m_writer && m_readers == 0; });
  --m_waiting_writers;
  m_writer = true;
}

void SharedStateLock::unlock() {
  note_lock_released(this, m_rank);
  std::lock_guard guard(m_mutex);
  m_writer = false;
  // Readers and writers share one condition variable, so all are woken and each tests its own
  // predicate again.
  m_changed.notify_all();
}

}  // namespace orvo::desktop::state
