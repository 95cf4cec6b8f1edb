#pragma once
// AgentTaskRunLimiter: admits at most `max` agent task runs at once across the
// whole application (3 in the application state). A run holds an
// AgentTaskRunPermit from before it touches the model until it ends; the
// permit is given back when it is destroyed, on every path out of the run,
// an exception included. The limiter's own mutex is held only inside acquire
// and release, never across a run, and is independent of every other lock.
// Waiting is not fair: a freed permit goes to whichever waiter wakes first.
// Safe to use from any thread; acquire blocks, so only blocking-pool threads
// call it.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>

#include "desktop/command_error.h"

namespace orvo::desktop::state {

inline constexpr std::size_t kAgentTaskRunMax = 3;
inline constexpr std::string_view kAgentRuntimeErrorCode = "AGENT_RUNTIME_ERROR";
inline constexpr std::string_view kAgentRuntimeErrorMessage = "Agent 执行线程暂时不可用，请重试。";

class AgentTaskRunLimiter;

// One admitted run; move-only. Destroying it (or moving over it) releases it.
class AgentTaskRunPermit {
 public:
  AgentTaskRunPermit(AgentTaskRunPermit&& other) noexcept
      : m_limiter(std::exchange(other.m_limiter, nullptr)) {}
  AgentTaskRunPermit& operator=(AgentTaskRunPermit&& other) noexcept;
  AgentTaskRunPermit(const AgentTaskRunPermit&) = delete;
  AgentTaskRunPermit& operator=(const AgentTaskRunPermit&) = delete;
  ~AgentTaskRunPermit();

 private:
  friend class AgentTaskRunLimiter;
  explicit AgentTaskRunPermit(AgentTaskRunLimiter& limiter) : m_limiter(&limiter) {}
  AgentTaskRunLimiter* m_limiter;
};

class AgentTaskRunLimiter {
 public:
  explicit AgentTaskRunLimiter(std::size_t max = kAgentTaskRunMax) : m_max(max) {}
  AgentTaskRunLimiter(const AgentTaskRunLimiter&) = delete;
  AgentTaskRunLimiter& operator=(const AgentTaskRunLimiter&) = delete;

  // Waits until fewer than `max` permits are out and takes one. A poisoned
  // limiter answers "AGENT_RUNTIME_ERROR" / kAgentRuntimeErrorMessage (no
  // diagnostic), also to callers already waiting.
  [[nodiscard]] CommandResult<AgentTaskRunPermit> acquire();

  // Permits out now.
  [[nodiscard]] std::size_t active() const;
  [[nodiscard]] std::size_t max() const { return m_max; }
  [[nodiscard]] bool poisoned() const;

  // Gives back one permit (lowering `active`, never below 0) and wakes one
  // waiter; a poisoned limiter changes nothing. Permits call it; public so
  // that a release without a permit out can be shown to leave 0.
  void release();

  // Marks the limiter unusable for good, as a lock released while its holder
  // failed would be (tests only: nothing else holds the mutex across work
  // that could fail).
  void poison_for_test();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_available;
  std::size_t m_active = 0;
  std::size_t m_max;
  bool m_poisoned = false;
};

}  // namespace orvo::desktop::state
