// The sidebar over a store, as the window hosts it outside compact mode, with
// every request it makes to the window dropped.

import { WorkspaceSidebar } from "../../workspace/WorkspaceSidebar";
import type { WorkspaceStore } from "../../workspace/workspaceStore";

const noop = () => undefined;

export function TestSidebar(props: { readonly store: WorkspaceStore }) {
  return (
    <WorkspaceSidebar
      store={props.store}
      compact={false}
      searchOpen={false}
      onToggleSearch={noop}
      onAskAgent={noop}
      agentTooltip={null}
      onCloseCompact={noop}
      onRequestDelete={noop}
      onRequestPurge={noop}
      resizeHandle={null}
    />
  );
}
