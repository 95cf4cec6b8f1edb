// The task drawer: one task in detail with its scope, permission request,
// workspace receipt, sources, citations, thread, error, proposal and actions.

import { useKeyChanged } from "../../shared/keyChange";
import { type ReactNode, useEffect, useEffectEvent, useLayoutEffect, useRef, useState } from "react";
import type { WorkspaceDocument } from "../types";
import type { AgentStore } from "./agentStore";
import { useTaskFooterHeight } from "./dockHeight";
import { retryLabel } from "./documentAgentRecovery";
import { scopeRequestApprovable, scopeRequestText, taskDrawerView } from "./taskDrawerRules";
import { isSettingsError, taskErrorText } from "./taskErrorText";
import type { AgentTaskDetail, Citation, ProposalEntry, TaskMessage } from "./taskTypes";
import { TaskMarkdown } from "./TaskMarkdown";

export const kEntryPointLabels: Readonly<Record<string, string>> = { inline: "所选内容", document: "当前文档", workspace: "工作区" };

const kUsageLabels: Readonly<Record<string, string>> = { available: "可用，未引用", used: "已引用", failed: "解析失败", stale: "已失效" };
const kRoleLabels: Readonly<Record<string, string>> = { user: "你", assistant: "Agent" };

export interface TaskDrawerProps {
  readonly agent: AgentStore;
  readonly detail: AgentTaskDetail;
  readonly openDocument: WorkspaceDocument | null;
  readonly documentTitle: (id: string) => string;
  readonly agentAvailable: boolean;
  readonly busy: boolean;
  readonly onOpenDocument: (id: string, keepDrawer: boolean) => void;
  readonly onOpenSettings: () => void;
  readonly onLocateCitation: (citation: Citation) => void;
  readonly lastSelectedBlockId: string | null;
}

const firstChars = (text: string, count: number): string => Array.from(text.trim()).slice(0, count).join("");

function subtitle(citation: Citation, format: string | undefined): string {
  const parts: string[] = [];
  if (citation.heading) parts.push(citation.heading);
  if (citation.pageNumber !== undefined)
    parts.push(format === "pptx" ? `第 ${citation.pageNumber} 张幻灯片` : `第 ${citation.pageNumber} 页`);
  return parts.join(" · ");
}

