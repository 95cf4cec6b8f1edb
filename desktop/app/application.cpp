#include "desktop/app/application.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <variant>

#include "desktop/app/app_texts.h"
#include "desktop/app/background_sync.h"
#include "desktop/app/companion_round.h"
#include "desktop/app/run_events.h"
#include "desktop/app/startup_steps.h"
#include "desktop/appearance_runtime/appearance_session.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/cloud_integration/cloud_integration_runtime.h"
#include "desktop/commands/command_registry.h"
#include "desktop/config/app_config.h"
#include "desktop/config/command_permissions.h"
#include "desktop/config/embedded_assets.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/diagnostics/test_crash_sites.h"
#include "desktop/document_export/export_document.h"
#include "desktop/document_mutations/kept_texts.h"
#include "desktop/http/blocking_http_transport.h"
#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/main_window/main_window_startup.h"
#include "desktop/main_window/titlebar_runtime.h"
#include "desktop/performance/performance_sampler.h"
#include "desktop/platform/app_data_path.h"
#include "desktop/platform/credential_store/remembered_keyring.h"
#include "desktop/platform/dialogs/dialogs.h"
#include "desktop/platform/instance/activation_protocol.h"
#include "desktop/platform/instance/early_termination.h"
#include "desktop/platform/instance/single_instance.h"
#include "desktop/platform/instance/user_private_dir.h"
#include "desktop/platform/shell/gtk_shell.h"
#include "desktop/platform/shortcut/global_shortcut.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/state/app_state.h"
#include "desktop/system_file_open/markdown_paths.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"
#include "desktop/task_runtime/task_jobs.h"
#include "desktop/updater/updater_service.h"
#include "desktop/workspace_profiles/failpoint.h"

namespace orvo::desktop::app {
namespace {

using main_window::MainWindowStartupState;
using main_window::TitlebarRuntimeState;

namespace fs = std::filesystem;
using platform::OsErrc;
using platform::OsError;
using platform::OsResult;
using platform::instance::ActivationServer;
using platform::instance::AppInstanceLock;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "orvo-plen: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(101);
}

// The compiled-in application context: configuration, permissions, assets.
struct AppContext {
  config::EmbeddedAssets assets{config::compiled_asset_table()};
  const config::CommandPermissions* permissions = &commands::compiled_permissions();
  std::vector<platform::shell::WindowSpec> startup_windows;
};

void* build_context(void* out) {
  try {
    auto* context = static_cast<std::optional<AppContext>*>(out);
    context->emplace();
    for (const platform::shell::WindowSpec& spec : config::configured_windows()) {
      if (spec.create_at_startup) (*context)->startup_windows.push_back(spec);
    }
  } catch (const std::exception&) {
    std::fputs("orvo-plen: the generated application context panicked during creation\n", stderr);
    std::_Exit(101);
  }
  return nullptr;
}

// Built on a thread of its own with an 8 MiB stack, as the generated tables may grow large.
std::optional<AppContext> build_context_on_large_stack() {
  std::optional<AppContext> context;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_context, &context);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "orvo-plen-contx");
  pthread_join(thread, nullptr);
  return context;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::expected<void, std::string> setup(platform::shell::Shell& shell) {
  OsResult<fs::path> data_dir =
      effective_app_data_path(shell.state<performance::PerformanceSamplerState>().get());
  if (!data_dir) return std::unexpected(startup_error("startup_filesystem", "app_data_path_unavailable"));
  if (!create_app_data_dir(*data_dir)) {
    return std::unexpected(startup_error("startup_filesystem", "app_data_directory_create_failed"));
  }
  auto lock = shell.state<AppInstanceLock>();
  if (!lock || !same_path(lock->data_dir(), *data_dir)) {
    return std::unexpected(startup_error("startup_instance", "process_lease_path_mismatch"));
  }
  startup_steps::initialize_diagnostics(*data_dir);
  startup_steps::initialize_client_debug(*data_dir);
  diagnostics::test_crash_site("setup");
  auto guest = startup_steps::open_guest_profile_store(*data_dir);
  if (!guest) return std::unexpected(std::move(guest).error());
  const performance::PerformanceSamplerState* sampler =
      shell.state<performance::PerformanceSamplerState>().get();
  const std::string device_id = guest->profiles.installation().device_id;
  auto state = std::make_shared<state::AppState>(std::move(*guest));
  // The runtime's workspace activations switch this state's profiles.
  auto account = startup_steps::build_account_runtime(
      *data_dir, device_id, sampler != nullptr ? sampler->account_keychain_service() : std::nullopt, state);
  startup_steps::configure_diagnostics_upload(device_id, account);
  state->set_account_runtime(std::move(account));
  state->install_byok_runtime(std::make_shared<byok::ByokRuntime>(
      std::make_shared<byok::KeyringByokSecretStore>(platform::system_keyring())));
  // Sign-out and a change of organization clear it through the account
  // runtime's workspace host (profile_installation/app_state_workspace_host.h).
  state->install_local_agent_platform(std::make_shared<const local_agent::LocalAgentPlatform>(
      local_agent::LocalAgentPlatform{platform::system_keyring()}));
  state->install_cloud_integration_runtime(
      std::make_shared<const cloud_integration::CloudIntegrationRuntime>());
  shell.manage(std::move(state));
  if (!startup_steps::start_local_agent_broker(shell, *data_dir))
    return std::unexpected(startup_error("startup_local_agent", "local_agent_listener_unavailable"));
  startup_steps::start_background_sync(shell);
  install_companion_follow_up_round();
  startup_steps::start_client_metrics_scheduler(shell);
  startup_steps::initialize_quick_capture(shell);
  startup_steps::end_with_main_window(shell);
  main_window::titlebar_runtime::initialize(shell);
  if (auto server = shell.state<ActivationServer>()) {
    auto startup = shell.state<MainWindowStartupState>();
    auto started = server->start(
        shell, [&shell, startup]() -> OsResult<void> { return restore_main_window(shell, *startup); });
    if (!started)
      return std::unexpected(startup_error("startup_instance", "activation_listener_unavailable"));
  }
  return {};
}

