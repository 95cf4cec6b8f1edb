// The agent composer's source parts, for the composer to host: the attachment
// rows with their promote and remove buttons, the "添加资料" picker, and the
// drop target that attaches dropped files.

import { useRef, useState, type ReactNode } from "react";
import type { SourceLibraryStore } from "./sourceLibrary";
import { formatByteSize, isTransientAttachment, kAttachmentStatusLabels, SOURCE_FILE_ACCEPT } from "./sourceRules";

export function ComposerAttachmentRows(props: { readonly library: SourceLibraryStore; readonly composerBusy: boolean }) {
  const { library } = props;
  if (library.attachments.length === 0) return null;
  return (
    <div className="source-attachments">
      <ul aria-label="已添加资料" aria-live="polite">
        {library.attachments.map((row) => {
          const error = row.error ?? row.source?.parseError;
          const label = kAttachmentStatusLabels[row.status];
          const promoted = row.source?.lifecycle === "workspace-knowledge";
          return (
            <li key={row.clientId} className={`source-attachment status-${row.status}`} title={error}>
              <span className="source-icon" aria-hidden="true">
                ▤
              </span>
              <span className="source-name">{row.fileName}</span>
              <span className="source-meta">{`${formatByteSize(row.byteSize)} · ${label}${row.error ? ` · ${row.error}` : ""}`}</span>
              {row.status === "ready" && row.source?.lifecycle === "temporary" ? (
                <button
                  type="button"
                  title="存入后可在当前工作区的搜索和 @ 候选中复用"
                  onClick={() => void library.promoteAttachment(row.clientId)}
                >
                  存为工作区资料
                </button>
              ) : null}
              {promoted ? (
                <span className="source-promoted" title="已进入资料库，可在当前工作区的搜索和 @ 候选中复用">
                  已存入工作区
                </span>
              ) : null}
              <button
                type="button"
                className="icon-button"
                aria-label={`移除资料 ${row.fileName}`}
                disabled={props.composerBusy || isTransientAttachment(row)}
                onClick={() => void library.removeAttachment(row.clientId)}
              >
                ×
              </button>
            </li>
          );
        })}
      </ul>
      <p className="source-attachments-note">
        “存为工作区资料”会加入左侧资料库，并可在当前工作区的搜索与 <code>@</code> 候选中复用。
      </p>
    </div>
  );
}

export function ComposerAddSources(props: { readonly library: SourceLibraryStore; readonly disabled: boolean }) {
  const picker = useRef<HTMLInputElement>(null);
  return (
    <span className="composer-add-sources">
      <input
        ref={picker}
        type="file"
        hidden
        multiple
        accept={SOURCE_FILE_ACCEPT}
        onChange={(event) => {
          const files = [...(event.currentTarget.files ?? [])];
          event.currentTarget.value = "";
          if (files.length > 0) void props.library.attachComposerFiles(files);
        }}
      />
      <button type="button" disabled={props.disabled} onClick={() => picker.current?.click()}>
        添加资料
      </button>
      <span className="composer-hint">PDF · DOCX · PPTX · TXT · Markdown</span>
    </span>
  );
}

/** Wraps the composer: only drags carrying files count; a nesting counter keeps the cue steady. */
export function ComposerDropTarget(props: {
  readonly library: SourceLibraryStore;
  readonly busy: boolean;
  readonly onDragActive: (active: boolean) => void;
  readonly children: ReactNode;
}) {
  const [depth, setDepth] = useState(0);
  const carriesFiles = (event: React.DragEvent) => [...event.dataTransfer.types].includes("Files");
  const setActive = (next: number) => {
    setDepth(next);
    props.onDragActive(next > 0);
  };
  return (
    <div
      className="composer-drop-target"
      onDragEnter={(event) => {
        if (!carriesFiles(event)) return;
        event.stopPropagation();
        setActive(depth + 1);
      }}
      onDragLeave={(event) => {
        if (!carriesFiles(event)) return;
        event.stopPropagation();
        setActive(Math.max(0, depth - 1));
      }}
      onDragOver={(event) => {
        if (!carriesFiles(event)) return;
        event.preventDefault();
        event.stopPropagation();
        event.dataTransfer.dropEffect = props.busy ? "none" : "copy";
      }}
      onDrop={(event) => {
        if (!carriesFiles(event)) return;
        event.preventDefault();
        event.stopPropagation();
        setActive(0);
        const files = [...event.dataTransfer.files];
        if (!props.busy && files.length > 0) void props.library.attachComposerFiles(files);
      }}
    >
      {props.children}
      {depth > 0 && !props.busy ? (
        <div className="composer-drop-cue" role="status">
          <strong>松开以添加参考资料</strong>
          <span>支持同时拖入多个文件</span>
        </div>
      ) : null}
    </div>
  );
}