export function TaskDrawer(props: TaskDrawerProps): ReactNode {
  const { agent, detail } = props;
  const { task } = detail;
  const view = taskDrawerView(detail, agent.progress.get(task.id));
  const { external, conversation, proposal, replaceOnly, titleChange, progress, request, wholeDocument } = view;
  const { canContinue, canCancel, route, sources, writeLabel, readBlocks, citations, awaitingReply } = view;
  const scope = task.scope;
  const actionsDisabled = props.busy || (!external && !props.agentAvailable);
  const formatOf = (sourceId: string) => sources.find(({ item }) => item.source.id === sourceId)?.item.source.format;

  const heading = useRef<HTMLHeadingElement>(null);
  // The heading takes the focus without scrolling: the drawer opens at the thread's latest message.
  useEffect(() => heading.current?.focus({ preventScroll: true }), [task.id]);
  const [followUp, setFollowUp] = useState("");
  const shownAttempt = progress?.attempt ?? null;
  useEffect(() => {
    if (shownAttempt !== null) agent.progressShown(task.id, shownAttempt);
  }, [agent, task.id, shownAttempt]);

  // Thread.
  const messages = detail.messages;
  const lastMessage = messages[messages.length - 1];
  const stage = progress?.stage;
  // The drawer itself scrolls (the thread is its last part, above the sticky footer), so the
  // thread's bottom is the drawer's.
  const scroller = useRef<HTMLElement>(null);
  const footer = useRef<HTMLElement>(null);
  useTaskFooterHeight(footer);
  const [atBottom, setAtBottom] = useState(true);
  const stickKey = `${task.id}|${messages.length}|${lastMessage?.id}|${lastMessage?.content.length}|${lastMessage?.content.slice(-64)}|${stage}`;
  // Another task starts at the bottom of its thread.
  if (useKeyChanged(task.id)) setAtBottom(true);
  // New text keeps the thread at its bottom when it was there; scrolling up is left alone.
  const stick = useEffectEvent(() => {
    const element = scroller.current;
    if (element && atBottom) element.scrollTop = element.scrollHeight;
  });
  useLayoutEffect(() => stick(), [stickKey]);
  // What a message draws after it was laid out (a diagram) makes the thread taller without
  // changing its text: a reader at the bottom stays there.
  const thread = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = thread.current;
    if (!element || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => stick());
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const run = (action: () => Promise<void>) => void action();

  return (
    <aside
      className="patch-drawer task-drawer"
      aria-labelledby="task-drawer-heading"
      ref={scroller}
      onScroll={(event) => {
        const element = event.currentTarget;
        setAtBottom(element.scrollHeight - element.scrollTop - element.clientHeight <= 56);
      }}
    >
      <header className="task-drawer-heading" data-drag-region="true">
        <p className="eyebrow">
          {external
            ? `外部 Agent · ${task.origin.label ?? ""}`
            : `本地任务 · ${kEntryPointLabels[task.entryPoint] ?? task.entryPoint} · 第 ${view.attempt} 次执行`}
        </p>
        <h2 id="task-drawer-heading" ref={heading} tabIndex={-1}>
          {external ? "外部变更请求" : conversation ? "文档讨论" : "Agent 任务"}
        </h2>
        {conversation ? (
          <button type="button" aria-label="返回对话列表" onClick={() => agent.openHistory()}>
            ‹
          </button>
        ) : null}
        <button type="button" aria-label="收起任务" onClick={() => agent.closeSurface()}>
          ×
        </button>
      </header>
      <p role="status" aria-live="polite" aria-atomic="true" className={view.status.className + (view.status.active ? " is-active" : "")}>
        {view.status.text}
      </p>
      <p className="task-instruction">“{scope.instruction ?? ""}”</p>
      <ul className="task-scope-facts">
        <li>{wholeDocument ? "当前文档" : (kEntryPointLabels[task.entryPoint] ?? task.entryPoint)}</li>
        <li>{writeLabel}</li>
        <li>{readBlocks} 段</li>
        {sources.length > 0 ? <li>{sources.length} 份资料</li> : null}
        <li>{route?.route === "byok" ? `BYOK · ${route.endpointHost ?? "兼容端点"} · ${route.model ?? "已验证模型"}` : "平台赠送额度"}</li>
      </ul>
      {request ? <PermissionSection {...props} request={request} /> : null}
      {detail.receipt ? <Receipt {...props} /> : null}
      {sources.length > 0 ? (
        <section className="task-sources">
          <h3>来源</h3>
          <span>{sources.length} 份</span>
          <ul>
            {sources.map(({ item, usage, count }) => {
              return (
                <li key={item.source.id}>
                  <strong>{item.source.fileName}</strong>
                  <span>
                    {kUsageLabels[usage] ?? usage}
                    {count > 0 ? ` · ${count} 个片段` : ""}
                  </span>
                  {item.source.parseError ? <span className="task-source-error">{item.source.parseError}</span> : null}
                </li>
              );
            })}
          </ul>
        </section>
      ) : null}
      {view.citationGroups.map((group, index) => (
        <section key={index} className="task-citations">
          <header>
            <span>{group.label}</span>
            <span>
              {group.status} · {group.items.length} 条
            </span>
          </header>
          {group.items.length === 0 ? <p>此次生成未引用资料片段。</p> : null}
          {group.items.map((citation) => {
            const sub = subtitle(citation, formatOf(citation.sourceFileId));
            return (
              <button
                key={citation.id}
                type="button"
                className="task-citation"
                aria-label={`定位来源：${citation.fileName}${sub ? "，" + sub : ""}`}
                onClick={() => props.onLocateCitation(citation)}
              >
                <strong>{citation.fileName}</strong>
                {sub ? <span>{sub}</span> : null}
                <span className="task-citation-excerpt">{citation.excerpt}</span>
                <span>定位来源</span>
              </button>
            );
          })}
        </section>
      ))}
      <div className="task-thread" aria-label="任务对话" ref={thread}>
        {messages.map((message) => (
          <Message
            key={message.id}
            {...props}
            message={message}
            conversation={conversation}
            citations={citations}
            disabled={actionsDisabled}
          />
        ))}
        {awaitingReply ? <p role="status">Agent 正在生成回复…</p> : messages.length === 0 ? <p role="status">对话尚未开始。</p> : null}
      </div>
      {!atBottom ? (
        <button
          type="button"
          className="task-thread-latest"
          onClick={() => {
            if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
            setAtBottom(true);
          }}
        >
          回到最新
        </button>
      ) : null}
      {task.lastError ? (
        <div className="task-error" role="alert">
          <span>{taskErrorText(task.lastError)}</span>
          {isSettingsError(task.lastError) ? (
            <button type="button" onClick={props.onOpenSettings}>
              打开 BYOK 设置
            </button>
          ) : null}
        </div>
      ) : null}
      {view.pauseText !== null ? <p className="task-pause">暂停原因：{view.pauseText}</p> : null}
      {proposal && titleChange ? (
        <section className="task-diff-card">
          <p>第 {proposal.taskAttempt} 次执行提案 · 文档标题</p>
          <p>修改前</p>
          <p>{titleChange.before}</p>
          <p>修改后</p>
          <p>{titleChange.after}</p>
        </section>
      ) : null}
      {proposal ? <DiffCards entry={proposal} /> : null}
      <footer className="task-drawer-footer" ref={footer}>
        {proposal ? (
          <div className="task-proposal-actions">
            <button type="button" disabled={actionsDisabled} onClick={() => run(() => agent.rejectProposal(task.id, proposal.proposal.id))}>
              拒绝
            </button>
            {!external && replaceOnly ? (
              <button
                type="button"
                disabled={actionsDisabled}
                onClick={() => run(() => agent.saveResultDocument(task.id, { kind: "proposal", proposalId: proposal.proposal.id }))}
              >
                保存为新文档
              </button>
            ) : null}
            <button
              type="button"
              className="primary"
              disabled={actionsDisabled}
              onClick={() => run(() => agent.acceptProposal(task.id, proposal.proposal.id))}
            >
              {props.busy ? "应用中…" : replaceOnly ? "应用到当前文档" : "接受变更"}
            </button>
          </div>
        ) : null}
        {!external && request === null ? (
          <form
            className="task-follow-up"
            onSubmit={(event) => {
              event.preventDefault();
              const text = followUp;
              setFollowUp("");
              run(() => agent.continueTask(text));
            }}
          >
            {view.offersFollowUp ? (
              <>
                <input
                  aria-label="继续任务"
                  placeholder="继续调整，例如：再缩短一些"
                  maxLength={4000}
                  value={followUp}
                  disabled={!canContinue || actionsDisabled}
                  onChange={(event) => setFollowUp(event.target.value)}
                />
                <button type="submit" disabled={!canContinue || actionsDisabled || followUp.trim() === ""}>
                  继续
                </button>
              </>
            ) : null}
            {view.canRetry ? (
              <button type="button" disabled={actionsDisabled} onClick={() => run(() => agent.retryTask())}>
                {retryLabel(task)}
              </button>
            ) : null}
            {canCancel ? (
              <button type="button" disabled={actionsDisabled} onClick={() => run(() => agent.cancelTask())}>
                取消任务
              </button>
            ) : null}
          </form>
        ) : null}
        <p className="task-footnote">
          {external
            ? "该请求来自已授权的本地 Agent；接受前不会写入文档，拒绝后不可继续。"
            : conversation
              ? "读取范围已冻结并保存在本机；讨论没有正文写权限。文档变化后请基于最新文档新建讨论。"
              : "Scope 已冻结并保存在本机；关闭抽屉不会取消任务，接受前不会写入文档。"}
        </p>
      </footer>
    </aside>
  );
}

