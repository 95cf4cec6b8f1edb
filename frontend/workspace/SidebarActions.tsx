// The sidebar's actions under its brand: new document, search, the source
// library, the local agents and asking the workspace agent.

import { shortcutLabel } from "../client/shortcutLabels";
import type { WorkspaceStore } from "./workspaceStore";

export interface SidebarActionsProps {
  readonly store: WorkspaceStore;
  readonly searchOpen: boolean;
  readonly onToggleSearch: () => void;
  /** The source library's toggle: open state and number of library sources. */
  readonly libraryOpen?: boolean;
  readonly libraryCount?: number;
  readonly onToggleLibrary?: () => void;
  /** The local-agent grants: open state and the toggle. */
  readonly localAgentsOpen?: boolean;
  readonly onToggleLocalAgents?: () => void;
  readonly onAskAgent: () => void;
  /** Set while the workspace agent is unavailable: why. */
  readonly agentTooltip: string | null;
  readonly onCloseCompact: () => void;
}

export function SidebarActions(props: SidebarActionsProps) {
  return (
    <div className="sidebar-actions">
      <button
        type="button"
        className="sidebar-action"
        onClick={() => {
          props.onCloseCompact();
          void props.store.createDocument();
        }}
      >
        新建文档
      </button>
      <button type="button" className="sidebar-action" aria-pressed={props.searchOpen} onClick={props.onToggleSearch}>
        <span>搜索</span>
        <span className="sidebar-hint">{shortcutLabel("search")}</span>
      </button>
      {props.onToggleLibrary ? (
        <button
          id="workspace-knowledge-trigger"
          type="button"
          className="sidebar-action"
          aria-pressed={props.libraryOpen === true}
          aria-controls="workspace-knowledge"
          onClick={() => {
            props.onCloseCompact();
            props.onToggleLibrary?.();
          }}
        >
          <span>资料库</span>
          <span className="sidebar-hint">{props.libraryCount ?? 0}</span>
        </button>
      ) : null}
      {props.onToggleLocalAgents ? (
        <button
          type="button"
          className="sidebar-action"
          aria-pressed={props.localAgentsOpen === true}
          onClick={() => {
            props.onCloseCompact();
            props.onToggleLocalAgents?.();
          }}
        >
          <span>本地 Agent</span>
        </button>
      ) : null}
      <button
        type="button"
        className={props.agentTooltip ? "sidebar-action is-unavailable" : "sidebar-action"}
        title={props.agentTooltip ?? undefined}
        onClick={props.onAskAgent}
      >
        <span>询问工作区</span>
        <span className="sidebar-hint">{shortcutLabel("askWorkspace")}</span>
      </button>
    </div>
  );
}
