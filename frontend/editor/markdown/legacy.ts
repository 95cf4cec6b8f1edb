// Legacy quoted tables: older documents hold a table as consecutive quote
// blocks, one row each. A run of them is shown as one read-only table.

import { parseTable, type TableModel } from "./tables";

export interface LegacyBlockInput {
  readonly id: string;
  readonly kind: string;
  /** The block's editable source. */
  readonly source: string;
  readonly originalMarkdown?: string | null;
}

export interface LegacyTableRun {
  readonly startIndex: number;
  /** Exclusive. */
  readonly endIndex: number;
  readonly blockIds: readonly string[];
  /** The rows joined by line feeds. */
  readonly source: string;
  /** Each row after "> ", joined by line feeds. */
  readonly quotedSource: string;
  readonly table: TableModel;
}

function isCandidate(block: LegacyBlockInput | undefined): boolean {
  if (block?.kind !== "quote") return false;
  const row = block.source.trim();
  return row.includes("|") && !/[\r\n]/u.test(row);
}

/** Whether a quote ends with a blank line, which separates it from the next quote. */
export function endsParagraph(originalMarkdown: string | null | undefined): boolean {
  return typeof originalMarkdown === "string" && /(?:\r?\n[ \t]*){2,}$/u.test(originalMarkdown);
}

function continues(blocks: readonly LegacyBlockInput[], index: number): boolean {
  const previous = blocks[index - 1];
  return isCandidate(blocks[index]) && previous?.kind === "quote" && !endsParagraph(previous.originalMarkdown);
}

/** The runs of quote blocks that spell one table, in order and without overlap. */
export function legacyTableRuns(blocks: readonly LegacyBlockInput[]): LegacyTableRun[] {
  const runs: LegacyTableRun[] = [];
  let i = 0;
  while (i < blocks.length) {
    if (!isCandidate(blocks[i]) || !continues(blocks, i + 1)) {
      i += 1;
      continue;
    }
    const rows = [blocks[i]?.source.trim() ?? "", blocks[i + 1]?.source.trim() ?? ""];
    let table = parseTable(rows.join("\n"));
    if (!table) {
      i += 1;
      continue;
    }
    let end = i + 2;
    while (continues(blocks, end)) {
      const next = parseTable([...rows, blocks[end]?.source.trim() ?? ""].join("\n"));
      if (!next) break;
      rows.push(blocks[end]?.source.trim() ?? "");
      table = next;
      end += 1;
    }
    runs.push({
      startIndex: i,
      endIndex: end,
      blockIds: blocks.slice(i, end).map((block) => block.id),
      source: rows.join("\n"),
      quotedSource: rows.map((row) => `> ${row}`).join("\n"),
      table,
    });
    i = end;
  }
  return runs;
}
