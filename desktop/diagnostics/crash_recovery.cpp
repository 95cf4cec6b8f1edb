#include "desktop/diagnostics/crash_recovery.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/id/new_id.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/diagnostic_event_json.h"
#include "desktop/diagnostics/diagnostic_outbox.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/legacy_diagnostic_record.h"
#include "desktop/diagnostics/log_line_reader.h"
#include "desktop/platform/regular_file.h"

namespace orvo::desktop::diagnostics {
namespace {

struct Recovered {
  std::string diagnostic_id;
  core::Timestamp occurred;
  std::filesystem::path file;
  bool pending = false;
};

// A crash file holds one small event; anything longer is damaged.
constexpr std::size_t kMaxCrashFileBytes = 64 * 1024;

constexpr std::string_view kRecoveryCategory = "startup_diagnostics";

// What reading one crash file found.
struct CrashFileBytes {
  std::optional<std::string> bytes;  // the content, when it could be read
  bool damaged = false;              // too large to be an event: delete it
  bool not_regular = false;          // a directory, FIFO, link, ...: move it aside
};

CrashFileBytes read_crash_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxCrashFileBytes);
  CrashFileBytes read;
  if (bytes) {
    read.bytes = std::move(*bytes);
  } else if (platform::is_not_regular_file(bytes.error())) {
    read.not_regular = true;
  } else {
    read.damaged = bytes.error().kind == platform::OsErrc::InvalidData;
  }
  return read;
}

// Moves something that is not a regular file out of the crash file's way,
// under its own name followed by ".unusable-" and a fresh id, and records
// which of the two names it stood under. It is never deleted: it may be a
// directory with content.
void set_aside(DiagnosticRuntime& runtime, const std::filesystem::path& file, bool pending) {
  const std::filesystem::path target = file.string() + ".unusable-" + core::new_id();
  (void)::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  runtime.record(
      new_event(kRecoveryCategory, pending ? "pending_crash_file_not_regular" : "crash_file_not_regular",
                DiagnosticSource::NativeBackground, DiagnosticSeverity::Error, DiagnosticContext{}));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Whether one log file holds a line for `diagnostic_id`; a missing file or a
// read failure counts as not found. Errors: Io (the file cannot be opened).
DiagnosticsResult<bool> log_holds(const std::filesystem::path& log, std::string_view diagnostic_id) {
  std::optional<LogLineReader> reader = TRY(LogLineReader::open(log));
  if (!reader) return false;
  for (;;) {
    switch (reader->next()) {
      case LogLineStatus::End:
      case LogLineStatus::ReadFailed: return false;
      case LogLineStatus::Oversized: continue;
      case LogLineStatus::Line: break;
    }
    auto record = read_legacy_diagnostic_record(reader->line());
    if (record && record->fields.diagnostic_id == diagnostic_id) return true;
  }
}

DiagnosticsResult<bool> logs_hold(DiagnosticRuntime& runtime, std::string_view diagnostic_id) {
  const bool in_previous = TRY(log_holds(runtime.logger().previous_path(), diagnostic_id));
  if (in_previous) return true;
  return log_holds(runtime.logger().path(), diagnostic_id);
}

// Recovers one crash report file; the event when it is now stored.
std::optional<DiagnosticEvent> recover_one(DiagnosticRuntime& runtime, const std::filesystem::path& file,
                                           bool pending) {
  const CrashFileBytes read = read_crash_file(file);
  if (read.not_regular) {
    set_aside(runtime, file, pending);
    return std::nullopt;
  }
  if (read.damaged) {
    remove_quietly(file);
    return std::nullopt;
  }
  if (!read.bytes) return std::nullopt;
  auto event = read_diagnostic_event(*read.bytes);
  if (!event || !valid_event(*event)) {
    remove_quietly(file);
    return std::nullopt;
  }
  const auto acknowledged = crash_was_acknowledged(runtime.outbox_path(), event->diagnostic_id);
  if (!acknowledged) return std::nullopt;
  if (*acknowledged) {
    remove_quietly(file);
    return std::nullopt;
  }
  if (!runtime.enqueue(*event)) return std::nullopt;
  const auto logged = logs_hold(runtime, event->diagnostic_id);
  if (!logged) return std::nullopt;
  if (!*logged && !runtime.logger().append(*event)) return std::nullopt;
  return std::move(*event);
}

std::vector<std::filesystem::path> pending_files(const std::filesystem::path& crash_path) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(crash_path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (is_pending_crash_file(crash_path, it->path().filename().string())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::optional<std::string> recover_crash_reports(DiagnosticRuntime& runtime) {
  const std::filesystem::path crash_path = runtime.app_data_dir() / kCrashFileName;
  std::vector<Recovered> recovered;
  auto recover = [&](const std::filesystem::path& file, bool pending) {
    if (auto event = recover_one(runtime, file, pending)) {
      // valid_event() has checked that the time parses.
      const auto occurred = core::Timestamp::parse_rfc3339(event->occurred_at);
      recovered.push_back(
          Recovered{event->diagnostic_id, occurred.value_or(core::Timestamp()), file, pending});
    }
  };
  recover(crash_path, false);
  for (const auto& pending : pending_files(crash_path)) recover(pending, true);
  if (recovered.empty()) return std::nullopt;

  // The latest report wins; of equal instants, the one recovered later.
  std::size_t winner = 0;
  for (std::size_t i = 1; i < recovered.size(); ++i) {
    if (recovered[i].occurred >= recovered[winner].occurred) winner = i;
  }
  for (std::size_t i = 0; i < recovered.size(); ++i) {
    if (i != winner && recovered[i].pending) remove_quietly(recovered[i].file);
  }
  return recovered[winner].diagnostic_id;
}

}  // namespace orvo::desktop::diagnostics
