#pragma once
// DiagnosticRuntime: the one object per process that knows where diagnostics
// go: the outbox database, the JSON-lines log and the uploader's wake-up
// channel. start_diagnostics() builds it from the application data directory,
// prepares the outbox, imports both logs and recovers the crash report of an
// earlier run; diagnostics.h publishes it for the whole process. Shared by
// reference counting and never torn down; every member function may be called
// from any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/diagnostics/diagnostic_event.h"
#include "desktop/diagnostics/diagnostic_logger.h"
#include "desktop/diagnostics/diagnostics_error.h"
#include "desktop/diagnostics/uploader_wake.h"

namespace orvo::desktop::account_runtime {
class AccountRuntime;
}

namespace orvo::desktop::diagnostics {

class DiagnosticRuntime {
 public:
  explicit DiagnosticRuntime(const std::filesystem::path& app_data_dir);
  DiagnosticRuntime(const DiagnosticRuntime&) = delete;
  DiagnosticRuntime& operator=(const DiagnosticRuntime&) = delete;

  // Queues the event in the outbox (see enqueue_event). Errors: Sqlite, Serialization.
  [[nodiscard]] DiagnosticsResult<void> enqueue(const DiagnosticEvent& event);

  // Stores a recorded event: queues it, appends it to the log and wakes the
  // uploader. A failed queueing or append is dropped: recording never fails.
  // A repeat of an event still queued from the last hour is counted on that
  // event's row instead (enqueue_recorded_event). Returns the id the event
  // is stored under: its own, or that of the event it repeats.
  std::string record(const DiagnosticEvent& event);

  // Offers every line of a log file to the outbox, in the current or the
  // legacy layout. A missing file is empty; unreadable, oversized and invalid
  // lines are skipped; the first read failure or line that is not UTF-8 ends
  // the import quietly. Errors: Io (the file cannot be opened), Sqlite (a
  // queueing failed; the remaining lines are not read).
  [[nodiscard]] DiagnosticsResult<void> import_file(const std::filesystem::path& path);

  // Until release_held(), recorded events go to the log only and are held
  // for the outbox: the start-up work that prepares it has not run yet.
  void hold_until_started();
  // Queues the events held so far (each once, as they were recorded) and
  // lets recording reach the outbox directly from now on.
  void release_held();

  DiagnosticLogger& logger() { return m_logger; }
  const std::filesystem::path& outbox_path() const { return m_outbox_path; }
  const std::filesystem::path& app_data_dir() const { return m_app_data_dir; }
  UploaderWake& uploader_wake() { return m_uploader_wake; }

  // The upload's installation key and account runtime, replaced by
  // configure_upload (the key first, so whoever sees the account runtime
  // also sees the key) and copied by each upload round. The two mutexes are
  // held only while a value is replaced or copied.
  void set_installation_key(std::string key);
  void set_upload_account(std::shared_ptr<const account_runtime::AccountRuntime> account);
  [[nodiscard]] std::optional<std::string> installation_key() const;
  [[nodiscard]] std::shared_ptr<const account_runtime::AccountRuntime> upload_account() const;

 private:
  std::filesystem::path m_app_data_dir;
  std::filesystem::path m_outbox_path;
  DiagnosticLogger m_logger;
  UploaderWake m_uploader_wake;
  std::mutex m_held_mutex;
  bool m_holding = false;
  std::vector<DiagnosticEvent> m_held;
  mutable std::mutex m_installation_key_mutex;
  std::optional<std::string> m_installation_key;
  mutable std::mutex m_upload_account_mutex;
  std::shared_ptr<const account_runtime::AccountRuntime> m_upload_account;
};

struct DiagnosticsStart {
  std::shared_ptr<DiagnosticRuntime> runtime;
  // The id of an earlier crash that the person has not acknowledged yet.
  std::optional<std::string> crash_notice;
};

// Builds a runtime for `app_data_dir` and runs the start-up work in order:
// outbox schema and prune, import of "diagnostics.previous.jsonl" and (only
// when that succeeded) "diagnostics.jsonl", then crash recovery. Touches no
// process-wide state and never fails: every failure is absorbed.
[[nodiscard]] DiagnosticsStart start_diagnostics(const std::filesystem::path& app_data_dir);

// The same in two halves, for a process that must not wait for the second:
// begin_diagnostics builds the runtime without touching a file (it holds
// recorded events for the outbox), finish_diagnostics_start runs the start-up
// work on it, queues the held events and answers the crash notice.
[[nodiscard]] std::shared_ptr<DiagnosticRuntime> begin_diagnostics(const std::filesystem::path& app_data_dir);
[[nodiscard]] std::optional<std::string> finish_diagnostics_start(DiagnosticRuntime& runtime);

}  // namespace orvo::desktop::diagnostics
