// The workspace draft dialog: describe a task, discover candidate documents
// with local searches, approve exactly which ones the agent may read, and
// start a task that writes one new draft.

import { useKeyChanged } from "../../shared/keyChange";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { commandErrorMessage } from "../../client/commandError";
import type { DocumentSummary, WorkspaceSearchResult } from "../types";
import {
  candidateMeta,
  canSubmit,
  checkQuery,
  initialDialogState,
  kMaxQueries,
  kMaxWorkspaceDocuments,
  kSearchFailedMessage,
  queryTag,
  toggleDisabled,
  toggled,
  toggleLabel,
  withActiveDocuments,
  withSearchResults,
  workspaceSubmission,
  type WorkspaceSubmission,
} from "./workspaceDialogRules";
import { useModalFocus } from "../../shared/modalFocus";

export interface WorkspaceAgentDialogProps {
  readonly documents: readonly DocumentSummary[];
  readonly openDocumentId: string | null;
  readonly busy: boolean;
  readonly windowError: string | null;
  readonly close: () => void;
  readonly discover: (query: string) => Promise<readonly WorkspaceSearchResult[]>;
  readonly submit: (submission: WorkspaceSubmission) => void;
}

const kDefaultTitle = "工作区综合草稿";

function revisionDate(updatedAt: string): string {
  const date = new Date(updatedAt);
  if (Number.isNaN(date.getTime())) return "未知日期";
  return new Intl.DateTimeFormat("zh-CN", { month: "short", day: "numeric" }).format(date);
}

