#pragma once
// Fatal signals as crash reports. A process killed by SIGSEGV, SIGBUS,
// SIGFPE, SIGILL or SIGABRT leaves the same crash file a failure raised
// through panic() leaves (crash_capture.h), and the next start offers it the
// same way.
//
// The handler runs in a process that may have corrupted its heap, so it
// allocates nothing and calls only what is safe in a signal handler: the
// event's text is formatted ahead of time with fixed-width holes for the
// diagnostic id, the time and the fingerprint; the handler fills them in a
// static buffer and writes the file with open/write/fsync/rename/close, then
// restores the signal's default action and raises it again, so the process
// ends as it would have without the report. It runs on an alternate stack on
// the main thread, so a stack overflow there is reported too.
//
// The fingerprint is the SHA-256 of the fault's location text: the signal's
// name, the faulting instruction and a few return addresses of its callers,
// each written as its module's file name and the offset into the module
// ("SIGABRT at libc.so.6+0x8aebc < libc.so.6+0x3bfb2 < ... < exe+0x1a0f00",
// the main program being "exe"). Offsets do not move with address-space randomisation, so the same
// site in the same build always gives the same fingerprint, and two sites two
// different ones. Modules are listed when capture is armed; an address in a
// module loaded later is written "?".
//
// Only the first fatal failure of a process writes a report (a signal or the
// terminate handler); a second one on another thread waits for that report,
// at most a few seconds, before it ends the process.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop/diagnostics/diagnostic_event.h"

namespace orvo::desktop::diagnostics {

// Installs the handlers of the five signals and gives the calling thread an
// alternate signal stack. Until armed, the handler only ends the process.
void install_fatal_signal_handlers();

// Prepares the handler's report for `crash_path` from `model` (a crash event
// whose id, time and fingerprint the handler replaces) and lists the loaded
// modules. False, leaving signal capture unarmed, when the event's text does
// not fit the handler's buffer.
bool arm_fatal_signal_capture(const std::filesystem::path& crash_path, const DiagnosticEvent& model);

// Claims the one crash report of this process: true for the first caller.
// The claimant calls finish_crash_report() once its report is written.
[[nodiscard]] bool claim_crash_report();
void finish_crash_report();

// The location text of code addresses (innermost first), as the handler
// writes it: each as "module+0xoffset", joined by " < ". Not for a signal
// handler.
[[nodiscard]] std::string code_location_text(std::span<void* const> addresses);

// The location text of the code that is running this call's caller's caller
// and so on: a short backtrace taken now, with the frames of the C++
// runtime's terminate and throw machinery left out. For an exception that
// reaches std::terminate without a handler, whose stack is not unwound, this
// is the site that threw it.
[[nodiscard]] std::string current_code_location_text();

// The lower-case hex SHA-256 of `bytes`, computed without allocating (the
// handler's own implementation, open to tests).
void signal_safe_sha256_hex(std::string_view bytes, char (&hex)[64]);

}  // namespace orvo::desktop::diagnostics
