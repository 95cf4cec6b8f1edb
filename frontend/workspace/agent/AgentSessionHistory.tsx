// The open document's conversation history: each session with its state,
// opened in the drawer or deleted after a confirmation.

import { useRef, useState, type ReactNode } from "react";
import type { AgentStore } from "./agentStore";
import { documentSessions, restartedTasks, sessionPreview, sessionRowState, sessionTime, sessionTitle } from "./sessionHistory";
import { kPauseReasons } from "./taskDrawerRules";
import { useModalFocus } from "../../shared/modalFocus";

export function AgentSessionHistory(props: {
  readonly agent: AgentStore;
  readonly documentId: string | null;
  readonly onNewConversation: () => void;
}): ReactNode {
  const { agent } = props;
  const sessions = documentSessions(agent.tasks, props.documentId);
  const paused = restartedTasks(agent.tasks, props.documentId);
  const [confirming, setConfirming] = useState<string | null>(null);
  return (
    <aside className="patch-drawer agent-session-history" aria-labelledby="agent-history-heading">
      <header className="task-drawer-heading" data-drag-region="true">
        <p className="eyebrow">当前文章</p>
        <h2 id="agent-history-heading">Agent 对话</h2>
        <button type="button" aria-label="收起对话记录" onClick={() => agent.closeHistory()}>
          ×
        </button>
      </header>
      <button
        type="button"
        onClick={() => {
          agent.closeHistory();
          props.onNewConversation();
        }}
      >
        新建对话
      </button>
      {paused.length > 0 ? (
        <ul className="agent-history-list agent-history-paused" aria-label="已暂停的任务">
          {paused.map((detail) => (
            <li key={detail.task.id}>
              <button type="button" className="agent-history-row" onClick={() => agent.showTaskSurface(detail.task.id, "drawer")}>
                <strong>{sessionTitle(detail)}</strong>
                <span>{kPauseReasons[detail.task.pauseReason ?? "client_restarted"] ?? detail.task.pauseReason}</span>
                <span className="agent-history-state">可继续</span>
                <time>{sessionTime(detail.task.updatedAt)}</time>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      {sessions.length === 0 ? (
        <div className="agent-history-empty">
          <p>这篇文章还没有 Agent 对话。</p>
          <p>发起问题后，会保存在这里并可随时继续。</p>
        </div>
      ) : (
        <ul className="agent-history-list">
          {sessions.map((detail) => {
            const title = sessionTitle(detail);
            const state = sessionRowState(detail, agent.progress.get(detail.task.id));
            const deleting = agent.deletingSessionId === detail.task.id;
            const deletable = state.deletable && !deleting;
            return (
              <li key={detail.task.id}>
                <button type="button" className="agent-history-row" onClick={() => agent.showTaskSurface(detail.task.id, "drawer")}>
                  <strong>{title}</strong>
                  <span>{sessionPreview(detail)}</span>
                  <span className="agent-history-state">
                    {state.spinning ? <span className="spinner" aria-hidden="true" /> : null}
                    {state.label}
                  </span>
                  <time>{sessionTime(detail.task.updatedAt)}</time>
                </button>
                {state.deleteOffered ? (
                  <button
                    type="button"
                    disabled={!deletable}
                    title={state.deletable ? "删除对话" : "任务结束后可删除"}
                    aria-label={state.deletable ? `删除“${title}”` : "运行中的对话不可删除"}
                    onClick={() => setConfirming(detail.task.id)}
                  >
                    {deleting ? <span className="spinner" aria-hidden="true" /> : "删除"}
                  </button>
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
      {confirming !== null ? (
        <DeleteSessionDialog
          deleting={agent.deletingSessionId !== null}
          onCancel={() => setConfirming(null)}
          onConfirm={() => {
            const id = confirming;
            setConfirming(null);
            void agent.deleteSession(id);
          }}
        />
      ) : null}
    </aside>
  );
}

function DeleteSessionDialog(props: {
  readonly deleting: boolean;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}): ReactNode {
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, props.onCancel);
  return (
    <div className="dialog-backdrop" role="presentation">
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="delete-session-title"
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            props.onCancel();
          }
        }}
      >
        <h2 id="delete-session-title">删除这段对话？</h2>
        <p>问题、回答和这段对话派生的任务记录都会从本机删除。已接受的文档修改不会撤销。</p>
        <div className="dialog-buttons">
          <button type="button" autoFocus onClick={props.onCancel}>
            取消
          </button>
          <button type="button" className="danger" disabled={props.deleting} onClick={props.onConfirm}>
            删除对话
          </button>
        </div>
      </div>
    </div>
  );
}
