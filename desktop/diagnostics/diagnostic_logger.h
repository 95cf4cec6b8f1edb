#pragma once
// DiagnosticLogger: appends every recorded event as one JSON line to
// "diagnostics.jsonl" in the application data directory, moving the file aside
// to "diagnostics.previous.jsonl" (one generation) when the new line would take
// it past 512 KiB. An in-process mutex orders this process's threads and an
// advisory lock (flock) on "diagnostics.lock" orders every process writing to
// the same directory; both are held from the size check to the end of the
// write, so rotating and appending are one step for every writer.
// Thread-safe; the logger keeps no file open between appends.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostics_error.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::string_view kLogFileName = "diagnostics.jsonl";
inline constexpr std::uintmax_t kLogRotateBytes = 524'288;

class DiagnosticLogger {
 public:
  // `log_path` is the directory joined with "diagnostics.jsonl"; the lock file
  // and the rotated log sit beside it.
  explicit DiagnosticLogger(std::filesystem::path log_path);
  DiagnosticLogger(const DiagnosticLogger&) = delete;
  DiagnosticLogger& operator=(const DiagnosticLogger&) = delete;

  // Appends the event's JSON and one LF, waiting as long as another holder
  // keeps the advisory lock. Nothing is synced to disk. Errors: Io (lock file,
  // lock, size query, rotation, open, write), Serialization.
  [[nodiscard]] DiagnosticsResult<void> append(const DiagnosticEvent& event);

  const std::filesystem::path& path() const { return m_path; }
  const std::filesystem::path& lock_path() const { return m_lock_path; }
  const std::filesystem::path& previous_path() const { return m_previous_path; }

 private:
  [[nodiscard]] DiagnosticsResult<void> append_locked(std::string_view line);

  std::filesystem::path m_path;
  std::filesystem::path m_lock_path;      // "diagnostics.lock"
  std::filesystem::path m_previous_path;  // "diagnostics.previous.jsonl"
  std::mutex m_append_lock;               // guards no data; orders appends
};

}  // namespace orvo::desktop::diagnostics
