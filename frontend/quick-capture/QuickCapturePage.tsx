// The quick-capture window's page. Until its form exists the window keeps
// showing the start-up shell.

import { StartupShell } from "../boot/StartupShell";

export function QuickCapturePage() {
  return <StartupShell />;
}
