// The open document's toolbar, title, document line, the block editor,
// read-only dock and outline.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { useKeyChanged } from "../shared/keyChange";
import { useKeptInWindow } from "../shared/keptInWindow";
import { BlockEditor, type BlockEditorHandle, type RangeSelectionPayload } from "../editor/BlockEditor";
import type { ReferenceTarget } from "../editor/markdown";
import { documentReferenceTarget } from "../editor/references";
import { documentEditorCallbacks } from "./editorCallbacks";
import { DocumentOutline } from "./DocumentOutline";
import { outlineEntries, outlineMode, type HeadingDraft } from "./outline";
import { shareControlView } from "./shareControl";
import type { SourceLibraryStore } from "./sources/sourceLibrary";
import { sourceReferenceTargets } from "./sources/sourceRules";
import type { ExportFormat } from "./exportStatus";
import type { WorkspaceStore } from "./workspaceStore";

/** What the agent shows inside the open document's editor. */
export interface DocumentReview {
  readonly afterBlock?: (blockId: string) => ReactNode;
  readonly reviewBlockIds?: ReadonlySet<string>;
  /** The editor's text range changed (the composer's selection scope follows it). */
  readonly onRangeSelectionChange?: (payload: RangeSelectionPayload | null) => void;
  /** The whole blocks selected with the handles, and the editor's requests to change them. */
  readonly selectedBlockIds?: readonly string[];
  readonly onSelectBlock?: (blockId: string, extend: boolean) => void;
  readonly onClearBlockSelection?: () => void;
  /** Choosing where an agent's answer goes: the anchors are shown and the chosen one marked. */
  readonly insertionAnchors?: { readonly anchorBlockId: string | null; readonly choose: (blockId: string) => void } | null;
  /** The composer is submitting: the editor waits, so the text sent is the text shown. */
  readonly submitting?: boolean;
}

const kSaveStateText = { saving: "正在保存", dirty: "尚未保存", error: "保存失败", saved: "已保存" } as const;

export function DocumentToolbar(props: { readonly store: WorkspaceStore; readonly agentButton?: ReactNode }) {
  const { store } = props;
  // The save state, title, shares, export and undo come from several of the store's parts: it follows them all.
  useSyncExternalStore(store.subscribe, store.getVersion);
  const document = store.openDocument;
  const [shareOpen, setShareOpen] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const shareMenu = useRef<HTMLDivElement>(null);
  const exportMenu = useRef<HTMLDivElement>(null);
  useKeptInWindow(shareMenu, "down");
  useKeptInWindow(exportMenu, "down");
  const id = document?.id ?? null;

  // Another document, or another revision of it, closes the share panel and reads its share again.
  if (useKeyChanged(`${id}\u0000${document?.revision}`)) setShareOpen(false);
  useEffect(() => void store.shares.loadOpenShare(), [store, id, document?.revision]);

  if (!document) return null;
  const busy = store.busy.has(document.id);
  const saveText =
    document.status === "archived"
      ? "文档已归档"
      : document.status === "deleted"
        ? "文档在废纸篓"
        : kSaveStateText[store.saveState(document.id)];
  const share = shareControlView({
    hasDocument: true,
    status: document.status,
    share: store.openShare,
    shareBusy: store.shareBusy,
    accountChanging: store.accountChanging,
    documentBusy: busy,
  });
  const exporting = store.exportPhase !== "idle";
  const onExport = (format: ExportFormat) => {
    setExportOpen(false);
    void store.exportOpenDocument(format);
  };
  const onShareAction = async (action: string) => {
    setShareOpen(false);
    // Once published, the menu opens again on the link's actions (copy, update, withdraw).
    if (action === "publish" || action === "update") setShareOpen(await store.shares.publishOpenDocument());
    else if (action === "revoke") await store.shares.revokeShare(document.id);
    else if (action === "copy" && store.openShare?.url) {
      try {
        await navigator.clipboard.writeText(store.openShare.url);
      } catch (error) {
        store.showError(`复制共享链接失败：${error instanceof Error ? error.message : String(error)}`);
      }
    }
  };
  return (
    <div className="document-toolbar">
      <span className="save-state" role="status" aria-live="polite">
        {saveText}
      </span>
      <div className="toolbar-menu-anchor" onPointerLeave={() => setShareOpen(false)}>
        <button
          type="button"
          className="toolbar-button"
          disabled={share.disabled}
          aria-expanded={shareOpen}
          onClick={() => {
            setExportOpen(false);
            setShareOpen(!shareOpen);
          }}
        >
          <span aria-hidden="true">⤴ </span>
          {share.label}
        </button>
        {shareOpen ? (
          <div ref={shareMenu} className="toolbar-menu" role="menu" aria-label={share.menuLabel}>
            {share.items.map((item) => (
              <button
                key={item.action}
                type="button"
                role="menuitem"
                disabled={!item.enabled}
                onClick={() => void onShareAction(item.action)}
              >
                {item.label}
              </button>
            ))}
            {share.note ? <p className="popup-menu-note">{share.note}</p> : null}
          </div>
        ) : null}
      </div>
      {store.exportNotice !== null ? (
        <span className="export-notice" role="status" aria-live="polite">
          已导出：{store.exportNotice}
        </span>
      ) : null}
      <div className="toolbar-menu-anchor" onPointerLeave={() => setExportOpen(false)}>
        <button
          type="button"
          className="toolbar-button"
          disabled={busy || store.accountChanging || exporting}
          aria-expanded={exportOpen}
          onClick={() => {
            setShareOpen(false);
            setExportOpen(!exportOpen);
          }}
        >
          {exporting ? "正在导出" : "导出"}
        </button>
        {exportOpen ? (
          <div ref={exportMenu} className="toolbar-menu" role="menu" aria-label="导出当前文档">
            <button type="button" role="menuitem" onClick={() => onExport("pdf")}>
              PDF
            </button>
            <button type="button" role="menuitem" onClick={() => onExport("docx")}>
              Word (.docx)
            </button>
          </div>
        ) : null}
      </div>
      <button type="button" className="toolbar-button" disabled={!store.canUndo()} onClick={() => void store.undo(document.id)}>
        撤销
      </button>
      {props.agentButton ?? null}
    </div>
  );
}

