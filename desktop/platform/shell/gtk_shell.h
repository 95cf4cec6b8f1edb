#pragma once
// GtkShell: the Shell on GTK 3 and WebKitGTK 4.1. Pages are served from the
// embedded assets on the secure scheme "orvo" (origin orvo://localhost), so
// they have crypto.subtle and crypto.randomUUID. The page's bridge
// (window.__orvoIpc) posts a script message carrying the shell's invoke key
// and gets a promise back; events are delivered by evaluating a call in the
// page. With `automation`, WebKit automation is allowed and web views are
// controlled by it, so WebKitWebDriver can drive the real executable; the
// bridge then also keeps the names of the commands its page sent, in order,
// for the driver to read (window.__orvoIpcSentCommands()).
// GTK 3 has no per-window theme: a window's theme is stored with it and
// applied through the "prefer dark" setting, which the last choice decides.
// Toolkit calls happen on the main thread only.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/platform/shell/asset_source.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::platform::shell {

class GtkShell final : public Shell {
 public:
  struct Options {
    const AssetSource* assets = nullptr;  // outlives the shell
    std::string content_security_policy;
    std::string application_name;
    std::string version;
    std::filesystem::path web_data_dir;  // the web views' storage and cache
    bool automation = false;
    // Under automation: the windows that the driver's new browsing contexts
    // open, in order, each while no window has its label (so an end-to-end
    // test can reach the quick-capture panel); later ones get windows
    // labelled "automation-N", which no permission grants anything.
    std::vector<WindowSpec> automation_windows;
  };

  explicit GtkShell(Options options);
  ~GtkShell() override;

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

  struct State;  // the toolkit objects; defined in gtk_shell.cpp

 protected:
  void wake_main_loop() override;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace orvo::desktop::platform::shell