function DiffCards(props: { readonly entry: ProposalEntry }): ReactNode {
  const { proposal, taskAttempt } = props.entry;
  const inserted = new Set(
    proposal.operations.flatMap((operation) => (operation.operation === "insert_block" ? [operation.block.id] : [])),
  );
  return (
    <>
      {proposal.diff.map((diff, index) => (
        <section key={index} className="task-diff-card">
          <p>第 {taskAttempt} 次执行提案</p>
          {inserted.has(diff.blockId) ? (
            <>
              <p>新增内容</p>
              <p>{diff.after}</p>
            </>
          ) : (
            <>
              <p>修改前</p>
              <p>{diff.before}</p>
              <p>修改后</p>
              <p>{diff.after}</p>
            </>
          )}
        </section>
      ))}
    </>
  );
}

function Message(
  props: TaskDrawerProps & {
    readonly message: TaskMessage;
    readonly conversation: boolean;
    readonly citations: readonly Citation[];
    readonly disabled: boolean;
  },
): ReactNode {
  const { message, agent, detail } = props;
  const role = kRoleLabels[message.role] ?? "系统";
  const cited = props.citations.filter((citation) => citation.messageId === message.id);
  return (
    <article className={`task-message role-${message.role}`}>
      <span className="task-message-role">{role}</span>
      <TaskMarkdown content={message.content} />
      {props.conversation && message.role === "assistant" ? (
        <div className="task-message-actions">
          <button
            type="button"
            disabled={props.disabled}
            onClick={() => agent.beginInsertion(detail.task.id, message, props.lastSelectedBlockId)}
          >
            插入到文档
          </button>
          <button
            type="button"
            disabled={props.disabled}
            onClick={() => void agent.saveResultDocument(detail.task.id, { kind: "answer", messageId: message.id })}
          >
            保存为新文档
          </button>
          <button type="button" onClick={() => void navigator.clipboard?.writeText(message.content).catch(() => undefined)}>
            复制
          </button>
          {cited.length > 0 ? (
            <button type="button" onClick={() => props.onLocateCitation(cited[0]!)}>
              查看来源
            </button>
          ) : null}
        </div>
      ) : null}
    </article>
  );
}

