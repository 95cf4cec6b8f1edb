// The page of one PDF export window. Until the export layout exists the
// window keeps showing the start-up shell.

import { StartupShell } from "../boot/StartupShell";

export function DocumentExportPage(props: { readonly operationId: string }) {
  return (
    <div data-operation-id={props.operationId}>
      <StartupShell />
    </div>
  );
}
