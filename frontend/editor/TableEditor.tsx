// A table block: one editable element per cell, each cell's edit written back
// as the whole table's Markdown into the block's draft; its own keys (Tab and
// Enter to the next cell, a new row past the last one, local undo per cell).
// The arrows move the caret inside its cell, as in any text.

import { useLayoutEffect, useRef } from "react";
import { leaveEditable } from "./caret";
import { elementSelection, paintSource, repaintAfterEdit, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { formatOfKey, shortcutLetter } from "./keyMaps";
import { kCellUndoLimit, LocalUndo } from "./localUndo";
import { type ColumnAlignment, parseTable, serialiseTable, type TableModel, toggleFormat } from "./markdown";
import { cellPasteText, clipboardMarkdown } from "./paste";

const kAlignmentLabels: readonly [ColumnAlignment, string][] = [
  ["none", "默认"],
  ["left", "左对齐"],
  ["center", "居中"],
  ["right", "右对齐"],
];

/**
 * A table block: one editable element per cell. A cell's edit re-serialises
 * the whole table into the block's draft; leaving the table commits it; the
 * row and column actions, and Tab or Enter past the last cell, commit at once.
 */
export function TableEditor(props: { readonly core: EditorCore; readonly block: EditorBlock; readonly disabled: boolean }) {
  const { core, block, disabled } = props;
  const table = parseTable(core.shown(block.id))!;
  const wrapper = useRef<HTMLDivElement | null>(null);
  const undo = useRef(new Map<string, LocalUndo>());
  const pendingFocus = useRef<{ row: number; column: number } | null>(null);
  const columns = table.alignments.length;

  const write = (next: TableModel, commit: boolean) => {
    core.edit(block.id, serialiseTable(next));
    if (commit) void core.commit(block.id);
  };
  const cellElement = (row: number, column: number) =>
    wrapper.current?.querySelector<HTMLElement>(`[data-cell="${row}:${column}"]`) ?? null;

  // Cells show the table's text unless they are being edited; a requested cell gets focus.
  useLayoutEffect(() => {
    table.rows.forEach((cells, row) =>
      cells.forEach((text, column) => {
        const cell = cellElement(row, column);
        // Shown as live Markdown like any block ("**5.6**" bold, its markers dimmed); the
        // text stays the cell's source, so reading and offsets are unchanged.
        if (cell && cell.ownerDocument.activeElement !== cell && (cell.textContent !== text || cell.dataset.painted !== text)) {
          paintSource(cell, text, false, core.renderOptions);
          cell.dataset.painted = text;
        }
      }),
    );
    const wanted = pendingFocus.current;
    const cell = wanted && cellElement(wanted.row, wanted.column);
    if (cell && !disabled) {
      pendingFocus.current = null;
      cell.focus();
      selectOffsets(cell, 0);
    }
  });

  /** One undo step of a cell: its text and selection before an input, a paste or a format. */
  const recordStep = (key: string, node: HTMLElement) => {
    const selection = elementSelection(node) ?? { start: 0, end: 0 };
    let stack = undo.current.get(key);
    if (!stack) undo.current.set(key, (stack = new LocalUndo(kCellUndoLimit)));
    stack.record({ source: node.textContent ?? "", selection: { start: selection.start, end: selection.end } });
  };

  // Every input of a cell is one step, its deletions as much as what is typed.
  useLayoutEffect(() => {
    const node = wrapper.current;
    if (!node) return;
    const beforeInput = (event: InputEvent) => {
      const cell = event.target instanceof HTMLElement ? event.target.closest<HTMLElement>("[data-cell]") : null;
      if (!cell || event.isComposing) return;
      recordStep(cell.dataset.cell!, cell);
    };
    node.addEventListener("beforeinput", beforeInput);
    return () => node.removeEventListener("beforeinput", beforeInput);
  }, []);

  const setCell = (row: number, column: number, text: string) => {
    const rows = table.rows.map((cells, r) => (r === row ? cells.map((cell, c) => (c === column ? text : cell)) : cells));
    write({ alignments: table.alignments, rows }, false);
  };
  const addRow = () => write({ alignments: table.alignments, rows: [...table.rows, table.alignments.map(() => "")] }, true);
  const move = (row: number, column: number, back: boolean) => {
    const index = row * columns + column + (back ? -1 : 1);
    if (index < 0) return;
    if (index >= table.rows.length * columns) {
      // Past the last cell: an empty row, stored at once, with the caret in its first cell.
      pendingFocus.current = { row: table.rows.length, column: 0 };
      addRow();
      return;
    }
    const cell = cellElement(Math.floor(index / columns), index % columns);
    if (cell) {
      cell.focus();
      selectOffsets(cell, cell.textContent?.length ?? 0);
    }
  };

  return (
    <div
      className="block-content table-editor"
      ref={wrapper}
      onBlur={(event) => {
        if (event.relatedTarget instanceof Node && wrapper.current?.contains(event.relatedTarget)) return;
        if (core.drafts.draft(block.id)) void core.commit(block.id);
      }}
    >
      <table>
        <tbody>
          {table.rows.map((cells, row) => (
            <tr key={row}>
              {cells.map((_text, column) => {
                const Cell = row === 0 ? "th" : "td";
                const key = `${row}:${column}`;
                return (
                  <Cell key={column} style={{ textAlign: table.alignments[column] === "none" ? undefined : table.alignments[column] }}>
                    <div
                      data-cell={key}
                      role="textbox"
                      aria-label={`表格第 ${row + 1} 行第 ${column + 1} 列`}
                      contentEditable={!disabled}
                      suppressContentEditableWarning
                      spellCheck
                      onInput={(event) => {
                        if ((event.nativeEvent as InputEvent).isComposing) return;
                        const typed = cellPasteText(event.currentTarget.textContent ?? "");
                        setCell(row, column, typed);
                        repaintAfterEdit(event.currentTarget, typed, false, core.renderOptions);
                        event.currentTarget.dataset.painted = typed;
                      }}
                      onCompositionEnd={(event) => setCell(row, column, cellPasteText(event.currentTarget.textContent ?? ""))}
                      onPaste={(event) => {
                        event.preventDefault();
                        const node = event.currentTarget;
                        const text = cellPasteText(clipboardMarkdown(event.clipboardData));
                        const source = node.textContent ?? "";
                        const selection = elementSelection(node) ?? { start: source.length, end: source.length };
                        if (text === "") return;
                        recordStep(key, node);
                        node.textContent = source.slice(0, selection.start) + text + source.slice(selection.end);
                        selectOffsets(node, selection.start + text.length);
                        setCell(row, column, node.textContent);
                      }}
                      onKeyDown={(event) => {
                        const native = event.nativeEvent;
                        if (native.isComposing || native.keyCode === 229) return;
                        const node = event.currentTarget;
                        const source = node.textContent ?? "";
                        const selection = elementSelection(node) ?? { start: source.length, end: source.length };
                        const control = event.ctrlKey || event.metaKey;
                        if (event.key === "Tab" || (event.key === "Enter" && !control && !event.altKey)) {
                          event.preventDefault();
                          move(row, column, event.shiftKey);
                          return;
                        }
                        if (event.key === "Escape") {
                          // Escape leaves the table as it leaves a block; the blur stores its text.
                          event.preventDefault();
                          event.stopPropagation();
                          leaveEditable(node);
                          core.callbacks.onClearSelection?.();
                          return;
                        }
                        if (control && !event.altKey && shortcutLetter(event) === "z") {
                          const stack = undo.current.get(key);
                          const current = { source, selection: { start: selection.start, end: selection.end } };
                          const restored = stack && (event.shiftKey ? stack.redo(current) : stack.undo(current));
                          if (restored) {
                            event.preventDefault();
                            event.stopPropagation();
                            node.textContent = restored.source;
                            selectOffsets(node, restored.selection.start, restored.selection.end);
                            setCell(row, column, restored.source);
                          } else if (core.drafts.draft(block.id)) {
                            // Unsaved text: the document's undo must not run under it.
                            event.preventDefault();
                            event.stopPropagation();
                          }
                          // Otherwise nothing is undone here, and the key goes on to the document's undo.
                          return;
                        }
                        const format = formatOfKey(event);
                        if (format) {
                          event.preventDefault();
                          const result = toggleFormat(source, { start: selection.start, end: selection.end }, format);
                          if (result.source !== source) {
                            recordStep(key, node);
                            node.textContent = result.source;
                            setCell(row, column, result.source);
                          }
                          selectOffsets(node, result.selection.start, result.selection.end);
                        }
                      }}
                    />
                    {row === 0 ? (
                      <select
                        aria-label={`第 ${column + 1} 列对齐方式`}
                        value={table.alignments[column]}
                        disabled={disabled}
                        onChange={(event) =>
                          write(
                            {
                              alignments: table.alignments.map((alignment, c) =>
                                c === column ? (event.currentTarget.value as ColumnAlignment) : alignment,
                              ),
                              rows: table.rows,
                            },
                            true,
                          )
                        }
                      >
                        {kAlignmentLabels.map(([value, text]) => (
                          <option key={value} value={value}>
                            {text}
                          </option>
                        ))}
                      </select>
                    ) : null}
                  </Cell>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
      <div className="table-actions" role="group" aria-label="表格操作">
        <button type="button" disabled={disabled} onClick={addRow}>
          行
        </button>
        <button
          type="button"
          disabled={disabled}
          onClick={() => write({ alignments: [...table.alignments, "none"], rows: table.rows.map((cells) => [...cells, ""]) }, true)}
        >
          列
        </button>
        <button
          type="button"
          disabled={disabled || table.rows.length <= 1}
          onClick={() => write({ alignments: table.alignments, rows: table.rows.slice(0, -1) }, true)}
        >
          −行
        </button>
        <button
          type="button"
          disabled={disabled || columns <= 1}
          onClick={() => write({ alignments: table.alignments.slice(0, -1), rows: table.rows.map((cells) => cells.slice(0, -1)) }, true)}
        >
          −列
        </button>
      </div>
    </div>
  );
}
