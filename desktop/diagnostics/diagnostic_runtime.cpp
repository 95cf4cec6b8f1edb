#include "desktop/diagnostics/diagnostic_runtime.h"

#include <utility>

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/diagnostics/crash_recovery.h"
#include "desktop/diagnostics/diagnostic_outbox.h"
#include "desktop/diagnostics/legacy_diagnostic_record.h"
#include "desktop/diagnostics/log_line_reader.h"

namespace orvo::desktop::diagnostics {

DiagnosticRuntime::DiagnosticRuntime(const std::filesystem::path& app_data_dir)
    : m_app_data_dir(app_data_dir),
      m_outbox_path(app_data_dir / kOutboxFileName),
      m_logger(app_data_dir / kLogFileName) {}

DiagnosticsResult<void> DiagnosticRuntime::enqueue(const DiagnosticEvent& event) {
  return enqueue_event(m_outbox_path, event);
}

void DiagnosticRuntime::hold_until_started() {
  const std::lock_guard lock(m_held_mutex);
  m_holding = true;
}

void DiagnosticRuntime::release_held() {
  std::vector<DiagnosticEvent> held;
  {
    const std::lock_guard lock(m_held_mutex);
    m_holding = false;
    held.swap(m_held);
  }
  for (const DiagnosticEvent& event : held) (void)enqueue(event);
  if (!held.empty()) m_uploader_wake.send();
}

std::string DiagnosticRuntime::record(const DiagnosticEvent& event) {
  {
    const std::lock_guard lock(m_held_mutex);
    if (m_holding) {
      m_held.push_back(event);
      (void)m_logger.append(event);
      return event.diagnostic_id;
    }
  }
  // The outbox and the log are independent: a failure of one does not keep
  // the event from the other.
  auto queued = enqueue_recorded_event(m_outbox_path, event);
  // A repeat of a queued event is counted on that event's row; the log and
  // the uploader already have it.
  if (queued && *queued) return **queued;
  (void)m_logger.append(event);
  m_uploader_wake.send();
  return event.diagnostic_id;
}

DiagnosticsResult<void> DiagnosticRuntime::import_file(const std::filesystem::path& path) {
  std::optional<LogLineReader> reader = TRY(LogLineReader::open(path));
  if (!reader) return {};
  for (;;) {
    switch (reader->next()) {
      case LogLineStatus::End:
      case LogLineStatus::ReadFailed: return {};
      case LogLineStatus::Oversized: continue;
      case LogLineStatus::Line: break;
    }
    const std::string& line = reader->line();
    if (!core::text::is_valid_utf8(line)) return {};
    auto record = read_legacy_diagnostic_record(line);
    if (!record) continue;
    const DiagnosticEvent event = to_event(std::move(*record));
    if (!valid_event(event)) continue;
    TRY(enqueue(event));
  }
}

void DiagnosticRuntime::set_installation_key(std::string key) {
  const std::lock_guard lock(m_installation_key_mutex);
  m_installation_key = std::move(key);
}

void DiagnosticRuntime::set_upload_account(std::shared_ptr<const account_runtime::AccountRuntime> account) {
  std::shared_ptr<const account_runtime::AccountRuntime> earlier;
  {
    const std::lock_guard lock(m_upload_account_mutex);
    earlier = std::exchange(m_upload_account, std::move(account));
  }
  // An earlier handle is released outside the mutex.
}

std::optional<std::string> DiagnosticRuntime::installation_key() const {
  const std::lock_guard lock(m_installation_key_mutex);
  return m_installation_key;
}

std::shared_ptr<const account_runtime::AccountRuntime> DiagnosticRuntime::upload_account() const {
  const std::lock_guard lock(m_upload_account_mutex);
  return m_upload_account;
}

std::shared_ptr<DiagnosticRuntime> begin_diagnostics(const std::filesystem::path& app_data_dir) {
  auto runtime = std::make_shared<DiagnosticRuntime>(app_data_dir);
  runtime->hold_until_started();
  return runtime;
}

std::optional<std::string> finish_diagnostics_start(DiagnosticRuntime& runtime) {
  (void)prepare_outbox(runtime.outbox_path());
  if (runtime.import_file(runtime.logger().previous_path())) {
    (void)runtime.import_file(runtime.logger().path());
  }
  std::optional<std::string> notice = recover_crash_reports(runtime);
  runtime.release_held();
  return notice;
}

DiagnosticsStart start_diagnostics(const std::filesystem::path& app_data_dir) {
  auto runtime = begin_diagnostics(app_data_dir);
  std::optional<std::string> notice = finish_diagnostics_start(*runtime);
  return DiagnosticsStart{std::move(runtime), std::move(notice)};
}

}  // namespace orvo::desktop::diagnostics
