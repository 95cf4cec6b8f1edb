#include "desktop/app/startup_steps.h"

namespace orvo::desktop::app::startup_steps {

void install_process_crash_capture() {}
void read_performance_sampling_session() {}
void initialize_diagnostics(const std::filesystem::path& /*data_dir*/) {}
void initialize_client_debug(const std::filesystem::path& /*data_dir*/) {}
void open_guest_profile_store(const std::filesystem::path& /*data_dir*/) {}
void build_account_runtime(const std::filesystem::path& /*data_dir*/) {}
void start_local_agent_broker(const std::filesystem::path& /*data_dir*/) {}
void start_background_sync() {}
void start_client_metrics_scheduler() {}
void initialize_quick_capture() {}

}  // namespace orvo::desktop::app::startup_steps
