#pragma once
// Crash recovery at start-up: reads the crash file (and the pending files of
// interrupted writes) left by an earlier run, queues each valid report in the
// outbox and the log, and picks the crash notice the front-end is offered.
// Runs once during start-up, before anything is recorded through the runtime.

#include <optional>
#include <string>

namespace orvo::desktop::diagnostics {

class DiagnosticRuntime;

// Per file: an unparsable or invalid report, or one already acknowledged, is
// deleted; a valid one is queued, appended to the log unless either log holds
// its id, and stays on disk until acknowledged. The notice is the id of the
// recovered report that happened last (compared as instants); pending files
// that lose to it are deleted once their report is stored. Returns the
// notice, or nothing when no report was recovered.
[[nodiscard]] std::optional<std::string> recover_crash_reports(DiagnosticRuntime& runtime);

}  // namespace orvo::desktop::diagnostics
