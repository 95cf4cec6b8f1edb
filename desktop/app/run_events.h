#pragma once
// The hooks the application installs on its shell for the life of the
// process: the page-load hook, which reveals the main window once its page
// has loaded, and the run-event handler (files opened, re-open, ready, exit).
// Both run on the main thread; the run-event flags need no lock.

#include <memory>

#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::app {

// Tells the pages that Markdown files wait ("system-open-markdown", payload
// null, to every window) and brings the main window forward; failures are
// recorded as diagnostics.
void apply_system_file_open_actions(platform::shell::Shell& shell, bool notify, bool restore);

[[nodiscard]] platform::shell::PageLoadHook make_page_load_hook();

// Before the Ready event, opened files are queued at once but the
// notification and the restore wait for Ready; afterwards they act at once.
// Exit requested and exit stop the activation server.
[[nodiscard]] platform::shell::RunEventHandler make_run_event_handler();

}  // namespace orvo::desktop::app
