#pragma once
// The process-wide face of client diagnostics: the two calls the process entry
// and the set-up step make, the published runtime, and the crash notice the
// front-end takes and acknowledges.
//
//   main():   install_crash_capture() (crash_capture.h), before choosing a mode
//   set-up:   initialize(app_data_dir), first, once the directory exists;
//             configure_upload(installation_id, account), once the account
//             runtime is built
//
// Every slot here is set at most once and never cleared; reading takes no
// lock. Before initialize() has run, recording prints each event on standard
// error only (recording.h) and crash capture writes nothing.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::account_runtime {
class AccountRuntime;
}

namespace orvo::desktop::diagnostics {

class DiagnosticRuntime;

// Starts diagnostics for the process: prepares the outbox, imports the logs,
// recovers the previous run's crash report, arms crash capture with the crash
// file path, sets the crash notice, publishes the runtime and starts the
// uploader thread (diagnostic_uploader.h) for it. Never fails and never stops
// start-up. A second call publishes and starts nothing new.
void initialize(const std::filesystem::path& app_data_dir);

// The same for the application's start-up, which must not wait for the
// outbox or the logs before its window shows content: the calling thread
// only arms crash capture and publishes the runtime (recorded events go to
// the log and are held for the outbox); a thread of its own does the rest
// once first_content_shown() is called, or after `at_the_latest` without it.
// Asking for the crash notice waits for that work.
void initialize_after_first_content(const std::filesystem::path& app_data_dir,
                                    std::chrono::milliseconds at_the_latest = std::chrono::seconds(10));

// The main window has shown its first content: the deferred start-up work
// of initialize_after_first_content may run. Any thread; later calls do nothing.
void first_content_shown();

// Gives the published runtime the installation key of `installation_id` and
// the account runtime each upload round takes its target from, then wakes the
// uploader. Before initialize() has published a runtime it changes nothing
// and wakes nothing.
void configure_upload(std::string_view installation_id,
                      std::shared_ptr<const account_runtime::AccountRuntime> account);

// The published runtime, or nullptr before initialize().
[[nodiscard]] std::shared_ptr<DiagnosticRuntime> runtime();

// The id of the previous run's unacknowledged crash, or nothing. Asking twice
// gives the same id.
[[nodiscard]] std::optional<std::string> take_last_crash_id();

// Acknowledges the crash notice with this id; false when diagnostics are not
// running, there is no notice, the id differs or storing it failed.
[[nodiscard]] bool acknowledge_last_crash_id(std::string_view diagnostic_id);

}  // namespace orvo::desktop::diagnostics
