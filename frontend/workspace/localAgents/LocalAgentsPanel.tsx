// The person's grants to external coding agents: the active integrations of
// this workspace with the command lines that connect an agent (copied, never
// typed), creating a named grant with its permission, and revoking one after
// a confirmation; below them the agents' proposals that wait for review, each
// accepted or rejected here (listed again when an agent proposes). The secret
// of a grant never reaches the page; the command line names only the
// integration, and the agent's server reads the secret from the system
// keyring.

import { useEffect, useState } from "react";
import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import {
  kLocalAgentPermissions,
  localAgentLabel,
  type LocalAgentIntegrationView,
  type LocalAgentPermission,
} from "../../client/localAgentReplies";
import { kLocalAgentTaskCreated } from "../../client/events";
import { listenEvent } from "../../client/invoke";
import { localAgentIntegrationsClient } from "../../client/settingsClients";
import { workspaceCommandClient } from "../../client/workspaceCommandClient";
import { pendingExternalProposals, type ExternalProposalItem } from "./externalProposals";

export const kLocalAgentPermissionLabels: Readonly<Record<LocalAgentPermission, string>> = {
  read_only: "只读",
  read_review_write: "读取、提案与草稿",
};

export interface LocalAgentsPanelProps {
  readonly onClose: () => void;
  /** After an accepted proposal changed a document. */
  readonly onWorkspaceChanged?: () => void;
  /** Where a command line is copied to; the system clipboard by default. */
  readonly copy?: (text: string) => Promise<void>;
}

const copyToClipboard = (text: string) => navigator.clipboard.writeText(text);