function PermissionSection(props: TaskDrawerProps & { readonly request: NonNullable<AgentTaskDetail["scopeRequest"]> }): ReactNode {
  const { agent, detail, request, openDocument } = props;
  const scope = detail.task.scope;
  const readCount = scope.readScope.blockIds.length;
  const sourceCount = (detail.sourceFiles ?? []).length;
  const snapshot = scope.selectionSnapshot?.blocks.length;
  const isOpen = openDocument?.id === request.documentId;
  const blocks = isOpen ? openDocument.blocks : [];
  const [anchor, setAnchor] = useState(request.anchorBlockId ?? "");
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [request.id]);
  const approvable = scopeRequestApprovable(request, scope, openDocument, anchor);
  const asked = scopeRequestText(request, readCount);
  const blockText = (text: string) => firstChars(text, 80) || "（空段落）";
  const disabled = props.busy || !props.agentAvailable;
  return (
    <section className="task-permission">
      <p className="kicker">需要你的确认</p>
      <h3 ref={heading} tabIndex={-1}>
        Agent 请求修改权限
      </h3>
      <p>{request.reason}</p>
      <dl>
        <dt>已读取</dt>
        <dd>
          {snapshot !== undefined ? `所选内容 · ${snapshot} 段` : `当前文档 · ${readCount} 段`}
          {sourceCount > 0 ? ` · ${sourceCount} 份资料` : ""}
        </dd>
        <dt>申请写入</dt>
        <dd>{asked}</dd>
      </dl>
      {request.kind === "editBlocks" && isOpen ? (
        <ol>
          {request.blockIds.map((id) => {
            const position = blocks.findIndex((block) => block.id === id);
            const block = blocks[position];
            return <li key={id}>{block ? `第 ${position + 1} 段 · ${blockText(block.content)}` : "（空段落）"}</li>;
          })}
        </ol>
      ) : null}
      {request.kind === "insertAfterAnchor" && isOpen ? (
        <label>
          <span>插入位置（可调整）</span>
          <select value={anchor} onChange={(event) => setAnchor(event.target.value)}>
            {blocks.map((block, index) => (
              <option key={block.id} value={block.id}>
                {`${index + 1}. ${blockText(block.content)}`}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {isOpen && !approvable ? <p role="alert">目标内容已经变化，不能批准。请取消后基于最新文档重新发起。</p> : null}
      {!isOpen ? (
        <>
          <p role="alert">请先打开目标文档，核对精确写入范围后再允许。</p>
          <button type="button" onClick={() => props.onOpenDocument(request.documentId, true)}>
            打开目标文档
          </button>
        </>
      ) : null}
      <div className="task-permission-actions">
        <button type="button" disabled={props.busy} onClick={() => void agent.cancelScopeRequest()}>
          取消
        </button>
        <button type="button" disabled={disabled} onClick={() => void agent.answerScopeRequest()}>
          仅回答
        </button>
        <button
          type="button"
          className="primary"
          disabled={disabled || !approvable}
          onClick={() => void agent.approveScopeRequest(anchor || null)}
        >
          {props.busy ? "正在生成…" : "允许并生成修改"}
        </button>
      </div>
      <p className="task-footnote">允许后会新建一个不可变编辑任务；仍需在 Proposal 中接受变更才会写入正文。</p>
    </section>
  );
}

function Receipt(props: TaskDrawerProps): ReactNode {
  const { detail } = props;
  const receipt = detail.receipt!;
  const frozen = new Map(detail.task.scope.readScope.frozenDocuments.map((item) => [item.documentId, item.revision]));
  const open = (id: string) => props.onOpenDocument(id, false);
  const queries = receipt.searchedQueries;
  return (
    <section className="task-receipt">
      <p className="kicker">Durable receipt</p>
      <h3>工作区任务回执</h3>
      <code>{detail.task.scopeHash.slice(0, 8)}</code>
      <dl>
        <dt>搜索范围</dt>
        <dd>{queries.length > 0 ? `当前工作区 · ${queries.length} 轮本地搜索` : "历史任务 · 未记录本地搜索"}</dd>
        <dt>候选 / 读取</dt>
        <dd>{`${receipt.candidateDocumentIds.length} / ${receipt.readDocumentIds.length} 篇`}</dd>
        <dt>一次性扩展</dt>
        <dd>{`${detail.task.scope.discoveryScope.approvedExpansionNoteIds?.length ?? 0} 篇`}</dd>
        <dt>写入边界</dt>
        <dd>{`新建 ${receipt.createdDocumentIds.length} 篇 · 既有文档 0 写入`}</dd>
      </dl>
      <ul className="task-receipt-queries">
        {queries.map((query, index) => (
          <li key={index}>{`${index === 0 ? "首轮" : "扩展 " + index} · ${query}`}</li>
        ))}
      </ul>
      <div className="task-receipt-columns">
        <div>
          <h4>实际读取</h4>
          {receipt.readDocumentIds.map((id) => (
            <button key={id} type="button" onClick={() => open(id)}>
              <span>{props.documentTitle(id)}</span>
              <span>{`Revision ${frozen.get(id) ?? "—"}`}</span>
            </button>
          ))}
        </div>
        <div>
          <h4>实际引用</h4>
          {receipt.citedDocumentIds.length === 0 ? <p>此次生成未声明文档引用。</p> : null}
          {receipt.citedDocumentIds.map((id) => (
            <button key={id} type="button" onClick={() => open(id)}>
              <span>{props.documentTitle(id)}</span>
              <span>冻结文档来源</span>
            </button>
          ))}
          {receipt.citedSourceFileIds.map((id) => (
            <span key={id}>
              {(detail.sourceFiles ?? []).find((item) => item.source.id === id)?.source.fileName ?? `本地资料 ${id.slice(0, 8)}`}
            </span>
          ))}
        </div>
        <div>
          <h4>创建文档</h4>
          {receipt.createdDocumentIds.map((id) => (
            <button key={id} type="button" onClick={() => open(id)}>
              <span>{props.documentTitle(id)}</span>
              <span>唯一写入目标</span>
            </button>
          ))}
        </div>
      </div>
      <p className="task-footnote">回执由本机不可变 Scope、Proposal 与 Citation 记录推导；任务重开后可再次核对。</p>
    </section>
  );
}
