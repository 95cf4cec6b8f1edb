#include "desktop/app/startup_steps.h"

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/account_activation.h"
#include "desktop/app/application.h"
#include "desktop/app/background_sync.h"
#include "desktop/app/client_metrics_scheduler.h"
#include "desktop/client_debug/client_debug.h"
#include "desktop/config/app_config.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/sink_recorder.h"
#include "desktop/local_agent/local_agent_server.h"
#include "desktop/performance/performance_sampler.h"
#include "desktop/platform/credential_store/remembered_keyring.h"
#include "desktop/profile_installation/profile_installation.h"
#include "desktop/quick_capture/quick_capture_shortcut.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/state/app_state.h"

#include <cstdio>
#include <cstdlib>

namespace orvo::desktop::app::startup_steps {

void install_process_crash_capture() { diagnostics::install_crash_capture(); }
std::shared_ptr<performance::PerformanceSamplerState> read_performance_sampling_session() {
  auto sampler = performance::PerformanceSamplerState::from_environment();
  if (!sampler) {
    std::fprintf(stderr, "orvo-plen: %s\n", sampler.error().message.c_str());
    std::exit(1);
  }
  return std::make_shared<performance::PerformanceSamplerState>(std::move(*sampler));
}

void initialize_diagnostics(const std::filesystem::path& data_dir) {
  // The outbox and the logs are read after the window shows its first
  // content, on a thread of their own (run_events.cpp signals it).
  diagnostics::initialize_after_first_content(data_dir);
  // From here on, command errors and background failures record through the
  // diagnostics runtime instead of standard error.
  set_diagnostic_recorder(diagnostics::sink_recorder());
}
void initialize_client_debug(const std::filesystem::path& data_dir) { client_debug::initialize(data_dir); }
std::expected<workspace_profiles::GuestStartup, std::string> open_guest_profile_store(
    const std::filesystem::path& data_dir) {
  // Interrupted work settles after the store's own source-parse recovery.
  const storage::InterruptedWorkRecovery recovery =
      profile_installation::interrupted_work_recovery("startup_storage");
  auto settle_sources = [](storage::ProfileStore& store, const std::filesystem::path& source_directory)
      -> std::optional<workspace_profiles::GuestStartupFailure> {
    auto settled = source_runtime::settle_startup_source_deletions(store, source_directory);
    if (settled) return std::nullopt;
    return workspace_profiles::GuestStartupFailure{settled.error().category,
                                                   std::move(settled.error().detail)};
  };
  auto guest = workspace_profiles::open_guest_workspace(data_dir, recovery, settle_sources);
  if (!guest) return std::unexpected(startup_error(guest.error().category, guest.error().event_code));
  return std::move(*guest);
}
std::shared_ptr<const account_runtime::AccountRuntime> build_account_runtime(
    const std::filesystem::path& data_dir, const std::string& device_id,
    const std::optional<std::string>& keychain_service, const std::shared_ptr<state::AppState>& state) {
  account_runtime::AccountRuntimeOptions options;
  options.profile_switch = account_profile_switch(state);
  // The account's credentials share the process's keyring, and so what it
  // last answered, with the own-key settings and the local-agent grants.
  options.keyring = platform::system_keyring();
  if (keychain_service) {
    return std::make_shared<const account_runtime::AccountRuntime>(
        account_runtime::AccountRuntime::from_environment_with_keychain_service(
            device_id, data_dir, *keychain_service, std::move(options)));
  }
  return std::make_shared<const account_runtime::AccountRuntime>(
      account_runtime::AccountRuntime::from_environment(device_id, data_dir, std::move(options)));
}
void configure_diagnostics_upload(const std::string& device_id,
                                  std::shared_ptr<const account_runtime::AccountRuntime> account) {
  diagnostics::configure_upload(device_id, std::move(account));
}
bool start_local_agent_broker(platform::shell::Shell& shell, const std::filesystem::path& data_dir) {
  auto state = shell.state<state::AppState>();
  if (!state) return false;
  auto server = local_agent::LocalAgentServer::start(
      std::move(state),
      [&shell](std::string_view event, std::string_view payload) { (void)shell.emit(event, payload); },
      data_dir);
  if (!server) return false;
  shell.manage(std::shared_ptr<local_agent::LocalAgentServer>(std::move(*server)));
  return true;
}
void start_background_sync(platform::shell::Shell& shell) { app::start_background_sync(shell); }
void start_client_metrics_scheduler(platform::shell::Shell& shell) {
  app::start_client_metrics_scheduler(shell);
}
void initialize_quick_capture(platform::shell::Shell& shell) { quick_capture::initialize(shell); }

void end_with_main_window(platform::shell::Shell& shell) {
  shell.set_window_event_handler(std::string(config::kMainWindowLabel),
                                 [](platform::shell::Shell& owner, platform::shell::WindowEvent event) {
                                   if (event == platform::shell::WindowEvent::Destroyed) owner.request_exit();
                                   return false;  // a close request is never refused here
                                 });
}

}  // namespace orvo::desktop::app::startup_steps
