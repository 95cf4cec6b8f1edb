/*
 * Sets up quick capture at start-up and turns a press of the global shortcut into a shown panel.
 * The state and window entry are registered with the shell first, because the press handler's
 * worker looks them up there. The timing begun by a press is cleared again on the paths where the
 * panel is not shown.
 */
#include "desktop/quick_capture/quick_capture_shortcut.h"

#include <cstdio>
#include <cstdlib>

#include "desktop/config/app_config.h"
#include "desktop/performance/performance_sampler.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/quick_capture/quick_capture_texts.h"
#include "desktop/quick_capture/quick_capture_window.h"
#include "desktop/quick_capture/source_application.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::quick_capture {

void initialize(platform::shell::Shell& shell, RegisterShortcut register_shortcut) {
  if (!platform::shortcut::grab_string(texts::kShortcut)) {
    std::fputs("orvo-plen: the built-in Quick Capture shortcut must be valid\n", stderr);
    std::abort();
  }
  auto capture = std::make_shared<QuickCaptureRuntimeState>();
  shell.manage(capture);
  QuickCaptureWindowEntry entry;
  // Without a configured window of this label the entry keeps its default spec, and start-up goes
  // on.
  if (const platform::shell::WindowSpec* spec = config::find_window(texts::kWindowLabel)) entry.spec = *spec;
  shell.manage(std::make_shared<QuickCaptureWindowEntry>(std::move(entry)));
  // The handler keeps a reference to the shell, which must therefore outlive the registration. A
  // refused shortcut does not stop start-up; the result is only recorded for the status.
  bool registered = register_shortcut(texts::kShortcut, [&shell] {
    on_shortcut_pressed(shell, source_application_of(platform::shortcut::front_window()));
  });
  capture->set_shortcut_registered(registered);
}

std::optional<std::string> source_application_of(
    const std::optional<platform::shortcut::FrontWindow>& front) {
  if (!front || front->ours) return std::nullopt;
  // The instance name serves only to rule out this application; the name that gets recorded comes
  // from the window class.
  if (front->instance && is_orvo_plen(*front->instance)) return std::nullopt;
  if (!front->class_name) return std::nullopt;
  return normalize_detected_source_application(*front->class_name);
}

void on_shortcut_pressed(platform::shell::Shell& shell, std::optional<std::string> source_application) {
  auto sampler = shell.state<performance::PerformanceSamplerState>();
  // Started before the worker is spawned, so the measured time includes the wait for a thread and
  // for the profile lock.
  if (sampler) sampler->begin_quick_capture();
  bool spawned = shell.spawn("quick-capture-shortcut", [&shell, sampler,
                                                        source = std::move(source_application)](
                                                           std::stop_token) mutable {
    auto app = shell.state<state::AppState>();
    auto capture = shell.state<QuickCaptureRuntimeState>();
    auto entry = shell.state<QuickCaptureWindowEntry>();
    bool shown = false;
    if (app && capture && entry) {
      // Errors on the shortcut path go nowhere: nothing shows, nothing is recorded.
      auto opened = prepare_capture_session(*app, *capture, std::move(source));
      if (opened)
        shown = request_quick_capture_show(QuickCaptureWindows{shell, *capture, *entry}, *opened).has_value();
    }
    if (!shown && sampler) sampler->clear_quick_capture();
  });
  // The worker never ran, so its own clean-up did not either.
  if (!spawned && sampler) sampler->clear_quick_capture();
}

}  // namespace orvo::desktop::quick_capture
