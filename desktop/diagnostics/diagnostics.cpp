#include "desktop/diagnostics/diagnostics.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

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

// The first-content signal the deferred start-up waits for.
struct FirstContent {
  std::mutex mutex;
  std::condition_variable shown_changed;
  bool shown = false;
};

FirstContent& first_content() {
  static FirstContent signal;
  return signal;
}

bool wait_for_first_content(std::chrono::milliseconds at_the_latest) {
  FirstContent& signal = first_content();
  std::unique_lock lock(signal.mutex);
  return signal.shown_changed.wait_for(lock, at_the_latest, [&] { return signal.shown; });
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

void initialize_after_first_content(const std::filesystem::path& app_data_dir,
                                    std::chrono::milliseconds at_the_latest) {
  std::shared_ptr<DiagnosticRuntime> runtime = begin_diagnostics(app_data_dir);
  // The previous run's report is read only after the first content; until
  // then it waits under a name of its own, so a failure of this run in the
  // meantime cannot replace it.
  (void)keep_previous_crash_file(app_data_dir / kCrashFileName);
  (void)arm_crash_file(app_data_dir / kCrashFileName);
  auto* notice = new CrashNotice();
  const bool own_notice = publish_once(g_crash_notice, notice);
  install_crash_capture();
  if (!publish_once(g_runtime, new const std::shared_ptr<DiagnosticRuntime>(runtime))) return;
  try {
    std::thread([runtime, notice = own_notice ? notice : nullptr, at_the_latest] {
      pthread_setname_np(pthread_self(), "diagnostics-start");
      // Below the threads that bring the window up: this work only catches up.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      (void)wait_for_first_content(at_the_latest);
      std::optional<std::string> found = finish_diagnostics_start(*runtime);
      if (notice != nullptr) notice->settle(std::move(found));
      spawn_uploader(runtime);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the outbox is prepared by nobody: recording still
    // reaches the log, which the next start imports.
    if (own_notice) notice->settle(std::nullopt);
  }
}

void first_content_shown() {
  FirstContent& signal = first_content();
  {
    const std::lock_guard lock(signal.mutex);
    if (signal.shown) return;
    signal.shown = true;
  }
  signal.shown_changed.notify_all();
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
