#pragma once
// Crash capture. C++ has no panics, so an internal failure (an invariant that
// did not hold, an impossible state) is raised with panic(), which builds the
// crash report for its source location and throws Panic. The report is written
// only when the failure ends the process: the terminate handler installed by
// install_crash_capture() finds the escaping Panic and persists its report to
// "last-client-crash.json". A Panic caught and recovered further up leaves no
// report, so the next start does not claim an abnormal exit. A broken
// invariant (orvo::broken_invariant, core/broken_invariant.h) that reaches
// std::terminate is reported at its own location the same way. Any other
// exception that reaches std::terminate is reported at the site that threw
// it, as the stack shows it (fatal_signal_capture.h: current_code_location_text),
// with its type. Fatal signals are reported by fatal_signal_capture.h, which
// install_crash_capture() and arm_crash_file() set up too.
//
// The report holds no message, payload, thread name or path in clear text:
// only a fault fingerprint, the SHA-256 of "file:line:column" (file relative
// to the source tree), or of the code location of an exception or a signal. Nothing is written until start-up
// has armed the crash file path (after reading the previous run's report), and nothing is ever printed. Safe
// from any thread; several threads may fail at once.

#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostics_error.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::string_view kCrashFileName = "last-client-crash.json";
inline constexpr std::string_view kCrashCategory = "native_panic";
inline constexpr std::string_view kCrashEventCode = "rust_panic";

// An internal failure raised by panic(). Carries the crash report built at the
// moment of failure; the message is for debugging only and never recorded.
class Panic : public std::logic_error {
 public:
  Panic(std::string_view message, std::source_location where, DiagnosticEvent crash_event);
  const std::string& location_text() const { return m_location_text; }
  const DiagnosticEvent& crash_event() const { return m_crash_event; }

 private:
  std::string m_location_text;
  DiagnosticEvent m_crash_event;
};

// Raises an internal failure at the caller's location.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "file:line:column" of a source location, the file relative to the source
// tree (a leading "../" or "./" left by the build is dropped).
[[nodiscard]] std::string location_text(const std::source_location& where);

// The fatal event of a failure at `location_text`: category "native_panic",
// event code "rust_panic", source native_panic, severity fatal, and only the
// fingerprint of the location as context.
[[nodiscard]] DiagnosticEvent crash_event_for(std::string_view location_text);

// Installs the terminate handler once per process; later calls do nothing.
// The process entry calls it before choosing its mode.
void install_crash_capture();

// Sets the crash file path once per process; false when it was already set.
// Until it is set, failures write nothing.
bool arm_crash_file(const std::filesystem::path& crash_path);

// Writes `event` durably as the crash file: into a pending file of this writer
// alone ("last-client-crash.<pid>-<tid>.pending"), flushed to disk, renamed
// onto `crash_path` in one step, and the directory flushed. Concurrent writers
// never share a pending file, so a report is installed only whole. Errors: Io,
// Serialization.
[[nodiscard]] DiagnosticsResult<void> persist_crash_event(const std::filesystem::path& crash_path,
                                                          const DiagnosticEvent& event);

// Moves the previous run's report at `crash_path`, if there is one, to a
// pending file of its own ("last-client-crash.<pid>-0.pending", this process's
// id; no writer has thread id 0), without reading it: a failure of this run
// before the deferred recovery has read the report would otherwise replace it.
// The recovery reads pending files as it reads the crash file; anything but a
// regular file there is left for the recovery's own rule. False when a report
// was there and could not be moved.
bool keep_previous_crash_file(const std::filesystem::path& crash_path);

// Whether `file_name` is a pending crash file of `crash_path` (this writer's
// form or the plain "last-client-crash.pending").
[[nodiscard]] bool is_pending_crash_file(const std::filesystem::path& crash_path, std::string_view file_name);

}  // namespace orvo::desktop::diagnostics
