#pragma once
// Start-up steps, one clearly named call each, in the order start-up runs
// them.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/platform/shell/shell.h"
#include "desktop/workspace_profiles/guest_startup.h"

namespace orvo::desktop::performance {
class PerformanceSamplerState;
}
namespace orvo::desktop::account_runtime {
class AccountRuntime;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::app::startup_steps {

// Crash capture, installed once before the mode is chosen.
void install_process_crash_capture();
// The performance-sampling session of ORVO_PLEN_PERFORMANCE_* (disabled
// without them); a session that does not check out stops the process.
[[nodiscard]] std::shared_ptr<performance::PerformanceSamplerState> read_performance_sampling_session();
// Client diagnostics on the data path; later events record through them.
void initialize_diagnostics(const std::filesystem::path& data_dir);
// Client debug settings and the model-response log.
void initialize_client_debug(const std::filesystem::path& data_dir);
// Workspace profiles, the guest profile, its store with recovery
// of interrupted work, source-deletion recovery and orphan clean-up. A
// failure is recorded and answered as the start-up error's text.
[[nodiscard]] std::expected<workspace_profiles::GuestStartup, std::string> open_guest_profile_store(
    const std::filesystem::path& data_dir);
// The account runtime from the environment, for the installation's device id
// and, in a performance-sampling session, that session's own keychain service;
// its workspace activations switch the profiles of `state`.
[[nodiscard]] std::shared_ptr<const account_runtime::AccountRuntime> build_account_runtime(
    const std::filesystem::path& data_dir, const std::string& device_id,
    const std::optional<std::string>& keychain_service, const std::shared_ptr<state::AppState>& state);
// Diagnostics uploads: the installation key and the account runtime.
void configure_diagnostics_upload(const std::string& device_id,
                                  std::shared_ptr<const account_runtime::AccountRuntime> account);
// The local-agent broker over the managed AppState, managed by the shell and
// stopped at exit; false (and recorded) when it cannot listen.
[[nodiscard]] bool start_local_agent_broker(platform::shell::Shell& shell,
                                            const std::filesystem::path& data_dir);
// The background sync thread over the managed AppState (registered before).
void start_background_sync(platform::shell::Shell& shell);
// The daily metrics thread and the activation hook over the managed AppState.
void start_client_metrics_scheduler(platform::shell::Shell& shell);
// The quick-capture state, the panel's window entry and the global shortcut.
void initialize_quick_capture(platform::shell::Shell& shell);
// The application ends with its main window: the hidden quick-capture panel
// must not keep an invisible process (and its global shortcut) alive once
// the person has closed the main window.
void end_with_main_window(platform::shell::Shell& shell);

}  // namespace orvo::desktop::app::startup_steps
