#pragma once
// Locks of the application state that remember being poisoned. A guard that
// is released while an exception unwinds the scope that took it (it sees
// std::uncaught_exceptions() higher than when it was taken) marks its lock,
// and the mark is never cleared: lock(), lock_to_read(), read_lock() and
// write_lock() then answer "LOCAL_STATE_UNAVAILABLE" with "{name} is
// unavailable" and record a diagnostic each time. Releasing a read side never
// poisons.
//
// SharedStateLock prefers writers: once a writer waits, new readers queue
// behind it, so a stream of readers cannot starve a profile switch.
// A lock made with a rank has its nesting checked (lock_order.h); a guard is
// released on the thread that took it. All types here are safe to use from
// any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/command_error.h"
#include "desktop/state/lock_order.h"

namespace orvo::desktop::state {

inline constexpr std::string_view kLocalStateUnavailable = "LOCAL_STATE_UNAVAILABLE";

// The error of a poisoned lock named `name`; records "runtime"/"state_lock_poisoned".
[[nodiscard]] CommandError poisoned_lock_error(std::string_view name);

template <class T>
class StateMutex;
template <class T>
class StateGuard;
template <class T>
[[nodiscard]] CommandResult<StateGuard<T>> lock(StateMutex<T>& mutex, std::string_view name);
template <class T>
[[nodiscard]] std::optional<StateGuard<T>> lock_unless_poisoned(StateMutex<T>& mutex);

template <class T>
[[nodiscard]] CommandResult<StateGuard<T>> lock_to_read(StateMutex<T>& mutex, std::string_view name);

// A mutex over a value of type T (std::monostate for a lock without data).
//
// Its holder may lend the value to readers while it waits for something
// else without using it (StateGuard::lend_for): a reader (lock_to_read) then
// uses it in between, while every other locker still waits for the holder to
// let go. So the mutex has two parts: the turn, which a holder takes first and
// keeps for its whole hold, and the use of the value, which the holder gives
// up only while it lends it and which a reader takes alone.
template <class T>
class StateMutex {
 public:
  // An unranked mutex (a lock of other managed state).
  template <class... Args>
  explicit StateMutex(Args&&... args) : m_value(std::forward<Args>(args)...) {}
  // A mutex of the application state, checked against the lock order.
  template <class... Args>
  explicit StateMutex(LockRank rank, Args&&... args) : m_rank(rank), m_value(std::forward<Args>(args)...) {}
  StateMutex(const StateMutex&) = delete;
  StateMutex& operator=(const StateMutex&) = delete;

  bool poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

 private:
  friend class StateGuard<T>;
  friend std::optional<StateGuard<T>> lock_unless_poisoned<T>(StateMutex<T>& mutex);
  friend CommandResult<StateGuard<T>> lock_to_read<T>(StateMutex<T>& mutex, std::string_view name);

