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
//
// Two more things are kept for the window and the rounds: which uploads the
// service was last read without (the window then shows no share, since the
// service serves none), and the uploads whose record ended with their wait
// while no answer ever came. Such an upload can still land, later than any
// wait; each round of this run reads whether it did, and withdraws it.
// Shared by the share commands and the sync rounds' recovery; thread-safe.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvo::desktop::state {

class ShareUploadWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The transport's time-out for one service request: a request still held
  // somewhere is given as long again after its client gave up.
  static constexpr std::chrono::seconds kLandingTimeout{120};

  // An end-to-end run may shorten the wait through this variable (1 to 300
  // whole seconds; anything else is ignored), as it shortens the rounds'.
  static constexpr std::string_view kLandingTestVariable = "ORVO_PLEN_TEST_SHARE_LANDING_SECONDS";
  [[nodiscard]] static std::chrono::seconds landing_timeout_from_environment() {
    const char* text = std::getenv(std::string(kLandingTestVariable).c_str());
    const std::string_view value = text == nullptr ? std::string_view() : std::string_view(text);
    if (value.empty() || value.size() > 3 || value.find_first_not_of("0123456789") != std::string_view::npos)
      return kLandingTimeout;
    const int seconds = std::stoi(std::string(value));
    return seconds < 1 || seconds > 300 ? kLandingTimeout : std::chrono::seconds(seconds);
  }

  ShareUploadWatch()
      : ShareUploadWatch(&std::chrono::steady_clock::now, landing_timeout_from_environment()) {}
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
  // Whether the service answered the upload `operation_id` in this run.
  [[nodiscard]] bool was_answered(std::string_view operation_id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_uploads.find(operation_id);
    return it != m_uploads.end() && !it->second;
  }
  // The service was just read without any version of the upload
  // `operation_id`, which may still land.
  void seen_absent(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    m_absent.emplace(operation_id);
  }
  // Whether the service's last read showed no version of `operation_id`.
  [[nodiscard]] bool known_absent(std::string_view operation_id) const {
    std::lock_guard lock(m_mutex);
    return m_absent.contains(operation_id);
  }
  // The upload's pending record ended: nothing more is asked about it.
  void forget(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_uploads.find(operation_id); it != m_uploads.end()) m_uploads.erase(it);
    if (const auto it = m_absent.find(operation_id); it != m_absent.end()) m_absent.erase(it);
  }

  // An upload whose record ended with its wait, never answered: where it
  // would land.
  struct LateUpload {
    std::string document_id;
    std::string workspace_id;
    std::string operation_id;
    friend bool operator==(const LateUpload&, const LateUpload&) = default;
  };
  void watch_late(LateUpload upload) {
    std::lock_guard lock(m_mutex);
    std::string key = upload.operation_id;
    m_late.insert_or_assign(std::move(key), std::move(upload));
  }
  // The uploads watched for a late landing, oldest operation first.
  [[nodiscard]] std::vector<LateUpload> late_uploads() const {
    std::lock_guard lock(m_mutex);
    std::vector<LateUpload> out;
    out.reserve(m_late.size());
    for (const auto& [id, upload] : m_late) out.push_back(upload);
    return out;
  }
  // Whether some upload of `document_id` is watched for a late landing.
  [[nodiscard]] bool watches_late(std::string_view document_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, upload] : m_late)
      if (upload.document_id == document_id) return true;
    return false;
  }
  // The late upload `operation_id` was found on the service and taken care of.
  void found_late(std::string_view operation_id) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_late.find(operation_id); it != m_late.end()) m_late.erase(it);
  }

  // Tests: a new run of the application that reads `clock`, started at its
  // current time and knowing of no upload.
  void set_clock(Clock clock) {
    std::lock_guard lock(m_mutex);
    m_clock = std::move(clock);
    m_run_started = m_clock();
    m_uploads.clear();
    m_absent.clear();
    m_late.clear();
  }

 private:
  mutable std::mutex m_mutex;
  Clock m_clock;
  std::chrono::seconds m_timeout;
  std::chrono::steady_clock::time_point m_run_started;
  // By operation id: when its request ended unanswered, or none once answered.
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>, std::less<>> m_uploads;
  std::set<std::string, std::less<>> m_absent;
  // By operation id (a UUID version 7: in the order they were made).
  std::map<std::string, LateUpload, std::less<>> m_late;
};

}  // namespace orvo::desktop::state
