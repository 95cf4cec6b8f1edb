// The workspace library: the list of library sources with a filter, adding
// files (through the upload-target dialog) and removing a source (through
// the delete confirmation), each source's cloud mirror label, and the cloud
// section of the account's organizations (CloudLibrarySection.tsx).

import { useEffect, useRef, useState } from "react";
import { trapTab } from "../../shared/modalFocus";
import { CloudLibrarySection, UploadTargetDialog, useCloudStore } from "./CloudLibrarySection";
import { mirrorLabel, removalConfirmationNote, type CloudMirror } from "./cloudLibrary";
import type { SourceInputFile, SourceLibraryStore } from "./sourceLibrary";
import {
  filterSources,
  formatByteSize,
  formatLabel,
  formatListDate,
  parseStatusLabel,
  SOURCE_FILE_ACCEPT,
  type SourceFile,
} from "./sourceRules";
import { useModalFocus } from "../../shared/modalFocus";

export function WorkspaceKnowledgePanel(props: {
  readonly library: SourceLibraryStore;
  readonly detailShown: boolean;
  readonly overlay: boolean;
}) {
  const { library } = props;
  const cloud = library.cloud;
  useCloudStore(cloud);
  const [query, setQuery] = useState("");
  const [picked, setPicked] = useState<readonly SourceInputFile[] | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<SourceFile | null>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const pickerRef = useRef<HTMLInputElement>(null);

  useEffect(() => filterRef.current?.focus(), []);
  // The menu of a source that left the library closes.
  if (menuFor !== null && !library.library.some((source) => source.id === menuFor)) setMenuFor(null);
  useEffect(() => {
    if (menuFor === null) return;
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (!target?.closest(`[data-menu-for="${CSS.escape(menuFor)}"]`)) setMenuFor(null);
    };
    window.addEventListener("pointerdown", onPointer);
    return () => window.removeEventListener("pointerdown", onPointer);
  }, [menuFor]);

  const shown = filterSources(library.library, query);
  const dialogOpen = picked !== null || confirming !== null;
  const openPicker = () => pickerRef.current?.click();
  const moreButton = (id: string) => document.querySelector<HTMLElement>(`[data-menu-for="${CSS.escape(id)}"] .source-more`);

  // Where the focus goes once the delete confirmation has closed: the row's "more" button after a
  // cancel, the filter field after a deletion (or when the row is gone). It moves after the render
  // that closed the dialog, once the panel is no longer inert and the dialog has let go of the focus,
  // however the dialog was closed (a key, the mouse, the backdrop).
  const focusAfterDialog = useRef<{ readonly more: string | null } | null>(null);
  useEffect(() => {
    const pending = focusAfterDialog.current;
    if (pending === null || confirming !== null) return;
    focusAfterDialog.current = null;
    ((pending.more !== null ? moreButton(pending.more) : null) ?? filterRef.current)?.focus();
  });

  const closeConfirm = () => {
    focusAfterDialog.current = { more: confirming?.id ?? null };
    setConfirming(null);
  };

  return (
    <section
      className={`workspace-knowledge${props.detailShown ? " has-source-detail" : ""}`}
      aria-label="工作区资料库"
      hidden={props.overlay && props.detailShown}
      inert={props.overlay && props.detailShown}
      onKeyDown={(event) => {
        if (event.key !== "Escape" || event.defaultPrevented) return;
        event.preventDefault();
        if (picked !== null) {
          if (!library.libraryAdding) setPicked(null);
        } else if (menuFor !== null) {
          const id = menuFor;
          setMenuFor(null);
          moreButton(id)?.focus();
        } else if (props.detailShown) {
          library.closeSourceLocator(true);
        } else {
          library.closeLibrary(true);
        }
      }}
    >
      <div className="workspace-knowledge-body" inert={dialogOpen}>
        <header className="workspace-knowledge-header">
          <span className="source-icon" aria-hidden="true">
            ▤
          </span>
          <h2>资料库</h2>
          <p>选择资料可在此查看内容和状态；存入后的资料也可通过搜索和 @ 复用。</p>
          <input
            ref={pickerRef}
            type="file"
            hidden
            multiple
            accept={SOURCE_FILE_ACCEPT}
            data-testid="workspace-knowledge-file-input"
            onChange={(event) => {
              const files = [...(event.currentTarget.files ?? [])];
              event.currentTarget.value = "";
              if (files.length > 0) setPicked(files);
            }}
          />
          <button type="button" className="primary" disabled={library.libraryAdding} onClick={openPicker}>
            {library.libraryAdding ? "正在添加…" : "添加资料"}
          </button>
          <button type="button" className="icon-button" aria-label="关闭资料库" onClick={() => library.closeLibrary(true)}>
            ×
          </button>
        </header>
        <div className="workspace-knowledge-tools">
          <input
            ref={filterRef}
            type="search"
            placeholder="按文件名或格式筛选资料"
            aria-label="筛选工作区资料"
            spellCheck={false}
            value={query}
            onChange={(event) => setQuery(event.currentTarget.value)}
          />
          <span className="workspace-knowledge-count">
            {library.libraryLoading ? "正在读取" : `${shown.length} / ${library.library.length} 份`}
          </span>
        </div>
        <div className="workspace-knowledge-list">
          {library.libraryError !== null && !confirming ? <p className="is-error">{library.libraryError}</p> : null}
          {library.library.length === 0 && library.libraryError === null && !library.libraryLoading ? (
            <div className="workspace-knowledge-empty">
              <h3>还没有工作区资料</h3>
              <p>可直接添加 PDF、DOCX、PPTX、TXT 或 Markdown。存入后会出现在这里， 也会进入搜索和 @ 候选。</p>
              <button type="button" onClick={openPicker} disabled={library.libraryAdding}>
                添加资料
              </button>
            </div>
          ) : library.library.length > 0 && shown.length === 0 ? (
            <p className="workspace-knowledge-none">没有匹配的资料。</p>
          ) : (
            <ul>
              {shown.map((source) => {
                const open = library.locatorTarget?.sourceFileId === source.id && library.locatorTarget.origin === "workspaceKnowledge";
                return (
                  <li key={source.id} className="workspace-knowledge-row" data-source-id={source.id} data-menu-for={source.id}>
                    <button
                      type="button"
                      className="source-open"
                      aria-pressed={open}
                      aria-expanded={open}
                      onClick={() => void library.openSourceLocator({ sourceFileId: source.id, origin: "workspaceKnowledge" })}
                    >
                      <span className="source-icon" aria-hidden="true">
                        ▤
                      </span>
                      <span className="source-name">{source.fileName}</span>
                      <span className="source-meta">{sourceMeta(source, cloud?.mirrorOf(source.id))}</span>
                    </button>
                    <span className={`status-pill status-${source.parseStatus}`}>{parseStatusLabel(source.parseStatus)}</span>
                    <span className="source-date">{formatListDate(source.updatedAt)}</span>
                    <button
                      type="button"
                      className="icon-button source-more"
                      aria-label={`打开“${source.fileName}”的资料操作`}
                      aria-expanded={menuFor === source.id}
                      onClick={() => setMenuFor(menuFor === source.id ? null : source.id)}
                    >
                      ⋯
                    </button>
                    {menuFor === source.id ? (
                      <div
                        className="source-menu"
                        role="menu"
                        aria-label={`“${source.fileName}”的资料操作`}
                        onKeyDown={(event) => {
                          if (event.key === "Tab") setMenuFor(null);
                        }}
                      >
                        <button
                          type="button"
                          role="menuitem"
                          className="danger"
                          autoFocus
                          onClick={() => {
                            setMenuFor(null);
                            setConfirming(source);
                          }}
                        >
                          从资料库删除
                        </button>
                      </div>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
          {cloud ? <CloudLibrarySection cloud={cloud} /> : null}
        </div>
      </div>
      {picked !== null ? (
        <UploadTargetDialog
          count={picked.length}
          adding={library.libraryAdding}
          organizations={cloud?.overview?.organizations ?? []}
          selectedOrganizationId={cloud?.selectedOrganizationId ?? null}
          onCancel={() => setPicked(null)}
          onConfirm={(destination) => {
            const files = picked;
            setPicked(null);
            if (destination !== null) cloud?.rememberDestination(destination);
            void library.addLibraryFiles(files, destination);
          }}
        />
      ) : null}
      {confirming ? (
        <DeleteSourceDialog
          source={confirming}
          mirrorNote={removalConfirmationNote(cloud?.mirrorOf(confirming.id))}
          error={library.libraryError}
          deleting={library.deletingId === confirming.id}
          onCancel={closeConfirm}
          onConfirm={async () => {
            if (await library.removeLibrarySource(confirming.id)) {
              focusAfterDialog.current = { more: null };
              setConfirming(null);
            }
          }}
        />
      ) : null}
    </section>
  );
}

function sourceMeta(source: SourceFile, mirror: CloudMirror | undefined): string {
  const label = mirrorLabel(mirror);
  const base = `${formatLabel(source.format)} · ${formatByteSize(source.byteSize)}`;
  return label === null ? base : `${base} · ${label}`;
}

function DeleteSourceDialog(props: {
  readonly source: SourceFile;
  readonly mirrorNote: string;
  readonly error: string | null;
  readonly deleting: boolean;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, () => {
    if (!props.deleting) props.onCancel();
  });
  return (
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !props.deleting && props.onCancel()}>
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="source-delete-title"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            if (!props.deleting) props.onCancel();
          }
        }}
      >
        <p className="dialog-eyebrow">删除资料</p>
        <h2 id="source-delete-title">{`从资料库删除“${props.source.fileName}”？`}</h2>
        <p>{`资料将从 Plen 资料库、搜索和 @ 候选中移除。 正文里的既有引用会显示为资料已不存在。${props.mirrorNote}`}</p>
        <p>
          如果历史 Agent
          任务仍引用该资料，应用会保留任务所需的本地副本和解析片段，并在最后一个相关任务永久删除后清理；没有任务引用时，应用内副本会立即删除。你最初选择的外部原文件始终不受影响。此操作无法撤销。
        </p>
        {props.error !== null ? (
          <p className="is-error" role="alert">
            {props.error}
          </p>
        ) : null}
        <div className="dialog-buttons">
          <button type="button" autoFocus disabled={props.deleting} onClick={props.onCancel}>
            取消
          </button>
          <button type="button" className="danger" disabled={props.deleting} onClick={props.onConfirm}>
            {props.deleting ? "正在删除…" : "删除资料"}
          </button>
        </div>
      </div>
    </div>
  );
}
