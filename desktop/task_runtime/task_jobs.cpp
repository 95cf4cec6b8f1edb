/*
 * Tracks the stop source of each task's current attempt and runs detached jobs behind an exception
 * barrier. Registering yields a move-only handle whose destructor removes the entry again, and a
 * serial number tells attempts of the same task apart. One mutex guards the map and the serial
 * counter.
 */
#include "desktop/task_runtime/task_jobs.h"

#include "desktop/diagnostic_sink.h"

namespace orvo::desktop::task_runtime {

void record_job_failure() {
  (void)record_diagnostic(DiagnosticReport{texts::kJobFailedCategory, texts::kJobFailedEvent,
                                           kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
}

TaskStopRegistry::Registration::~Registration() {
  // A moved-from registration has a null registry, so the entry is removed once, by the final
  // holder.
  if (m_registry != nullptr) m_registry->unregister(m_task_id, m_serial);
}

TaskStopRegistry::Registration TaskStopRegistry::register_attempt(std::string task_id) {
  std::lock_guard lock(m_mutex);
  const std::uint64_t serial = ++m_next_serial;
  Entry& entry = m_entries[task_id];
  // If attempts with serials 1 and 2 overlap, the entry holds 2, and the end of attempt 1 leaves
  // it in place.
  entry = Entry{serial, std::stop_source()};
  return Registration(*this, std::move(task_id), serial, entry.source.get_token());
}

bool TaskStopRegistry::request_stop(std::string_view task_id) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(task_id);
  if (it == m_entries.end()) return false;
  // Stop callbacks run synchronously inside this call, with m_mutex held, so a callback on the
  // token must not call back into the registry.
  it->second.source.request_stop();
  return true;
}

bool TaskStopRegistry::is_registered(std::string_view task_id) const {
  std::lock_guard lock(m_mutex);
  return m_entries.contains(task_id);
}

void TaskStopRegistry::unregister(const std::string& task_id, std::uint64_t serial) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(task_id);
  // A later attempt of the same task may have replaced this one.
  if (it != m_entries.end() && it->second.serial == serial) m_entries.erase(it);
}

bool TaskRuntimeState::spawn_detached(std::string label, std::function<void(std::stop_token)> job) {
  return m_detached_jobs.submit(std::move(label), [job = std::move(job)](std::stop_token stop) {
    (void)run_job<bool>([&] {
      // run_job needs a value to return, hence the dummy true.
      job(stop);
      return true;
    });
  });
}

}  // namespace orvo::desktop::task_runtime
