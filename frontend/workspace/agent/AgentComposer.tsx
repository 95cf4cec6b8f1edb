// The agent composer docked under the open document: the sign-in gate while
// the agent is unavailable; otherwise attachments, the instruction, the
// scope pill, the read mode and the send button, with the coverage
// confirmation and the answer-insertion bar above it.

import { useKeyChanged } from "../../shared/keyChange";
import { shortcutLabel } from "../../client/shortcutLabels";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { AgentAccessState } from "../../account/accountSession";
import type { RangeSelectionPayload } from "../../editor/BlockEditor";
import { ComposerAddSources, ComposerAttachmentRows, ComposerDropTarget } from "../sources/ComposerAttachments";
import type { SourceLibraryStore } from "../sources/sourceLibrary";
import { isTransientAttachment } from "../sources/sourceRules";
import type { AgentStore } from "./agentStore";
import { coverageConfirmationText } from "./coverageText";
import { selectionLabel } from "./selectionPayload";
import type { ReadMode } from "./submissionRouting";
import { useComposerDockHeight } from "./dockHeight";

interface GateRow {
  readonly region: string;
  readonly title: string;
  readonly text: string;
}

const kGates: Readonly<Record<Exclude<AgentAccessState, "available">, GateRow>> = {
  logout_cleanup_required: { region: "Agent 退出清理要求", title: "完成退出清理后可使用 Agent", text: "" },
  login_required: { region: "Agent 登录要求", title: "登录后可使用 Agent", text: "笔记无需登录也会继续保存在本机。" },
  offline: { region: "Agent 离线状态", title: "恢复连接后可继续使用 Agent", text: "网络波动不会退出账号，本地文档与编辑保持可用。" },
  reauthentication_required: {
    region: "Agent 重新认证要求",
    title: "确认登录状态后可继续使用 Agent",
    text: "账号工作区保持可用，只需完成一次短信验证即可恢复远程能力。",
  },
  configuration_loading: { region: "Agent 权益确认中", title: "正在确认 Agent 权益", text: "确认完成后即可使用；本地文档与编辑不受影响。" },
  organization_required: {
    region: "Agent 组织要求",
    title: "请选择可使用 Agent 的组织",
    text: "可在左下角账户菜单切换组织；没有可用组织时请联系管理员。",
  },
};

export interface AgentGateProps {
  readonly state: Exclude<AgentAccessState, "available">;
  /** The signed-in account stays visible during a logout clean-up. */
  readonly accountVisible: boolean;
  readonly accountBusy: boolean;
  readonly onRetryCleanup: () => void;
  readonly onSignIn: (mode: "signup" | "login" | "reauthentication") => void;
}

export function AgentLoginGate(props: AgentGateProps): ReactNode {
  const row = kGates[props.state];
  const text =
    props.state === "logout_cleanup_required"
      ? props.accountVisible
        ? "账号文稿仍可编辑，但 Agent 与同步已暂停。请先重试清理登录凭据。"
        : "匿名笔记仍可使用。请先重试清理登录凭据。"
      : row.text;
  return (
    <section className="agent-composer agent-login-gate" aria-label={row.region}>
      <h3>{row.title}</h3>
      <p>{text}</p>
      {props.state === "logout_cleanup_required" ? (
        <button type="button" className="primary" disabled={props.accountBusy} onClick={props.onRetryCleanup}>
          {props.accountBusy ? "正在清理…" : "重试清理登录凭据"}
        </button>
      ) : null}
      {props.state === "login_required" ? (
        <>
          <button type="button" disabled={props.accountBusy} onClick={() => props.onSignIn("signup")}>
            创建账号
          </button>
          <button type="button" className="primary" disabled={props.accountBusy} onClick={() => props.onSignIn("login")}>
            {props.accountBusy ? "正在打开…" : "登录已有账号"}
          </button>
        </>
      ) : null}
      {props.state === "reauthentication_required" ? (
        <button type="button" className="primary" disabled={props.accountBusy} onClick={() => props.onSignIn("reauthentication")}>
          {props.accountBusy ? "正在打开…" : "确认登录状态"}
        </button>
      ) : null}
    </section>
  );
}

export interface AgentComposerProps {
  readonly agent: AgentStore;
  readonly library: SourceLibraryStore;
  /** The editor's current text range, if any. */
  readonly selection: RangeSelectionPayload | null;
  /** Whole blocks selected (more than one gives a selection scope). */
  readonly selectedBlockIds: readonly string[];
  /** The open document is busy with another operation, or none is open. */
  readonly documentBusy: boolean;
  readonly textareaRef?: React.RefObject<HTMLTextAreaElement | null>;
}