export function WorkspaceAgentDialog(props: WorkspaceAgentDialogProps): ReactNode {
  const active = props.documents.filter((document) => document.status === "active");
  const activeIds = new Set(active.map((document) => document.id));
  const openActive = props.openDocumentId !== null && activeIds.has(props.openDocumentId) ? props.openDocumentId : null;
  const [state, setState] = useState(() => withActiveDocuments(initialDialogState(openActive), activeIds));
  const [instruction, setInstruction] = useState("");
  const [title, setTitle] = useState(kDefaultTitle);
  const [query, setQuery] = useState("");
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const instructionField = useRef<HTMLTextAreaElement>(null);
  useEffect(() => instructionField.current?.focus(), []);
  const dialog = useRef<HTMLElement>(null);
  useModalFocus(dialog, props.close);
  const activeKey = [...activeIds].sort().join(",");
  // The choice keeps only documents still active.
  if (useKeyChanged(activeKey)) setState((current) => withActiveDocuments(current, activeIds));

  const searched = state.queries.length > 0;
  const search = async () => {
    const checked = checkQuery(query, state.queries);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    setSearching(true);
    setError(null);
    try {
      const results = await props.discover(checked.query);
      setState((current) => withSearchResults(current, checked.query, results, activeIds));
      setQuery("");
    } catch (failure) {
      setError(commandErrorMessage(failure, kSearchFailedMessage));
    } finally {
      setSearching(false);
    }
  };
  const blocked = props.busy || searching;
  const summary = (id: string) => active.find((document) => document.id === id);

  return (
    <div className="dialog-backdrop workspace-agent-backdrop">
      <section
        ref={dialog}
        className="workspace-agent-dialog"
        role="dialog"
        aria-modal="true"
        aria-label="询问工作区"
        onKeyDown={(event) => {
          if (event.key === "Escape") {
            event.stopPropagation();
            props.close();
          }
        }}
      >
        <header>
          <p className="eyebrow">Workspace Agent · Alpha</p>
          <h2>从限定范围生成可靠草稿</h2>
          <p>本地发现候选，逐篇确认读取；来源只读，结果只写入一篇新草稿。</p>
          <button type="button" aria-label="关闭工作区任务" title="关闭（Esc）" onClick={props.close}>
            ×
          </button>
        </header>
        <section className="workspace-agent-step">
          <h3>
            <span>01</span> 描述任务并发现候选
          </h3>
          <label>
            <span>你希望 Agent 产出什么？</span>
            <textarea
              ref={instructionField}
              maxLength={4000}
              placeholder="例如：找出客户最关心的安全要求，整理成一份带结论与下一步的执行摘要。"
              value={instruction}
              onChange={(event) => setInstruction(event.target.value)}
            />
          </label>
          <label>
            <span>{searched ? "追加搜索词" : "本地搜索词"}</span>
            <input
              maxLength={256}
              placeholder={searched ? "例如：合规 风险" : "例如：客户 安全要求"}
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.nativeEvent.isComposing) {
                  event.preventDefault();
                  if (!blocked) void search();
                }
              }}
            />
          </label>
          <button
            type="button"
            disabled={blocked || query.trim() === "" || state.queries.length >= kMaxQueries}
            onClick={() => void search()}
          >
            {searching ? "正在本地搜索…" : searched ? "发现更多候选" : "本地发现候选"}
          </button>
          {searched ? (
            <button
              type="button"
              onClick={() => {
                setState(initialDialogState(openActive));
                setQuery("");
                setError(null);
              }}
            >
              重新开始
            </button>
          ) : null}
          <p className="workspace-agent-note">搜索在当前 Profile 的本地索引中完成，只返回候选摘要；候选正文尚未提供给模型。</p>
          {searched ? (
            <ul aria-label="已搜索范围">
              {state.queries.map((each, index) => (
                <li key={index}>{`${queryTag(index)} · ${each}`}</li>
              ))}
            </ul>
          ) : null}
        </section>
        <section className="workspace-agent-step">
          <h3>
            <span>02</span> 确认读取文档
          </h3>
          <span className="workspace-agent-counter">{`${state.selected.length}/${kMaxWorkspaceDocuments}`}</span>
          <p>搜索结果只是候选；只有加入本次范围的文档才会发送给 Agent。</p>
          {state.candidates.length === 0 ? (
            <p>{searched ? "没有找到候选，可调整搜索词后追加搜索。" : "先在右侧执行一次本地搜索。"}</p>
          ) : null}
          <ul className="workspace-agent-candidates">
            {state.candidates.map((candidate) => {
              const document = summary(candidate.documentId);
              const selected = state.selected.includes(candidate.documentId);
              return (
                <li key={candidate.documentId} className={selected ? "is-selected" : undefined}>
                  <p className="candidate-meta">{candidateMeta(state, candidate)}</p>
                  <strong>{document?.title || "未命名"}</strong>
                  <p>{candidate.excerpt || "标题命中"}</p>
                  <p>{`Revision ${document?.revision ?? "—"} · ${revisionDate(document?.updatedAt ?? "")}`}</p>
                  <button
                    type="button"
                    aria-pressed={selected}
                    disabled={searching || toggleDisabled(state, candidate, props.busy)}
                    onClick={() => setState((current) => toggled(current, candidate))}
                  >
                    {toggleLabel(state, candidate)}
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
        <section className="workspace-agent-step">
          <h3>
            <span>03</span> 冻结范围并创建草稿
          </h3>
          <p>
            <span>{`只读 ${state.selected.length} 篇`}</span>
            <span aria-hidden="true"> → </span>
            <span>新建 1 篇</span>
            <span>既有文档 0 写入</span>
          </p>
          <label>
            <span>唯一输出文档</span>
            <input maxLength={200} placeholder="新文档标题" value={title} onChange={(event) => setTitle(event.target.value)} />
          </label>
        </section>
        {(error ?? props.windowError) ? (
          <p role="alert" className="workspace-agent-error">
            {error ?? props.windowError}
          </p>
        ) : null}
        <footer>
          <p>启动后搜索、读取和写入范围会按稳定 ID 与 Revision 冻结；后续对话不能静默扩大权限。</p>
          <button
            type="button"
            className="primary"
            disabled={searching || !canSubmit(state, instruction, title, props.busy)}
            onClick={() => props.submit(workspaceSubmission(state, instruction, title))}
          >
            {props.busy ? "正在生成草稿…" : "确认范围并创建"}
          </button>
        </footer>
      </section>
    </div>
  );
}