export function LocalAgentsPanel(props: LocalAgentsPanelProps) {
  const copy = props.copy ?? copyToClipboard;
  const [integrations, setIntegrations] = useState<readonly LocalAgentIntegrationView[] | null>(null);
  const [label, setLabel] = useState("");
  const [permission, setPermission] = useState<LocalAgentPermission>("read_only");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<LocalAgentIntegrationView | null>(null);
  const [proposals, setProposals] = useState<readonly ExternalProposalItem[]>([]);

  useEffect(() => {
    let live = true;
    localAgentIntegrationsClient.list().then(
      (listed) => live && setIntegrations(listed),
      (failure: unknown) => live && setError(commandErrorMessage(failure, kMainWindowFallback)),
    );
    const loadProposals = () =>
      workspaceCommandClient.listExternalAgentTasks().then(
        (details) => live && setProposals(pendingExternalProposals(details)),
        (failure: unknown) => live && setError(commandErrorMessage(failure, kMainWindowFallback)),
      );
    void loadProposals();
    let unlisten: (() => void) | null = null;
    listenEvent(kLocalAgentTaskCreated, () => void loadProposals()).then(
      (stop) => (live ? (unlisten = stop) : stop()),
      () => undefined,
    );
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const settle = async (item: ExternalProposalItem, accept: boolean) => {
    setBusy(true);
    setError(null);
    try {
      if (accept) await workspaceCommandClient.acceptExternalAgentProposal(item.taskId, item.proposalId);
      else await workspaceCommandClient.rejectExternalAgentProposal(item.taskId, item.proposalId);
      setProposals((listed) => listed.filter((each) => each.taskId !== item.taskId));
      setStatus(accept ? `已接受“${item.agentLabel}”的修改。` : `已拒绝“${item.agentLabel}”的修改。`);
      if (accept) props.onWorkspaceChanged?.();
    } catch (failure) {
      setError(commandErrorMessage(failure, kMainWindowFallback));
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    const checked = localAgentLabel(label);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const created = await localAgentIntegrationsClient.create(checked.label, permission);
      setIntegrations((listed) => [created, ...(listed ?? [])]);
      setLabel("");
      setStatus(`已创建“${created.label}”，复制命令以连接 Agent。`);
    } catch (failure) {
      setError(commandErrorMessage(failure, kMainWindowFallback));
    } finally {
      setBusy(false);
    }
  };

  const revoke = async (integration: LocalAgentIntegrationView) => {
    setBusy(true);
    setError(null);
    try {
      await localAgentIntegrationsClient.revoke(integration.id);
      setIntegrations((listed) => (listed ?? []).filter((each) => each.id !== integration.id));
      setStatus(`已撤销“${integration.label}”。`);
    } catch (failure) {
      setError(commandErrorMessage(failure, kMainWindowFallback));
    } finally {
      setBusy(false);
      setConfirming(null);
    }
  };

  const copyLine = async (text: string, what: string) => {
    try {
      await copy(text);
      setStatus(`已复制${what}。`);
    } catch {
      setError("无法复制命令，请手动选择后复制。");
    }
  };

  return (
    <section className="local-agents" aria-label="本地 Agent 授权">
      <header className="local-agents-header">
        <h2>本地 Agent</h2>
        <button type="button" aria-label="关闭本地 Agent 授权" onClick={props.onClose}>
          ×
        </button>
      </header>
      <form
        className="local-agents-create"
        onSubmit={(event) => {
          event.preventDefault();
          void create();
        }}
      >
        <label>
          <span>名称</span>
          <input value={label} maxLength={200} onChange={(event) => setLabel(event.target.value)} disabled={busy} />
        </label>
        <label>
          <span>权限</span>
          <select
            value={permission}
            onChange={(event) => setPermission(event.target.value as LocalAgentPermission)}
            disabled={busy}
          >
            {kLocalAgentPermissions.map((each) => (
              <option key={each} value={each}>
                {kLocalAgentPermissionLabels[each]}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" disabled={busy}>
          创建授权
        </button>
      </form>
      {error ? (
        <p className="local-agents-error" role="alert">
          {error}
        </p>
      ) : null}
      {status ? (
        <p className="local-agents-status" role="status">
          {status}
        </p>
      ) : null}
      {integrations === null ? (
        error ? null : <p className="local-agents-loading">正在读取授权…</p>
      ) : integrations.length === 0 ? (
        <p className="local-agents-empty">还没有授权。</p>
      ) : (
        <ul className="local-agents-list">
          {integrations.map((integration) => (
            <li key={integration.id} data-integration={integration.id}>
              <div className="local-agents-title">
                <strong>{integration.label}</strong>
                <span>{kLocalAgentPermissionLabels[integration.permission]}</span>
              </div>
              <code className="local-agents-command">{integration.command}</code>
              <div className="local-agents-actions">
                <button type="button" onClick={() => void copyLine(integration.command, "启动命令")}>
                  复制命令
                </button>
                <button type="button" onClick={() => void copyLine(integration.codexCommand, " codex 注册命令")}>
                  复制 codex 命令
                </button>
                <button type="button" disabled={busy} onClick={() => setConfirming(integration)}>
                  撤销
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {proposals.length > 0 ? (
        <section className="local-agents-proposals" aria-label="待审阅的 Agent 修改">
          <h3>待审阅的修改</h3>
          <ul className="local-agents-list">
            {proposals.map((item) => (
              <li key={item.taskId} data-task={item.taskId}>
                <div className="local-agents-title">
                  <strong>{item.agentLabel}</strong>
                  <span>{item.instruction}</span>
                </div>
                <ul className="local-agents-changes">
                  {item.changes.map((change) => (
                    <li key={change.blockId}>
                      {change.before !== "" ? <del>{change.before}</del> : null}
                      {change.after !== "" ? <ins>{change.after}</ins> : null}
                    </li>
                  ))}
                </ul>
                <div className="local-agents-actions">
                  <button type="button" disabled={busy} onClick={() => void settle(item, true)}>
                    接受
                  </button>
                  <button type="button" disabled={busy} onClick={() => void settle(item, false)}>
                    拒绝
                  </button>
                </div>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
      {confirming ? (
        <div className="dialog-backdrop" role="presentation">
          <div role="alertdialog" aria-label="撤销授权" className="local-agents-confirm">
            <p>撤销“{confirming.label}”后，使用它的 Agent 将无法再访问工作区。</p>
            <button type="button" disabled={busy} onClick={() => setConfirming(null)}>
              取消
            </button>
            <button type="button" disabled={busy} onClick={() => void revoke(confirming)}>
              撤销
            </button>
          </div>
        </div>
      ) : null}
    </section>
  );
}