export function AgentComposer(props: AgentComposerProps): ReactNode {
  const { agent, library } = props;
  const [instruction, setInstruction] = useState("");
  const [readMode, setReadMode] = useState<ReadMode>("relevant");
  const [dragActive, setDragActive] = useState(false);
  const compositionEnded = useRef(0);
  const ownTextarea = useRef<HTMLTextAreaElement>(null);
  const textarea = props.textareaRef ?? ownTextarea;
  const dock = useRef<HTMLDivElement>(null);
  useComposerDockHeight(dock);
  // The store clears the instruction (a task it started from elsewhere took it).
  const cleared = agent.composerCleared;
  if (useKeyChanged(cleared) && cleared > 0) setInstruction("");
  // A start took the instruction, its attachments and its read mode: the composer starts afresh.
  const reset = agent.composerReset;
  if (useKeyChanged(reset)) {
    setInstruction("");
    setReadMode("relevant");
  }
  const attachmentsReset = useRef(reset);
  useEffect(() => {
    if (attachmentsReset.current === reset) return;
    attachmentsReset.current = reset;
    library.clearAttachments();
  }, [reset, library]);

  const textBlocks = props.selection?.blocks.length ?? 0;
  const label =
    textBlocks > 0
      ? selectionLabel({ kind: "text", blockCount: textBlocks })
      : selectionLabel({ kind: "blocks", blockCount: props.selectedBlockIds.length });
  // A new selection in the editor becomes the scope; its end returns the scope to the document.
  const selectionKey = props.selection
    ? `text:${props.selection.blocks.map((block) => `${block.blockId}:${block.start}:${block.end}`).join(",")}`
    : props.selectedBlockIds.length > 1
      ? `blocks:${props.selectedBlockIds.join(",")}`
      : "";
  // Choosing where an answer goes works on the whole document.
  const insertingFor = agent.insertion?.taskId ?? null;
  const [scope, setScope] = useState<"document" | "selection">(() =>
    selectionKey !== "" && insertingFor === null ? "selection" : "document",
  );
  if (useKeyChanged(selectionKey)) setScope(selectionKey === "" ? "document" : "selection");
  if (useKeyChanged(insertingFor) && insertingFor !== null) setScope("document");
  const selectionScope = scope === "selection" && label !== null;
  const busy = agent.busy() || props.documentBusy;
  const attachmentInProgress = library.attachments.some(isTransientAttachment);
  const trimmed = instruction.trim();

  const submit = async () => {
    if (busy || trimmed === "" || attachmentInProgress) return;
    const sourceFileIds = library.attachments
      .filter((row) => row.source && (row.source.parseStatus === "ready" || row.source.parseStatus === "failed"))
      .map((row) => row.source!.id);
    await agent.submitComposer({
      instruction: trimmed,
      sourceFileIds,
      readMode: selectionScope ? "relevant" : readMode,
      textRange: selectionScope && props.selection ? props.selection.blocks : undefined,
      blockIds: selectionScope && !props.selection ? props.selectedBlockIds : undefined,
    });
  };

  const coverage = agent.coverage;
  const insertion = agent.insertion;
  return (
    <div className="composer-dock" ref={dock}>
      {coverage ? (
        <div className="agent-coverage-confirmation" role="group">
          <p>{coverageConfirmationText(coverage.preflight)}</p>
          <button type="button" onClick={() => agent.cancelCoverage()}>
            取消
          </button>
          <button type="button" className="primary" disabled={agent.submitting} onClick={() => void agent.confirmCoverage()}>
            确认全文检查
          </button>
        </div>
      ) : null}
      {insertion ? (
        <div className="agent-insert-bar" role="group">
          <p>已标记插入位置；确认后会生成绿色审阅预览，正文仍不会立即改变。</p>
          <button type="button" onClick={() => agent.cancelInsertion()}>
            取消
          </button>
          <button
            type="button"
            className="primary"
            disabled={busy || insertion.anchorBlockId === null}
            onClick={() => void agent.confirmInsertion()}
          >
            确认插入
          </button>
        </div>
      ) : null}
      <ComposerDropTarget library={library} busy={busy} onDragActive={setDragActive}>
        <form
          className={`agent-composer${dragActive ? " is-source-drag-active" : ""}`}
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
        >
          {dragActive ? (
            <div role="status" aria-live="polite">
              <strong>松开以添加参考资料</strong>
              <span>支持同时拖入多个文件</span>
            </div>
          ) : null}
          <ComposerAttachmentRows library={library} composerBusy={busy} />
          <textarea
            ref={textarea}
            aria-label="Agent 指令"
            rows={1}
            maxLength={4000}
            style={{ maxHeight: 120 }}
            placeholder={selectionScope ? `基于${label}提问，或告诉 Agent 想完成什么…` : "基于当前文档提问，或告诉 Agent 想完成什么…"}
            value={instruction}
            onChange={(event) => {
              setInstruction(event.target.value);
              const element = event.currentTarget;
              element.style.height = "auto";
              element.style.height = `${Math.min(element.scrollHeight, 120)}px`;
            }}
            onCompositionEnd={() => (compositionEnded.current = Date.now())}
            onKeyDown={(event) => {
              if (event.key !== "Enter" || event.shiftKey) return;
              if (event.nativeEvent.isComposing || Date.now() - compositionEnded.current < 120) return;
              event.preventDefault();
              void submit();
            }}
          />
          <div id="agent-scope-status" className="agent-scope-pill">
            {selectionScope ? (
              <button type="button" title="切换为当前文档范围" onClick={() => setScope("document")}>
                {label}
                <span>切换全文</span>
              </button>
            ) : label !== null ? (
              <button type="button" title={`切换为${label}范围`} onClick={() => setScope("selection")}>
                {"当前文档（全文） "}
                <span>切换{label}</span>
              </button>
            ) : (
              <span>当前文档（全文）</span>
            )}
          </div>
          <ComposerAddSources library={library} disabled={busy} />
          {!selectionScope ? (
            <div className="agent-read-mode">
              <span>检查方式</span>
              <div role="group" aria-label="文档检查方式">
                <button type="button" aria-pressed={readMode === "relevant"} onClick={() => setReadMode("relevant")}>
                  相关内容
                </button>
                <button type="button" aria-pressed={readMode === "full-coverage"} onClick={() => setReadMode("full-coverage")}>
                  全文覆盖
                </button>
              </div>
            </div>
          ) : null}
          <span className="composer-hint">{shortcutLabel("composerKeys")}</span>
          <button type="submit" className="primary" aria-label="发送给 Agent" disabled={trimmed === "" || busy || attachmentInProgress}>
            {busy ? <span className="spinner" aria-hidden="true" /> : "↑"}
          </button>
        </form>
      </ComposerDropTarget>
    </div>
  );
}
