// The local-agent dialog: the person's grants to external coding agents
// (the active integrations of this profile with the two command lines that
// connect an agent, copied and never typed), creating a named grant with its
// permission and revoking one; below them the agents' proposals that wait for
// review, each accepted or rejected here (listed again when an agent
// proposes). The secret of a grant never reaches the page: the command line
// names only the integration, and the agent's server reads the secret from
// the system keyring.

import { useEffect, useRef, useState } from "react";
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
import { useModalFocus } from "../../shared/modalFocus";

export const kLocalAgentPermissionLabels: Readonly<Record<LocalAgentPermission, string>> = {
  read_only: "只读",
  read_review_write: "读取并提交审阅变更",
};

/** How long a copy button reads "已复制". */
export const kCopiedMs = 1_800;

export interface LocalAgentDialogProps {
  readonly onClose: () => void;
  /** After an accepted proposal changed a document. */
  readonly onWorkspaceChanged?: () => void;
  /** Where a command line is copied to; the system clipboard by default. */
  readonly copy?: (text: string) => Promise<void>;
}

const copyToClipboard = (text: string) => navigator.clipboard.writeText(text);

export function LocalAgentDialog(props: LocalAgentDialogProps) {
  const copy = props.copy ?? copyToClipboard;
  const [integrations, setIntegrations] = useState<readonly LocalAgentIntegrationView[] | null>(null);
  const [label, setLabel] = useState("");
  const [permission, setPermission] = useState<LocalAgentPermission>("read_review_write");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copiedKey, setCopiedKey] = useState<string | null>(null);
  const [proposals, setProposals] = useState<readonly ExternalProposalItem[]>([]);
  const dialog = useRef<HTMLElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let live = true;
    dialog.current?.focus();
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
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    };
  }, []);

  const settle = async (item: ExternalProposalItem, accept: boolean) => {
    setBusy(true);
    setError(null);
    try {
      if (accept) await workspaceCommandClient.acceptExternalAgentProposal(item.taskId, item.proposalId);
      else await workspaceCommandClient.rejectExternalAgentProposal(item.taskId, item.proposalId);
      setProposals((listed) => listed.filter((each) => each.taskId !== item.taskId));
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
    } catch (failure) {
      setError(commandErrorMessage(failure, kMainWindowFallback));
    } finally {
      setBusy(false);
    }
  };

  const copyLine = async (text: string, key: string) => {
    try {
      await copy(text);
      setCopiedKey(key);
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = null;
        setCopiedKey(null);
      }, kCopiedMs);
    } catch {
      setError("无法复制，请手动选择命令。");
    }
  };

  const close = () => {
    if (!busy) props.onClose();
  };
  useModalFocus(dialog, close);

  return (
    <div
      className="dialog-backdrop local-agents-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <section
        ref={dialog}
        className="local-agents"
        role="dialog"
        aria-modal="true"
        aria-labelledby="local-agents-title"
        tabIndex={-1}
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            close();
          }
        }}
      >
        <header className="local-agents-header">
          <p className="eyebrow">AI native</p>
          <h2 id="local-agents-title">本地 Agent 接口</h2>
          <button type="button" aria-label="关闭本地 Agent 接口" disabled={busy} onClick={close}>
            ×
          </button>
        </header>
        <p className="local-agents-disclosure">
          已授权工具可读取当前 Profile 的全部活动文档，但不能读取参考文件；对既有文档的修改必须在 Orvo Plen 中人工审阅。
        </p>
        <form
          className="local-agents-create"
          onSubmit={(event) => {
            event.preventDefault();
            void create();
          }}
        >
          <label>
            <span>授权名称</span>
            <input
              value={label}
              maxLength={80}
              placeholder="例如 Codex"
              onChange={(event) => setLabel(event.target.value)}
              disabled={busy}
            />
          </label>
          <label>
            <span>权限</span>
            <select value={permission} onChange={(event) => setPermission(event.target.value as LocalAgentPermission)} disabled={busy}>
              {[...kLocalAgentPermissions].reverse().map((each) => (
                <option key={each} value={each}>
                  {kLocalAgentPermissionLabels[each]}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" disabled={busy || label.trim() === ""}>
            {busy ? "处理中…" : "创建授权"}
          </button>
        </form>
        {error ? (
          <p className="local-agents-error" role="alert">
            {error}
          </p>
        ) : null}
        {integrations === null ? null : integrations.length === 0 ? (
          <p className="local-agents-empty">还没有本地 Agent 授权。</p>
        ) : (
          <ul className="local-agents-list" aria-label="已授权的本地 Agent">
            {integrations.map((integration) => (
              <li key={integration.id} data-integration={integration.id}>
                <div className="local-agents-title">
                  <strong>{integration.label}</strong>
                  <span>{integration.permission === "read_only" ? "只读" : "读取并提交审阅变更"}</span>
                  <button type="button" className="danger" disabled={busy} onClick={() => void revoke(integration)}>
                    撤销
                  </button>
                </div>
                <p>通用 stdio 命令</p>
                <code className="local-agents-command">{integration.command}</code>
                <div className="local-agents-actions">
                  <button type="button" onClick={() => void copyLine(integration.command, `${integration.id}:command`)}>
                    {copiedKey === `${integration.id}:command` ? "已复制" : "复制通用命令"}
                  </button>
                  <button type="button" onClick={() => void copyLine(integration.codexCommand, `${integration.id}:codex`)}>
                    {copiedKey === `${integration.id}:codex` ? "已复制" : "复制 Codex 配置命令"}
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
      </section>
    </div>
  );
}
