/*
 * Runs submitted jobs on threads that grow with demand. submit() stores the job in m_jobs and
 * queues a pointer to it; work() takes pointers from the front, runs the task unlocked, then
 * erases the record. One mutex guards the queue, the records, the idle count and the thread list.
 */
#include "desktop/platform/shell/worker_pool.h"

namespace orvo::desktop::platform::shell {

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::string label, Task task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) return false;
    Job& job = m_jobs.emplace_back(Job{std::move(label), std::stop_source(), std::move(task)});
    m_queue.push_back(&job);
    // A notified worker counts as idle until it retakes the lock, so the queue length is compared:
    // with one idle worker, a second quick submit sees 1 < 2 and starts a thread.
    if (m_idle < m_queue.size()) {
      m_threads.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  m_ready.notify_one();
  return true;
}

std::size_t WorkerPool::cancel(std::string_view label) {
  std::lock_guard lock(m_mutex);
  std::size_t cancelled = 0;
  for (Job& job : m_jobs) {
    // request_stop() is true only for the first request, so a job already cancelled isn't counted
    // again.
    if (job.label == label && job.stop.request_stop()) ++cancelled;
  }
  return cancelled;
}

void WorkerPool::stop() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_stopped = true;
    for (Job& job : m_jobs) job.stop.request_stop();
    // Moved out so that the join runs unlocked; a worker needs the mutex to leave its loop.
    threads.swap(m_threads);
  }
  for (std::jthread& thread : threads) thread.request_stop();
  m_ready.notify_all();
  threads.clear();  // joins
  // Tasks still queued never ran; dropping them releases what they hold.
  std::lock_guard lock(m_mutex);
  m_queue.clear();
  m_jobs.clear();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

void WorkerPool::work(std::stop_token pool_stop) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    bool ready = m_ready.wait(lock, pool_stop, [this] { return !m_queue.empty(); });
    --m_idle;
    if (!ready) return;
    Job* job = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    job->task(job->stop.get_token());
    job->task = nullptr;  // release what the task held before the job record goes
    lock.lock();
    m_jobs.remove_if([job](const Job& held) { return &held == job; });
  }
}

}  // namespace orvo::desktop::platform::shell