  std::mutex m_turn;   // a holder's, from its lock to its release
  std::mutex m_mutex;  // the use of the value: a holder's except while it lends it, or a reader's
  std::atomic<bool> m_poisoned{false};
  LockRank m_rank = LockRank::Unranked;
  T m_value;
};

// Holds a StateMutex, as its holder or as a reader; poisons it when
// released during unwinding.
template <class T>
class StateGuard {
 public:
  StateGuard(StateGuard&& other) noexcept
      : m_owner(std::exchange(other.m_owner, nullptr)),
        m_exceptions(other.m_exceptions),
        m_reader(other.m_reader) {}
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;
  StateGuard& operator=(StateGuard&&) = delete;
  ~StateGuard() {
    if (m_owner == nullptr) return;
    if (std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned.store(true, std::memory_order_release);
    note_lock_released(m_owner, m_owner->m_rank);
    m_owner->m_mutex.unlock();
    if (!m_reader) m_owner->m_turn.unlock();
  }

  T& operator*() { return m_owner->m_value; }
  T* operator->() { return &m_owner->m_value; }

  // The holder waits `pause` without touching the value, which a reader may
  // use meanwhile; it has the value back once the pause has passed and no
  // reader uses it. REQUIRES: a holder's guard (not a reader's), on the
  // thread that took it; the holder takes no lock and keeps no reference
  // into the value's use in between (it has none: it is only waiting).
  void lend_for(std::chrono::milliseconds pause) {
    m_owner->m_mutex.unlock();
    std::this_thread::sleep_for(pause);
    m_owner->m_mutex.lock();
  }

 private:
  friend std::optional<StateGuard<T>> lock_unless_poisoned<T>(StateMutex<T>& mutex);
  friend CommandResult<StateGuard<T>> lock_to_read<T>(StateMutex<T>& mutex, std::string_view name);
  StateGuard(StateMutex<T>& owner, bool reader)
      : m_owner(&owner), m_exceptions(std::uncaught_exceptions()), m_reader(reader) {}

  StateMutex<T>* m_owner;
  int m_exceptions;
  bool m_reader;  // holds only the use of the value, not the turn
};

// Acquires the mutex, waiting as long as it takes. A poisoned mutex is
// released at once and answered with none; nothing is recorded (for callers
// with an error type of their own).
template <class T>
std::optional<StateGuard<T>> lock_unless_poisoned(StateMutex<T>& mutex) {
  check_lock_order(mutex.m_rank);
  mutex.m_turn.lock();
  mutex.m_mutex.lock();
  if (mutex.poisoned()) {
    mutex.m_mutex.unlock();
    mutex.m_turn.unlock();
    return std::nullopt;
  }
  note_lock_held(&mutex, mutex.m_rank);
  return StateGuard<T>(mutex, false);
}

// Acquires the use of the value only, to read it: when the mutex is free, or
// while its holder lends it (StateGuard::lend_for), waiting as long as it
// takes. The reader changes nothing of the value and takes no other lock
// until it lets go: the holder that lent it waits for it. A poisoned mutex
// is answered with poisoned_lock_error(name).
template <class T>
CommandResult<StateGuard<T>> lock_to_read(StateMutex<T>& mutex, std::string_view name) {
  check_lock_order(mutex.m_rank);
  mutex.m_mutex.lock();
  if (mutex.poisoned()) {
    mutex.m_mutex.unlock();
    return std::unexpected(poisoned_lock_error(name));
  }
  note_lock_held(&mutex, mutex.m_rank);
  return StateGuard<T>(mutex, true);
}

// As lock_unless_poisoned, a poisoned mutex answered with poisoned_lock_error(name).
template <class T>
CommandResult<StateGuard<T>> lock(StateMutex<T>& mutex, std::string_view name) {
  auto guard = lock_unless_poisoned(mutex);
  if (!guard) return std::unexpected(poisoned_lock_error(name));
  return *std::move(guard);
}

// A read/write lock without data that prefers writers.
class SharedStateLock {
 public:
  explicit SharedStateLock(LockRank rank = LockRank::Unranked) : m_rank(rank) {}
  SharedStateLock(const SharedStateLock&) = delete;
  SharedStateLock& operator=(const SharedStateLock&) = delete;

  bool poisoned() const { return m_poisoned.load(std::memory_order_acquire); }

  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (m_owner != nullptr) m_owner->unlock_shared();
    }

   private:
    friend class SharedStateLock;
    explicit ReadGuard(SharedStateLock& owner) : m_owner(&owner) {}
    SharedStateLock* m_owner;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)), m_exceptions(other.m_exceptions) {}
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (m_owner == nullptr) return;
      if (std::uncaught_exceptions() > m_exceptions)
        m_owner->m_poisoned.store(true, std::memory_order_release);
      m_owner->unlock();
    }

   private:
    friend class SharedStateLock;
    explicit WriteGuard(SharedStateLock& owner) : m_owner(&owner), m_exceptions(std::uncaught_exceptions()) {}
    SharedStateLock* m_owner;
    int m_exceptions;
  };

  // The read side; poisoned: released at once and answered with the error.
  [[nodiscard]] CommandResult<ReadGuard> read(std::string_view name);
  // The read side; poisoned: released at once and answered with none, unrecorded.
  [[nodiscard]] std::optional<ReadGuard> read_unless_poisoned();
  // The write side; poisoned: released at once and answered with the error.
  [[nodiscard]] CommandResult<WriteGuard> write(std::string_view name);

 private:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_readers = 0;
  int m_waiting_writers = 0;
  bool m_writer = false;
  std::atomic<bool> m_poisoned{false};
  LockRank m_rank;
};

[[nodiscard]] inline CommandResult<SharedStateLock::ReadGuard> read_lock(SharedStateLock& lock,
                                                                         std::string_view name) {
  return lock.read(name);
}

// Used only for the profile-transition lock, so its name is fixed.
[[nodiscard]] inline CommandResult<SharedStateLock::WriteGuard> write_lock(SharedStateLock& lock) {
  return lock.write(kProfileTransitionLockName);
}

}  // namespace orvo::desktop::state