function TitleField(props: { readonly store: WorkspaceStore; readonly disabled: boolean }) {
  const { store } = props;
  const field = useRef<HTMLTextAreaElement>(null);
  const id = store.openId!;
  const text = store.titleText();

  useLayoutEffect(() => {
    const element = field.current;
    if (!element) return;
    const fit = () => {
      element.style.height = "auto";
      element.style.height = `${element.scrollHeight}px`;
    };
    fit();
    if (typeof ResizeObserver !== "function") return;
    let width = element.clientWidth;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth !== width) {
        width = element.clientWidth;
        fit();
      }
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [text]);

  // A document just created opens with its title selected, ready to be typed over.
  useEffect(() => {
    const element = field.current;
    if (!element || element.disabled || !store.takeTitleFocusRequest(id)) return;
    element.focus();
    element.select();
  });

  return (
    <textarea
      ref={field}
      className="document-title"
      aria-label="文档标题"
      rows={1}
      value={text}
      disabled={props.disabled}
      onChange={(event) => store.setTitleDraft(id, event.currentTarget.value)}
      onBlur={() => void store.commitTitle(id)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && !event.nativeEvent.isComposing) {
          event.preventDefault();
          // The title is done: the blur commits it, and typing goes on at the document's start.
          event.currentTarget.blur();
          store.enterDocument(id);
        }
      }}
    />
  );
}