// What the windows handed over as the application ended and the store has
// not taken (every call has been answered by now) goes beside each profile's
// store, to be stored when that workspace next opens.
void keep_unstored_texts(platform::shell::Shell& shell) {
  auto app = shell.state<state::AppState>();
  if (!app) return;
  for (auto& [directory, texts] : app->kept_at_exit().take()) {
    if (!document_mutations::write_kept_texts(directory, std::move(texts)))
      std::fputs("orvo-plen: the texts not stored at the end could not be kept\n", stderr);
  }
}

// The shell's whole life: built, assembled, run until the application exits,
// and gone (its windows, its threads and the instance lock with it) before
// this answers.
int run_shell(AppContext& context, bool automation,
              std::vector<platform::shell::WindowSpec> automation_windows, const fs::path& data_dir,
              std::shared_ptr<updater::UpdaterState> updater, ActivationServer::Primary primary,
              std::vector<fs::path> opened, std::shared_ptr<performance::PerformanceSamplerState> sampler) {
  platform::shell::GtkShell shell(platform::shell::GtkShell::Options{
      .assets = &context.assets,
      .content_security_policy = std::string(config::kContentSecurityPolicy),
      .application_name = std::string(config::kProductName),
      .version = std::string(config::kVersion),
      .web_data_dir = data_dir / "webview",
      .automation = automation,
      .automation_windows = std::move(automation_windows),
  });
  shell.manage<platform::Dialogs>(platform::gtk_dialogs(shell, automation));
  shell.manage(std::move(updater));
  // A driven application may be asked to end right after a source deletion's
  // quarantine rename, so that its driver can check the next start's recovery.
  // A driven application may also be killed right after a named step of a
  // profile transition (workspace_profiles/failpoint.h).
  if (automation) workspace_profiles::enable_profile_failpoints();
  // ... and may be made to crash at a named site (diagnostics/test_crash_sites.h).
  if (automation) diagnostics::enable_test_crash_sites();
  if (const char* hook = std::getenv("ORVO_PLEN_TEST_EXIT_AFTER_SOURCE_QUARANTINE");
      automation && hook != nullptr && std::string_view(hook) == "1") {
    source_runtime::set_exit_after_quarantine_for_tests(true);
  }
  // An application an MCP server started for an agent keeps its window
  // hidden; the marker is not passed on to what this process starts.
  const char* hidden = std::getenv(config::kStartHiddenVariable.data());
  const bool start_hidden = hidden != nullptr && std::string_view(hidden) == "1";
  ::unsetenv(config::kStartHiddenVariable.data());
  assemble_application(
      shell,
      StartupInstance{std::make_shared<AppInstanceLock>(std::move(primary.lock)),
                      std::shared_ptr<ActivationServer>(std::move(primary.server)), start_hidden},
      std::move(opened), std::move(sampler));
  const int status = shell.run(make_run_event_handler());
  // The loop has ended: the thread's window questions now fail at once, and
  // it must be gone before the shell it talks to.
  stop_background_sync(shell);
  keep_unstored_texts(shell);
  return status;
}

}  // namespace

OsResult<fs::path> app_data_path() { return platform::app_data_path(config::kBundleIdentifier); }

OsResult<fs::path> effective_app_data_path(const performance::PerformanceSamplerState* sampler) {
  if (sampler != nullptr) {
    if (std::optional<fs::path> session_dir = sampler->app_data_dir()) return *session_dir;
  }
  return app_data_path();
}

OsResult<void> create_app_data_dir(const fs::path& path) {
  fs::path partial;
  for (const fs::path& component : path) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(OsError::from_errno(errno, "cannot create the app data directory"));
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(OsError{OsErrc::InvalidData, "app data path is not a directory", 0});
  }
  return {};
}

