#include "desktop/diagnostics/diagnostics.h"

#include <atomic>

#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/crash_notice.h"
#include "desktop/diagnostics/diagnostic_runtime.h"
#include "desktop/diagnostics/diagnostic_upload.h"
#include "desktop/diagnostics/diagnostic_uploader.h"

namespace orvo::desktop::diagnostics {
namespace {

// Publish-once slots. What they point to lives as long as the process.
std::atomic<const std::shared_ptr<DiagnosticRuntime>*> g_runtime{nullptr};
std::atomic<CrashNotice*> g_crash_notice{nullptr};

template <class T>
bool publish_once(std::atomic<T*>& slot, T* value) {
  T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return true;
  delete value;
  return false;
}

}  // namespace

void initialize(const std::filesystem::path& app_data_dir) {
  DiagnosticsStart start = start_diagnostics(app_data_dir);
  (void)arm_crash_file(app_data_dir / kCrashFileName);
  (void)publish_once(g_crash_notice, new CrashNotice(std::move(start.crash_notice)));
  install_crash_capture();
  std::shared_ptr<DiagnosticRuntime> runtime = start.runtime;
  if (publish_once(g_runtime, new const std::shared_ptr<DiagnosticRuntime>(std::move(start.runtime))))
    spawn_uploader(std::move(runtime));
}

void configure_upload(std::string_view installation_id,
                      std::shared_ptr<const account_runtime::AccountRuntime> account) {
  const std::shared_ptr<DiagnosticRuntime> published = runtime();
  if (published == nullptr) return;
  published->set_installation_key(installation_key(installation_id));
  published->set_upload_account(std::move(account));
  published->uploader_wake().send();
}

std::shared_ptr<DiagnosticRuntime> runtime() {
  const auto* published = g_runtime.load(std::memory_order_acquire);
  return published != nullptr ? *published : nullptr;
}

std::optional<std::string> take_last_crash_id() {
  const CrashNotice* notice = g_crash_notice.load(std::memory_order_acquire);
  return notice != nullptr ? notice->take() : std::nullopt;
}

bool acknowledge_last_crash_id(std::string_view diagnostic_id) {
  const auto published = runtime();
  CrashNotice* notice = g_crash_notice.load(std::memory_order_acquire);
  if (published == nullptr || notice == nullptr) return false;
  return notice->acknowledge(published->outbox_path(), diagnostic_id);
}

}  // namespace orvo::desktop::diagnostics
