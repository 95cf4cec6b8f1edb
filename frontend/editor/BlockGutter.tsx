// A block's gutter: the style trigger (the block's kind, with its menu of
// conversions), the handle (the block's tools, the selection of several whole
// blocks, dragging) and the Markdown prefix (a to-do's toggle, a list marker,
// the dimmed source marker such as "##" or the code fence).

import { type Dispatch, type ReactNode, type SetStateAction, useRef } from "react";
import { shortcutLabel } from "../client/shortcutLabels";
import { KindMenu } from "./KindMenu";
import { beginBlockDrag, toggleTodo, unsavedBlock } from "./blockActions";
import { followHandlePress } from "./blockDrag";
import { blockKindEntry } from "./blockKinds";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import type { LegacyTableRun } from "./markdown";

export function BlockGutter(props: {
  readonly core: EditorCore;
  readonly block: EditorBlock;
  /** The dimmed Markdown marker shown before the text ("" for none). */
  readonly prefix: string;
  /** An ordered list item: the number it shows (markdown/listNumbers.ts). */
  readonly listNumber?: number;
  readonly disabled: boolean;
  readonly rangeActive: boolean;
  readonly legacy?: LegacyTableRun;
  readonly inBlockSelection?: boolean;
  /** Whether the handle's tools are open; the row shows them under its text. */
  readonly toolsOpen: boolean;
  readonly setToolsOpen: Dispatch<SetStateAction<boolean>>;
  /** Whether the style trigger's menu of conversions is open; the row is then the menu's containing block. */
  readonly menuOpen: boolean;
  readonly setMenuOpen: Dispatch<SetStateAction<boolean>>;
}): ReactNode {
  const { core, block, prefix, disabled, legacy, toolsOpen, setToolsOpen, menuOpen, setMenuOpen } = props;
  const todo = block.kind === "todo" && !legacy;
  const list = block.kind === "unorderedListItem" || block.kind === "orderedListItem";
  const markdownPrefix = prefix !== "" && !legacy;
  const entry = blockKindEntry(block.kind);
  const label = entry?.label ?? block.kind;
  const properties = (block.properties ?? {}) as { indent?: number; checked?: boolean; ordinal?: number; language?: string };
  const trigger = useRef<HTMLButtonElement | null>(null);
  const handle = useRef<HTMLButtonElement | null>(null);
  // The handle's press went on as a drag: the click that ends it opens nothing.
  const dragged = useRef(false);
  // A block of a selection of several does not drag, nor does any while the editor is disabled.
  const drags = !disabled && !props.inBlockSelection;
  return (
    <>
      <button
        ref={trigger}
        type="button"
        className="block-style-trigger"
        aria-label={`当前样式：${label}；点击转换`}
        aria-expanded={menuOpen}
        disabled={disabled || props.rangeActive || legacy !== undefined}
        tabIndex={-1}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => setMenuOpen(!menuOpen)}
      >
        {entry?.shortLabel ?? "T"}
      </button>
      {menuOpen ? (
        <KindMenu
          core={core}
          block={block}
          trigger={trigger}
          close={() => setMenuOpen(false)}
          onEscape={() => {
            // The row is still the menu's while the handle takes the focus, so the handle is shown.
            handle.current?.focus();
            setMenuOpen(false);
          }}
        />
      ) : null}
      <button
        ref={handle}
        type="button"
        className="block-handle"
        aria-label={
          props.inBlockSelection
            ? "段落操作；当前已连续选择多个段落"
            : `段落操作；Shift 或 ${shortcutLabel("extendClick")} 点击可连续选择；拖动可排序`
        }
        title={`段落操作；Shift 或 ${shortcutLabel("extendClick")} 点击可连续选择`}
        aria-expanded={toolsOpen}
        data-drags={drags || undefined}
        tabIndex={-1}
        onMouseDown={(event) => {
          dragged.current = false;
          // A press that may drag the block keeps its default, which gives the handle the focus
          // (a click's tools, Backspace on a selection of blocks). Any other press leaves the caret
          // and the text where they are: over text not yet saved, a press moved as a drag saves
          // that text instead (the text is not committed by the press itself, so which of the two
          // a drag does never depends on how soon a save answers).
          if (event.button !== 0 || !drags || unsavedBlock(core)) event.preventDefault();
          if (event.button !== 0) return;
          followHandlePress(core, block.id, event.nativeEvent, () => {
            // A press moved as a drag opens nothing when it ends.
            dragged.current = true;
            return beginBlockDrag(core) && drags;
          });
        }}
        onKeyDown={(event) => {
          // Backspace or Delete on the handle of a selection of several blocks deletes them all.
          if (!props.inBlockSelection || disabled || (event.key !== "Backspace" && event.key !== "Delete")) return;
          event.preventDefault();
          event.stopPropagation();
          void core.deleteBlocks(core.blockSelectionIds);
        }}
        onClick={(event) => {
          // The click that ends a drag opens nothing.
          if (dragged.current) {
            dragged.current = false;
            return;
          }
          // With Shift, Command or Control the click extends the block selection and opens nothing.
          if (event.shiftKey || event.metaKey || event.ctrlKey) {
            core.callbacks.onSelect?.(block.id, true);
            return;
          }
          core.callbacks.onSelect?.(block.id, false);
          setToolsOpen(!toolsOpen && core.slash === null && legacy === undefined);
        }}
      >
        ⋮⋮
      </button>
      {/* No empty prefix: a float in every row makes each keystroke lay out the rows after it. */}
      {todo || list || markdownPrefix ? (
        <span className="block-prefix">
          {todo ? (
            <button
              type="button"
              role="checkbox"
              className="todo-toggle"
              aria-checked={properties.checked === true}
              aria-label={properties.checked ? "将待办标记为未完成" : "将待办标记为已完成"}
              title={properties.checked ? "标记为未完成" : "标记为已完成"}
              disabled={disabled}
              onMouseDown={(event) => event.preventDefault()}
              onClick={(event) => void toggleTodo(core, block, event.currentTarget)}
            >
              {properties.checked ? "✓" : ""}
            </button>
          ) : null}
          {block.kind === "unorderedListItem" ? <span className="list-marker">•</span> : null}
          {block.kind === "orderedListItem" ? (
            <span className="list-marker">{`${props.listNumber ?? properties.ordinal ?? 1}.`}</span>
          ) : null}
          {markdownPrefix ? (
            <span className="markdown-block-prefix" aria-hidden="true">
              {prefix}
            </span>
          ) : null}
        </span>
      ) : null}
    </>
  );
}
