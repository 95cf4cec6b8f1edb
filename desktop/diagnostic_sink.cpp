#include "desktop/diagnostic_sink.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "core/id/new_id.h"

namespace orvo::desktop {
namespace {

std::mutex g_recorder_mutex;
DiagnosticRecorder g_recorder;

std::string record_to_stderr(const DiagnosticReport& report) {
  std::string id = core::new_id();
  std::string line = "orvo-plen diagnostic " + id + " " + std::string(report.category) + "/" +
                     std::string(report.event_code) + " source=" + std::string(report.source) +
                     " severity=" + std::string(report.severity);
  if (report.facts.user_facing_code) line += " code=" + *report.facts.user_facing_code;
  line += "\n";
  std::fputs(line.c_str(), stderr);
  return id;
}

}  // namespace

void set_diagnostic_recorder(DiagnosticRecorder recorder) {
  std::lock_guard lock(g_recorder_mutex);
  g_recorder = std::move(recorder);
}

std::string record_diagnostic(const DiagnosticReport& report) {
  DiagnosticRecorder recorder;
  {
    std::lock_guard lock(g_recorder_mutex);
    recorder = g_recorder;
  }
  if (recorder) return recorder(report);
  return record_to_stderr(report);
}

}  // namespace orvo::desktop
