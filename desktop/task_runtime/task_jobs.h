#pragma once
// Where task runtime work runs. A task command body that runs model work is
// one blocking job: it runs on a blocking-pool thread and the caller waits for
// its result; an exception escaping it is recorded as a diagnostic and the job
// counts as ended without a result ("AGENT_RUNTIME_ERROR"). Scheduled
// attempts run as detached jobs on a pool of their own, so that jobs waiting
// for a run permit never hold up the shell's other blocking work (imports,
// exports). While an attempt runs, its task's stop source is registered, so
// that a cancel can ask it to stop. Every type here is safe from any thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/command_error.h"
#include "desktop/platform/shell/worker_pool.h"
#include "desktop/task_runtime/attempt_model.h"
#include "desktop/task_runtime/task_runtime_texts.h"

namespace orvo::desktop::task_runtime {

// Records the diagnostic of a job that ended by an exception.
void record_job_failure();

// Runs `body` to its end on the calling thread; its result, or nothing when
// an exception escaped it (recorded with record_job_failure).
template <class T>
[[nodiscard]] std::optional<T> run_job(const std::function<T()>& body) {
  try {
    return body();
  } catch (...) {
    record_job_failure();
    return std::nullopt;
  }
}

// The answer of a blocking task body: its result, or "AGENT_RUNTIME_ERROR" /
// "Agent 执行线程暂时不可用，请重试。" when it ended without one.
template <class T>
[[nodiscard]] CommandResult<T> run_blocking_task_body(const std::function<CommandResult<T>()>& body) {
  std::optional<CommandResult<T>> result = run_job<CommandResult<T>>(body);
  if (!result) {
    return std::unexpected(
        CommandError::make(texts::kAgentRuntimeErrorCode, texts::kAgentRuntimeErrorMessage));
  }
  return *std::move(result);
}

// The stop sources of the attempts running now, by task id. An attempt holds
// its registration for as long as it runs; a later registration of the same
// task replaces the earlier one until it ends.
class TaskStopRegistry {
 public:
  class Registration {
   public:
    Registration(Registration&& other) noexcept
        : m_registry(std::exchange(other.m_registry, nullptr)),
          m_task_id(std::move(other.m_task_id)),
          m_serial(other.m_serial),
          m_token(std::move(other.m_token)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

    // Set once a stop of the task was requested.
    [[nodiscard]] std::stop_token token() const { return m_token; }

   private:
    friend class TaskStopRegistry;
    Registration(TaskStopRegistry& registry, std::string task_id, std::uint64_t serial, std::stop_token token)
        : m_registry(&registry), m_task_id(std::move(task_id)), m_serial(serial), m_token(std::move(token)) {}
    TaskStopRegistry* m_registry;
    std::string m_task_id;
    std::uint64_t m_serial;
    std::stop_token m_token;
  };

  [[nodiscard]] Registration register_attempt(std::string task_id);
  // Asks the task's running attempt to stop; false when none is registered.
  bool request_stop(std::string_view task_id);
  [[nodiscard]] bool is_registered(std::string_view task_id) const;

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::stop_source source;
  };
  void unregister(const std::string& task_id, std::uint64_t serial);

  mutable std::mutex m_mutex;
  std::map<std::string, Entry, std::less<>> m_entries;
  std::uint64_t m_next_serial = 0;
};

// What the task runtime keeps for the whole application: the pool of detached
// jobs and the stop registry. Managed by the shell; its pool stops (asking
// every job to stop and joining them) when it is destroyed.
class TaskRuntimeState {
 public:
  TaskRuntimeState() = default;
  TaskRuntimeState(const TaskRuntimeState&) = delete;
  TaskRuntimeState& operator=(const TaskRuntimeState&) = delete;

  // Runs `job` on the detached pool under `label`; an exception escaping it is
  // recorded and ends only that job. False when the pool has stopped (the job
  // is dropped without running).
  [[nodiscard]] bool spawn_detached(std::string label, std::function<void(std::stop_token)> job);

  platform::shell::WorkerPool& detached_jobs() { return m_detached_jobs; }
  TaskStopRegistry& stops() { return m_stops; }

  // Replaces how attempts build their model access; set before the shell
  // runs (tests with scripted model access).
  void set_model_factory(AttemptModelFactory factory) { m_model_factory = std::move(factory); }
  // The factory set, or nullptr for the model router.
  [[nodiscard]] const AttemptModelFactory* model_factory() const {
    return m_model_factory ? &m_model_factory : nullptr;
  }
  // Replaces the clock of the attempts' time budgets; set before the shell
  // runs (tests).
  void set_steady_clock(SteadyNow clock) { m_steady_clock = std::move(clock); }
  // The clock set, or nullptr for the system's monotonic clock.
  [[nodiscard]] const SteadyNow* steady_clock() const { return m_steady_clock ? &m_steady_clock : nullptr; }

 private:
  AttemptModelFactory m_model_factory;
  SteadyNow m_steady_clock;
  TaskStopRegistry m_stops;
  platform::shell::WorkerPool m_detached_jobs;  // last: stopped and joined first
};

}  // namespace orvo::desktop::task_runtime
