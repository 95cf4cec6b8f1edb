// The main window's page. Until the workspace screens exist the window keeps
// showing the start-up shell.

import { StartupShell } from "../boot/StartupShell";

export function WorkspaceShell() {
  return <StartupShell />;
}
