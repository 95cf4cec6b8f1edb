/*
 * Pins the compiled command permissions and the window configuration to fixed expectations, so a
 * change to either has to be repeated here. The permission tests read one table through
 * compiled_permissions() and ask admits with a command name, a window label and a flag that is
 * false for a page from elsewhere. The last test looks windows up by label and compares selected
 * fields.
 */
#include "desktop/config/command_permissions.h"
#include "desktop/commands/command_registry.h"

#include <gtest/gtest.h>

#include "desktop/config/app_config.h"

namespace orvo::desktop::config {
namespace {

// The total counts the application commands too, so 153 - 138 = 15 entries are shell commands.
// Adding or removing a command has to move these numbers.
TEST(CommandPermissions, TableHoldsTheApplicationCommandsAndShellCommands) {
  const CommandPermissions& permissions = commands::compiled_permissions();
  EXPECT_EQ(permissions.application_commands().size(), 138u);
  EXPECT_EQ(permissions.size(), 153u);
}

TEST(CommandPermissions, AdmissionByWindowLabel) {
  const CommandPermissions& permissions = commands::compiled_permissions();
  struct Case {
    const char* command;
    const char* window;
    bool admitted;
  };
  // Command names match exactly, so a capital letter or a trailing space is refused. Export
  // windows go by the prefix "document-export-", and the bare prefix with nothing after it is
  // admitted too.
  const Case cases[] = {
      {"bootstrap_workspace", "main", true},
      {"bootstrap_workspace", "quick-capture", false},
      {"quick_capture_renderer_ready", "main", false},
      {"quick_capture_renderer_ready", "quick-capture", true},
      {"get_document_export_snapshot", "document-export-abc", true},
      {"complete_pdf_export", "document-export-", true},
      {"get_document_export_snapshot", "main", false},
      {"record_renderer_diagnostic", "main", true},
      {"record_renderer_diagnostic", "quick-capture", true},
      {"notify_diagnostics_network_available", "document-export-1", true},
      {"save_quick_capture", "main", true},
      {"main_startup_shell_ready", "main", true},
      {"main_startup_shell_ready", "quick-capture", false},
      {"Bootstrap_workspace", "main", false},
      {"bootstrap_workspace ", "main", false},
      {"bootstrap_workspace", "automation-1", false},
      {"plugin:window|destroy", "main", true},
      // The panel closes itself once it has saved its draft as the application ends.
      {"plugin:window|destroy", "quick-capture", true},
      {"plugin:window|destroy", "document-export-1", false},
      {"keep_unsaved_texts", "quick-capture", true},
      {"keep_unsaved_texts", "document-export-1", false},
      {"plugin:event|listen", "quick-capture", true},
      {"plugin:event|emit", "main", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from " + c.window);
    EXPECT_EQ(permissions.admits(c.command, c.window, true), c.admitted);
  }
}

// The same command from the same window is admitted above with true, so the false flag alone
// decides here.
TEST(CommandPermissions, PagesFromElsewhereCallNothing) {
  EXPECT_FALSE(commands::compiled_permissions().admits("bootstrap_workspace", "main", false));
}

TEST(AppConfig, WindowsAndPolicy) {
  const auto* main = find_window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->size, (platform::shell::WindowSize{1320, 860}));
  EXPECT_EQ(main->min_size, (platform::shell::WindowSize{920, 640}));
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(main->create_at_startup);
  const auto* capture = find_window("quick-capture");
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(capture->url, "index.html?window=quick-capture");
  EXPECT_FALSE(capture->create_at_startup);
  EXPECT_TRUE(capture->always_on_top);
  EXPECT_FALSE(capture->decorations);
  // Just the length is compared: an edit that keeps 149 characters passes.
  EXPECT_EQ(kContentSecurityPolicy.size(), 149u);
}

}  // namespace
}  // namespace orvo::desktop::config
