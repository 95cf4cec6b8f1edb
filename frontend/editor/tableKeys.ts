// Where an arrow key goes from a table cell: to the neighbouring cell in its
// direction, never out of the table.

/** The cell an arrow key moves to from a cell, or null when the caret moves inside the cell (at the table's edges too). */
export function arrowFromCell(
  key: string,
  at: { row: number; column: number },
  size: { rows: number; columns: number },
): { row: number; column: number } | null {
  switch (key) {
    case "ArrowUp":
      return at.row === 0 ? null : { row: at.row - 1, column: at.column };
    case "ArrowDown":
      return at.row === size.rows - 1 ? null : { row: at.row + 1, column: at.column };
    default:
      return null;
  }
}
