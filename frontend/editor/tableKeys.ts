// How the keyboard leaves a table. Tab or Enter past the last cell adds a row
// only when the last row holds something; past an empty last row it leaves
// the table, so a person tabbing through never piles up empty rows or stays
// trapped. Empty rows at the end are not stored when the table is left.

import type { TableModel } from "./markdown";

function isEmptyRow(cells: readonly string[]): boolean {
  return cells.every((cell) => cell.trim() === "");
}

/** Tab or Enter (without Shift) in the last cell: add a row when the last row has content, else leave the table. */
export function pastLastCell(table: TableModel): "addRow" | "leave" {
  const last = table.rows[table.rows.length - 1];
  return table.rows.length > 1 && last !== undefined && isEmptyRow(last) ? "leave" : "addRow";
}

/** The table without its empty rows at the end; the header and one body row always stay. */
export function trimTrailingEmptyRows(table: TableModel): TableModel {
  let count = table.rows.length;
  while (count > 2 && isEmptyRow(table.rows[count - 1]!)) count -= 1;
  return count === table.rows.length ? table : { alignments: table.alignments, rows: table.rows.slice(0, count) };
}

/** Where an arrow key goes from a cell: another cell of the table, out of it (before or after), or nowhere (the caret moves in the cell). */
export function arrowFromCell(
  key: string,
  at: { row: number; column: number },
  size: { rows: number; columns: number },
  caret: { start: number; end: number; length: number },
): { row: number; column: number } | "before" | "after" | null {
  const collapsed = caret.start === caret.end;
  switch (key) {
    case "ArrowUp":
      return at.row === 0 ? "before" : { row: at.row - 1, column: at.column };
    case "ArrowDown":
      return at.row === size.rows - 1 ? "after" : { row: at.row + 1, column: at.column };
    case "ArrowLeft":
      return collapsed && caret.start === 0 && at.row === 0 && at.column === 0 ? "before" : null;
    case "ArrowRight":
      return collapsed && caret.end === caret.length && at.row === size.rows - 1 && at.column === size.columns - 1 ? "after" : null;
    default:
      return null;
  }
}
