/*
 * Admission is decided by counters and flags under one mutex: read and write wait for their
 * condition, record the hold and return a guard, and the guard hands it back through unlock.
 * Releases and poisoning wake all waiters, because readers and writers wait on the same condition
 * variable for different states.
 */
#include "desktop/account_runtime/identity_lock.h"

#include <exception>

namespace orvo::desktop::account_runtime {

using account::AccountClientError;
using account::AccountResult;

// The exception count is taken at the start, so a guard created during an unwinding already in
// progress does not poison the lock when it ends normally.
IdentityLock::Guard::Guard(IdentityLock* lock, Mode mode)
    : m_lock(lock), m_mode(mode), m_exceptions(std::uncaught_exceptions()) {}

IdentityLock::Guard& IdentityLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    m_lock = std::exchange(other.m_lock, nullptr);
    m_mode = other.m_mode;
    m_exceptions = other.m_exceptions;
  }
  return *this;
}

void IdentityLock::Guard::release() noexcept {
  if (m_lock == nullptr) return;
  // The pointer is emptied first, so a later release or the destructor does nothing.
  std::exchange(m_lock, nullptr)->unlock(m_mode, std::uncaught_exceptions() > m_exceptions);
}

AccountResult<IdentityLock::Guard> IdentityLock::read() {
  std::unique_lock lock(m_mutex);
  // Readers wait while a writer holds the lock or waits for it.
  m_changed.wait(lock, [this] { return m_poisoned || (!m_writer && m_waiting_writers == 0); });
  if (m_poisoned) return std::unexpected(AccountClientError::CoordinationUnavailable);
  ++m_readers;
  return Guard(this, Mode::Read);
}

AccountResult<IdentityLock::Guard> IdentityLock::write() {
  std::unique_lock lock(m_mutex);
  // Counted before the wait, which is what makes read hold back new readers; the count drops again
  // even when the wait ends in poisoning.
  ++m_waiting_writers;
  m_changed.notify_all();  // a test may be watching the queue
  m_changed.wait(lock, [this] { return m_poisoned || (!m_writer && m_readers == 0); });
  --m_waiting_writers;
  if (m_poisoned) {
    m_changed.notify_all();
    return std::unexpected(AccountClientError::CoordinationUnavailable);
  }
  m_writer = true;
  return Guard(this, Mode::Write);
}

void IdentityLock::unlock(Mode mode, bool poison) noexcept {
  {
    std::lock_guard lock(m_mutex);
    if (mode == Mode::Write) {
      m_writer = false;
    } else {
      --m_readers;
    }
    if (poison) m_poisoned = true;
  }
  m_changed.notify_all();
}

void IdentityLock::poison() {
  {
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
  }
  m_changed.notify_all();
}

bool IdentityLock::poisoned() const {
  std::lock_guard lock(m_mutex);
  return m_poisoned;
}

std::size_t IdentityLock::waiting_writers() const {
  std::lock_guard lock(m_mutex);
  return m_waiting_writers;
}

}  // namespace orvo::desktop::account_runtime
