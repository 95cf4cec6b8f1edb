#pragma once
// WorkerPool: the threads on which asynchronous commands do their blocking
// work (the store, files, the network). It grows a thread whenever a task
// arrives and no worker is idle, so a slow task never holds up another, and
// keeps idle workers for the next tasks. Every task receives a stop token;
// `cancel` requests a stop of the running and queued tasks of one label, and
// destroying the pool requests a stop of all of them and joins the workers.
// Safe to use from any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace orvo::desktop::platform::shell {

class WorkerPool {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  WorkerPool() = default;
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task` under `label` (a command name); false once the pool has
  // stopped, and the task is then dropped without running.
  [[nodiscard]] bool submit(std::string label, Task task);
  // Requests a stop of every running or queued task of `label`; answers how many.
  std::size_t cancel(std::string_view label);
  // Requests a stop of every task, runs no new one, and joins the workers.
  void stop();

  // Threads started so far (idle ones included).
  [[nodiscard]] std::size_t thread_count() const;

 private:
  struct Job {
    std::string label;
    std::stop_source stop;
    Task task;
  };
  void work(std::stop_token pool_stop);

  mutable std::mutex m_mutex;
  std::condition_variable_any m_ready;
  std::deque<Job*> m_queue;
  std::list<Job> m_jobs;  // queued and running; stable addresses
  std::size_t m_idle = 0;
  bool m_stopped = false;
  std::list<std::jthread> m_threads;
};

}  // namespace orvo::desktop::platform::shell
