#pragma once
// Captures the diagnostics recorded while it lives, answering sequential ids.

#include <memory>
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
  // The recorder holds the log, not this object: record_diagnostic calls a
  // copy of the recorder outside its lock, so a background task of an earlier
  // application can still be writing after this object is gone.
  RecordingDiagnostics() : m_log(std::make_shared<Log>()) {
    set_diagnostic_recorder([log = m_log](const DiagnosticReport& report) {
      std::lock_guard lock(log->mutex);
      std::string id = "diag-" + std::to_string(log->records.size() + 1);
      log->records.push_back({id, std::string(report.category), std::string(report.event_code),
                              std::string(report.source), report.facts.user_facing_code, report.facts});
      return id;
    });
  }
  ~RecordingDiagnostics() { set_diagnostic_recorder(nullptr); }
  RecordingDiagnostics(const RecordingDiagnostics&) = delete;
  RecordingDiagnostics& operator=(const RecordingDiagnostics&) = delete;

  std::vector<RecordedDiagnostic> records() {
    std::lock_guard lock(m_log->mutex);
    return m_log->records;
  }

 private:
  struct Log {
    std::mutex mutex;
    std::vector<RecordedDiagnostic> records;
  };
  std::shared_ptr<Log> m_log;
};

}  // namespace orvo::desktop::testing
