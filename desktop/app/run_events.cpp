#include "desktop/app/run_events.h"

#include "desktop/app/background_sync.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/config/app_config.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/test_crash_sites.h"
#include "desktop/local_agent/local_agent_server.h"
#include "desktop/main_window/main_window_startup.h"
#include "desktop/platform/instance/activation_server.h"
#include "desktop/state/app_state.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"

namespace orvo::desktop::app {
namespace {

using main_window::MainWindowStartupState;

using platform::shell::RunEvent;
using platform::shell::RunEventKind;
using platform::shell::Shell;

void record_background(std::string_view category, std::string_view event_code) {
  (void)record_diagnostic(
      DiagnosticReport{category, event_code, kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
}

struct RunEventFlags {
  bool ready = false;
  bool emit_pending = false;
  bool restore_pending = false;
};

bool enqueue(Shell& shell, const std::vector<std::filesystem::path>& paths) {
  auto pending = shell.state<system_file_open::PendingMarkdownOpenState>();
  if (!pending) return false;
  return system_file_open::enqueue_opened_paths(*pending, paths);
}

void stop_on_exit(Shell& shell) {
  // Own-key calls in flight stop, and the quota marks go with the process.
  if (auto app = shell.state<state::AppState>(); app && app->byok_runtime())
    app->byok_runtime()->clear_memory_state();
  if (auto server = shell.state<platform::instance::ActivationServer>()) server->stop();
  request_background_sync_stop(shell);
  if (auto broker = shell.state<local_agent::LocalAgentServer>()) broker->stop();
}

}  // namespace

void apply_system_file_open_actions(Shell& shell, bool notify, bool restore) {
  if (notify && !shell.emit("system-open-markdown", "null")) {
    record_background("system_file_open", "renderer_notification_failed");
  }
  if (restore) {
    auto startup = shell.state<MainWindowStartupState>();
    if (!startup || !restore_main_window(shell, *startup))
      record_background("app_instance", "main_window_restore_failed");
  }
}

platform::shell::PageLoadHook make_page_load_hook() {
  return [](Shell& shell, const platform::shell::PageLoadEvent& event) {
    if (!event.finished || event.webview_label != config::kMainWindowLabel) return;
    // The main window's page is in: the diagnostics start-up work may begin.
    diagnostics::first_content_shown();
    if (!shell.has_window(config::kMainWindowLabel)) return;
    auto startup = shell.state<MainWindowStartupState>();
    if (!startup) return;
    if (!complete_main_window_startup(shell, *startup)) {
      record_background("startup_window", "main_window_page_load_reveal_failed");
    }
  };
}

platform::shell::RunEventHandler make_run_event_handler() {
  auto flags = std::make_shared<RunEventFlags>();
  return [flags](Shell& shell, const RunEvent& event) {
    switch (event.kind) {
      case RunEventKind::ExitRequested: stop_on_exit(shell); return;
      case RunEventKind::Exit:
        stop_on_exit(shell);
        // From here on nothing waits for another process's write lock: what a
        // write waiting for it carried stays with the texts kept at exit.
        if (auto app = shell.state<state::AppState>()) app->end_lock_waits();
        return;
      case RunEventKind::Ready: {
        diagnostics::test_crash_site("ready");
        bool emit = std::exchange(flags->emit_pending, false);
        bool restore = std::exchange(flags->restore_pending, false);
        flags->ready = true;
        apply_system_file_open_actions(shell, emit, restore);
        return;
      }
      case RunEventKind::FilesOpened: {
        bool queued = enqueue(shell, event.paths);
        if (flags->ready) {
          apply_system_file_open_actions(shell, queued, true);
        } else {
          flags->emit_pending = flags->emit_pending || queued;
          flags->restore_pending = true;
        }
        return;
      }
      case RunEventKind::Reopen:
        if (flags->ready) {
          apply_system_file_open_actions(shell, false, true);
        } else {
          flags->restore_pending = true;
        }
        return;
    }
  };
}

}  // namespace orvo::desktop::app
