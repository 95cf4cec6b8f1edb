// Markdown pipe tables: parsing a block's source into cells and writing it back.

export type ColumnAlignment = "none" | "left" | "center" | "right";

export interface TableModel {
  readonly alignments: readonly ColumnAlignment[];
  /** Cell texts by row; the first row is the header. */
  readonly rows: readonly (readonly string[])[];
}

/** The table the editor inserts: two columns and two empty rows. */
export const kTableTemplate = "| 列 1 | 列 2 |\n| --- | --- |\n|  |  |\n|  |  |";

function splitRow(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells: string[] = [];
  let cell = "";
  for (let i = 0; i < text.length; i += 1) {
    const ch = text[i];
    if (ch === "\\" && text[i + 1] === "|") {
      cell += "|";
      i += 1;
    } else if (ch === "|") {
      cells.push(cell.trim());
      cell = "";
    } else {
      cell += ch;
    }
  }
  cells.push(cell.trim());
  return cells;
}

function alignmentOf(cell: string): ColumnAlignment | null {
  const leading = cell.startsWith(":");
  const trailing = cell.length > 1 && cell.endsWith(":");
  const dashes = cell.slice(leading ? 1 : 0, trailing ? -1 : undefined);
  if (!/^-{3,}$/u.test(dashes)) return null;
  if (leading && trailing) return "center";
  if (leading) return "left";
  if (trailing) return "right";
  return "none";
}

/** The table a source spells, or null when it is not a table. */
export function parseTable(source: string): TableModel | null {
  const lines = source.trim().split(/\r?\n/u);
  if (lines.length < 2) return null;
  const header = splitRow(lines[0] ?? "");
  const separator = splitRow(lines[1] ?? "");
  if (header.length < 1 || separator.length !== header.length) return null;
  const alignments: ColumnAlignment[] = [];
  for (const cell of separator) {
    const alignment = alignmentOf(cell);
    if (alignment === null) return null;
    alignments.push(alignment);
  }
  const rows: string[][] = [header];
  for (const line of lines.slice(2)) {
    const cells = splitRow(line);
    if (cells.length !== header.length) return null;
    rows.push(cells);
  }
  return { alignments, rows };
}

const kSeparators: Record<ColumnAlignment, string> = { none: "---", left: ":---", center: ":---:", right: "---:" };

function writeRow(cells: readonly string[]): string {
  return `| ${cells.map((cell) => cell.replace(/\|/gu, "\\|").replace(/\r?\n/gu, " ")).join(" | ")} |`;
}

export function serialiseTable(table: TableModel): string {
  const header = table.rows[0] ?? table.alignments.map(() => "");
  const lines = [
    writeRow(header),
    `| ${table.alignments.map((alignment) => kSeparators[alignment]).join(" | ")} |`,
    ...table.rows.slice(1).map(writeRow),
  ];
  return lines.join("\n");
}
