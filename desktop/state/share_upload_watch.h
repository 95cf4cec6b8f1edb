#pragma once
// The uploads of public-share publishes whose answer never came, for as long
// as the service may still apply them. A request its client gave up on (the
// connection broke, the time-out passed) can reach the service later all the
// same: a proxy or a relay may hold it and pass it on. So the service showing
// no such version proves nothing until a time-out has passed since the
// request ended. An upload an earlier run of the application sent is known
// here only by its pending record; it ended when that run did at the latest,
// so its time-out counts from this run's start. An upload the service
// answered took effect then or never, so nothing of it is still on its way.
// Shared by the share commands and the sync rounds' recovery; thread-safe.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvo::desktop::state {

class ShareUploadWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The transport's time-out for one service request: a request still held
  // somewhere is given as long again after its client gave up.
  static constexpr std::chrono::seconds kLandingTimeout{120};

  ShareUploadWatch() : ShareUploadWatch(&std::chrono::steady_clock::now) {}
  // This run counts as started at the clock's current time.
  explicit ShareUploadWatch(Clock clock, std::chrono::seconds timeout = kLandingTimeout)
      : m_clock(std::move(clock)), m_timeout(timeout), m_run_started(m_clock()) {}

  // The request of the upload `operation_id` just ended without the
  // service's answer.
  void ended_unanswered(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    m_uploads.insert_or_assign(std::string(operation_id), m_clock());
  }
  // The service answered the upload `operation_id`.
  void answered(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    m_uploads.insert_or_assign(std::string(operation_id), std::nullopt);
  }
  // Whether the upload `operation_id` may still reach the service.
  [[nodiscard]] bool may_still_land(std::string_view operation_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(operation_id);
    if (it != m_uploads.end() && !it->second) return false;
    const auto ended = it != m_uploads.end() ? *it->second : m_run_started;
    return m_clock() < ended + m_timeout;
  }
  // The upload's pending record ended: nothing more is asked about it.
  void forget(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_uploads.find(operation_id); it != m_uploads.end()) m_uploads.erase(it);
  }

  // Tests: a new run of the application that reads `clock`, started at its
  // current time and knowing of no upload.
  void set_clock(Clock clock) {
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
    m_run_started = m_clock();
    m_uploads.clear();
  }

 private:
  mutable std::mutex m_mutex;
  Clock m_clock;
  std::chrono::seconds m_timeout;
  std::chrono::steady_clock::time_point m_run_started;
  // By operation id: when its request ended unanswered, or none once answered.
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>, std::less<>> m_uploads;
};

}  // namespace orvo::desktop::state
