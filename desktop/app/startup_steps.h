#pragma once
// Start-up steps, one clearly named call each, in the order start-up runs
// them. Those whose subsystems are not in this build yet do nothing until the
// subsystem lands and replaces the body.

#include <expected>
#include <filesystem>
#include <string>

#include "desktop/workspace_profiles/guest_startup.h"

namespace orvo::desktop::app::startup_steps {

// Crash capture, installed once before the mode is chosen.
void install_process_crash_capture();
// Performance-sampling sessions (ORVO_PLEN_PERFORMANCE_*) are not read yet.
void read_performance_sampling_session();
// Client diagnostics on the data path; later events record through them.
void initialize_diagnostics(const std::filesystem::path& data_dir);
// Client debug settings and the model-response log.
void initialize_client_debug(const std::filesystem::path& data_dir);
// Workspace profiles, the guest profile, its store with recovery
// of interrupted work, source-deletion recovery and orphan clean-up. A
// failure is recorded and answered as the start-up error's text.
[[nodiscard]] std::expected<workspace_profiles::GuestStartup, std::string> open_guest_profile_store(
    const std::filesystem::path& data_dir);
// The account runtime from the environment and the diagnostics upload configuration.
void build_account_runtime(const std::filesystem::path& data_dir);
// The local-agent broker.
void start_local_agent_broker(const std::filesystem::path& data_dir);
void start_background_sync();
void start_client_metrics_scheduler();
void initialize_quick_capture();

}  // namespace orvo::desktop::app::startup_steps
