// The tools a block's handle opens: the inline formats, inserting a picture, a
// table, a diagram or a paragraph below, deleting the block (or every block of
// a selection of several).

import { useEffect, useRef } from "react";
import { shortcutLabel } from "../client/shortcutLabels";
import { insertParagraphBelow } from "./blockActions";
import { elementSelection } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { applyLocal } from "./localEdits";
import { type FormatKind, kTableTemplate, toggleFormat } from "./markdown";
import { bringIntoView, focusMenu, menuKey } from "./usePopover";

/** The tools of a block, opened from its handle. */
export function BlockTools(props: {
  readonly core: EditorCore;
  readonly block: EditorBlock;
  readonly disabled: boolean;
  /** The size of the selection of several blocks this block belongs to (0: none). */
  readonly selectionSize: number;
  readonly close: () => void;
}) {
  const { core, block, disabled, close } = props;
  const bar = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    // The tools open in the flow under the block: the stage scrolls until all of them can be seen.
    bringIntoView(bar.current);
    // The first tool that can be used takes the keyboard.
    if (bar.current) focusMenu(bar.current);
  }, []);
  const noInline = disabled || block.kind === "codeBlock" || block.kind === "table";
  const element = core.elements.get(block.id);
  const remembered = element ? elementSelection(element) : null;
  const format = (kind: FormatKind) => {
    close();
    if (!element) return;
    const source = core.shown(block.id);
    const range = remembered ?? { start: source.length, end: source.length };
    const result = toggleFormat(source, { start: range.start, end: range.end }, kind);
    element.focus();
    if (result.source !== source) applyLocal(core, block, element, result.source, result.selection.start, result.selection.end);
  };
  const run = (action: () => Promise<boolean>) => {
    close();
    void core.structural([block.id], new Map(), action);
  };
  const hash = () => core.drafts.expectedHash(block.id) ?? "";
  const tools: [FormatKind, string, string][] = [
    ["strong", "B", `粗体（${shortcutLabel("bold")}）`],
    ["emphasis", "I", `斜体（${shortcutLabel("italic")}）`],
    ["strikethrough", "S", `删除线（${shortcutLabel("strikethrough")}）`],
    ["inlineCode", "`", `行内代码（${shortcutLabel("inlineCode")}）`],
    ["link", "↗", "链接"],
  ];
  return (
    <div
      ref={bar}
      className="block-tools"
      role="toolbar"
      aria-label="段落工具"
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          // The row is still the tools' while its handle takes the focus, so the handle is shown.
          bar.current?.closest(".block-row")?.querySelector<HTMLElement>(".block-handle")?.focus();
          close();
          return;
        }
        if (bar.current) menuKey(event, bar.current, true);
      }}
    >
      {tools.map(([kind, text, title]) => (
        <button
          key={kind}
          type="button"
          aria-label={title}
          title={title}
          disabled={noInline}
          onMouseDown={(event) => event.preventDefault()}
          onClick={() => format(kind)}
        >
          {text}
        </button>
      ))}
      <button
        type="button"
        title="从本机插入图片"
        disabled={disabled || !core.callbacks.onInsertImage}
        onClick={() => {
          close();
          void core.insertAfter(block.id, () => core.callbacks.onInsertImage!(block.id));
        }}
      >
        插入图片
      </button>
      <button
        type="button"
        title="插入 Markdown 表格"
        aria-label="插入表格"
        disabled={disabled || block.kind === "table"}
        onClick={() => {
          const source = core.shown(block.id);
          const at = remembered ?? { start: source.length, end: source.length };
          run(() => core.callbacks.onPasteMarkdown(block.id, source.slice(0, at.start), kTableTemplate, source.slice(at.end), hash()));
        }}
      >
        表
      </button>
      <button
        type="button"
        title="插入 Mermaid 流程图"
        disabled={disabled}
        onClick={() => {
          close();
          void core.insertMermaid(block.id);
        }}
      >
        插入流程图
      </button>
      <button
        type="button"
        title={`插入段落（${shortcutLabel("insertBlock")}）`}
        disabled={disabled}
        onClick={() => {
          close();
          insertParagraphBelow(core, block, core.shown(block.id));
        }}
      >
        在下方插入段落
      </button>
      <button
        type="button"
        disabled={disabled || core.blocks.length <= 1}
        onClick={() => {
          if (props.selectionSize <= 1) return run(() => core.callbacks.onDelete(block.id));
          // One range deletion of its own, not a structural step of this block.
          close();
          void core.deleteBlocks(core.blockSelectionIds);
        }}
      >
        {props.selectionSize > 1 ? `删除所选 ${props.selectionSize} 个段落` : "删除段落"}
      </button>
    </div>
  );
}
