#pragma once
// The main window ("main") is revealed (shown, un-minimised, focused) at the
// first of two signals for its current incarnation: its page finished
// loading, or the front-end called "main_startup_shell_ready". Later requests
// to bring the application forward go through restore_main_window, which
// recreates a closed window and reveals it at once or once its page loaded.
// All functions run on the main thread or post their window work to it; the
// state's mutex is never held while a window operation runs.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "desktop/command_error.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::main_window {

class MainWindowStartupState {
 public:
  MainWindowStartupState() = default;
  // `reveal_at_start` false: the first incarnation stays hidden until a
  // restore (an application started in the background for an agent).
  explicit MainWindowStartupState(bool reveal_at_start) : m_reveal_pending(reveal_at_start) {}

  // The page of the current incarnation has loaded.
  [[nodiscard]] bool page_loaded() const;
  [[nodiscard]] std::uint64_t generation() const;
  [[nodiscard]] bool reveal_pending() const;

 private:
  friend platform::OsResult<void> complete_main_window_startup(platform::shell::Shell& shell,
                                                               MainWindowStartupState& state);
  friend platform::OsResult<void> restore_main_window(platform::shell::Shell& shell,
                                                      MainWindowStartupState& state);
  // Marks the page loaded and takes the owed reveal.
  bool mark_loaded_and_take_reveal();
  void set_reveal_pending();

  mutable std::mutex m_mutex;
  std::optional<std::uint64_t> m_page_loaded_generation;
  std::uint64_t m_generation = 1;
  bool m_reveal_pending = true;
};

// Shows, un-minimises and focuses "main", stopping at the first failure:
// "main window could not be shown" / "... unminimized" / "... focused".
[[nodiscard]] platform::OsResult<void> reveal_main_window(platform::shell::Shell& shell);

// The page of "main" has loaded; reveals the window if a reveal is owed.
[[nodiscard]] platform::OsResult<void> complete_main_window_startup(platform::shell::Shell& shell,
                                                                    MainWindowStartupState& state);

// The command body: only "main" may call it ("MAIN_STARTUP_FORBIDDEN"); a
// failed reveal answers "MAIN_STARTUP_UNAVAILABLE".
[[nodiscard]] CommandResult<void> main_startup_shell_ready(std::string_view window_label,
                                                           platform::shell::Shell& shell,
                                                           MainWindowStartupState& state);

// Brings "main" forward, recreating it from its configuration when it no
// longer exists ("main window could not be found or recreated").
[[nodiscard]] platform::OsResult<void> restore_main_window(platform::shell::Shell& shell,
                                                           MainWindowStartupState& state);

}  // namespace orvo::desktop::main_window