std::string startup_error(std::string_view category, std::string_view event_code) {
  std::string id = record_diagnostic(
      DiagnosticReport{category, event_code, kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  return std::string(texts::kStartupFailedPrefix) + id + std::string(texts::kStartupFailedSuffix);
}

void assemble_application(platform::shell::Shell& shell, StartupInstance instance,
                          std::vector<fs::path> opened_at_start,
                          std::shared_ptr<performance::PerformanceSamplerState> sampler) {
  // Managed states in start-up order.
  shell.manage(sampler ? std::move(sampler) : std::make_shared<performance::PerformanceSamplerState>());
  auto pending = std::make_shared<system_file_open::PendingMarkdownOpenState>();
  (void)pending->enqueue(std::move(opened_at_start));
  shell.manage(pending);
  shell.manage(std::make_shared<MainWindowStartupState>(!instance.start_hidden));
  shell.manage(std::make_shared<appearance_runtime::AppearanceSessionState>());
  shell.manage(std::make_shared<TitlebarRuntimeState>());
  shell.manage(std::make_shared<document_export::PdfExportState>());
  shell.manage(std::make_shared<task_runtime::TaskRuntimeState>());
  if (instance.lock) shell.manage(instance.lock);
  if (instance.activation) shell.manage(instance.activation);

  shell.set_command_admission(&commands::compiled_permissions());
  shell.set_page_load_hook(make_page_load_hook());
  shell.set_setup(setup);
  shell.set_invoke_handler([](platform::shell::Invocation& invocation) {
    return ipc::application_command_table().invoke(invocation);
  });
  shell.set_beside_line_handler([](platform::shell::Invocation& invocation) {
    return ipc::application_command_table().invoke_beside_line(invocation);
  });
  std::vector<platform::shell::WindowSpec> windows;
  for (const platform::shell::WindowSpec& spec : config::configured_windows()) {
    if (spec.create_at_startup) windows.push_back(spec);
  }
  shell.set_startup_windows(std::move(windows));
}

int run_desktop(const std::vector<std::string>& arguments) {
  startup_steps::install_process_crash_capture();
  std::optional<AppContext> context = build_context_on_large_stack();
  if (!context) fatal("unable to create thread with 8MiB stack");
  std::shared_ptr<performance::PerformanceSamplerState> sampler =
      startup_steps::read_performance_sampling_session();

  std::error_code cwd_error;
  fs::path working_directory = fs::current_path(cwd_error);
  if (cwd_error) working_directory.clear();
  std::vector<fs::path> opened =
      system_file_open::markdown_paths_from_arguments(arguments, working_directory);

  auto instance_failure = [](const OsError& error) {
    fatal("failed to acquire or notify the Orvo Plen application instance (" + error.message + ")");
  };
  OsResult<fs::path> data_dir = effective_app_data_path(sampler.get());
  if (!data_dir) instance_failure(data_dir.error());
  if (auto created = create_app_data_dir(*data_dir); !created) instance_failure(created.error());
  auto temp_dir = platform::instance::user_private_temp_dir();
  if (!temp_dir) instance_failure(temp_dir.error());
  fs::path socket_path = platform::instance::activation_socket_path(*data_dir, *temp_dir);
  auto decision = platform::instance::decide_instance(*data_dir, socket_path, opened);
  if (!decision) instance_failure(decision.error());
  if (std::holds_alternative<platform::instance::HandedOver>(*decision)) return 0;
  auto& primary = std::get<ActivationServer::Primary>(*decision);
  platform::instance::remove_socket_on_early_termination(socket_path);

  bool automation = false;
  for (std::size_t i = 1; i < arguments.size(); ++i)
    automation = automation || arguments[i] == "--automation";
  // A driven application lets its driver open the quick-capture panel.
  std::vector<platform::shell::WindowSpec> automation_windows;
  if (const platform::shell::WindowSpec* panel = config::find_window("quick-capture");
      automation && panel != nullptr) {
    automation_windows.push_back(*panel);
  }
  platform::shortcut::set_window_class(config::kBundleIdentifier, config::kProductName);
  // The executable's path is read now: once an update is renamed over it,
  // /proc/self/exe names the replaced file.
  auto self_updater = std::make_shared<updater::UpdaterState>(
      updater::effective_updater_settings(
          {std::string(config::kUpdaterEndpoint), std::string(config::kUpdaterPublicKey)}, automation),
      http::BlockingHttpTransport::create(), updater::running_executable().value_or(fs::path()),
      std::string(config::kVersion));
  int status = run_shell(*context, automation, std::move(automation_windows), *data_dir, self_updater,
                         std::move(primary), std::move(opened), std::move(sampler));
  if (!self_updater->restart_requested()) return status;
  // Every descriptor is close-on-exec, so the new image takes the instance lock again.
  std::string why = updater::relaunch(self_updater->executable(), arguments);
  (void)record_diagnostic(DiagnosticReport{"app_restart", "relaunch_failed", kSourceNativeBackground,
                                           kSeverityError, DiagnosticFacts{}});
  std::fprintf(stderr, "orvo-plen: restart failed: %s\n", why.c_str());
  return 1;
}

}  // namespace orvo::desktop::app
