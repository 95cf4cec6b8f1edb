#pragma once
// The two locks of the account runtime. The identity lock is a read/write
// lock that prefers writers: once a writer waits, readers arriving later
// queue behind it, so a sign-out is never starved by a stream of model calls.
// It is not re-entrant: a thread that holds it must not take it again. Both
// locks are poisoned when a holder leaves by an exception (the nearest thing
// to a failure in the middle of the guarded work), and a poisoned lock is
// never taken again: every later acquisition fails with
// CoordinationUnavailable.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::account_runtime {

class IdentityLock {
 public:
  enum class Mode : std::uint8_t { Read, Write };

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : m_lock(std::exchange(other.m_lock, nullptr)),
          m_mode(other.m_mode),
          m_exceptions(other.m_exceptions) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Releases early; marks the lock poisoned when an exception is unwinding
    // through the holder.
    void release() noexcept;
    [[nodiscard]] Mode mode() const { return m_mode; }

   private:
    friend class IdentityLock;
    Guard(IdentityLock* lock, Mode mode);
    IdentityLock* m_lock;
    Mode m_mode;
    int m_exceptions;
  };

  [[nodiscard]] account::AccountResult<Guard> read();
  [[nodiscard]] account::AccountResult<Guard> write();
  void poison();
  [[nodiscard]] bool poisoned() const;
  // For tests that wait until a writer queues: the writers waiting now.
  [[nodiscard]] std::size_t waiting_writers() const;

 private:
  void unlock(Mode mode, bool poison) noexcept;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_readers = 0;
  std::size_t m_waiting_writers = 0;
  bool m_writer = false;
  bool m_poisoned = false;
};

// A mutex over one value, poisoned like the identity lock.
template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)),
          m_lock(std::move(other.m_lock)),
          m_exceptions(other.m_exceptions) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { unlock(); }
    T& operator*() const { return m_owner->m_value; }
    T* operator->() const { return &m_owner->m_value; }
    void unlock() noexcept {
      if (m_owner == nullptr) return;
      if (std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
      m_owner = nullptr;
      m_lock.unlock();
    }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
        : m_owner(owner), m_lock(std::move(lock)), m_exceptions(std::uncaught_exceptions()) {}
    PoisonableMutex* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  explicit PoisonableMutex(T value = T()) : m_value(std::move(value)) {}

  [[nodiscard]] account::AccountResult<Guard> lock() {
    std::unique_lock lock(m_mutex);
    if (m_poisoned) return std::unexpected(account::AccountClientError::CoordinationUnavailable);
    return Guard(this, std::move(lock));
  }
  // The guard when the mutex was free; none when another holder has it.
  [[nodiscard]] account::AccountResult<std::optional<Guard>> try_lock() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Guard>();
    if (m_poisoned) return std::unexpected(account::AccountClientError::CoordinationUnavailable);
    return std::optional<Guard>(Guard(this, std::move(lock)));
  }
  void poison() {
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
  }

 private:
  std::mutex m_mutex;
  bool m_poisoned = false;
  T m_value;
};

}  // namespace orvo::desktop::account_runtime