export function DocumentStage(props: {
  readonly store: WorkspaceStore;
  /** The workspace's sources: the editor's "@" targets and the locator its source references open. */
  readonly library: SourceLibraryStore;
  readonly headingDrafts: ReadonlyMap<string, HeadingDraft>;
  /** The open document's attached sources, shown under its meta line. */
  readonly sources?: ReactNode;
  /** The agent's review of pending changes, shown in the editor. */
  readonly review?: DocumentReview;
}) {
  const { store } = props;
  // The title's draft, the record and the editor's drafts change with every edit: the stage follows every part.
  useSyncExternalStore(store.subscribe, store.getVersion);
  const document = store.openDocument!;
  const stage = useRef<HTMLDivElement>(null);
  const [stageWidth, setStageWidth] = useState(0);
  const { library } = props;

  // The "@" picker lists the library; a window whose start-up listing failed tries again here.
  useEffect(() => void library.ensureLibraryList(), [library]);

  useLayoutEffect(() => {
    const element = stage.current;
    if (!element) return;
    // The content width: the stage without its padding.
    const measure = () => {
      const style = getComputedStyle(element);
      setStageWidth(element.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight));
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // The drafts are a map the editor changes in place: their text is part of the key.
  const draftsKey = JSON.stringify([...props.headingDrafts]);
  const entries = useMemo(
    () => outlineEntries(document.blocks, props.headingDrafts),
    [document.blocks, draftsKey], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const disabled = document.status !== "active" || store.accountChanging;
  return (
    <div className={`document-stage${outlineMode(stageWidth, entries.length) === "overlay" ? " has-outline-overlay" : ""}`} ref={stage}>
      <DocumentOutline
        documentId={document.id}
        entries={entries}
        stage={stage}
        stageWidth={stageWidth}
        reveal={(blockId) => store.hooks.realizeRow?.(blockId) ?? null}
      />
      <article className="document-canvas">
        <TitleField store={store} disabled={disabled} />
        <p className="document-line">
          版本 {document.revision} · {document.blocks.length} 段内容
        </p>
        {props.sources}
        <DocumentEditor store={store} library={library} headingDrafts={props.headingDrafts} review={props.review} />
      </article>
    </div>
  );
}

export function ReadOnlyDock(props: { readonly store: WorkspaceStore }) {
  const { store } = props;
  useSyncExternalStore(store.subscribe, store.getVersion);
  const document = store.openDocument;
  if (!document || document.status === "active") return null;
  return (
    <div className="read-only-dock">
      <p>{document.status === "archived" ? "此文档已归档，恢复后可继续编辑。" : "此文档在废纸篓中，恢复后可继续编辑。"}</p>
      <button type="button" disabled={store.busy.has(document.id)} onClick={() => void store.restoreDocument(document.id)}>
        恢复文档
      </button>
    </div>
  );
}

/** The block editor of the open document, answered by the store; it serves the store's focus and flush hooks. */
function DocumentEditor(props: {
  readonly store: WorkspaceStore;
  readonly library: SourceLibraryStore;
  readonly headingDrafts: ReadonlyMap<string, HeadingDraft>;
  readonly review?: DocumentReview;
}) {
  const { store, library } = props;
  useSyncExternalStore(library.subscribe, library.getVersion);
  // The editor's callbacks keep their identity (a new set would render every row again) and read
  // the latest review through this.
  const reviewRef = useRef(props.review);
  useLayoutEffect(() => {
    reviewRef.current = props.review;
  });
  const document = store.openDocument!;
  const documentId = document.id;
  const callbacks = useMemo(() => {
    const base = documentEditorCallbacks(store, documentId);
    const drafts = props.headingDrafts as Map<string, HeadingDraft>;
    return {
      ...base,
      onHeadingDraftChange: (blockId: string, draft: HeadingDraft | null) => {
        if (draft) drafts.set(blockId, draft);
        else drafts.delete(blockId);
      },
      onRangeSelectionChange: (payload: RangeSelectionPayload | null) => {
        base.onRangeSelectionChange?.(payload);
        reviewRef.current?.onRangeSelectionChange?.(payload);
      },
      onSelect: (blockId: string, extend: boolean) => reviewRef.current?.onSelectBlock?.(blockId, extend),
      onClearSelection: () => reviewRef.current?.onClearBlockSelection?.(),
      onOpenReference: (target: ReferenceTarget) => {
        if (target.kind === "document") {
          if (store.documents.some((summary) => summary.id === target.id)) void store.openWorkspaceDocument(target.id);
          else store.showError("引用的文档已不存在，未跳转到其他文档。");
          return;
        }
        // Only a library source opens; a temporary task attachment is never reached through a reference.
        if (!library.openSourceReference(target.id)) store.showError("引用的工作区资料已不存在或未提升，未打开临时任务附件。");
      },
    };
  }, [store, library, documentId, props.headingDrafts]);
  // Every document of the list can be referenced, then every library source.
  // The document list is updated in place, so the targets follow what it shows, not its identity;
  // the library list is replaced on every change.
  const targetKey = store.documents.map((summary) => `${summary.id}\u0000${summary.title}\u0000${summary.status}`).join("\u0001");
  const sources = library.library;
  const referenceTargets = useMemo(
    () => [...store.documents.map(documentReferenceTarget), ...sourceReferenceTargets(sources)],
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the list is updated in place: targetKey stands for what it shows
    [targetKey, sources],
  );
  const onHandle = useCallback(
    (handle: BlockEditorHandle | null) =>
      store.attachEditor(handle ? { ...handle, settleEditor: () => handle.settle() } : null, handle ? documentId : null),
    [store, documentId],
  );
  const disabled =
    document.status !== "active" ||
    store.accountChanging ||
    store.trackedBusy > 0 ||
    store.busy.has(documentId) ||
    props.review?.submitting === true;
  return (
    <div className="document-blocks">
      <BlockEditor
        documentId={documentId}
        blocks={document.blocks}
        documentRevision={document.revision}
        disabled={disabled}
        callbacks={callbacks}
        blockStates={store.blockStates}
        referenceTargets={referenceTargets}
        onHandle={onHandle}
        initialCaret={store.caretOnShow(documentId)}
        afterBlock={props.review?.afterBlock}
        reviewBlockIds={props.review?.reviewBlockIds}
        selectedBlockIds={props.review?.selectedBlockIds}
        showInsertionAnchors={props.review?.insertionAnchors != null}
        insertionAnchorBlockId={props.review?.insertionAnchors?.anchorBlockId ?? null}
        onSelectInsertionAnchor={props.review?.insertionAnchors?.choose}
      />
    </div>
  );
}
