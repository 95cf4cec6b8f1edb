#pragma once
// A task event sink that keeps every event it is given, in order; safe from
// any thread.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/task_runtime/task_events.h"

namespace orvo::desktop::testing {

struct RecordedTaskEvent {
  std::string name;
  std::string payload_json;
  friend bool operator==(const RecordedTaskEvent&, const RecordedTaskEvent&) = default;
};

class RecordingTaskEvents final : public task_runtime::TaskEventSink {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back({std::string(event), std::string(payload_json)});
  }
  std::vector<RecordedTaskEvent> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::vector<RecordedTaskEvent> m_events;
};

}  // namespace orvo::desktop::testing
