/*
 * Ties showing the main window to the loading of its page. The state numbers the window's
 * incarnations, remembers which one last loaded, and holds whether a reveal is still owed. A load
 * signal takes the owed reveal and carries it out; a restore either reveals at once or leaves the
 * reveal owed to the load that follows. Both release the mutex before they touch the shell, and
 * put the debt back when the reveal fails.
 */
#include "desktop/main_window/main_window_startup.h"

#include <limits>
#include <utility>

#include "desktop/config/app_config.h"
#include "desktop/main_window/main_window_texts.h"
#include "desktop/main_window/titlebar_runtime.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::main_window {
namespace {

using platform::OsErrc;
using platform::OsError;
using platform::OsResult;

constexpr std::string_view kMain = config::kMainWindowLabel;

OsError window_error(std::string message) { return OsError{OsErrc::Other, std::move(message), 0}; }

}  // namespace

bool MainWindowStartupState::page_loaded() const {
  std::lock_guard lock(m_mutex);
  // An empty optional never equals a number, so this is false before the first load and again
  // after a restore has reset it.
  return m_page_loaded_generation == m_generation;
}

std::uint64_t MainWindowStartupState::generation() const {
  std::lock_guard lock(m_mutex);
  return m_generation;
}

bool MainWindowStartupState::reveal_pending() const {
  std::lock_guard lock(m_mutex);
  return m_reveal_pending;
}

// Taking and clearing the flag under one lock means that, when both signals arrive, only the first
// gets true and the second finds nothing owed.
bool MainWindowStartupState::mark_loaded_and_take_reveal() {
  std::lock_guard lock(m_mutex);
  m_page_loaded_generation = m_generation;
  return std::exchange(m_reveal_pending, false);
}

void MainWindowStartupState::set_reveal_pending() {
  std::lock_guard lock(m_mutex);
  m_reveal_pending = true;
}

OsResult<void> reveal_main_window(platform::shell::Shell& shell) {
  if (!shell.show_window(kMain)) return std::unexpected(window_error("main window could not be shown"));
  if (!shell.unminimize_window(kMain))
    return std::unexpected(window_error("main window could not be unminimized"));
  if (!shell.focus_window(kMain)) return std::unexpected(window_error("main window could not be focused"));
  return {};
}

OsResult<void> complete_main_window_startup(platform::shell::Shell& shell, MainWindowStartupState& state) {
  if (!state.mark_loaded_and_take_reveal()) return {};
  OsResult<void> revealed = reveal_main_window(shell);
  // The debt was already taken above; without this a failed reveal would be forgotten instead of
  // retried at the next signal.
  if (!revealed) state.set_reveal_pending();
  return revealed;
}

CommandResult<void> main_startup_shell_ready(std::string_view window_label, platform::shell::Shell& shell,
                                             MainWindowStartupState& state) {
  if (window_label != kMain) {
    return std::unexpected(
        CommandError::make(texts::kMainStartupForbiddenCode, texts::kMainStartupForbiddenMessage));
  }
  if (!complete_main_window_startup(shell, state)) {
    return std::unexpected(
        CommandError::make(texts::kMainStartupUnavailableCode, texts::kMainStartupUnavailableMessage));
  }
  return {};
}

OsResult<void> restore_main_window(platform::shell::Shell& shell, MainWindowStartupState& state) {
  if (!shell.has_window(kMain)) {
    {
      // Recorded before the window is created, so a load reported during creation counts for the
      // new incarnation. Example: generation 1 was loaded and its window closed; now the
      // generation is 2 and no load is recorded.
      std::lock_guard lock(state.m_mutex);
      // Stays at the maximum instead of wrapping to 0; the reset below still discards the old load
      // then.
      if (state.m_generation < std::numeric_limits<std::uint64_t>::max()) ++state.m_generation;
      state.m_page_loaded_generation.reset();
      state.m_reveal_pending = true;
    }
    const platform::shell::WindowSpec* spec = config::find_window(kMain);
    if (spec == nullptr || !shell.create_window(*spec)) {
      return std::unexpected(OsError{OsErrc::NotFound, "main window could not be found or recreated", 0});
    }
    titlebar_runtime::bind_main_window(shell);
  }
  bool ready = false;
  {
    // Test and flag change share one lock, so a load cannot slip between them: either it has come
    // and this call reveals, or it comes later and finds the reveal owed.
    std::lock_guard lock(state.m_mutex);
    ready = state.m_page_loaded_generation == state.m_generation;
    state.m_reveal_pending = !ready;
  }
  if (!ready) return {};
  OsResult<void> revealed = reveal_main_window(shell);
  if (!revealed) state.set_reveal_pending();
  return revealed;
}

}  // namespace orvo::desktop::main_window
