// The sidebar's notebook dialogs: the name field of a new or renamed notebook, the confirmation of
// deleting one, and the choice of documents to add to one.

import { useEffect, useRef, useState } from "react";
import { trapTab, useModalFocus } from "../shared/modalFocus";
import type { DocumentSummary, Notebook } from "./types";

/** A document's title as the sidebar shows it: "未命名" when it has none. */
export function titleOf(document: { title: string }): string {
  return document.title === "" ? "未命名" : document.title;
}

export function NotebookEditor(props: {
  readonly label: string;
  readonly initial: string;
  readonly onCommit: (name: string) => void | Promise<void>;
  readonly onCancel: () => void;
  /** The name as typed, while it is being typed; null once the field is done (committed or cancelled). */
  readonly onDraft?: (name: string | null) => void;
}) {
  const [text, setText] = useState(props.initial);
  const done = useRef(false);
  const { onDraft } = props;
  // A field that goes away without being done (its notebook gone) leaves no draft behind.
  useEffect(() => () => onDraft?.(null), [onDraft]);
  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    onDraft?.(null);
    const name = text.trim();
    if (commit && name !== "") void props.onCommit(name);
    else props.onCancel();
  };
  return (
    <input
      className="notebook-editor"
      aria-label={props.label}
      value={text}
      maxLength={200}
      autoFocus
      onFocus={(event) => event.currentTarget.select()}
      onChange={(event) => {
        setText(event.currentTarget.value);
        onDraft?.(event.currentTarget.value);
      }}
      onKeyDown={(event) => {
        if (event.key === "Enter" && !event.nativeEvent.isComposing) {
          event.preventDefault();
          finish(true);
        } else if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
    />
  );
}

export function DeleteNotebookDialog(props: {
  readonly notebook: Notebook;
  readonly count: number;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  const [busy, setBusy] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, () => {
    if (!busy) props.onCancel();
  });
  return (
    <div className="dialog-backdrop">
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="delete-notebook-title"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape" && !busy) props.onCancel();
        }}
      >
        <button type="button" className="dialog-close" aria-label="取消删除笔记本" onClick={props.onCancel}>
          ×
        </button>
        <h2 id="delete-notebook-title">删除笔记本？</h2>
        <p>{props.count > 0 ? `${props.count} 篇文档将移到“未分类”，正文不会删除。` : "这是一个空笔记本，不会删除任何文档。"}</p>
        <div className="dialog-buttons">
          <button type="button" autoFocus onClick={props.onCancel}>
            取消
          </button>
          <button
            type="button"
            className="danger"
            disabled={busy}
            onClick={() => {
              setBusy(true);
              props.onConfirm();
            }}
          >
            删除笔记本
          </button>
        </div>
      </div>
    </div>
  );
}

const kLowerCase = (text: string) => text.toLocaleLowerCase("zh-CN");

export function AddDocumentsDialog(props: {
  readonly notebook: Notebook;
  readonly candidates: readonly DocumentSummary[];
  readonly onClose: () => void;
  readonly onAdd: (ids: string[]) => void;
}) {
  const [query, setQuery] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const dialog = useRef<HTMLDivElement>(null);
  useModalFocus(dialog, props.onClose);
  const needle = kLowerCase(query.trim());
  const shown = props.candidates.filter((document) => kLowerCase(document.title).includes(needle));
  return (
    <div className="dialog-backdrop">
      <div
        ref={dialog}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="add-documents-title"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape") props.onClose();
        }}
      >
        <button type="button" className="dialog-close" aria-label="关闭添加文档" onClick={props.onClose}>
          ×
        </button>
        <h2 id="add-documents-title">添加文档</h2>
        <p className="dialog-subtitle">移动到“{props.notebook.name}”</p>
        <input
          placeholder="搜索文档"
          aria-label="搜索可添加的文档"
          value={query}
          autoFocus
          onChange={(event) => setQuery(event.currentTarget.value)}
        />
        {shown.length === 0 ? (
          <p className="sidebar-empty">没有匹配的可移动文档</p>
        ) : (
          <ul className="add-documents-list">
            {shown.map((document) => (
              <li key={document.id}>
                <label>
                  <input
                    type="checkbox"
                    checked={chosen.includes(document.id)}
                    onChange={(event) =>
                      setChosen(event.currentTarget.checked ? [...chosen, document.id] : chosen.filter((id) => id !== document.id))
                    }
                  />
                  {titleOf(document)}
                </label>
              </li>
            ))}
          </ul>
        )}
        <div className="dialog-buttons">
          <button type="button" onClick={props.onClose}>
            取消
          </button>
          <button type="button" disabled={chosen.length === 0} onClick={() => props.onAdd(chosen)}>
            添加 {chosen.length}
          </button>
        </div>
      </div>
    </div>
  );
}
