#pragma once
// InProcessShell: the Shell for tests without a display. Windows are records
// in memory; the "main thread" is whichever thread calls run(), which loops
// over posted tasks until request_exit(). Tests act as the page: they call
// commands with invoke(), report page loads with finish_page_load(), read
// the events a window received, and make chosen window operations fail.

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform::shell {

class InProcessShell final : public Shell {
 public:
  enum class Operation : std::uint8_t { Show, Unminimize, Focus, Emit, Hide };

  struct ReceivedEvent {
    std::string name;
    std::string payload_json;
  };

  InProcessShell() = default;
  ~InProcessShell() override;

  int run(RunEventHandler handler) override;
  void request_exit() override;

  [[nodiscard]] ShellResult<void> create_window(const WindowSpec& spec) override;
  [[nodiscard]] bool has_window(std::string_view label) override;
  [[nodiscard]] ShellResult<void> show_window(std::string_view label) override;
  [[nodiscard]] ShellResult<void> hide_window(std::string_view label) override;
  [[nodiscard]] ShellResult<void> unminimize_window(std::string_view label) override;
  [[nodiscard]] ShellResult<void> focus_window(std::string_view label) override;
  [[nodiscard]] ShellResult<WindowState> window_state(std::string_view label) override;
  [[nodiscard]] ShellResult<void> destroy_window(std::string_view label) override;
  [[nodiscard]] ShellResult<void> set_webview_zoom(std::string_view label, double factor) override;
  [[nodiscard]] ShellResult<void> start_dragging(std::string_view label) override;
  [[nodiscard]] ShellResult<void> toggle_maximize(std::string_view label) override;
  [[nodiscard]] ShellResult<void> popup_context_menu(std::string_view label, std::vector<MenuKey> keys,
                                                     bool close_after) override;
  [[nodiscard]] ShellResult<void> give_context_menu_keys(std::string_view label,
                                                         std::vector<MenuKey> keys) override;
  [[nodiscard]] ShellResult<void> set_close_guard(std::string_view label, bool guarded) override;
  [[nodiscard]] ShellResult<void> print_to_pdf(std::string_view label, PdfPrintRequest request,
                                               PdfPrintDone done) override;
  [[nodiscard]] ShellResult<void> set_window_theme(std::string_view label,
                                                   std::optional<WindowTheme> theme) override;
  [[nodiscard]] ShellResult<std::optional<WindowTheme>> window_theme(std::string_view label) override;
  [[nodiscard]] ShellResult<void> emit(std::string_view event, std::string_view payload_json) override;
  [[nodiscard]] ShellResult<void> emit_to(std::string_view label, std::string_view event,
                                          std::string_view payload_json) override;

  // --- the test's side ---
  // Calls a command as the page of window `label` would; the future holds the answer.
  [[nodiscard]] std::future<IpcAnswer> invoke(std::string_view label, std::string_view command,
                                              std::string_view json_arguments);
  [[nodiscard]] std::future<IpcAnswer> invoke_raw(std::string_view label, std::string_view command,
                                                  std::string bytes);
  // The page of window `label` finished loading (delivers the page-load hook).
  [[nodiscard]] ShellResult<void> finish_page_load(std::string_view label);
  // The person asked to close the window: its event handler may refuse the
  // close, and a guarded window stays while its page receives the close
  // request; otherwise the window goes and is reported destroyed.
  [[nodiscard]] ShellResult<void> close_window(std::string_view label);
  // What print_to_pdf does for the page of a window: writes the file or
  // answers an error text. Without one, printing answers an error. Called on
  // the main thread, from a task posted after print_to_pdf returned.
  using Printer =
      std::function<std::expected<void, std::string>(std::string_view label, const PdfPrintRequest& request)>;
  void set_printer(Printer printer);
  // The definition a window was created with; nullopt when it is gone.
  [[nodiscard]] std::optional<WindowSpec> spec_of(std::string_view label);
  // Makes creating a window fail until cleared.
  void set_failing_creation(bool failing);
  // The zoom factor last set for the window's web view.
  [[nodiscard]] ShellResult<double> zoom_of(std::string_view label);
  // How many times a move with the pointer was started for the window.
  [[nodiscard]] ShellResult<int> drags_of(std::string_view label);
  // The context menus the window's page asked for, in order: the keys handed
  // to each (those given after the request too) and whether it was to be
  // closed after them.
  struct MenuRequest {
    std::vector<MenuKey> keys;
    bool close_after = false;
  };
  [[nodiscard]] ShellResult<std::vector<MenuRequest>> menu_requests_of(std::string_view label);
  // The window is minimised by the person.
  [[nodiscard]] ShellResult<void> minimize_window(std::string_view label);
  // Events a window's page received, in order.
  [[nodiscard]] std::vector<ReceivedEvent> events_of(std::string_view label);
  // Makes `operation` fail for every window until cleared.
  void set_failing(Operation operation, bool failing);
  // Blocks until run() has started its loop and set-up has run.
  void wait_until_ready();
  // Runs `task` on the main thread and waits for it.
  void run_on_main(std::move_only_function<void()> task);

 protected:
  void wake_main_loop() override;

 private:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    std::vector<ReceivedEvent> events;
    std::optional<WindowTheme> theme;
    double zoom = 1.0;
    int drags = 0;
    std::vector<MenuRequest> menu_requests = {};
    bool close_guard = false;
    bool maximized = false;
  };

  ShellResult<void> with_window(std::string_view label,
                                std::move_only_function<ShellResult<void>(Window&)> work);

  std::mutex m_mutex;  // guards the fields below and wakes the loop
  std::condition_variable m_wake;
  bool m_wake_pending = false;  // a task was posted since the loop last looked
  bool m_exit = false;
  bool m_ready = false;
  std::map<std::string, Window, std::less<>> m_windows;
  std::set<Operation> m_failing;
  bool m_failing_creation = false;
  Printer m_printer;
};

}  // namespace orvo::desktop::platform::shell
