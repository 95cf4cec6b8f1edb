#pragma once
// Captures the diagnostics recorded while it lives, answering sequential ids.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/diagnostic_sink.h"

namespace orvo::desktop::testing {

struct RecordedDiagnostic {
  std::string id;
  std::string category;
  std::string event_code;
  std::string source;
  std::optional<std::string> user_facing_code;
  DiagnosticFacts facts{};
};

class RecordingDiagnostics {
 public:
  RecordingDiagnostics() {
    set_diagnostic_recorder([this](const DiagnosticReport& report) {
      std::lock_guard lock(m_mutex);
      std::string id = "diag-" + std::to_string(m_records.size() + 1);
      m_records.push_back({id, std::string(report.category), std::string(report.event_code),
                           std::string(report.source), report.facts.user_facing_code, report.facts});
      return id;
    });
  }
  ~RecordingDiagnostics() { set_diagnostic_recorder(nullptr); }
  RecordingDiagnostics(const RecordingDiagnostics&) = delete;
  RecordingDiagnostics& operator=(const RecordingDiagnostics&) = delete;

  std::vector<RecordedDiagnostic> records() {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::vector<RecordedDiagnostic> m_records;
};

}  // namespace orvo::desktop::testing
