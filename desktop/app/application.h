#pragma once
// The desktop application's start-up: settle the application data directory,
// decide the instance, build the shell with its managed state, hooks, invoke
// handler and set-up step, and run its event loop on the main thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/os_error.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform::instance {
class AppInstanceLock;
class ActivationServer;
}  // namespace orvo::desktop::platform::instance

namespace orvo::desktop::performance {
class PerformanceSamplerState;
}

namespace orvo::desktop::app {

// $XDG_CONFIG_HOME/com.orvo.plen, else ~/.config/com.orvo.plen: "app data
// path unavailable" (NotFound) when neither can be found.
[[nodiscard]] platform::OsResult<std::filesystem::path> app_data_path();
// Creates the directory and its missing parents, private to the user (0700).
[[nodiscard]] platform::OsResult<void> create_app_data_dir(const std::filesystem::path& path);

// Records the start-up failure as a diagnostic and answers the fatal text
// "Orvo Plen 启动失败（诊断编号：{id}）".
[[nodiscard]] std::string startup_error(std::string_view category, std::string_view event_code);

// What the single-instance decision leaves to the running application.
struct StartupInstance {
  std::shared_ptr<platform::instance::AppInstanceLock> lock;
  std::shared_ptr<platform::instance::ActivationServer> activation;  // may be absent in tests
  bool start_hidden = false;  // started for an agent: no window until activated
};

// The application data directory of this run: the sampling session's when
// one is enabled, else app_data_path().
[[nodiscard]] platform::OsResult<std::filesystem::path> effective_app_data_path(
    const performance::PerformanceSamplerState* sampler);

// Registers the managed states in start-up order, the page-load hook, the
// set-up step, the invoke handler and the configured start-up windows.
// `sampler` is the performance-sampling session (absent: a disabled one).
void assemble_application(platform::shell::Shell& shell, StartupInstance instance,
                          std::vector<std::filesystem::path> opened_at_start,
                          std::shared_ptr<performance::PerformanceSamplerState> sampler = nullptr);

// The desktop mode: answers the process exit status. 0 also when this
// process handed over to the running instance.
[[nodiscard]] int run_desktop(const std::vector<std::string>& arguments);

}  // namespace orvo::desktop::app
